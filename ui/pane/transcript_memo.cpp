/*
 * Shows a record of text as wrapped rows in a scroll area whose bar counts whole rows, and finds,
 * selects and offers text from it. The record's signals drive the view: a handler before a change
 * notes what must survive it, and the one after forgets the cached rows, resets the scroll range
 * and asks for a repaint. Repaints that come from the record are paced to one a frame, while the
 * user's own scrolling paints at once; two flags tell scrollContentsBy() which is which. A new
 * width recounts the rows in view first and the rest in short timer slices.
 */
#include "transcript_memo.h"

#include "transcript_find.h"
#include "transcript_painter.h"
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

    // With the bar always there, the viewport's width does not depend on the number of rows, so
    // growing text cannot change the wrap width and break every line anew.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setAcceptDrops(true);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);

    connect(&m_editor, &TranscriptEditor::cursorMoved, this, &TranscriptMemo::caretMoved);
    connectToolEvents();

    m_findBar = new TranscriptFindBar(this);
    connect(m_findBar, &TranscriptFindBar::openRequested, this, &TranscriptMemo::showFindBar);
    connect(m_findBar, &TranscriptFindBar::findRequested, this, &TranscriptMemo::findNext);
    connect(m_findBar, &TranscriptFindBar::closeRequested, this, &TranscriptMemo::hideFindBar);

    // The layout has no breaker until this call, and its counter and x arithmetic need one, so it
    // comes before any transcript can be set.
    relayout();
    m_worker = std::make_unique<RowCountWorker>(this, "takeCounted");
}

TranscriptMemo::~TranscriptMemo()
{
    m_worker.reset();
    if (m_primary)
        m_primary->settle();
    if (m_transcript) {
        m_transcript->disconnect(this);
        m_transcript->setCountAppendsLater(false);
        // The record holds a pointer to m_layout, which goes away with this object.
        m_transcript->setRowMeter(nullptr);
    }
}

void TranscriptMemo::setTranscript(Transcript *transcript)
{
    if (m_transcript) {
        m_transcript->disconnect(this);
        m_transcript->setCountAppendsLater(false);
        m_transcript->setRowMeter(nullptr);
    }
    // The X11 selection's offsets belong to the old record, so it is settled before another one
    // takes its place.
    if (m_primary)
        m_primary->settle();
    m_transcript = transcript;
    m_recordChanging = false;
    // The editor gets the record before the pane connects to it: Qt calls slots in the order of
    // connection, and onLinesReplaced() counts on the editor having heard first.
    m_editor.setTranscript(m_transcript);
    m_layout.setTranscript(m_transcript);
    if (m_transcript) {
        connect(m_transcript, &Transcript::linesReplaced, this, &TranscriptMemo::onLinesReplaced);
        connect(m_transcript, &Transcript::cleared, this, &TranscriptMemo::onCleared);
        connect(m_transcript, &Transcript::aboutToChange, this, &TranscriptMemo::onAboutToChange);
        connect(m_transcript, &Transcript::remeasured, this, &TranscriptMemo::onRemeasured);
        connect(m_transcript, &Transcript::aboutToRecount, this, &TranscriptMemo::onAboutToRecount);
        connect(m_transcript, &Transcript::rowsRecounted, this, &TranscriptMemo::onRowsRecounted);
        m_transcript->setRowMeter(&m_layout);
        m_transcript->setCountAppendsLater(true);
    }
    updateScrollRange(false);
    viewport()->update();
}

qreal TranscriptMemo::wrapWidth() const
{
    // The viewport less the margins on either side of the text.
    qreal width = viewport()->width();
    // A viewport without a width yet counts as practically endless. A width of 0 would put nearly
    // every character on a row of its own, since a row holds at least one.
    if (width <= 0)
        width = qreal(INT_MAX);
    return width - 2 * margin();
}

void TranscriptMemo::relayout() { m_layout.setFontAndWidth(font(), wrapWidth()); }

qint64 TranscriptMemo::topRow() const { return verticalScrollBar()->value(); }

