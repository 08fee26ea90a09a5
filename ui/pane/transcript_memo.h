#pragma once

#include "row_count_worker.h"
#include "transcript.h"
#include "transcript_accessible.h"
#include "transcript_editor.h"
#include "transcript_layout.h"
#include "transcript_painter.h"
#include "transcript_undo.h"

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QStringView>

#include <memory>
#include <utility>
#include <vector>

class QMenu;
class TranscriptFindBar;
class TranscriptSelectionData;

// The transcript pane: a view over the transcript's bytes, shown as Windows-1251 text, that
// lays out and paints only the rows on screen and turns keys, input methods, the mouse, drag and
// drop and its context menu into calls of its editor (TranscriptEditor). ARCHITECTURE.md maps
// the files beside it.
class TranscriptMemo : public QAbstractScrollArea, public AccessibleTextView {
    Q_OBJECT
public:
    explicit TranscriptMemo(QWidget *parent = nullptr);
    ~TranscriptMemo() override;

    void setTranscript(Transcript *transcript);
    Transcript *transcript() const { return m_transcript; }

    // Positions are offsets into the transcript's bytes; the caret never sits inside a CR LF.
    qsizetype cursorPosition() const { return m_editor.cursorPosition(); }
    qsizetype anchorPosition() const { return m_editor.anchorPosition(); }
    void select(qsizetype anchor, qsizetype position) { m_editor.select(anchor, position); }
    void selectAll() { m_editor.selectAll(); }
    bool hasSelection() const { return m_editor.hasSelection(); }
    QByteArray selectedBytes() const { return m_editor.selectedBytes(); }
    // The selection as the clipboard gets it: its text is made only when pasted.
    TranscriptSelectionData *createSelectionData() const;
    QString selectedText() const { return m_editor.selectedText(); }
    // The whole record as shown, lines joined by '\n'.
    QString toPlainText() const { return m_editor.toPlainText(); }

    // The context menu as Qt's editable text panes have it, in Qt's own words and with its
    // shortcuts: Undo, Redo, Cut, Copy, Paste, Delete, Select All. The caller owns it.
    QMenu *createContextMenu();

    void copy() const;
    void cut();
    void paste();
    // Deletes the selection.
    void deleteSelection() { m_editor.deleteSelection(); }
    // Takes back the user's last edit (typing, deleting, pasting) and makes it again.
    void undo() { m_editor.undo(); }
    void redo() { m_editor.redo(); }
    bool isUndoAvailable() const { return m_editor.isUndoAvailable(); }
    bool isRedoAvailable() const { return m_editor.isRedoAvailable(); }
    const TranscriptUndo &undoHistory() const { return m_editor.undoHistory(); }
    // Replaces the selection by text as typed or pasted: line breaks of any kind become CR LF,
    // characters Windows-1251 lacks become '?'.
    void insertText(const QString &text) { m_editor.insertText(text); }
    // The caret, the selection and the edits, without the widget.
    TranscriptEditor &editor() override { return m_editor; }
    const TranscriptEditor &editor() const override { return m_editor; }

    // The rows as the pane lays them out and draws them.
    const TranscriptLayout &rowLayout() const override { return m_layout; }
    // The rows the last paint drew.
    const std::vector<PaintedRow> &paintedRows() const { return m_painted; }
    // The first row on screen, and how many rows the viewport holds.
    qint64 topRow() const;
    int rowsPerPage() const;
    int rowHeight() const { return m_layout.rowHeight(); }
    // The caret's rectangle in viewport coordinates.
    QRect cursorRect() const;
    // Where the caret would be drawn at a position, if that is on screen or next to it.
    QRect positionRect(qsizetype position) const override;
    // Character offset (a line break counts one) and back: how accessibility tools count.
    qsizetype characterOffset(qsizetype position) const
    {
        return m_editor.characterOffset(position);
    }
    qsizetype positionOfCharacter(qsizetype offset) const
    {
        return m_editor.positionOfCharacter(offset);
    }
    qsizetype positionAt(QPoint viewportPoint) const override;
    QWidget *textViewport() const override { return viewport(); }

