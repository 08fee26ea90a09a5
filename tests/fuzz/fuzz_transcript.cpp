// Fuzzes the transcript together with a real pane: lines and blocks of arbitrary bytes (large
// ones too), keys typed at the end, text pasted anywhere, characters selected with the keyboard
// and deleted, clears and new widths, in any order, all through the pane's own key handling.
// After every operation the record must equal a plain byte array kept by the record's rules,
// and the pane must show every byte as one character and every CR LF as a line break. After
// every operation that asks for it, the row count must equal the rows the pane paints (collected
// by paging through the whole pane), and at the end also a fresh count.
//
// The input is a sequence of operations, an operation byte and its operands; an operand past
// the end of the input reads as 0. The operation is (op & 0x7f) % 7; op & 0x80 asks for the
// row count after it.
//   0  add a line      n, then n bytes
//   1  append a block  n, r, then n bytes; from r = 0xc0 up, the bytes repeated
//                      1 + 64 * (r - 0xbf) times, to at most 24 KiB
//   2  type            n, then n keys, pressed one at a time with the caret at the end
//   3  paste           line, column, n, then n keys, put on the clipboard and pasted with Ctrl+V
//                      at (line, column)
//   4  delete          line, column, n: Shift+Right n times from (line, column), then Delete
//                      (with nothing selected, Delete removes the character after the caret)
//   5  clear
//   6  resize          w: the pane becomes w * 3 pixels wider than its minimum
// `line` and `column` are taken modulo the lines of the record and the length of that line + 1.
// What a key types is in key() below.

#include "pane_fixture.h"
#include "rows_laid_out.h"
#include "transcript.h"
#include "transcript_memo.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>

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
    int key = Qt::Key_unknown; // the key pressed when the key is typed
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
};

Key key(int k)
{
    if (k == '\t')
        return { QStringLiteral("\t"), "\t", Qt::Key_Tab }; // typed, it leaves the pane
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
        return { QString(QChar(QChar::ParagraphSeparator)), "\r\n", Qt::Key_Return }; // Enter
    case 0x81:
        return { QString(QChar(QChar::LineSeparator)), "\r\n", Qt::Key_Return,
            Qt::ShiftModifier }; // Shift+Enter
    case 0x82:
        return { QStringLiteral("\n"), "\r\n", Qt::Key_Enter }; // a pasted line break
    case 0x8d:
        // Typed, Backspace; pasted, a CR LF, which is one line break.
        return { QStringLiteral("\r\n"), "\r\n", Qt::Key_Backspace };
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
    const QStringList shownLines = memo.toPlainText().split(QLatin1Char('\n'));
    require(shownLines.size() == starts.size(), "the pane's lines differ from the record's");
    require(transcript.lines() == starts.size(), "the record's lines differ from its CR LFs");
    for (int i = 0; i < starts.size(); ++i) {
        const QString &text = shownLines.at(i);
        require(transcript.lineStart(i) == starts.at(i), "a line starts elsewhere");
        require(text.size() == model.lineLength(starts, i), "a byte is not one character");
        for (qsizetype j = 0; j < text.size(); ++j) {
            const char16_t c = shown(uchar(model.bytes().at(starts.at(i) + j)));
            require(c == 0 || text.at(j).unicode() == c, "a byte shows as the wrong character");
        }
    }
    const qsizetype caret = memo.cursorPosition();
    require(caret >= 0 && caret <= model.bytes().size(), "the caret is outside the record");
    require(!(caret > 0 && model.bytes().at(caret - 1) == '\r' && caret < model.bytes().size()
                && model.bytes().at(caret) == '\n'),
        "the caret is inside a CR LF");
}

// A fresh count measures every line again, so it is made only at the end of a run.
void checkRows(Transcript &transcript, TranscriptMemo &memo, bool fresh)
{
    const int counted = transcript.lineCount();
    QString why;
    const int painted = rowsLaidOut(memo, &why);
    if (!why.isEmpty())
        fail(qPrintable(why));
    require(counted == painted, "the row count differs from the rows the pane paints");
    if (fresh) {
        qint64 rows = 0;
        for (int i = 0; i < transcript.lines(); ++i)
            rows += qint64(memo.rowLayout().rowStarts(i).size());
        transcript.remeasure();
        require(counted == transcript.lineCount(), "the row count differs from a fresh count");
        require(rows == transcript.totalRows(), "the rows differ from the lines' rows");
    }
}

