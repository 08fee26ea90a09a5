/*
 * Answers accessibility tools, which count text in characters with a line break as one, from an
 * editor that counts in bytes, where a break is the two bytes CR LF. Offsets coming in are turned
 * into byte positions, the editor, the record or the row layout is asked, and positions going out
 * are turned back. The reads around an offset share one path: piecePosition finds the byte,
 * pieceAt the piece holding it, pieceText its text and offsets. Changes go through the editor's
 * selection and insertText, so they are recorded for undo like the user's own. No text or caret is
 * kept here.
 */
#include "transcript_accessible.h"

#include "cp1251.h"
#include "transcript.h"
#include "transcript_editor.h"
#include "transcript_layout.h"
#include "transcript_positions.h"

#include <QTextBoundaryFinder>
#include <QWidget>

#include <algorithm>

namespace {

// Qt offers an object to its installed factories by class name; null leaves it to the others. The
// class name alone is not relied on: the object must also be a widget, which the static_cast below
// needs, and implement AccessibleTextView.
QAccessibleInterface *accessibleFactory(const QString &className, QObject *object)
{
    if (className != QLatin1String("TranscriptMemo") || !object || !object->isWidgetType())
        return nullptr;
    // A cast sideways, from the QObject to an interface that is no QObject, so qobject_cast would
    // not do.
    if (auto *view = dynamic_cast<AccessibleTextView *>(object))
        return new AccessibleTranscriptMemo(static_cast<QWidget *>(object), view);
    return nullptr;
}

} // namespace

AccessibleTranscriptMemo::AccessibleTranscriptMemo(QWidget *widget, AccessibleTextView *view)
    : QAccessibleWidget(widget, QAccessible::EditableText)
    , m_view(view)
{
}

