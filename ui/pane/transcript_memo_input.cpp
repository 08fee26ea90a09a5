// What the user does to the transcript pane with keys, input methods and the clipboard, as calls
// of its editor. The mouse is in transcript_memo_mouse, the context menu in transcript_memo_menu.

#include "transcript_memo.h"

#include "transcript_find.h"
#include "transcript_positions.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMenu>
#include <QScrollBar>

#include <algorithm>

namespace {

// Redo by the platform's keys, and by both of the usual ones wherever: Ctrl+Shift+Z and Ctrl+Y.
bool isRedoKey(QKeyEvent *e)
{
    const QKeyCombination key = e->keyCombination();
    // Keys on the numeric pad carry an extra modifier that would make the exact comparisons below
    // fail, so it is dropped. Exact comparison also keeps Ctrl+Alt+Z from counting as redo.
    const Qt::KeyboardModifiers modifiers = key.keyboardModifiers() & ~Qt::KeypadModifier;
    return e == QKeySequence::Redo
        || (key.key() == Qt::Key_Z && modifiers == (Qt::ControlModifier | Qt::ShiftModifier))
        || (key.key() == Qt::Key_Y && modifiers == Qt::ControlModifier);
}

} // namespace

// Without a selection the clipboard keeps what it had, and so it does on a cut with nothing
// selected.
void TranscriptMemo::copy() const
{
    if (hasSelection())
        QApplication::clipboard()->setText(selectedText());
}

void TranscriptMemo::cut()
{
    // The copy has to come first: it reads the selection that the next call deletes.
    copy();
    deleteSelection();
}

void TranscriptMemo::paste()
{
    const QString text = QApplication::clipboard()->text();
    // A clipboard without text, holding only an image for example, gives an empty string. It is
    // not passed on, because inserting replaces the selection.
    if (!text.isEmpty())
        insertText(text);
}

// Key sequences are tested before single keys, so a platform's binding wins over the plain meaning
// of its key. Branches that handle the key run on to the accept at the end; a key with no use here
// goes to the base class and returns before it.
void TranscriptMemo::keyPressEvent(QKeyEvent *e)
{
    if (!m_transcript) {
        QAbstractScrollArea::keyPressEvent(e);
        return;
    }
    const Qt::KeyboardModifiers modifiers = e->modifiers() & ~Qt::KeypadModifier;
    const bool shift = modifiers & Qt::ShiftModifier;
    const TranscriptPositions positions(*m_transcript);
    const qsizetype pos = m_editor.cursorPosition();
    const auto vertical = [&](qint64 rows) {
        // A negative goal means none is set, and the caret's own x serves. The goal is handed back
        // with each move, so a run of Up or Down through short rows can return to the column it
        // began in.
        const qreal goal = m_editor.goalX() < 0 ? m_layout.xOf(pos) : m_editor.goalX();
        // Moves past either end stop at the first or last row: 20 rows up from row 3 gives -17,
        // held to 0. The clamp needs at least one row.
        const qint64 row
            = std::clamp<qint64>(m_layout.rowOf(pos) + rows, 0, m_transcript->totalRows() - 1);
        m_editor.moveVertically(m_layout.positionOnRow(row, goal), shift, goal);
    };
    const auto move = [&](qsizetype to) { m_editor.moveTo(to, shift); };

    if (e == QKeySequence::SelectAll) {
        selectAll();
    } else if (e == QKeySequence::Copy) {
        copy();
    } else if (e == QKeySequence::Paste) {
        paste();
    } else if (e == QKeySequence::Cut) {
        cut();
    } else if (isRedoKey(e)) {
        redo();
    } else if (e == QKeySequence::Undo) {
        undo();
    } else if (e->key() == Qt::Key_Menu
        || (e->key() == Qt::Key_F10 && modifiers == Qt::ShiftModifier)) {
        // Where the platform makes a context menu event of the Menu key itself, that menu is
        // open by now and has the key.
        if (!m_menu)
            popupContextMenu(viewport()->mapToGlobal(cursorRect().bottomLeft()));
    } else if (e == QKeySequence::DeleteStartOfWord) {
        // Tested ahead of the switch, where Ctrl+Backspace would otherwise be taken as a plain
        // Backspace.
        m_editor.deleteTo(positions.previousWord(pos), TranscriptUndo::Kind::Other);
    } else if (e == QKeySequence::DeleteEndOfWord) {
        m_editor.deleteTo(positions.nextWord(pos), TranscriptUndo::Kind::Other);
    } else if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier
        && m_findBar->isVisible()) {
        hideFindBar();
    } else if (e == QKeySequence::FindNext || e == QKeySequence::FindPrevious) {
        findNext(e == QKeySequence::FindPrevious);
    } else {
        const bool ctrl = e->modifiers() & Qt::ControlModifier;
        switch (e->key()) {
        case Qt::Key_Left:
            // An unshifted arrow first collapses the selection to its edge, with or without Ctrl:
            // with bytes 5 to 9 selected, Left goes to 5 and Right to 9.
            if (hasSelection() && !shift) {
                move(m_editor.selectionStart());
            } else {
                move(ctrl ? positions.previousWord(pos) : positions.previous(pos));
            }
            break;
        case Qt::Key_Right:
            if (hasSelection() && !shift) {
                move(m_editor.selectionEnd());
            } else {
                move(ctrl ? positions.nextWord(pos) : positions.next(pos));
            }
            break;
        case Qt::Key_Up:
            vertical(-1);
            break;
        case Qt::Key_Down:
            vertical(1);
            break;
        case Qt::Key_PageUp:
            // The view scrolls by as many rows as the caret then moves, so the caret keeps its
            // height on screen. Near the top the scroll bar stops at its limit while the caret
            // still goes on to the first row.
            verticalScrollBar()->setValue(verticalScrollBar()->value() - rowsPerPage());
            vertical(-rowsPerPage());
            break;
        case Qt::Key_PageDown:
            verticalScrollBar()->setValue(verticalScrollBar()->value() + rowsPerPage());
            vertical(rowsPerPage());
            break;
        case Qt::Key_Home:
            // Home and End work on the row as laid out, so in a wrapped line they stop at the
            // wrap; with Ctrl they go to the ends of the record.
            move(ctrl ? 0 : m_layout.rowStartPosition(m_layout.rowOf(pos)));
            break;
        case Qt::Key_End:
            move(ctrl ? m_transcript->size() : m_layout.rowEndPosition(m_layout.rowOf(pos)));
            break;
        case Qt::Key_Backspace:
            m_editor.deleteBackward();
            break;
        case Qt::Key_Delete:
            m_editor.deleteForward();
            break;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            m_editor.replaceSelection("\r\n");
            break;
        default: {
            const QString text = e->text();
            // Surrogates and format characters, such as the soft hyphen, do not count as printable
            // in Qt and are let in by name. Control characters, Tab among them, fail all three
            // tests and go to the base class.
            if (!text.isEmpty() && !ctrl
                && (text.at(0).isPrint() || text.at(0).isSurrogate()
                    || text.at(0).category() == QChar::Other_Format)) {
                m_editor.insertText(text, TranscriptUndo::Kind::Typing);
                break;
            }
            QAbstractScrollArea::keyPressEvent(e);
            return;
        }
        }
    }
    e->accept();
}