int TranscriptMemo::rowsPerPage() const
{
    // Whole rows only: a viewport 615 high with margins of 5 and rows of 20 gives 605 / 20, so 30.
    // At least 1, so that a pane lower than a row still has a page to scroll by.
    return std::max(1, int((viewport()->height() - 2 * margin()) / rowHeight()));
}

void TranscriptMemo::updateScrollRange(bool follow)
{
    QScrollBar *bar = verticalScrollBar();
    const qint64 rows = m_transcript ? m_transcript->totalRows() : 1;
    // The bar's value is the top row, so it ends where the last page begins: 100 rows at 30 a page
    // give 0 to 70. Fewer rows than a page give 0, and nothing scrolls.
    const qint64 max = std::max<qint64>(0, rows - rowsPerPage());
    bar->setPageStep(rowsPerPage());
    bar->setSingleStep(1);
    bar->setRange(0, int(std::min<qint64>(max, INT_MAX)));
    if (follow)
        bar->setValue(bar->maximum());
}

// The editor has heard of the change already: it keeps a caret at the end at the end.
void TranscriptMemo::onLinesReplaced(int first, int, int added)
{
    QScrollBar *bar = verticalScrollBar();
    // Read before the range changes, since a larger maximum would make a view at the end look
    // scrolled up. At 70 of 70, five more rows take the view to 75; a reader at 40 stays at 40.
    const bool following = bar->value() == bar->maximum();
    m_layout.forgetRows();
    m_linesReplacing = true;
    updateScrollRange(following);
    countAppended(first, added);
    countView();
    m_linesReplacing = false;
    m_recordChanging = false;
    repaintSoon();
}

void TranscriptMemo::scrollContentsBy(int, int)
{
    if (m_linesReplacing || m_recordChanging) {
        repaintSoon();
    } else {
        // The user scrolled: the lines now in view are counted before they are painted.
        countView();
        viewport()->update();
    }
}

// Before the first paint a whole frame counts as passed, so that paint is not put off.
qint64 TranscriptMemo::sincePaint() const
{
    return m_sincePaint.isValid() ? m_sincePaint.elapsed() : FrameMs;
}

void TranscriptMemo::repaintSoon()
{
    // Calls within a frame share one timer: the first sets it for what is left of the frame, and
    // later ones leave it running, so steady arrivals cannot keep postponing the paint.
    const qint64 since = sincePaint();
    if (since >= FrameMs)
        paintFrame();
    else if (!m_frame.isActive())
        m_frame.start(int(FrameMs - since), Qt::PreciseTimer, this);
}

// Within a frame of the last paint, the scroll bar's moves are not painted until the frame's
// time is up: otherwise every block would paint it, and the window with it.
void TranscriptMemo::holdScrollBarForFrame()
{
    const qint64 since = sincePaint();
    if (since >= FrameMs)
        return;
    // paintFrame() turns the updates on again, so a frame has to be pending whenever they are off,
    // or the bar would stay frozen.
    verticalScrollBar()->setUpdatesEnabled(false);
    if (!m_frame.isActive())
        m_frame.start(int(FrameMs - since), Qt::PreciseTimer, this);
}

void TranscriptMemo::paintFrame()
{
    // The timer repeats until stopped, and one paint is enough for a frame.
    m_frame.stop();
    if (!verticalScrollBar()->updatesEnabled())
        verticalScrollBar()->setUpdatesEnabled(true);
    viewport()->update();
}

void TranscriptMemo::onCleared()
{
    m_recordChanging = false;
    m_layout.forgetRows();
    updateScrollRange(false);
    paintFrame();
}

// Offsets that end at or before the first changed byte stay right, so only data reaching past it
// has to settle, and must do so while the old text is still there. With 10 to 20 selected, a
// change from 50 leaves it alone; one from 15 settles it.
void TranscriptMemo::onAboutToChange(qsizetype from)
{
    m_recordChanging = true;
    holdScrollBarForFrame();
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
    // The top is kept as a position in the text, because row numbers shift when lines above are
    // recounted. If the rows above go from 40 to 55, the same position is found at row 55 and the
    // bar is moved there.
    m_recountTop = m_layout.rowStartPosition(topRow());
    holdScrollBarForFrame();
}

