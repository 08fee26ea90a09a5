// Fuzzes the transcript together with a real pane: lines and blocks of arbitrary bytes (large
// ones too, which are counted on the worker thread), keys typed at the end or pasted anywhere,
// deletions, clears and new widths, in any order. After every operation the record must equal a
// plain byte array kept by the record's rules, and the pane must show every byte as one
// character and every CR LF as a paragraph break. After every operation that asks for it, the
// row count must equal the rows the pane's own layout shows, and at the end also a fresh count;
// asking settles a count the worker is making, so the operations in between meet it unfinished.
//
// The input is a sequence of operations, an operation byte and its operands; an operand past
// the end of the input reads as 0. The operation is (op & 0x7f) % 7; op & 0x80 asks for the
// row count after it.
//   0  add a line      n, then n bytes
//   1  append a block  n, r, then n bytes; from r = 0xc0 up, the bytes repeated
//                      1 + 64 * (r - 0xbf) times, to at most 24 KiB
//   2  type            n, then n keys, typed one at a time at the end of the pane
//   3  paste           line, column, n, then n keys, inserted at once at (line, column)
//   4  delete          line, column, n: removes n characters from (line, column)
//   5  clear
//   6  resize          w: the pane becomes w * 3 pixels wider than its minimum
// `line` and `column` are taken modulo the lines of the record and the length of that line + 1.
// What a key types is in key() below.

#include "rows_laid_out.h"
#include "transcript.h"
#include "transcript_memo.h"

#include <QApplication>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_transcript: %s\n", what);
    __builtin_trap();
}

void require(bool ok, const char *what)
{
    if (!ok)
        fail(what);
}

class Reader {
public:
    Reader(const uint8_t *data, size_t size)
        : m_data(data)
        , m_size(size)
    {
    }
    bool atEnd() const { return m_pos >= m_size; }
    int byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    QByteArray bytes(size_t n)
    {
        n = std::min(n, m_size - m_pos);
        const QByteArray out(reinterpret_cast<const char *>(m_data + m_pos), qsizetype(n));
        m_pos += n;
        return out;
    }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// A key: what it puts into the pane, and the bytes it must add to the record. Written out from
// the Windows-1251 table and the pane's stand-ins, not taken from the pane's own conversion.
struct Key {
    QString text;
    QByteArray bytes;
};

Key key(int k)
{
    if (k == '\t')
        return { QStringLiteral("\t"), "\t" };
    if (k < 0x20)
        return { QString(QChar(char16_t(0x2400 + k))), QByteArray(1, char(k)) }; // ␀ … ␟
    if (k < 0x7f)
        return { QString(QChar(char16_t(k))), QByteArray(1, char(k)) };
    if (k >= 0xc0)
        return { QString(QChar(char16_t(0x0410 + k - 0xc0))), QByteArray(1, char(k)) }; // А … я
    switch (k) {
    case 0x7f:
        return { QStringLiteral("\u2421"), "\x7f" }; // ␡
    case 0x80:
        return { QString(QChar(QChar::ParagraphSeparator)), "\r\n" }; // Enter
    case 0x81:
        return { QString(QChar(QChar::LineSeparator)), "\r\n" }; // Shift+Enter
    case 0x82:
        return { QStringLiteral("\n"), "\r\n" }; // a pasted line break
    case 0x83:
        return { QStringLiteral("\u4e2d"), "?" }; // outside the code page
    case 0x84:
        return { QStringLiteral("\U0001F600"), "?" }; // outside it, and a surrogate pair
    case 0x85:
        return { QStringLiteral("\ufffd"), "\x98" }; // the stand-in for the undefined byte
    case 0x86:
        return { QStringLiteral("\u20ac"), "\x88" }; // €
    case 0x87:
        return { QStringLiteral("\u0401"), "\xa8" }; // Ё
    case 0x88:
        return { QStringLiteral("\u0451"), "\xb8" }; // ё
    case 0x89:
        return { QStringLiteral("\u2116"), "\xb9" }; // №
    case 0x8a:
        return { QStringLiteral("\u00a0"), "\xa0" }; // no-break space
    case 0x8b:
        return { QStringLiteral("\u00ad"), "\xad" }; // soft hyphen
    case 0x8c:
        return { QStringLiteral("\u00ab"), "\xab" }; // «
    default:
        return key(k & 0x1f); // mostly stand-ins: a typed ␍ and ␊ can meet
    }
}

// The character the pane must show for a byte, where the table above says so; 0 where it
// leaves the byte open.
char16_t shown(uchar b)
{
    if (b == '\t' || (b >= 0x20 && b < 0x7f))
        return b;
    if (b < 0x20)
        return char16_t(0x2400 + b);
    if (b >= 0xc0)
        return char16_t(0x0410 + b - 0xc0);
    switch (b) {
    case 0x7f:
        return 0x2421;
    case 0x98:
        return 0xfffd;
    case 0x88:
        return 0x20ac;
    case 0xa8:
        return 0x0401;
    case 0xb8:
        return 0x0451;
    default:
        return 0;
    }
}

// The record kept by its rules: the transcript's expected bytes.
class Model {
public:
    const QByteArray &bytes() const { return m_bytes; }

