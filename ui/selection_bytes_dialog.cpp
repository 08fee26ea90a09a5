/*
 * Paints a byte range as a dump of offset, hex and text, and keeps it in step with the editor's
 * selection. A cursor move, a replacement of lines or a clear leads to follow(), which reads the
 * selection afresh, hands the view a new SelectionBytes and then rewrites the header and the
 * status line. The view keeps that small value and makes row texts only while painting, starting
 * from the scroll bar's value. The dialog has no range of its own: bytes() reads it back from the
 * view, so the view must be given its bytes before showRange() runs.
 */
#include "selection_bytes_dialog.h"

#include "transcript.h"
#include "transcript_editor.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace {

// Spaces between the offset and the hex, and between the hex and the text.
constexpr int Gap = 2;
// Pixels before the first column and after the last.
constexpr int Margin = 4;
// Two digits a byte and a space between neighbours, none after the last: 16 * 3 - 1 = 47
// characters.
constexpr int HexColumns = SelectionBytes::BytesPerRow * 3 - 1;

} // namespace

SelectionBytesView::SelectionBytesView(QWidget *parent)
    : QAbstractScrollArea(parent)
{
    // The transcript's own face in its fixed-width cut, which has the Cyrillic letters too: the
    // desktop's fixed font may lack them, and letters from another face would not keep columns.
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setFamilies({ QStringLiteral("DejaVu Sans Mono"), font.family() });
    font.setStyleHint(QFont::Monospace);
    setFont(font);
    setFocusPolicy(Qt::StrongFocus);
    // Nothing scrolls sideways, so whoever places the view must give it rowWidth() and room for
    // the vertical bar.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
}

void SelectionBytesView::setBytes(const SelectionBytes &bytes)
{
    // Only the start is compared, and before m_bytes is overwritten: a selection that grows at its
    // far end keeps the scroll place, while one with a new start is shown from its first row.
    const bool moved = bytes.from() != m_bytes.from();
    m_bytes = bytes;
    updateScrollRange();
    if (moved)
        verticalScrollBar()->setValue(0);
    viewport()->update();
}

int SelectionBytesView::offsetDigits() const
{
    // Eight hex digits hold offsets below 2^32, and each further four bits of the end add a digit:
    // an end of 0x100000000 shifts down to 1 and gives nine. All rows share this width, so the
    // columns stay straight.
    int digits = 8;
    for (qsizetype end = m_bytes.to() >> 32; end > 0; end >>= 4)
        ++digits;
    return digits;
}

SelectionBytesView::Columns SelectionBytesView::columns() const
{
    const QFontMetrics metrics = fontMetrics();
    // Measured as whole strings: a digit's advance need not be a whole pixel.
    const auto width = [&](int characters) {
        return metrics.horizontalAdvance(QString(characters, QLatin1Char('0')));
    };
    Columns c;
    // With eight offset digits the hex starts ten characters past the margin, and the text another
    // 47 + 2 = 49 characters on.
    c.hexX = Margin + width(offsetDigits() + Gap);
    c.textX = c.hexX + width(HexColumns + Gap);
    // Should a letter come from another face, the widest of them still fits.
    int letter = 0;
    for (const QChar ch : QStringLiteral("0WЖШЩЮ@"))
        letter
            = std::max(letter, metrics.horizontalAdvance(QString(SelectionBytes::BytesPerRow, ch)));
    c.end = c.textX + letter + Margin;
    return c;
}

// Columns are measured inside the viewport, so the frame is added for both sides; the scroll bar
// is not counted.
int SelectionBytesView::rowWidth() const { return columns().end + 2 * frameWidth(); }

// Each name is padded to its column's count of characters, so it stands over the column only in
// the view's own fixed-width font. With eight offset digits the first name fills ten places.
QString SelectionBytesView::header() const
{
    return QStringLiteral("Смещение").leftJustified(offsetDigits() + Gap)
        + QStringLiteral("Байты (hex)").leftJustified(HexColumns + Gap) + QStringLiteral("Текст");
}

qint64 SelectionBytesView::topRow() const { return verticalScrollBar()->value(); }

int SelectionBytesView::rowsPerPage() const
{
    // Only whole rows count. The inner bound prevents a division by zero, and the outer one keeps
    // a page at one row when the viewport is lower than that.
    return std::max(1, viewport()->height() / std::max(1, fontMetrics().height()));
}

void SelectionBytesView::updateScrollRange()
{
    // A scroll bar counts in int: past two thousand million rows the last ones are out of reach.
    const qint64 last = std::max<qint64>(0, m_bytes.rowCount() - rowsPerPage());
    // The maximum is the top row that puts the last row at the foot of the page: 100 rows at 24 a
    // page give 76. A stretch that fits in one page gives 0.
    verticalScrollBar()->setRange(0, int(std::min<qint64>(last, std::numeric_limits<int>::max())));
    verticalScrollBar()->setPageStep(rowsPerPage());
    verticalScrollBar()->setSingleStep(1);
}

void SelectionBytesView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    // The page's row count follows the height, so the range and the page step must be worked out
    // again.
    updateScrollRange();
}