void AccessibleTranscriptMemo::installFactory()
{
    // A local static is initialised once, at the first call, even if threads race to it.
    static const bool installed = [] {
        QAccessible::installFactory(accessibleFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

// The result travels as a void pointer, so each base must be chosen by a cast here: with several
// bases their addresses within the object differ, and plain `this` would point to the wrong one.
void *AccessibleTranscriptMemo::interface_cast(QAccessible::InterfaceType type)
{
    if (type == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface *>(this);
    if (type == QAccessible::EditableTextInterface)
        return static_cast<QAccessibleEditableTextInterface *>(this);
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

// There is one selection at most, index 0, given in rising order whichever way it was made. In the
// bytes "ab", CR LF, "cd", anchor 6 and caret 1 give start 1 and end 5, as the break counts one.
void AccessibleTranscriptMemo::selection(int index, int *start, int *end) const
{
    *start = *end = 0;
    if (index != 0 || !editor().hasSelection())
        return;
    const qsizetype a = std::min(editor().anchorPosition(), editor().cursorPosition());
    const qsizetype b = std::max(editor().anchorPosition(), editor().cursorPosition());
    *start = int(editor().characterOffset(a));
    *end = int(editor().characterOffset(b));
}

int AccessibleTranscriptMemo::selectionCount() const { return editor().hasSelection() ? 1 : 0; }

void AccessibleTranscriptMemo::addSelection(int start, int end) { setSelection(0, start, end); }

// Drops the selection where the caret stands, so the caret does not move.
void AccessibleTranscriptMemo::removeSelection(int)
{
    editor().select(editor().cursorPosition(), editor().cursorPosition());
}

// The start becomes the anchor and the end the caret. The index is ignored, as there is only one
// selection to set.
void AccessibleTranscriptMemo::setSelection(int, int start, int end)
{
    editor().select(editor().positionOfCharacter(start), editor().positionOfCharacter(end));
}

int AccessibleTranscriptMemo::cursorPosition() const
{
    return int(editor().characterOffset(editor().cursorPosition()));
}

void AccessibleTranscriptMemo::setCursorPosition(int position)
{
    const qsizetype p = editor().positionOfCharacter(position);
    editor().select(p, p);
}

QString AccessibleTranscriptMemo::text(int startOffset, int endOffset) const
{
    const qsizetype a = editor().positionOfCharacter(startOffset);
    const qsizetype b = editor().positionOfCharacter(endOffset);
    const Transcript *t = editor().transcript();
    // Ends that are equal or reversed give no text; this also keeps a negative length from
    // sliced().
    if (!t || b <= a)
        return {};
    // Neither end is ever inside a CR LF pair.
    return cp1251::renderLines(t->view().sliced(a, b - a));
}

int AccessibleTranscriptMemo::characterCount() const
{
    const Transcript *t = editor().transcript();
    // The offset of the record's end is the number of characters before it.
    return t ? int(editor().characterOffset(t->size())) : 0;
}

QRect AccessibleTranscriptMemo::characterRect(int offset) const
{
    const QRect r = m_view->positionRect(editor().positionOfCharacter(offset));
    // A null rectangle is returned as it is, before mapping could give it a place on screen.
    if (r.isNull())
        return r;
    return QRect(m_view->textViewport()->mapToGlobal(r.topLeft()), r.size());
}

int AccessibleTranscriptMemo::offsetAtPoint(const QPoint &point) const
{
    const QPoint local = m_view->textViewport()->mapFromGlobal(point);
    return int(editor().characterOffset(m_view->positionAt(local)));
}

// Works by selecting the range, so the caret ends up at endIndex and any earlier selection is
// replaced.
void AccessibleTranscriptMemo::scrollToSubstring(int startIndex, int endIndex)
{
    setSelection(0, startIndex, endIndex);
}

QString AccessibleTranscriptMemo::attributes(int offset, int *startOffset, int *endOffset) const
{
    *startOffset = *endOffset = offset;
    return {};
}

// The piece runs from first up to, not including, second. A record must be set, which the callers
// check. In the bytes "ab", CR LF, "cd", position 1 gives the line [0, 4), break included, while
// position 2 as a character gives the break alone, [2, 4).
std::pair<qsizetype, qsizetype> AccessibleTranscriptMemo::pieceAt(
    qsizetype position, QAccessible::TextBoundaryType type) const
{
    const Transcript &t = *editor().transcript();
    const TranscriptPositions positions(t);
    const qsizetype size = t.size();
    const int line = t.lineAt(position);
    const qsizetype lineStart = t.lineStart(line);
    // The last line has no line after it and runs to the end of the record.
    const qsizetype nextLine = line + 1 < t.lines() ? t.lineStart(line + 1) : size;
    switch (type) {
    // Rows and lines are settled before the test for the record's end, so a caret standing there
    // still gets the last row or line rather than an empty piece.
    case QAccessible::LineBoundary: {
        const TranscriptLayout &layout = m_view->rowLayout();
        const qint64 row = layout.rowOf(position);
        const qsizetype next = row + 1 < t.totalRows() ? layout.rowStartPosition(row + 1) : size;
        return { layout.rowStartPosition(row), next };
    }
    case QAccessible::ParagraphBoundary:
        return { lineStart, nextLine };
    case QAccessible::NoBoundary:
        return { 0, size };
    default:
        break;
    }
    // The end of the record holds no character; a line break is one.
    if (position >= size)
        return { size, size };
    // Tested before words and sentences, so that those need only deal with text inside the line.
    if (position == t.lineEnd(line))
        return { position, nextLine };
    if (type == QAccessible::WordBoundary)
        return positions.wordAt(position);
    if (type == QAccessible::SentenceBoundary) {
        // Sentences end at the line's end at the latest, so the line is all there is to read.
        const qsizetype at = position - lineStart;
        // The rendered line has one character for each byte, so the finder's indexes are byte
        // offsets from lineStart.
        QTextBoundaryFinder finder(QTextBoundaryFinder::Sentence, cp1251::render(t.lineView(line)));
        finder.setPosition(at);
        // A position already at a boundary starts its own sentence; stepping back from it would
        // give the one before.
        const qsizetype from = finder.isAtBoundary() ? at : finder.toPreviousBoundary();
        // The search backwards may have moved the finder, so it is set again before looking
        // forwards. In "Hi. Go", at 1 gives from 0 and to 4, the space included.
        finder.setPosition(at);
        const qsizetype to = finder.toNextBoundary();
        // The finder answers -1 when it has no boundary; the line's own start or end then serves.
        return { lineStart + std::max<qsizetype>(from, 0),
            to < 0 ? t.lineEnd(line) : lineStart + to };
    }
    return { position, positions.next(position) };
}

// Offsets outside the text are taken to its nearest end, so pieceAt gets a position within the
// record.
qsizetype AccessibleTranscriptMemo::piecePosition(int offset) const
{
    return editor().positionOfCharacter(std::clamp(offset, 0, characterCount()));
}

QString AccessibleTranscriptMemo::pieceText(
    std::pair<qsizetype, qsizetype> piece, int *startOffset, int *endOffset) const
{
    *startOffset = int(editor().characterOffset(piece.first));
    *endOffset = int(editor().characterOffset(piece.second));
    return cp1251::renderLines(
        editor().transcript()->view().sliced(piece.first, piece.second - piece.first));
}

QString AccessibleTranscriptMemo::textAtOffset(
    int offset, QAccessible::TextBoundaryType type, int *startOffset, int *endOffset) const
{
    *startOffset = *endOffset = 0;
    if (!editor().transcript())
        return {};
    return pieceText(pieceAt(piecePosition(offset), type), startOffset, endOffset);
}

// Steps one character back from the start of the piece at the offset and takes the piece holding
// that character. By characters in "ab", CR LF, "cd", offset 3 starts at byte 4, steps back over
// the whole break to byte 2, and gives the break with offsets 2 and 3.
QString AccessibleTranscriptMemo::textBeforeOffset(
    int offset, QAccessible::TextBoundaryType type, int *startOffset, int *endOffset) const
{
    *startOffset = *endOffset = 0;
    const Transcript *t = editor().transcript();
    if (!t)
        return {};
    const qsizetype from = pieceAt(piecePosition(offset), type).first;
    if (from <= 0)
        return {};
    return pieceText(pieceAt(TranscriptPositions(*t).previous(from), type), startOffset, endOffset);
}

// The end of one piece is the first position of the next. When nothing follows, both offsets stay
// at the end of the text.
QString AccessibleTranscriptMemo::textAfterOffset(
    int offset, QAccessible::TextBoundaryType type, int *startOffset, int *endOffset) const
{
    *startOffset = *endOffset = characterCount();
    const Transcript *t = editor().transcript();
    if (!t)
        return {};
    const qsizetype to = pieceAt(piecePosition(offset), type).second;
    if (to >= t->size())
        return {};
    return pieceText(pieceAt(to, type), startOffset, endOffset);
}

void AccessibleTranscriptMemo::deleteText(int startOffset, int endOffset)
{
    replaceText(startOffset, endOffset, QString());
}

void AccessibleTranscriptMemo::insertText(int offset, const QString &text)
{
    replaceText(offset, offset, text);
}

// Selecting first ends the edit being typed, so the change is undone on its own. insertText then
// replaces the selection, makes line breaks CR LF and leaves the caret after the new text. An
// empty range makes it an insertion, an empty text a deletion.
void AccessibleTranscriptMemo::replaceText(int startOffset, int endOffset, const QString &text)
{
    if (!editor().transcript())
        return;
    editor().select(
        editor().positionOfCharacter(startOffset), editor().positionOfCharacter(endOffset));
    editor().insertText(text);
}