    void addLine(const QByteArray &text)
    {
        // X + T + CR LF when X is empty or ends with CR LF; X + CR LF + T when the user typed
        // at the end.
        if (m_bytes.isEmpty() || m_bytes.endsWith("\r\n"))
            m_bytes += text + "\r\n";
        else
            m_bytes += "\r\n" + text;
    }
    void insert(qsizetype at, const QByteArray &bytes) { m_bytes.insert(at, bytes); }
    void remove(qsizetype from, qsizetype to) { m_bytes.remove(from, to - from); }
    void clear() { m_bytes.clear(); }

    // Where each line starts and how long it is; only CR LF pairs end lines.
    QList<qsizetype> lineStarts() const
    {
        QList<qsizetype> starts { 0 };
        for (qsizetype at = m_bytes.indexOf("\r\n"); at >= 0; at = m_bytes.indexOf("\r\n", at + 2))
            starts.append(at + 2);
        return starts;
    }
    qsizetype lineLength(const QList<qsizetype> &starts, int i) const
    {
        const qsizetype end = i + 1 < starts.size() ? starts.at(i + 1) - 2 : m_bytes.size();
        return end - starts.at(i);
    }

    // The byte offset of a position in the pane: a character per byte, a paragraph break per
    // CR LF.
    qsizetype byteAt(int position) const
    {
        const QList<qsizetype> starts = lineStarts();
        for (int i = 0; i < starts.size(); ++i) {
            const qsizetype length = lineLength(starts, i);
            if (position <= length)
                return starts.at(i) + position;
            position -= int(length) + 1;
        }
        fail("a position past the end of the pane");
    }

private:
    QByteArray m_bytes;
};

void checkRecord(const Transcript &transcript, const TranscriptMemo &memo, const Model &model)
{
    require(transcript.bytes() == model.bytes(), "the record differs from the rules");
    require(transcript.size() == model.bytes().size(), "size() differs from the record's size");

    const QList<qsizetype> starts = model.lineStarts();
    const QTextDocument *doc = memo.document();
    require(doc->blockCount() == starts.size(), "the pane's paragraphs differ from the lines");
    QTextBlock block = doc->begin();
    for (int i = 0; i < starts.size(); ++i, block = block.next()) {
        const QString text = block.text();
        require(text.size() == model.lineLength(starts, i), "a byte is not one character");
        for (qsizetype j = 0; j < text.size(); ++j) {
            const char16_t c = shown(uchar(model.bytes().at(starts.at(i) + j)));
            require(c == 0 || text.at(j).unicode() == c, "a byte shows as the wrong character");
        }
    }
}

// A fresh count measures every line again, so it is made only at the end of a run.
void checkRows(Transcript &transcript, TranscriptMemo &memo, bool fresh)
{
    const int counted = transcript.lineCount();
    require(counted == rowsLaidOut(memo), "the row count differs from the rows the pane shows");
    if (fresh) {
        transcript.remeasure();
        require(counted == transcript.lineCount(), "the row count differs from a fresh count");
    }
}

// The position in the pane of (line, column), both taken modulo what is there.
int positionOf(const TranscriptMemo &memo, const Model &model, int line, int column)
{
    const QList<qsizetype> starts = model.lineStarts();
    line %= int(starts.size());
    column %= int(model.lineLength(starts, line)) + 1;
    return memo.document()->findBlockByNumber(line).position() + column;
}

// Plays one operation; says whether it asks for the row count.
bool play(Reader &in, Transcript &transcript, TranscriptMemo &memo, Model &model)
{
    QTextDocument *doc = memo.document();
    const int op = in.byte();
    switch ((op & 0x7f) % 7) {
    case 0: {
        const QByteArray text = in.bytes(size_t(in.byte()));
        transcript.addLine(text);
        model.addLine(text);
        break;
    }
    case 1: {
        const int n = in.byte();
        // Large enough for the worker (from 16 KiB), small enough and rare enough to keep the
        // runs quick.
        const int repeat = 1 + 64 * std::max(0, in.byte() - 0xbf);
        const QByteArray block = in.bytes(size_t(n)).repeated(repeat).left(24 * 1024);
        transcript.appendBlock(block);
        model.addLine(block);
        break;
    }
    case 2: {
        for (int n = in.byte(); n > 0; --n) {
            const Key k = key(in.byte());
            QTextCursor cursor(doc);
            cursor.movePosition(QTextCursor::End);
            cursor.insertText(k.text);
            model.insert(model.bytes().size(), k.bytes);
        }
        break;
    }
    case 3: {
        const int line = in.byte();
        const int position = positionOf(memo, model, line, in.byte());
        const qsizetype at = model.byteAt(position);
        QString text;
        QByteArray bytes;
        for (int n = in.byte(); n > 0; --n) {
            const Key k = key(in.byte());
            text += k.text;
            bytes += k.bytes;
        }
        QTextCursor cursor(doc);
        cursor.setPosition(position);
        cursor.insertText(text);
        model.insert(at, bytes);
        break;
    }
    case 4: {
        const int line = in.byte();
        const int from = positionOf(memo, model, line, in.byte());
        const int to = std::min(from + in.byte(), doc->characterCount() - 1);
        const qsizetype fromByte = model.byteAt(from);
        const qsizetype toByte = model.byteAt(to);
        QTextCursor cursor(doc);
        cursor.setPosition(from);
        cursor.setPosition(to, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        model.remove(fromByte, toByte);
        break;
    }
    case 5:
        transcript.clear();
        model.clear();
        break;
    case 6:
        memo.resize(memo.minimumSizeHint().width() + 3 * in.byte(), memo.height());
        break;
    }
    return op & 0x80;
}

// The application and the window that holds the panes live as long as the process and are never
// destroyed: libFuzzer ends with exit(), and Qt's own exit handlers take the platform down first.
alignas(QApplication) unsigned char appStorage[sizeof(QApplication)];
alignas(QWidget) unsigned char hostStorage[sizeof(QWidget)];
QWidget *host = nullptr;

} // namespace

// Fontconfig keeps the pointers inside its patterns and character sets as offsets from the
// structure that holds them, so LeakSanitizer sees memory that fontconfig still holds as
// unreachable.
extern "C" const char *__lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
extern "C" const char *__lsan_default_options() { return "print_suppressions=0"; }

extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char *args[] = { (*argv)[0], nullptr };
    new (appStorage) QApplication(argc, args);
    // The panes are children of one shown window, so that a resize reaches them at once.
    host = new (hostStorage) QWidget;
    host->resize(1200, 400);
    host->show();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Transcript transcript;
    TranscriptMemo memo(host);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(11);
    memo.setFont(font);
    memo.resize(408, 300);
    memo.setTranscript(&transcript);
    memo.show();

    Model model;
    Reader in(data, size);
    while (!in.atEnd()) {
        const bool countRows = play(in, transcript, memo, model);
        checkRecord(transcript, memo, model);
        if (countRows)
            checkRows(transcript, memo, false);
    }
    checkRecord(transcript, memo, model);
    checkRows(transcript, memo, true);
    return 0;
}