    // The find bar (Ctrl+F): finds the text as shown, from the caret on or back.
    void showFindBar();
    TranscriptFindBar *findBar() const { return m_findBar; }
    bool find(const QString &text, bool backward = false, bool caseSensitive = false);

protected:
    void paintEvent(QPaintEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    bool event(QEvent *event) override;

private:
    void onLinesReplaced(int first, int removed, int added);
    // Rows of a block's lines: counted on the worker's thread, or here if they are few; those in
    // view at once, whatever else waits.
    void countAppended(int first, int added);
    void countView();
    // The worker's rows, in the pane's thread.
    Q_INVOKABLE void takeCounted();
    void onCleared();
    void onAboutToChange(qsizetype from);
    void offerSelection();
    void onRemeasured();
    void onAboutToRecount();
    void onRowsRecounted();
    // Counts a few milliseconds' worth of the lines still counted for an earlier width.
    void recountSlice();
    void relayout();
    void updateScrollRange(bool follow);
    void caretMoved();
    // Tells accessibility tools what the editor reports.
    void connectToolEvents();
    void startBlink();
    void ensureCursorVisible();
    void popupContextMenu(QPoint globalPos);
    qreal wrapWidth() const;
    qreal margin() const { return 4; }
    // What a press, a double click or a triple click selects by: the drag that follows extends
    // the selection by whole characters, words or lines.
    enum class Unit { Character, Word, Line };
    std::pair<qsizetype, qsizetype> unitAt(qsizetype position) const;
    void startSelecting(Unit unit, std::pair<qsizetype, qsizetype> range);
    void extendSelection(QPoint viewportPoint);
    void autoScroll();
    bool selectionContains(QPoint viewportPoint) const;
    void startDrag();
    bool acceptsDrop(const QDropEvent *event) const;
    void findNext(bool backward);
    void placeFindBar();
    void hideFindBar();

    Transcript *m_transcript = nullptr;
    TranscriptLayout m_layout;
    TranscriptEditor m_editor;
    bool m_caretOn = false;
    bool m_dragging = false; // the left button selects as the pointer moves
    Unit m_unit = Unit::Character;
    std::pair<qsizetype, qsizetype> m_unitRange; // what the press itself selected
    QPoint m_pointer; // where the selecting pointer last was, in viewport coordinates
    // Scrolls while the selecting pointer is above or below the rows.
    QBasicTimer m_autoScroll;
    // Runs for a double-click interval after a double click: a press then is a triple click.
    QBasicTimer m_tripleClick;
    QPoint m_tripleClickPoint;
    // A press inside the selection: a drag of its text if the pointer moves far enough.
    bool m_dragPending = false;
    QPoint m_pressPoint;
    // The text the pane's own drag carries, while it goes on.
    QPointer<TranscriptSelectionData> m_dragged;
    qsizetype m_dropCaret = -1; // where a drop over the pane would go
    QBasicTimer m_blink;
    // After a resize the rows are counted a slice at a time between events, the rows in view
    // first; meanwhile the view keeps its top line where it was.
    QBasicTimer m_recount;
    qsizetype m_recountTop = 0;
    bool m_recountFollowing = false;
    // Blocks may come hundreds of times a second: what they change is painted at most once a
    // frame, the first at once and the rest when the frame's time is up. The scroll bar, which
    // every block moves, waits for the same frame.
    void repaintSoon();
    void holdScrollBarForFrame();
    qint64 sincePaint() const; // ms since the last paint; a frame's or more before the first
    void paintFrame();
    static constexpr qint64 FrameMs = 16;
    QElapsedTimer m_sincePaint;
    QBasicTimer m_frame;
    bool m_linesReplacing = false; // the view follows new lines or rows, not the user
    bool m_recordChanging = false; // the record is changing: what moves with it waits for a frame
    QPointer<QMenu> m_menu; // the context menu while it is open
    std::vector<PaintedRow> m_painted;
    TranscriptFindBar *m_findBar = nullptr;
    // What the pane last put in the X11 selection, while the clipboard keeps it.
    QPointer<TranscriptSelectionData> m_primary;
    // Counts the rows of large blocks on a thread of its own; it ends before the pane does.
    std::unique_ptr<RowCountWorker> m_worker;
};
