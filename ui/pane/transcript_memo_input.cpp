// What the user does to the transcript pane: keys, input methods and the clipboard, the edits
// they make to the record, and their undoing. The mouse is in transcript_memo_mouse, the
// context menu in transcript_memo_menu.

#include "transcript_memo.h"

#include "cp1251.h"
#include "transcript_find.h"
#include "transcript_positions.h"

#include <QAccessible>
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
    const Qt::KeyboardModifiers modifiers = key.keyboardModifiers() & ~Qt::KeypadModifier;
    return e == QKeySequence::Redo
        || (key.key() == Qt::Key_Z && modifiers == (Qt::ControlModifier | Qt::ShiftModifier))
        || (key.key() == Qt::Key_Y && modifiers == Qt::ControlModifier);
}

} // namespace

void TranscriptMemo::replaceSelection(
    QByteArrayView bytes, TranscriptUndo::Kind kind, qsizetype caretBefore)
{
    if (!m_transcript)
        return;
    const qsizetype a = std::min(m_anchor, m_pos);
    const qsizetype b = std::max(m_anchor, m_pos);
    if (a == b && bytes.isEmpty())
        return;
    if (m_undo.fits(b - a, bytes.size())) {
        // An undo puts back the selection the user had, or the caret a deletion started from.
        const qsizetype anchor = caretBefore >= 0 ? caretBefore : m_anchor;
        const qsizetype position = caretBefore >= 0 ? caretBefore : m_pos;
        m_undo.record({ a, m_transcript->view().sliced(a, b - a).toByteArray(), bytes.toByteArray(),
            anchor, position, kind });
    } else {
        m_undo.clear();
    }
    replaceRange(a, b, bytes);
}

// Replaces bytes [a, b) of the record, telling accessibility tools, and puts the caret after them.
void TranscriptMemo::replaceRange(qsizetype a, qsizetype b, QByteArrayView bytes)
{
    const bool told = QAccessible::isActive() && (a != b || !bytes.isEmpty());
    const QString removed
        = told ? cp1251::renderLines(m_transcript->view().sliced(a, b - a)) : QString();
    m_editing = true;
    m_transcript->replaceBytes(a, b, bytes);
    m_editing = false;
    m_goalX = -1;
    m_anchor = m_pos = a; // where the record is whole while tools hear of the change
    if (told) {
        const int at = int(characterOffset(a));
        const QString inserted = cp1251::renderLines(bytes);
        if (inserted.isEmpty()) {
            QAccessibleTextRemoveEvent e(this, at, removed);
            QAccessible::updateAccessibility(&e);
        } else if (removed.isEmpty()) {
            QAccessibleTextInsertEvent e(this, at, inserted);
            QAccessible::updateAccessibility(&e);
        } else {
            QAccessibleTextUpdateEvent e(this, at, removed, inserted);
            QAccessible::updateAccessibility(&e);
        }
    }
    placeCursor(a + bytes.size(), false);
}

QByteArray TranscriptMemo::typedBytes(const QString &text)
{
    // Any line break, as typed or pasted, is a CR LF in the record.
    QString t = text;
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    t.replace(QLatin1Char('\n'), QChar(QChar::ParagraphSeparator));
    return cp1251::unrender(t);
}

void TranscriptMemo::insertText(const QString &text) { replaceSelection(typedBytes(text)); }

// Deletes the selection, or without one, from the caret to `position`.
void TranscriptMemo::deleteTo(qsizetype position, TranscriptUndo::Kind kind)
{
    if (hasSelection()) {
        replaceSelection({});
        return;
    }
    const qsizetype caret = m_pos;
    m_anchor = position;
    replaceSelection({}, kind, caret);
}

void TranscriptMemo::deleteBackward()
{
    deleteTo(TranscriptPositions(*m_transcript).previous(m_pos), TranscriptUndo::Kind::Backspace);
}

void TranscriptMemo::deleteForward()
{
    deleteTo(TranscriptPositions(*m_transcript).next(m_pos), TranscriptUndo::Kind::Delete);
}

void TranscriptMemo::deleteSelection()
{
    if (hasSelection())
        replaceSelection({});
}

void TranscriptMemo::undo()
{
    const std::optional<TranscriptUndo::Edit> e = m_transcript ? m_undo.takeUndo() : std::nullopt;
    if (!e)
        return;
    replaceRange(e->at, e->at + e->inserted.size(), e->removed);
    m_anchor = normalised(e->anchor);
    placeCursor(e->position, true);
}

void TranscriptMemo::redo()
{
    const std::optional<TranscriptUndo::Edit> e = m_transcript ? m_undo.takeRedo() : std::nullopt;
    if (e)
        replaceRange(e->at, e->at + e->removed.size(), e->inserted);
}

