#pragma once

#include <QAccessibleWidget>

class TranscriptMemo;

// The transcript pane's text, caret and selection for accessibility tools, counted in
// characters with a line break as one.
class AccessibleTranscriptMemo : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit AccessibleTranscriptMemo(TranscriptMemo *memo);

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

private:
    TranscriptMemo *memo() const;
};
