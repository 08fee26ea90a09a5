#include "transcript_memo.h"

#include "texts.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QHash>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#include <optional>

namespace {

struct DisplayTable {
    QChar shown[256];
    QHash<char16_t, char> bytes;

    DisplayTable()
    {
        QByteArray all(256, '\0');
        for (int b = 0; b < 256; ++b)
            all[b] = char(b);
        const QString decoded = texts::fromCp1251(all);
        for (int b = 0; b < 256; ++b) {
            QChar c = decoded[b];
            if (b < 0x20 && b != '\t')
                c = QChar(0x2400 + b); // the Control Pictures block: ␀ … ␟
            else if (b == 0x7f)
                c = QChar(0x2421); // ␡
            else if (b >= 0x80 && c.category() == QChar::Other_Control)
                c = QChar(0xfffd); // 0x98, undefined in Windows-1251
            shown[b] = c;
            // Both the stand-in and the character itself (pasted, say) stand for the byte.
            bytes.insert(c.unicode(), char(b));
            bytes.insert(decoded[b].unicode(), char(b));
        }
    }
};

const DisplayTable &table()
{
    static const DisplayTable t;
    return t;
}

QString renderLines(const Transcript &t, int first, int count)
{
    QString text;
    for (int i = first; i < first + count; ++i) {
        if (i > first)
            text += QChar(QChar::ParagraphSeparator);
        text += TranscriptMemo::render(t.line(i));
    }
    return text;
}

} // namespace

TranscriptMemo::TranscriptMemo(QWidget *parent)
    : QPlainTextEdit(parent)
{
    // The server's text must not be undone by Ctrl+Z, and the history would double the memory.
    setUndoRedoEnabled(false);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTabChangesFocus(true);
    connect(document(), &QTextDocument::contentsChange, this, &TranscriptMemo::onContentsChange);
}

TranscriptMemo::~TranscriptMemo()
{
    if (m_transcript) {
        m_transcript->disconnect(this);
        m_transcript->setRowMeter(nullptr);
    }
}

void TranscriptMemo::setTranscript(Transcript *transcript)
{
    if (m_transcript) {
        m_transcript->disconnect(this);
        m_transcript->setRowMeter(nullptr);
    }
    m_transcript = transcript;
    if (!m_transcript)
        return;
    connect(m_transcript, &Transcript::linesReplaced, this, &TranscriptMemo::onLinesReplaced);
    connect(m_transcript, &Transcript::cleared, this, &TranscriptMemo::onCleared);
    m_measuredWidth = viewport()->width();
    m_transcript->setRowMeter(this);
    m_mirroring = true;
    setPlainText(renderLines(*m_transcript, 0, m_transcript->lines()));
    m_mirroring = false;
}

QString TranscriptMemo::render(QByteArrayView line)
{
    const auto &t = table();
    QString out(line.size(), Qt::Uninitialized);
    QChar *d = out.data();
    for (const char b : line)
        *d++ = t.shown[uchar(b)];
    return out;
}

QByteArray TranscriptMemo::unrender(QStringView text)
{
    const auto &t = table();
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator) {
            out += "\r\n";
            continue;
        }
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        const auto it = t.bytes.constFind(c.unicode());
        out += it == t.bytes.cend() ? '?' : *it;
    }
    return out;
}

qreal TranscriptMemo::wrapWidth() const
{
    // The same width the pane's own layout wraps at: the viewport less the document margins.
    qreal width = viewport()->width();
    if (width <= 0)
        width = qreal(INT_MAX);
    return width - 2 * document()->documentMargin();
}

namespace {

// Lays each line out as the pane does, with a font of its own: the font is made from the pane's
// font's description on the thread that counts, so no font data is shared between threads.
class MemoRowCounter : public RowCounter {
public:
    MemoRowCounter(const QFont &font, const QTextOption &option, qreal width)
        : m_description(font.toString())
        , m_families(font.families())
        , m_kerning(font.kerning())
        , m_hinting(font.hintingPreference())
        , m_option(option)
        , m_width(width)
    {
    }

    int rows(const QByteArray &line) override
    {
        if (line.isEmpty())
            return 1;
        if (!m_font) {
            m_font.emplace();
            m_font->fromString(m_description);
            // The description names one family; the fonts that draw what it lacks (the
            // stand-ins) must be the pane's too, or their widths would differ.
            if (!m_families.isEmpty())
                m_font->setFamilies(m_families);
            m_font->setKerning(m_kerning);
            m_font->setHintingPreference(m_hinting);
        }
        QTextLayout layout(TranscriptMemo::render(line), *m_font);
        layout.setTextOption(m_option);
        layout.setCacheEnabled(false);
        int count = 0;
        layout.beginLayout();
        for (;;) {
            QTextLine row = layout.createLine();
            if (!row.isValid())
                break;
            row.setLeadingIncluded(true);
            row.setLineWidth(m_width);
            ++count;
        }
        layout.endLayout();
        return std::max(count, 1);
    }

private:
    QString m_description;
    QStringList m_families;
    bool m_kerning;
    QFont::HintingPreference m_hinting;
    QTextOption m_option;
    qreal m_width;
    std::optional<QFont> m_font;
};

} // namespace