void TranscriptMemo::copy() const
{
    if (hasSelection())
        QApplication::clipboard()->setText(selectedText());
}

void TranscriptMemo::cut()
{
    copy();
    deleteSelection();
}

void TranscriptMemo::paste()
{
    const QString text = QApplication::clipboard()->text();
    if (!text.isEmpty())
        insertText(text);
}

void TranscriptMemo::keyPressEvent(QKeyEvent *e)
{
    if (!m_transcript) {
        QAbstractScrollArea::keyPressEvent(e);
        return;
    }
    const Qt::KeyboardModifiers modifiers = e->modifiers() & ~Qt::KeypadModifier;
    const bool shift = modifiers & Qt::ShiftModifier;
    const TranscriptPositions positions(*m_transcript);
    // A caret moved by the user ends the edit being typed: what is typed next is one of its own.
    const auto vertical = [&](qint64 rows) {
        m_undo.seal();
        if (m_goalX < 0)
            m_goalX = m_layout.xOf(m_pos);
        const qint64 row
            = std::clamp<qint64>(m_layout.rowOf(m_pos) + rows, 0, m_transcript->totalRows() - 1);
        const qreal goal = m_goalX;
        placeCursor(m_layout.positionOnRow(row, goal), shift);
        m_goalX = goal;
    };
    const auto move = [&](qsizetype to) {
        m_undo.seal();
        m_goalX = -1;
        placeCursor(to, shift);
    };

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
        deleteTo(positions.previousWord(m_pos), TranscriptUndo::Kind::Other);
    } else if (e == QKeySequence::DeleteEndOfWord) {
        deleteTo(positions.nextWord(m_pos), TranscriptUndo::Kind::Other);
    } else if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier
        && m_findBar->isVisible()) {
        hideFindBar();
    } else if (e == QKeySequence::FindNext || e == QKeySequence::FindPrevious) {
        findNext(e == QKeySequence::FindPrevious);
    } else {
        const bool ctrl = e->modifiers() & Qt::ControlModifier;
        switch (e->key()) {
        case Qt::Key_Left:
            if (hasSelection() && !shift) {
                move(std::min(m_anchor, m_pos));
            } else {
                move(ctrl ? positions.previousWord(m_pos) : positions.previous(m_pos));
            }
            break;
        case Qt::Key_Right:
            if (hasSelection() && !shift) {
                move(std::max(m_anchor, m_pos));
            } else {
                move(ctrl ? positions.nextWord(m_pos) : positions.next(m_pos));
            }
            break;
        case Qt::Key_Up:
            vertical(-1);
            break;
        case Qt::Key_Down:
            vertical(1);
            break;
        case Qt::Key_PageUp:
            verticalScrollBar()->setValue(verticalScrollBar()->value() - rowsPerPage());
            vertical(-rowsPerPage());
            break;
        case Qt::Key_PageDown:
            verticalScrollBar()->setValue(verticalScrollBar()->value() + rowsPerPage());
            vertical(rowsPerPage());
            break;
        case Qt::Key_Home:
            move(ctrl ? 0 : m_layout.rowStartPosition(m_layout.rowOf(m_pos)));
            break;
        case Qt::Key_End:
            move(ctrl ? m_transcript->size() : m_layout.rowEndPosition(m_layout.rowOf(m_pos)));
            break;
        case Qt::Key_Backspace:
            deleteBackward();
            break;
        case Qt::Key_Delete:
            deleteForward();
            break;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            replaceSelection("\r\n");
            break;
        default: {
            const QString text = e->text();
            if (!text.isEmpty() && !ctrl
                && (text.at(0).isPrint() || text.at(0).isSurrogate()
                    || text.at(0).category() == QChar::Other_Format)) {
                replaceSelection(typedBytes(text), TranscriptUndo::Kind::Typing);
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
    if (e->type() == QEvent::ShortcutOverride) {
        // Keys the pane uses itself are not shortcuts of the window while it has the focus.
        auto *k = static_cast<QKeyEvent *>(e);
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
    if (!e->commitString().isEmpty())
        replaceSelection(typedBytes(e->commitString()), TranscriptUndo::Kind::Typing);
    e->accept();
}

QVariant TranscriptMemo::inputMethodQuery(Qt::InputMethodQuery query) const
{
    switch (query) {
    case Qt::ImCursorRectangle:
        return cursorRect();
    case Qt::ImCursorPosition:
        return m_transcript ? int(m_pos - m_transcript->lineStart(m_transcript->lineAt(m_pos))) : 0;
    default:
        return QAbstractScrollArea::inputMethodQuery(query);
    }
}
