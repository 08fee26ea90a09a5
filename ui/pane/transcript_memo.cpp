#include "transcript_memo.h"

#include "cp1251.h"
#include "transcript_accessible.h"
#include "transcript_find.h"
#include "transcript_painter.h"
#include "transcript_positions.h"
#include "transcript_selection_data.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

TranscriptMemo::TranscriptMemo(QWidget *parent)
    : QAbstractScrollArea(parent)
{
    AccessibleTranscriptMemo::installFactory();

    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setAcceptDrops(true);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    connect(
        verticalScrollBar(), &QScrollBar::valueChanged, viewport(), qOverload<>(&QWidget::update));

    m_findBar = new TranscriptFindBar(this);
    connect(m_findBar, &TranscriptFindBar::openRequested, this, &TranscriptMemo::showFindBar);
    connect(m_findBar, &TranscriptFindBar::findRequested, this, &TranscriptMemo::findNext);
    connect(m_findBar, &TranscriptFindBar::closeRequested, this, &TranscriptMemo::hideFindBar);

    relayout();
}

TranscriptMemo::~TranscriptMemo()
{
    if (m_primary)
        m_primary->settle();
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
    if (m_primary)
        m_primary->settle();
    m_transcript = transcript;
    m_undo.clear();
    m_anchor = m_pos = 0;
    m_knownSize = m_transcript ? m_transcript->size() : 0;
    m_layout.setTranscript(m_transcript);
    if (m_transcript) {
        connect(m_transcript, &Transcript::linesReplaced, this, &TranscriptMemo::onLinesReplaced);
        connect(m_transcript, &Transcript::cleared, this, &TranscriptMemo::onCleared);
        connect(m_transcript, &Transcript::aboutToChange, this, &TranscriptMemo::onAboutToChange);
        connect(m_transcript, &Transcript::remeasured, this, &TranscriptMemo::onRemeasured);
        connect(m_transcript, &Transcript::aboutToRecount, this, &TranscriptMemo::onAboutToRecount);
        connect(m_transcript, &Transcript::rowsRecounted, this, &TranscriptMemo::onRowsRecounted);
        m_transcript->setRowMeter(&m_layout);
    }
    updateScrollRange(false);
    viewport()->update();
}

qreal TranscriptMemo::wrapWidth() const
{
    // The viewport less the margins on either side of the text.
    qreal width = viewport()->width();
    if (width <= 0)
        width = qreal(INT_MAX);
    return width - 2 * margin();
}

void TranscriptMemo::relayout() { m_layout.setFontAndWidth(font(), wrapWidth()); }

qint64 TranscriptMemo::topRow() const { return verticalScrollBar()->value(); }

int TranscriptMemo::rowsPerPage() const
{
    return std::max(1, int((viewport()->height() - 2 * margin()) / rowHeight()));
}

void TranscriptMemo::updateScrollRange(bool follow)
{
    QScrollBar *bar = verticalScrollBar();
    const qint64 rows = m_transcript ? m_transcript->totalRows() : 1;
    const qint64 max = std::max<qint64>(0, rows - rowsPerPage());
    bar->setPageStep(rowsPerPage());
    bar->setSingleStep(1);
    bar->setRange(0, int(std::min<qint64>(max, INT_MAX)));
    if (follow)
        bar->setValue(bar->maximum());
}

void TranscriptMemo::onLinesReplaced(int, int, int)
{
    QScrollBar *bar = verticalScrollBar();
    const bool following = bar->value() == bar->maximum();
    m_layout.forgetRows();
    if (!m_editing) {
        // A received block (or any change not made here) ends what can be undone: the offsets
        // of the edits before it no longer hold, and a block is never undone.
        m_undo.clear();
        // A caret at the end stays at the end, as text arrives after it.
        const auto follow
            = [&](qsizetype p) { return normalised(p == m_knownSize ? m_transcript->size() : p); };
        m_anchor = follow(m_anchor);
        m_pos = follow(m_pos);
    }
    m_knownSize = m_transcript->size();
    updateScrollRange(following);
    viewport()->update();
}

void TranscriptMemo::onCleared()
{
    m_undo.clear();
    m_layout.forgetRows();
    m_anchor = m_pos = m_knownSize = 0;
    updateScrollRange(false);
    viewport()->update();
}

void TranscriptMemo::onAboutToChange(qsizetype from)
{
    // What was selected stays in the X11 selection as it was, whatever comes.
    if (m_primary && from < m_primary->to())
        m_primary->settle();
    if (m_dragged && from < m_dragged->to())
        m_dragged->settle();
}

void TranscriptMemo::onRemeasured()
{
    m_layout.forgetRows();
    m_layout.dropStaleBreakers();
    updateScrollRange(false);
    viewport()->update();
}

void TranscriptMemo::onAboutToRecount()
{
    QScrollBar *bar = verticalScrollBar();
    m_recountFollowing = bar->value() == bar->maximum();
    m_recountTop = m_layout.rowStartPosition(topRow());
}