void TranscriptMemo::onRowsRecounted()
{
    m_layout.forgetRows();
    m_layout.dropStaleBreakers();
    // The view moves with the rows, not by the user: painted with the next frame.
    m_linesReplacing = true;
    updateScrollRange(m_recountFollowing);
    if (!m_recountFollowing)
        verticalScrollBar()->setValue(int(m_layout.rowOf(m_recountTop)));
    m_linesReplacing = false;
    countView();
    repaintSoon();
}

void TranscriptMemo::recountSlice()
{
    constexpr int SliceMs = 4;
    constexpr int LinesAtATime = 2048;
    QElapsedTimer clock;
    clock.start();
    // The clock is read between batches, so a slice may overrun by the batch under way. Events
    // waiting in the queue get their turn before the next slice.
    while (m_transcript && m_transcript->hasStaleRows() && clock.elapsed() < SliceMs)
        m_transcript->recount(m_transcript->nextStaleLine(0), LinesAtATime);
    // Left running, the zero-interval timer would keep the event loop busy with nothing to count.
    if (!m_transcript || !m_transcript->hasStaleRows())
        m_recount.stop();
}

qsizetype TranscriptMemo::positionAt(QPoint point) const
{
    if (!m_transcript)
        return 0;
    // With a margin of 4 and rows of 20, a point at y 47 is 2.15 rows down, so on the third row in
    // view. Points above the record's first row give its start, those below its last row its end.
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
    // Positions well outside the view get an empty rectangle, which paints nothing, and the check
    // keeps the y below within an int. The rows to spare take in one partly visible at the bottom.
    if (row < -1 || row > rowsPerPage() + 1)
        return {};
    const int x = int(margin() + m_layout.xOf(position));
    return QRect(x, int(margin() + row * rowHeight()), 1, rowHeight());
}

QRect TranscriptMemo::cursorRect() const { return positionRect(cursorPosition()); }