bool TranscriptMemo::event(QEvent *e)
{
    // Accepting this event makes Qt deliver the key as an ordinary press instead of triggering a
    // shortcut.
    if (e->type() == QEvent::ShortcutOverride) {
        // Keys the pane uses itself are not shortcuts of the window while it has the focus.
        auto *k = static_cast<QKeyEvent *>(e);
        // Besides the editing sequences, a key that carries text is claimed when at most Shift or
        // the keypad modifier is held. Escape carries text too, so it is excluded there and
        // claimed only while the find bar is open; otherwise it stays free for the window.
        if (k == QKeySequence::Copy || k == QKeySequence::Paste || k == QKeySequence::Cut
            || k == QKeySequence::SelectAll || k == QKeySequence::Undo || isRedoKey(k)
            || ((k->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier)) == 0
                && !k->text().isEmpty() && k->key() != Qt::Key_Escape)
            || (k->key() == Qt::Key_Escape && k->modifiers() == Qt::NoModifier
                && m_findBar->isVisible())) {
            e->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(e);
}

void TranscriptMemo::inputMethodEvent(QInputMethodEvent *e)
{
    // Only committed text reaches the record, as typing; text still being composed changes nothing
    // here.
    if (!e->commitString().isEmpty())
        m_editor.insertText(e->commitString(), TranscriptUndo::Kind::Typing);
    e->accept();
}

QVariant TranscriptMemo::inputMethodQuery(Qt::InputMethodQuery query) const
{
    switch (query) {
    case Qt::ImCursorRectangle:
        return cursorRect();
    case Qt::ImCursorPosition:
        // The caret's offset within its line, not within the record: at 120 in a line that starts
        // at 100, it is 20. Bytes serve as characters because Windows-1251 has one byte for each.
        return m_transcript ? int(cursorPosition()
                   - m_transcript->lineStart(m_transcript->lineAt(cursorPosition())))
                            : 0;
    default:
        return QAbstractScrollArea::inputMethodQuery(query);
    }
}