void TranscriptMemo::onRowsRecounted()
{
    m_layout.forgetRows();
    m_layout.dropStaleBreakers();
    updateScrollRange(m_recountFollowing);
    if (!m_recountFollowing)
        verticalScrollBar()->setValue(int(m_layout.rowOf(m_recountTop)));
    viewport()->update();
}

void TranscriptMemo::recountSlice()
{
    constexpr int SliceMs = 4;
    constexpr int LinesAtATime = 2048;
    QElapsedTimer clock;
    clock.start();
    while (m_transcript && m_transcript->hasStaleRows() && clock.elapsed() < SliceMs)
        m_transcript->recount(m_transcript->nextStaleLine(0), LinesAtATime);
    if (!m_transcript || !m_transcript->hasStaleRows())
        m_recount.stop();
}

qsizetype TranscriptMemo::normalised(qsizetype position) const
{
    return m_transcript ? TranscriptPositions(*m_transcript).normalised(position) : 0;
}

qsizetype TranscriptMemo::characterOffset(qsizetype position) const
{
    return m_transcript ? TranscriptPositions(*m_transcript).characterOffset(position) : 0;
}

qsizetype TranscriptMemo::positionOfCharacter(qsizetype offset) const
{
    return m_transcript ? TranscriptPositions(*m_transcript).positionOfCharacter(offset) : 0;
}

qsizetype TranscriptMemo::positionAt(QPoint point) const
{
    if (!m_transcript)
        return 0;
    const qint64 row = topRow() + qint64(std::floor((point.y() - margin()) / rowHeight()));
    if (row < 0)
        return 0;
    if (row >= m_transcript->totalRows())
        return m_transcript->size();
    return m_layout.positionOnRow(row, point.x() - margin());
}

QRect TranscriptMemo::positionRect(qsizetype position) const
{
    if (!m_transcript)
        return {};
    const qint64 row = m_layout.rowOf(position) - topRow();
    if (row < -1 || row > rowsPerPage() + 1)
        return {};
    const int x = int(margin() + m_layout.xOf(position));
    return QRect(x, int(margin() + row * rowHeight()), 1, rowHeight());
}

QRect TranscriptMemo::cursorRect() const { return positionRect(m_pos); }

void TranscriptMemo::paintEvent(QPaintEvent *)
{
    QPainter p(viewport());
    m_painted.clear();
    if (!m_transcript)
        return;
    p.setFont(TranscriptLayout::paneFont(font()));
    const QPalette &pal = palette();
    const int height = viewport()->height();
    paintRows(p, pal, *m_transcript, m_layout,
        { topRow(), height, margin(), std::min(m_anchor, m_pos), std::max(m_anchor, m_pos) },
        m_painted);
    if (hasFocus() && m_caretOn) {
        const QRect caret = cursorRect();
        if (caret.bottom() >= 0 && caret.top() < height)
            p.fillRect(caret, pal.color(QPalette::Text));
    }
    // Where a drop would go.
    if (m_dropCaret >= 0 && m_dropCaret <= m_transcript->size())
        p.fillRect(positionRect(m_dropCaret), pal.color(QPalette::Text));
}

void TranscriptMemo::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    if (m_findBar->isVisible())
        placeFindBar();
    const qreal width = wrapWidth();
    const bool following = verticalScrollBar()->value() == verticalScrollBar()->maximum();
    if (width != m_layout.width()) {
        if (m_transcript) {
            // The rows in view now, the rest in slices between events (recountSlice); lineCount()
            // counts what is left whenever it is read, so it is always exact.
            const qsizetype top = m_layout.rowStartPosition(topRow());
            m_layout.setWidthLater(width);
            m_transcript->remeasureLater();
            m_transcript->recount(m_transcript->lineAt(top), rowsPerPage() + 1);
            updateScrollRange(following);
            if (m_transcript->hasStaleRows())
                m_recount.start(0, this);
        } else {
            relayout();
        }
    } else {
        updateScrollRange(following);
    }
}

void TranscriptMemo::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        relayout();
        if (m_transcript)
            m_transcript->remeasure();
    }
}

void TranscriptMemo::caretMoved()
{
    if (hasFocus())
        startBlink();
    ensureCursorVisible();
    viewport()->update();
    const std::pair<qsizetype, qsizetype> selection
        = hasSelection() ? std::pair(m_anchor, m_pos) : std::pair(qsizetype(-1), qsizetype(-1));
    const bool selectionMoved = selection != m_reportedSelection;
    m_reportedSelection = selection;
    if (!QAccessible::isActive())
        return;
    // As Qt's own text widgets tell it: the selection when it changed, then the caret.
    const int caret = int(characterOffset(m_pos));
    if (selectionMoved) {
        QAccessibleTextSelectionEvent e(this, int(characterOffset(std::min(m_anchor, m_pos))),
            int(characterOffset(std::max(m_anchor, m_pos))));
        e.setCursorPosition(caret);
        QAccessible::updateAccessibility(&e);
    }
    QAccessibleTextCursorEvent e(this, caret);
    QAccessible::updateAccessibility(&e);
}