std::unique_ptr<RowCounter> TranscriptMemo::counter() const
{
    return std::make_unique<MemoRowCounter>(font(), document()->defaultTextOption(), wrapWidth());
}

void TranscriptMemo::showLines(int first, int removed, int added)
{
    QTextDocument *doc = document();
    QTextCursor cursor(doc);
    QString text = renderLines(*m_transcript, first, added);
    if (removed == 0) {
        if (first >= doc->blockCount()) {
            cursor.movePosition(QTextCursor::End);
            text.prepend(QChar(QChar::ParagraphSeparator));
        } else {
            cursor.setPosition(doc->findBlockByNumber(first).position());
            text.append(QChar(QChar::ParagraphSeparator));
        }
    } else {
        const QTextBlock from = doc->findBlockByNumber(first);
        const QTextBlock to = doc->findBlockByNumber(first + removed - 1);
        cursor.setPosition(from.position());
        cursor.setPosition(to.position() + to.length() - 1, QTextCursor::KeepAnchor);
    }
    cursor.insertText(text);
}

void TranscriptMemo::onLinesReplaced(int first, int removed, int added)
{
    if (m_takingEdit)
        return;
    QScrollBar *bar = verticalScrollBar();
    const bool following = bar->value() == bar->maximum();
    m_mirroring = true;
    showLines(first, removed, added);
    m_mirroring = false;
    if (following)
        bar->setValue(bar->maximum());
}

void TranscriptMemo::onCleared()
{
    if (m_takingEdit)
        return;
    m_mirroring = true;
    clear();
    m_mirroring = false;
}

void TranscriptMemo::onContentsChange(int position, int, int added)
{
    if (m_mirroring || !m_transcript)
        return;
    // The user typed, pasted or deleted. Every block before the change and after it is as it
    // was, so the lines between map to the blocks between, one to one.
    QTextDocument *doc = document();
    const int oldLines = m_transcript->lines();
    const int delta = doc->blockCount() - oldLines;
    int b0 = doc->findBlock(position).blockNumber();
    QTextBlock last = doc->findBlock(position + added);
    int b1 = last.isValid() ? last.blockNumber() : doc->blockCount() - 1;
    if (b0 < 0)
        b0 = 0;
    int count = b1 - b0 + 1 - delta;
    if (count < 0 || b0 + count > oldLines) {
        b0 = 0;
        b1 = doc->blockCount() - 1;
        count = oldLines;
    }
    QByteArray bytes;
    for (QTextBlock b = doc->findBlockByNumber(b0); b.isValid() && b.blockNumber() <= b1;
         b = b.next()) {
        if (b.blockNumber() > b0)
            bytes += "\r\n";
        bytes += unrender(b.text());
    }
    m_takingEdit = true;
    const int before = m_transcript->lines();
    m_transcript->replaceLines(b0, count, bytes);
    const int added_lines = m_transcript->lines() - before + count;
    m_takingEdit = false;

    // A typed character the code page lacks became '?', and a stand-in CR that now meets a
    // stand-in LF became a line break: show the record as it now is.
    bool same = added_lines == b1 - b0 + 1;
    for (int i = 0; same && i < added_lines; ++i)
        same = doc->findBlockByNumber(b0 + i).text() == render(m_transcript->line(b0 + i));
    if (!same) {
        const int cursorPos = textCursor().position();
        m_mirroring = true;
        showLines(b0, b1 - b0 + 1, added_lines);
        m_mirroring = false;
        QTextCursor c = textCursor();
        c.setPosition(std::min(cursorPos, doc->characterCount() - 1));
        setTextCursor(c);
    }
}

void TranscriptMemo::remeasureIfWidthChanged()
{
    if (!m_transcript || viewport()->width() == m_measuredWidth)
        return;
    m_measuredWidth = viewport()->width();
    m_transcript->remeasure();
}

void TranscriptMemo::resizeEvent(QResizeEvent *event)
{
    QPlainTextEdit::resizeEvent(event);
    remeasureIfWidthChanged();
}

void TranscriptMemo::changeEvent(QEvent *event)
{
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange && m_transcript)
        m_transcript->remeasure();
}