void TranscriptMemo::paintEvent(QPaintEvent *)
{
    QPainter p(viewport());
    // The frame is timed from the actual paint, not from the request for it.
    m_sincePaint.start();
    m_painted.clear();
    if (!m_transcript)
        return;
    // The font must be the one the breaker measured, or the drawn characters would drift from the
    // x the caret and the mouse are placed by.
    p.setFont(TranscriptLayout::paneFont(font()));
    const QPalette &pal = palette();
    const int height = viewport()->height();
    paintRows(p, pal, *m_transcript, m_layout,
        { topRow(), height, margin(), m_editor.selectionStart(), m_editor.selectionEnd() },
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
    // A change of height alone leaves the line breaks as they are; only the page and the scroll
    // range follow it.
    if (width != m_layout.width()) {
        if (m_transcript) {
            // The rows in view now, the rest in slices between events (recountSlice); lineCount()
            // counts what is left whenever it is read, so it is always exact.
            const qsizetype top = m_layout.rowStartPosition(topRow());
            // The order matters: setWidthLater() files the old breaker under the record's present
            // generation, so it has to run before remeasureLater() leaves the lines counted for an
            // earlier one.
            m_layout.setWidthLater(width);
            m_transcript->remeasureLater();
            // Each line takes at least one row, so a page of lines and one more, from the line at
            // the top, covers the view.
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
        // A font change is measured in full at once: setFontAndWidth() drops the breakers of
        // earlier widths, so no line may stay counted by one of them.
        relayout();
        if (m_transcript)
            m_transcript->remeasure();
    }
}

// The caret or the selection moved: the X11 selection has it, the caret shows and is in view.
void TranscriptMemo::caretMoved()
{
    offerSelection();
    if (hasFocus())
        startBlink();
    ensureCursorVisible();
    // A caret carried along by arriving text is painted with the text, a frame at a time.
    if (m_recordChanging)
        repaintSoon();
    else
        viewport()->update();
}

void TranscriptMemo::connectToolEvents()
{
    connect(&m_editor, &TranscriptEditor::toolsSelectionChanged, this,
        [this](int start, int end, int caret) {
            // The event can live on the stack, as updateAccessibility() does not take it over.
            QAccessibleTextSelectionEvent e(this, start, end);
            e.setCursorPosition(caret);
            QAccessible::updateAccessibility(&e);
        });
    connect(&m_editor, &TranscriptEditor::toolsCursorMoved, this, [this](int caret) {
        QAccessibleTextCursorEvent e(this, caret);
        QAccessible::updateAccessibility(&e);
    });
    connect(&m_editor, &TranscriptEditor::toolsTextRemoved, this,
        [this](int at, const QString &removed) {
            QAccessibleTextRemoveEvent e(this, at, removed);
            QAccessible::updateAccessibility(&e);
        });
    connect(&m_editor, &TranscriptEditor::toolsTextInserted, this,
        [this](int at, const QString &inserted) {
            QAccessibleTextInsertEvent e(this, at, inserted);
            QAccessible::updateAccessibility(&e);
        });
    connect(&m_editor, &TranscriptEditor::toolsTextUpdated, this,
        [this](int at, const QString &removed, const QString &inserted) {
            QAccessibleTextUpdateEvent e(this, at, removed, inserted);
            QAccessible::updateAccessibility(&e);
        });
}

TranscriptSelectionData *TranscriptMemo::createSelectionData() const
{
    return new TranscriptSelectionData(
        m_transcript, m_editor.selectionStart(), m_transcript ? m_editor.selectionEnd() : 0);
}

// A selection goes to the X11 selection as soon as it is made, as offsets: a selection of
// megabytes costs nothing until it is pasted.
void TranscriptMemo::offerSelection()
{
    QClipboard *clipboard = QApplication::clipboard();
    // Losing the selection here leaves what was last offered to X11 in place, so it can still be
    // pasted.
    if (!hasSelection() || !clipboard->supportsSelection())
        return;
    if (m_primary && m_primary->from() == m_editor.selectionStart()
        && m_primary->to() == m_editor.selectionEnd())
        return;
    // The clipboard takes ownership of the data.
    m_primary = createSelectionData();
    clipboard->setMimeData(m_primary, QClipboard::Selection);
}

void TranscriptMemo::ensureCursorVisible()
{
    if (!m_transcript)
        return;
    const qint64 row = m_layout.rowOf(cursorPosition());
    QScrollBar *bar = verticalScrollBar();
    // Scrolls no further than needed. With 30 rows a page and row 10 on top, a caret on row 45
    // moves the top to 16, which makes 45 the last row in view; a caret on row 4 moves it to 4.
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
    // Half the flash time for each state, so 1000 ms gives 500 on and 500 off. A flash time of 0,
    // meaning no blinking, still starts the timer at 100 ms; its first tick stops it and leaves
    // the caret on.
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
    if (e->timerId() == m_frame.timerId()) {
        paintFrame();
        return;
    }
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
    // QRect's bottom is its last pixel row, hence the 1: in an area 400 high from 0, a bar of 30
    // starts at 370 and covers 370 to 399.
    m_findBar->setGeometry(
        area.left(), area.bottom() + 1 - h, area.width() - verticalScrollBar()->width(), h);
}

void TranscriptMemo::showFindBar()
{
    // The margin shortens the viewport by the bar's height, so the last rows are not hidden behind
    // it.
    setViewportMargins(0, 0, 0, m_findBar->sizeHint().height());
    placeFindBar();
    // A selection within one line is what to find.
    const bool oneLine = hasSelection() && m_transcript
        && m_transcript->lineAt(m_editor.selectionStart())
            == m_transcript->lineAt(m_editor.selectionEnd());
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
    // Searching again with nothing to search for asks for the text instead.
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
    const std::optional<TextMatch> match = findText(
        *m_transcript, text, anchorPosition(), cursorPosition(), backward, caseSensitive);
    if (!match)
        return false;
    // The match becomes the selection, which the next search starts from, so repeated calls step
    // through the matches. A lone match is found again and still returns true.
    select(match->from, match->to);
    return true;
}