// The byte offset of (line, column), both taken modulo what is there.
qsizetype offsetOf(const Model &model, int line, int column)
{
    const QList<qsizetype> starts = model.lineStarts();
    line %= int(starts.size());
    column %= int(model.lineLength(starts, line)) + 1;
    return starts.at(line) + column;
}

// The offset one character on: a CR LF is one character, the line break.
qsizetype nextChar(const Model &model, qsizetype at)
{
    if (at >= model.bytes().size())
        return at;
    return model.bytes().mid(at, 2) == "\r\n" ? at + 2 : at + 1;
}

void press(TranscriptMemo &memo, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
    const QString &text = QString())
{
    QKeyEvent down(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(&memo, &down);
    QKeyEvent up(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(&memo, &up);
}

// Plays one operation; says whether it asks for the row count.
bool play(Reader &in, Transcript &transcript, TranscriptMemo &memo, Model &model)
{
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
        // Large blocks (up to 24 KiB) now and then, rare enough to keep the runs quick.
        const int repeat = 1 + 64 * std::max(0, in.byte() - 0xbf);
        const QByteArray block = in.bytes(size_t(n)).repeated(repeat).left(24 * 1024);
        transcript.appendBlock(block);
        model.addLine(block);
        break;
    }
    case 2: {
        press(memo, Qt::Key_End, Qt::ControlModifier);
        require(memo.cursorPosition() == model.bytes().size(), "Ctrl+End is not the end");
        for (int n = in.byte(); n > 0; --n) {
            const Key k = key(in.byte());
            if (k.key == Qt::Key_Tab) {
                press(memo, Qt::Key_Tab, Qt::NoModifier, k.text);
                continue;
            }
            if (k.key == Qt::Key_Backspace) {
                press(memo, Qt::Key_Backspace);
                const QByteArray &b = model.bytes();
                if (b.endsWith("\r\n"))
                    model.remove(b.size() - 2, b.size());
                else if (!b.isEmpty())
                    model.remove(b.size() - 1, b.size());
                continue;
            }
            press(memo, k.key, k.modifiers, k.key == Qt::Key_unknown ? k.text : QString());
            model.insert(model.bytes().size(), k.bytes);
        }
        break;
    }
    case 3: {
        const int line = in.byte();
        const qsizetype at = offsetOf(model, line, in.byte());
        QString text;
        QByteArray bytes;
        for (int n = in.byte(); n > 0; --n) {
            const Key k = key(in.byte());
            text += k.text;
            bytes += k.bytes;
        }
        memo.select(at, at);
        QApplication::clipboard()->setText(text);
        press(memo, Qt::Key_V, Qt::ControlModifier);
        model.insert(at, bytes);
        require(memo.cursorPosition() == at + bytes.size(), "the caret is not after the paste");
        break;
    }
    case 4: {
        const int line = in.byte();
        const qsizetype from = offsetOf(model, line, in.byte());
        const int n = in.byte();
        memo.select(from, from);
        qsizetype to = from;
        for (int k = 0; k < n; ++k) {
            press(memo, Qt::Key_Right, Qt::ShiftModifier);
            to = nextChar(model, to);
        }
        require(memo.anchorPosition() == from && memo.cursorPosition() == to,
            "Shift+Right selected something else");
        press(memo, Qt::Key_Delete);
        model.remove(from, n == 0 ? nextChar(model, from) : to);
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

// AddressSanitizer's own memory made a ten-minute run grow from 393 MB after a few seconds to
// 637 MB; with the options below the same run stays between 120 and 258 MB from first to last:
// - It keeps freed blocks poisoned in a quarantine, 256 MiB by default, to catch a use after
//   free; here a quarter of that, which libFuzzer empties between inputs once the peak passes
//   half of -rss_limit_mb (see scripts/fuzz.sh).
// - It keeps every stack a block was allocated or freed at, for its reports, for good. Walked by
//   frame pointers through Qt and the system libraries, which are built without them, the
//   stacks end in stray words from the stack and nearly every one is new: 588,030 of them (33 MiB)
//   in a minute of 559 inputs. Walked by the unwind tables they were 12,850 (9 MiB) after 166
//   inputs; inputs run at a third of the speed, and a report names the real callers.
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=64:fast_unwind_on_malloc=0";
}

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
    PaneFixture pane(host);
    Transcript &transcript = pane.transcript;
    TranscriptMemo &memo = pane.memo;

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
