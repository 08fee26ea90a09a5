// The transcript pane under the mouse: selecting by characters, words (double click) and lines
// (triple click), scrolling while a selecting pointer is past the rows, dragging the selection
// out or within the pane, and taking text dropped on it.

#include "transcript_memo.h"

#include "transcript_positions.h"
#include "transcript_selection_data.h"

#include <QApplication>
#include <QClipboard>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace {

// How long a row of auto-scroll takes with the pointer this many pixels past the rows: ten rows
// a second just past them, faster with the square of the distance.
int autoScrollInterval(int away)
{
    const int d = std::max(away, 7);
    return std::max(1, 4900 / (d * d));
}

} // namespace

std::pair<qsizetype, qsizetype> TranscriptMemo::unitAt(qsizetype position) const
{
    switch (m_unit) {
    case Unit::Word:
        return TranscriptPositions(*m_transcript).wordAt(position);
    case Unit::Line:
        return TranscriptPositions(*m_transcript).lineThrough(position);
    case Unit::Character:
        break;
    }
    return { position, position };
}

void TranscriptMemo::startSelecting(Unit unit, std::pair<qsizetype, qsizetype> range)
{
    m_unit = unit;
    m_unitRange = range;
    m_dragging = true;
}

// The selection runs from what the press selected to the unit under the pointer, keeping all of
// the first: a word or line chosen by a double or triple click stays selected either way.
void TranscriptMemo::extendSelection(QPoint point)
{
    // Above or below the rows, it reaches the first or last row in full view.
    if (point.y() < 0)
        point.setY(int(margin()));
    else if (point.y() >= viewport()->height())
        point.setY(int(margin()) + rowsPerPage() * rowHeight() - 1);
    const auto [from, to] = unitAt(positionAt(point));
    // The record may have changed since the press.
    if (from < m_unitRange.first)
        m_editor.setSelection(m_unitRange.second, from);
    else
        m_editor.setSelection(m_unitRange.first, std::max(to, m_unitRange.second));
}

void TranscriptMemo::autoScroll()
{
    const int away = m_pointer.y() < 0 ? -m_pointer.y() : m_pointer.y() - viewport()->height() + 1;
    if (!m_dragging || away <= 0 || !m_transcript) {
        m_autoScroll.stop();
        return;
    }
    verticalScrollBar()->triggerAction(m_pointer.y() < 0 ? QAbstractSlider::SliderSingleStepSub
                                                         : QAbstractSlider::SliderSingleStepAdd);
    extendSelection(m_pointer);
    m_autoScroll.start(autoScrollInterval(away), this);
}

// Whether the character under a point is selected.
bool TranscriptMemo::selectionContains(QPoint point) const
{
    if (!hasSelection() || !m_transcript)
        return false;
    const qint64 row = topRow() + qint64(std::floor((point.y() - margin()) / rowHeight()));
    if (row < 0 || row >= m_transcript->totalRows())
        return false;
    qsizetype at = m_layout.positionOnRow(row, point.x() - margin());
    // The nearest caret position is after the character when the point is on its right half.
    if (at > m_layout.rowStartPosition(row) && m_layout.xOf(at) > point.x() - margin())
        at = TranscriptPositions(*m_transcript).previous(at);
    return m_editor.selectionStart() <= at && at < m_editor.selectionEnd();
}

void TranscriptMemo::mousePressEvent(QMouseEvent *e)
{
    if (e->button() != Qt::LeftButton || !m_transcript) {
        QAbstractScrollArea::mousePressEvent(e);
        return;
    }
    // A click ends the run of typing that undo takes back as one.
    m_editor.sealUndo();
    const QPoint point = e->position().toPoint();
    m_pointer = point;
    m_dragPending = false;
    const bool triple = m_tripleClick.isActive()
        && (point - m_tripleClickPoint).manhattanLength() < QApplication::startDragDistance();
    m_tripleClick.stop();
    if (triple) {
        const auto line = TranscriptPositions(*m_transcript).lineThrough(positionAt(point));
        select(line.first, line.second);
        startSelecting(Unit::Line, line);
        return;
    }
    if (!(e->modifiers() & Qt::ShiftModifier) && selectionContains(point)) {
        m_dragPending = true;
        m_pressPoint = point;
        return;
    }
    m_editor.setCursor(positionAt(point), e->modifiers() & Qt::ShiftModifier);
    const qsizetype anchor = m_editor.anchorPosition();
    startSelecting(Unit::Character, { anchor, anchor });
}