void SelectionBytesView::paintEvent(QPaintEvent * /*event*/)
{
    QPainter painter(viewport());
    const QFontMetrics metrics = fontMetrics();
    const int digits = offsetDigits();
    const Columns at = columns();
    m_painted.clear();
    const qint64 first = topRow();
    // One row more than a page covers the strip at the bottom where a row shows only in part; the
    // row count stops the loop at the stretch's end, at once if it is empty.
    const qint64 end = std::min(m_bytes.rowCount(), first + rowsPerPage() + 1);
    // drawText() takes the baseline, not the top, so the first row is drawn one ascent down.
    int y = metrics.ascent();
    for (qint64 i = first; i < end; ++i, y += metrics.height()) {
        const SelectionBytes::Row row = m_bytes.row(i);
        painter.setPen(palette().color(QPalette::PlaceholderText));
        painter.drawText(Margin, y,
            QStringLiteral("%1").arg(row.offset, digits, 16, QLatin1Char('0')).toUpper());
        painter.setPen(palette().color(QPalette::Text));
        painter.drawText(at.hexX, y, row.hex);
        painter.drawText(at.textX, y, row.text);
        m_painted.push_back(i);
    }
}

SelectionBytesDialog::SelectionBytesDialog(TranscriptEditor &editor, QWidget *parent)
    : QDialog(parent)
    , m_editor(&editor)
    , m_view(new SelectionBytesView(this))
    , m_header(new QLabel(this))
    , m_status(new QLabel(this))
    , m_copy(new QPushButton(QStringLiteral("Копировать как hex"), this))
{
    setWindowTitle(QStringLiteral("Байты выделения"));
    setModal(false);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // A button with ActionRole leaves the dialog open; Close is the one that arrives as
    // rejected().
    buttons->addButton(m_copy, QDialogButtonBox::ActionRole);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    connect(m_copy, &QPushButton::clicked, this, &SelectionBytesDialog::copyAsHex);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);

    // Over the rows, where the view paints them: past its frame and the rows' own margin.
    m_header->setFont(m_view->font());
    m_header->setContentsMargins(m_view->frameWidth() + Margin, 0, 0, 0);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_header);
    layout->addWidget(m_view, 1);
    layout->addWidget(m_status);
    layout->addWidget(buttons);

    connect(&editor, &TranscriptEditor::cursorMoved, this, &SelectionBytesDialog::follow);
    // The signal tells only of later moves, so the present selection is taken here. It must come
    // before the width is set below, since rowWidth() depends on the offset digits of the range.
    follow();
    // The rows are never cut: the window is at least as wide as a row and the scroll bar.
    m_view->setMinimumWidth(m_view->rowWidth() + m_view->verticalScrollBar()->sizeHint().width());
    resize(minimumSizeHint().width(), 24 * m_view->fontMetrics().height());
}

const SelectionBytes &SelectionBytesDialog::bytes() const { return m_view->bytes(); }

void SelectionBytesDialog::watch(Transcript *record)
{
    // follow() comes here on each cursor move, so an unchanged record returns early and keeps its
    // connections. A destroyed record reads as null through the QPointer and needs no
    // disconnecting.
    if (record == m_watched)
        return;
    if (m_watched)
        disconnect(m_watched, nullptr, this, nullptr);
    m_watched = record;
    if (!record)
        return;
    connect(record, &Transcript::linesReplaced, this, &SelectionBytesDialog::follow);
    connect(record, &Transcript::cleared, this, &SelectionBytesDialog::follow);
}

void SelectionBytesDialog::follow()
{
    // Once the editor is destroyed its QPointer is null, and the view gets an empty stretch.
    Transcript *record = m_editor ? m_editor->transcript() : nullptr;
    watch(record);
    SelectionBytes bytes;
    if (record)
        bytes.setRange(record, m_editor->selectionStart(), m_editor->selectionEnd());
    m_view->setBytes(bytes);
    // The header's padding uses the offset digits of the view's bytes, so it is asked for only
    // after setBytes().
    m_header->setText(m_view->header());
    showRange();
}

void SelectionBytesDialog::showRange()
{
    const SelectionBytes &shown = bytes();
    m_copy->setEnabled(!shown.isEmpty());
    if (shown.isEmpty()) {
        m_status->setText(QStringLiteral("Ничего не выделено."));
        return;
    }
    // The end is exclusive, so the last offset shown is one less: the range from 16 to 32 reads as
    // 10–1F with 16 bytes. The empty case has returned above, so the subtraction cannot go below
    // the start.
    m_status->setText(QStringLiteral("Смещения %1–%2 (шестнадцатеричные), байт: %3")
                          .arg(QString::number(shown.from(), 16).toUpper(),
                              QString::number(shown.to() - 1, 16).toUpper())
                          .arg(shown.size()));
}

bool SelectionBytesDialog::copyAsHex()
{
    const SelectionBytes &shown = bytes();
    // A selection of exactly CopyLimit bytes is still copied, as about 50 million characters. The
    // refusal leaves the clipboard as it was.
    if (shown.size() > CopyLimit) {
        m_status->setText(QStringLiteral("Выделено %1 байт: как hex копируется не больше %2 байт.")
                              .arg(shown.size())
                              .arg(CopyLimit));
        return false;
    }
    QApplication::clipboard()->setText(shown.hexLines());
    // Puts the range back in the status line, where an earlier refusal may still stand.
    showRange();
    return true;
}