void TranscriptMemo::placeCursor(qsizetype position, bool keepAnchor)
{
    m_pos = normalised(position);
    if (!keepAnchor)
        m_anchor = m_pos;
    offerSelection();
    caretMoved();
}

void TranscriptMemo::select(qsizetype anchor, qsizetype position)
{
    m_undo.seal();
    m_anchor = normalised(anchor);
    placeCursor(position, true);
    m_goalX = -1;
}

void TranscriptMemo::selectAll()
{
    if (m_transcript)
        select(0, m_transcript->size());
}

TranscriptSelectionData *TranscriptMemo::createSelectionData() const
{
    return new TranscriptSelectionData(
        m_transcript, std::min(m_anchor, m_pos), m_transcript ? std::max(m_anchor, m_pos) : 0);
}

// A selection goes to the X11 selection as soon as it is made, as offsets: a selection of
// megabytes costs nothing until it is pasted.
void TranscriptMemo::offerSelection()
{
    QClipboard *clipboard = QApplication::clipboard();
    if (!hasSelection() || !clipboard->supportsSelection())
        return;
    if (m_primary && m_primary->from() == std::min(m_anchor, m_pos)
        && m_primary->to() == std::max(m_anchor, m_pos))
        return;
    m_primary = createSelectionData();
    clipboard->setMimeData(m_primary, QClipboard::Selection);
}

QByteArray TranscriptMemo::selectedBytes() const
{
    if (!m_transcript)
        return {};
    const qsizetype a = std::min(m_anchor, m_pos);
    return m_transcript->view().sliced(a, std::max(m_anchor, m_pos) - a).toByteArray();
}

QString TranscriptMemo::selectedText() const { return cp1251::renderLines(selectedBytes()); }

QString TranscriptMemo::toPlainText() const
{
    return m_transcript ? cp1251::renderLines(m_transcript->view()) : QString();
}

void TranscriptMemo::ensureCursorVisible()
{
    if (!m_transcript)
        return;
    const qint64 row = m_layout.rowOf(m_pos);
    QScrollBar *bar = verticalScrollBar();
    if (row < bar->value())
        bar->setValue(int(row));
    else if (row >= bar->value() + rowsPerPage())
        bar->setValue(int(row - rowsPerPage() + 1));
}

void TranscriptMemo::focusInEvent(QFocusEvent *e)
{
    QAbstractScrollArea::focusInEvent(e);
    startBlink();
    viewport()->update();
}

// The caret shows at once and blinks from there.
void TranscriptMemo::startBlink()
{
    m_caretOn = true;
    m_blink.start(std::max(100, QApplication::cursorFlashTime() / 2), this);
}

void TranscriptMemo::focusOutEvent(QFocusEvent *e)
{
    QAbstractScrollArea::focusOutEvent(e);
    m_blink.stop();
    m_caretOn = false;
    viewport()->update();
}

void TranscriptMemo::timerEvent(QTimerEvent *e)
{
    if (e->timerId() == m_recount.timerId()) {
        recountSlice();
        return;
    }
    if (e->timerId() == m_autoScroll.timerId()) {
        autoScroll();
        return;
    }
    if (e->timerId() == m_tripleClick.timerId()) {
        m_tripleClick.stop();
        return;
    }
    if (e->timerId() != m_blink.timerId()) {
        QAbstractScrollArea::timerEvent(e);
        return;
    }
    if (QApplication::cursorFlashTime() <= 0) {
        m_blink.stop();
        m_caretOn = true;
    } else {
        m_caretOn = !m_caretOn;
    }
    viewport()->update(cursorRect());
}

// Below the rows, beside the scroll bar.
void TranscriptMemo::placeFindBar()
{
    const int h = m_findBar->sizeHint().height();
    const QRect area = contentsRect();
    m_findBar->setGeometry(
        area.left(), area.bottom() + 1 - h, area.width() - verticalScrollBar()->width(), h);
}

void TranscriptMemo::showFindBar()
{
    setViewportMargins(0, 0, 0, m_findBar->sizeHint().height());
    placeFindBar();
    // A selection within one line is what to find.
    const bool oneLine = hasSelection() && m_transcript
        && m_transcript->lineAt(std::min(m_anchor, m_pos))
            == m_transcript->lineAt(std::max(m_anchor, m_pos));
    m_findBar->open(oneLine ? selectedText() : QString());
}

void TranscriptMemo::hideFindBar()
{
    m_findBar->hide();
    setViewportMargins(0, 0, 0, 0);
    setFocus(Qt::OtherFocusReason);
}

void TranscriptMemo::findNext(bool backward)
{
    if (m_findBar->text().isEmpty()) {
        showFindBar();
        return;
    }
    m_findBar->showFound(find(m_findBar->text(), backward));
}

bool TranscriptMemo::find(const QString &text, bool backward, bool caseSensitive)
{
    if (!m_transcript)
        return false;
    const std::optional<TextMatch> match
        = findText(*m_transcript, text, m_anchor, m_pos, backward, caseSensitive);
    if (!match)
        return false;
    select(match->from, match->to);
    return true;
}