void TranscriptMemo::mouseMoveEvent(QMouseEvent *e)
{
    if (!(e->buttons() & Qt::LeftButton) || !m_transcript)
        return;
    const QPoint point = e->position().toPoint();
    if (m_dragPending) {
        if ((point - m_pressPoint).manhattanLength() >= QApplication::startDragDistance()) {
            m_dragPending = false;
            startDrag();
        }
        return;
    }
    if (!m_dragging)
        return;
    m_pointer = point;
    extendSelection(point);
    // Past the rows the view scrolls on by itself, until the pointer is back or let go.
    const bool outside = point.y() < 0 || point.y() >= viewport()->height();
    if (outside && !m_autoScroll.isActive())
        m_autoScroll.start(autoScrollInterval(0), this);
}

void TranscriptMemo::mouseReleaseEvent(QMouseEvent *e)
{
    // The X11 habit: the middle button pastes the X11 selection where it is let go.
    QClipboard *clipboard = QApplication::clipboard();
    if (e->button() == Qt::MiddleButton && m_transcript && clipboard->supportsSelection()) {
        const QString text = clipboard->text(QClipboard::Selection);
        if (!text.isEmpty()) {
            m_editor.setCursor(positionAt(e->position().toPoint()), false);
            m_editor.insertText(text);
        }
        e->accept();
        return;
    }
    // A click inside the selection that did not become a drag puts the caret there.
    if (m_dragPending && e->button() == Qt::LeftButton) {
        m_dragPending = false;
        m_editor.setCursor(positionAt(e->position().toPoint()), false);
    }
    m_dragging = false;
    QAbstractScrollArea::mouseReleaseEvent(e);
}

void TranscriptMemo::mouseDoubleClickEvent(QMouseEvent *e)
{
    if (e->button() != Qt::LeftButton || !m_transcript)
        return;
    const QPoint point = e->position().toPoint();
    m_dragPending = false;
    m_pointer = point;
    m_tripleClickPoint = point;
    m_tripleClick.start(QApplication::doubleClickInterval(), this);
    const auto word = TranscriptPositions(*m_transcript).wordAt(positionAt(point));
    select(word.first, word.second);
    startSelecting(Unit::Word, word);
}

void TranscriptMemo::startDrag()
{
    m_dragging = false;
    auto *drag = new QDrag(this);
    m_dragged = createSelectionData();
    drag->setMimeData(m_dragged);
    // Other programs get a copy: the record loses nothing to a drag that leaves the pane. A drop
    // back on the pane moves the bytes itself.
    drag->exec(Qt::CopyAction);
}

// Dropped text is typed text: the pane takes it wherever it takes typing.
bool TranscriptMemo::acceptsDrop(const QDropEvent *e) const
{
    return m_transcript && e->mimeData() && e->mimeData()->hasText();
}

void TranscriptMemo::dragEnterEvent(QDragEnterEvent *e)
{
    if (acceptsDrop(e))
        e->acceptProposedAction();
    else
        e->ignore();
}

void TranscriptMemo::dragMoveEvent(QDragMoveEvent *e)
{
    if (!acceptsDrop(e)) {
        e->ignore();
        return;
    }
    e->acceptProposedAction();
    const qsizetype at = positionAt(e->position().toPoint());
    if (at != m_dropCaret) {
        m_dropCaret = at;
        viewport()->update();
    }
}

void TranscriptMemo::dragLeaveEvent(QDragLeaveEvent *)
{
    m_dropCaret = -1;
    viewport()->update();
}

void TranscriptMemo::dropEvent(QDropEvent *e)
{
    m_dropCaret = -1;
    viewport()->update();
    if (!acceptsDrop(e)) {
        e->ignore();
        return;
    }
    const qsizetype at = positionAt(e->position().toPoint());
    const qsizetype a = m_editor.selectionStart();
    const qsizetype b = m_editor.selectionEnd();
    // The pane's own selection, unchanged since its drag began: its bytes move (or, with Ctrl,
    // are copied) as they are, stand-ins and all.
    const bool own = m_dragged && e->mimeData() == m_dragged.data() && !m_dragged->settled()
        && m_dragged->from() == a && m_dragged->to() == b;
    if (own && at >= a && at <= b) {
        e->ignore(); // onto itself
        return;
    }
    e->acceptProposedAction();
    if (!own) {
        m_editor.setCursor(at, false);
        m_editor.insertText(e->mimeData()->text());
        return;
    }
    const QByteArray bytes = selectedBytes();
    qsizetype to = at;
    if (!(e->modifiers() & Qt::ControlModifier)) {
        m_editor.replaceSelection({});
        if (at > b)
            to -= b - a;
    }
    m_editor.setCursor(to, false);
    m_editor.replaceSelection(bytes);
}
