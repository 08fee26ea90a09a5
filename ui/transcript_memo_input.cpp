// What the user does to the transcript pane: keys, input methods, the context menu and the
// clipboard, and the edits they make to the record. The mouse is in transcript_memo_mouse.

#include "transcript_memo.h"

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

// Every edit in this file ends here. The bytes between m_anchor and m_pos, whichever comes first,
// give way to bytes: an empty argument deletes, and equal ends insert. With m_anchor 7, m_pos 3
// and two new bytes, a is 3 and b is 7, so 3..7 is replaced and the cursor lands at 5.
void TranscriptMemo::replaceSelection(QByteArrayView bytes)
{
    if (!m_transcript)
        return;
    const qsizetype a = std::min(m_anchor, m_pos);
    const qsizetype b = std::max(m_anchor, m_pos);
    const bool told = QAccessible::isActive() && (a != b || !bytes.isEmpty());
    // The old text must be rendered before replaceBytes, because its bytes are gone from the
    // record afterwards. It is skipped when no accessibility tool listens or when nothing would
    // change.
    const QString removed = told ? renderLines(m_transcript->view().sliced(a, b - a)) : QString();
    // Set just for the length of replaceBytes, so that code run from inside that call can tell the
    // change came from the pane.
    m_editing = true;
    m_transcript->replaceBytes(a, b, bytes);
    m_editing = false;
    // -1 means no remembered column, so the next Up or Down measures x afresh from the new cursor
    // position.
    m_goalX = -1;
    m_anchor = m_pos = a; // where the record is whole while tools hear of the change
    if (told) {
        const int at = int(characterOffset(a));
        const QString inserted = renderLines(bytes);
        // An accessibility event is chosen by which side is empty: removal, insertion or, with
        // text on both sides, an update.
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

void TranscriptMemo::insertText(const QString &text)
{
    // Any line break, as typed or pasted, is a CR LF in the record.
    QString t = text;
    // The order matters: CR LF is folded first, or the next step would turn its CR into a second
    // break. "a\r\nb\rc" becomes "a\nb\nc", and each \n then becomes the paragraph separator that
    // unrender takes for a line break.
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    t.replace(QLatin1Char('\n'), QChar(QChar::ParagraphSeparator));
    replaceSelection(unrender(t));
}

void TranscriptMemo::deleteBackward()
{
    // With nothing selected, the anchor steps back one position, which makes a selection of just
    // that character for replaceSelection to delete. A transcript must be set; keyPressEvent
    // checks this before calling.
    if (!hasSelection())
        m_anchor = TranscriptPositions(*m_transcript).previous(m_pos);
    replaceSelection({});
}

void TranscriptMemo::deleteForward()
{
    // The anchor ends up after the cursor here, which is fine because replaceSelection sorts the
    // two ends.
    if (!hasSelection())
        m_anchor = TranscriptPositions(*m_transcript).next(m_pos);
    replaceSelection({});
}

void TranscriptMemo::copy() const
{
    // Without a selection the clipboard keeps what it had.
    if (hasSelection())
        QApplication::clipboard()->setText(selectedText());
}

void TranscriptMemo::paste()
{
    // A clipboard without text must stop here: passing an empty string on would delete the
    // selection.
    const QString text = QApplication::clipboard()->text();
    if (!text.isEmpty())
        insertText(text);
}

// Standard key sequences are tried first, then Escape for the find bar, then single keys. A key
// that is used reaches accept() at the end; one that is not goes to the base class and returns
// early.
void TranscriptMemo::keyPressEvent(QKeyEvent *e)
{
    if (!m_transcript) {
        QAbstractScrollArea::keyPressEvent(e);
        return;
    }
    const bool shift = e->modifiers() & Qt::ShiftModifier;
    const TranscriptPositions positions(*m_transcript);
    // Moves by screen rows while aiming at the x where the run of vertical moves began, so passing
    // through a short row does not lose the column. The goal is saved and written back around
    // placeCursor to survive that call. The target row is clamped: row 3 plus 20 in a record of 10
    // rows gives row 9.
    const auto vertical = [&](qint64 rows) {
        if (m_goalX < 0)
            m_goalX = m_layout.xOf(m_pos);
        const qint64 row
            = std::clamp<qint64>(m_layout.rowOf(m_pos) + rows, 0, m_transcript->totalRows() - 1);
        const qreal goal = m_goalX;
        placeCursor(m_layout.positionOnRow(row, goal), shift);
        m_goalX = goal;
    };
    // Horizontal moves forget the goal column, so the next vertical move starts from where the
    // cursor then stands.
    const auto move = [&](qsizetype to) {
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
        // Copying has to come first, since replaceSelection removes the bytes that copy() reads.
        copy();
        if (hasSelection())
            replaceSelection({});
    } else if (e == QKeySequence::DeleteStartOfWord) {
        // An existing selection wins over the word: it alone is deleted, and the anchor moves only
        // when there is none.
        if (!hasSelection())
            m_anchor = positions.previousWord(m_pos);
        replaceSelection({});
    } else if (e == QKeySequence::DeleteEndOfWord) {
        if (!hasSelection())
            m_anchor = positions.nextWord(m_pos);
        replaceSelection({});
    } else if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier
        && m_findBar->isVisible()) {
        hideFindBar();
    } else if (e == QKeySequence::FindNext || e == QKeySequence::FindPrevious) {
        findNext(e == QKeySequence::FindPrevious);
    } else {
        const bool ctrl = e->modifiers() & Qt::ControlModifier;
        switch (e->key()) {
        case Qt::Key_Left:
            // Without Shift, an arrow collapses a selection to its near end instead of stepping,
            // even with Ctrl. For a selection 3..7, Left goes to 3 and Right to 7.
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
            // The view and the cursor move by the same number of rows, so the cursor keeps its
            // height in the pane except near the ends of the record.
            verticalScrollBar()->setValue(verticalScrollBar()->value() - rowsPerPage());
            vertical(-rowsPerPage());
            break;
        case Qt::Key_PageDown:
            verticalScrollBar()->setValue(verticalScrollBar()->value() + rowsPerPage());
            vertical(rowsPerPage());
            break;
        case Qt::Key_Home:
            // Without Ctrl, Home and End work on the wrapped screen row, not on the whole line of
            // the record.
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
            // Only the first UTF-16 unit is tested. Surrogates and format characters are named
            // separately because isPrint() is false for them; control characters, such as a tab,
            // go on to the base class.
            if (!text.isEmpty() && !ctrl
                && (text.at(0).isPrint() || text.at(0).isSurrogate()
                    || text.at(0).category() == QChar::Other_Format)) {
                insertText(text);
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
        // Accepting the override makes Qt deliver the key as an ordinary key press. Other Ctrl or
        // Alt combinations go to the base class, and Escape is claimed only while the find bar is
        // visible, matching keyPressEvent.
        if (k == QKeySequence::Copy || k == QKeySequence::Paste || k == QKeySequence::Cut
            || k == QKeySequence::SelectAll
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

// Enabled states are read once, while the menu is built, so each opening needs a new menu. The
// pane is its parent; contextMenuEvent arranges its earlier deletion.
QMenu *TranscriptMemo::createContextMenu()
{
    auto *menu = new QMenu(this);
    QAction *copyAction = menu->addAction(QStringLiteral("Копировать"), this, [this] { copy(); });
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setEnabled(hasSelection());
    QAction *pasteAction = menu->addAction(QStringLiteral("Вставить"), this, [this] { paste(); });
    pasteAction->setShortcut(QKeySequence::Paste);
    pasteAction->setEnabled(m_transcript && !QApplication::clipboard()->text().isEmpty());
    menu->addSeparator();
    QAction *all = menu->addAction(QStringLiteral("Выделить всё"), this, [this] { selectAll(); });
    all->setShortcut(QKeySequence::SelectAll);
    return menu;
}

void TranscriptMemo::contextMenuEvent(QContextMenuEvent *e)
{
    QMenu *menu = createContextMenu();
    // popup() returns at once, so the menu must delete itself on closing; otherwise menus would
    // pile up as children of the pane.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(e->globalPos());
}

void TranscriptMemo::inputMethodEvent(QInputMethodEvent *e)
{
    // Only committed text enters the record; text still being composed leaves it untouched.
    if (!e->commitString().isEmpty())
        insertText(e->commitString());
    e->accept();
}

QVariant TranscriptMemo::inputMethodQuery(Qt::InputMethodQuery query) const
{
    switch (query) {
    case Qt::ImCursorRectangle:
        return cursorRect();
    case Qt::ImCursorPosition:
        // The position is counted from the start of the cursor's line, not of the record: with the
        // line at 120 and the cursor at 125 it is 5.
        return m_transcript ? int(m_pos - m_transcript->lineStart(m_transcript->lineAt(m_pos))) : 0;
    default:
        return QAbstractScrollArea::inputMethodQuery(query);
    }
}
