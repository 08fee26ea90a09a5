#pragma once

#include <QAccessibleWidget>

#include <utility>

class TranscriptEditor;
class TranscriptLayout;

// What the accessible interface asks of the pane it speaks for: its editor, its rows, and where
// a position is on screen. The pane implements it, so the interface needs nothing else of it.
class AccessibleTextView {
public:
    virtual ~AccessibleTextView() = default;
    virtual TranscriptEditor &editor() = 0;
    virtual const TranscriptEditor &editor() const = 0;
    virtual const TranscriptLayout &rowLayout() const = 0;
    // The widget positions are given in, and a position's caret rectangle and back.
    virtual QWidget *textViewport() const = 0;
    virtual QRect positionRect(qsizetype position) const = 0;
    virtual qsizetype positionAt(QPoint viewportPoint) const = 0;
};

// The transcript pane's text, caret and selection for accessibility tools, counted in
// characters with a line break as one. Every answer looks only at the line it concerns, never
// at the whole record. A tool may edit the text as the user can.
class AccessibleTranscriptMemo : public QAccessibleWidget,
                                 public QAccessibleTextInterface,
                                 public QAccessibleEditableTextInterface {
public:
    AccessibleTranscriptMemo(QWidget *widget, AccessibleTextView *view);

    // Lets Qt make one for every pane; once is enough, more calls do nothing.
    static void installFactory();

    using QAccessibleWidget::text;

    void *interface_cast(QAccessible::InterfaceType type) override;
    QAccessible::State state() const override;

    void selection(int index, int *start, int *end) const override;
    int selectionCount() const override;
    void addSelection(int start, int end) override;
    void removeSelection(int index) override;
    void setSelection(int index, int start, int end) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint &point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int *startOffset, int *endOffset) const override;
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType,
        int *startOffset, int *endOffset) const override;
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType,
        int *startOffset, int *endOffset) const override;
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
        int *endOffset) const override;

    void deleteText(int startOffset, int endOffset) override;
    void insertText(int offset, const QString &text) override;
    void replaceText(int startOffset, int endOffset, const QString &text) override;

private:
    AccessibleTextView *const m_view;
    TranscriptEditor &editor() const { return m_view->editor(); }
    // The piece of the record, as positions, that holds a position: a character, a word or a
    // run between words, a sentence, a row as shown, a line. A line break is a piece of its own
    // except for the row and the line it ends.
    std::pair<qsizetype, qsizetype> pieceAt(
        qsizetype position, QAccessible::TextBoundaryType type) const;
    qsizetype piecePosition(int offset) const;
    // The text of a piece, with its character offsets.
    QString pieceText(
        std::pair<qsizetype, qsizetype> piece, int *startOffset, int *endOffset) const;
};
