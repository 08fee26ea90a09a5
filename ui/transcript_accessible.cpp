/*
 * Translates between the character offsets that accessibility tools use and the memo's byte
 * positions in the record. Offsets coming in pass through positionOfCharacter(), positions going
 * out through characterOffset(), and a new caret or selection through the memo's select(). No text
 * or offset is stored here, so each call answers from the memo as it is at that moment. The
 * factory has to be installed before Qt first asks for a pane's interface.
 */
#include "transcript_accessible.h"

#include "transcript.h"
#include "transcript_memo.h"

#include <algorithm>

namespace {

QAccessibleInterface *accessibleFactory(const QString &className, QObject *object)
{
    // Qt tries the names of an object's base classes too, so a subclass of the memo also gets this
    // interface. Null leaves the object to other factories.
    if (className == QLatin1String("TranscriptMemo") && object && object->isWidgetType())
        return new AccessibleTranscriptMemo(static_cast<TranscriptMemo *>(object));
    return nullptr;
}

} // namespace

AccessibleTranscriptMemo::AccessibleTranscriptMemo(TranscriptMemo *memo)
    : QAccessibleWidget(memo, QAccessible::EditableText)
{
}

void AccessibleTranscriptMemo::installFactory()
{
    // A function's static is initialised once, even when threads race, so the factory is
    // registered a single time.
    static const bool installed = [] {
        QAccessible::installFactory(accessibleFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

TranscriptMemo *AccessibleTranscriptMemo::memo() const
{
    return static_cast<TranscriptMemo *>(widget());
}

void *AccessibleTranscriptMemo::interface_cast(QAccessible::InterfaceType type)
{
    // The two base classes lie at different addresses in the object, and a void pointer carries no
    // type, so the cast must name the text interface.
    if (type == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface *>(this);
    return QAccessibleWidget::interface_cast(type);
}

QAccessible::State AccessibleTranscriptMemo::state() const
{
    QAccessible::State s = QAccessibleWidget::state();
    s.editable = true;
    s.multiLine = true;
    s.selectableText = true;
    return s;
}

void AccessibleTranscriptMemo::selection(int index, int *start, int *end) const
{
    *start = *end = 0;
    // No selection, or an index other than 0, leaves both ends at 0.
    if (index != 0 || !memo()->hasSelection())
        return;
    // The anchor lies after the cursor when the user selects backwards; sorting keeps start from
    // passing end.
    const qsizetype a = std::min(memo()->anchorPosition(), memo()->cursorPosition());
    const qsizetype b = std::max(memo()->anchorPosition(), memo()->cursorPosition());
    *start = int(memo()->characterOffset(a));
    *end = int(memo()->characterOffset(b));
}

int AccessibleTranscriptMemo::selectionCount() const { return memo()->hasSelection() ? 1 : 0; }

// There is one selection at most, so adding one replaces it.
void AccessibleTranscriptMemo::addSelection(int start, int end) { setSelection(0, start, end); }

void AccessibleTranscriptMemo::removeSelection(int)
{
    // Collapses the selection onto the caret, which stays where it is.
    memo()->select(memo()->cursorPosition(), memo()->cursorPosition());
}

void AccessibleTranscriptMemo::setSelection(int, int start, int end)
{
    memo()->select(memo()->positionOfCharacter(start), memo()->positionOfCharacter(end));
}

int AccessibleTranscriptMemo::cursorPosition() const
{
    return int(memo()->characterOffset(memo()->cursorPosition()));
}

void AccessibleTranscriptMemo::setCursorPosition(int position)
{
    const qsizetype p = memo()->positionOfCharacter(position);
    memo()->select(p, p);
}

QString AccessibleTranscriptMemo::text(int startOffset, int endOffset) const
{
    const qsizetype a = memo()->positionOfCharacter(startOffset);
    const qsizetype b = memo()->positionOfCharacter(endOffset);
    const Transcript *t = memo()->transcript();
    if (!t || b <= a)
        return {};
    // Neither end is ever inside a CR LF pair.
    return TranscriptMemo::renderLines(t->view().sliced(a, b - a));
}

int AccessibleTranscriptMemo::characterCount() const
{
    const Transcript *t = memo()->transcript();
    // The offset of the record's end is the count of characters, so it agrees with the other
    // offsets given out here.
    return t ? int(memo()->characterOffset(t->size())) : 0;
}

QRect AccessibleTranscriptMemo::characterRect(int offset) const
{
    const QRect r = memo()->positionRect(memo()->positionOfCharacter(offset));
    // A null rectangle goes back unmapped: mapping it would give a screen position for text that
    // has none.
    if (r.isNull())
        return r;
    return QRect(memo()->viewport()->mapToGlobal(r.topLeft()), r.size());
}

int AccessibleTranscriptMemo::offsetAtPoint(const QPoint &point) const
{
    const QPoint local = memo()->viewport()->mapFromGlobal(point);
    return int(memo()->characterOffset(memo()->positionAt(local)));
}

void AccessibleTranscriptMemo::scrollToSubstring(int startIndex, int endIndex)
{
    // Works by selecting the substring, so the user's own selection is replaced.
    setSelection(0, startIndex, endIndex);
}

QString AccessibleTranscriptMemo::attributes(int offset, int *startOffset, int *endOffset) const
{
    *startOffset = *endOffset = offset;
    // Reports no formatting, with an empty range at the asked offset.
    return {};
}
