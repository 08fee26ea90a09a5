// The transcript pane's context menu: what Qt's own editable text panes offer, in Qt's own words
// (its Russian translations, loaded at start), opened by the right button, the Menu key and
// Shift+F10.

#include "transcript_memo.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QIcon>
#include <QMenu>

namespace {

// Qt's own text for an entry, from the context its text panes take them from.
QString qtText(const char *source)
{
    return QCoreApplication::translate("QWidgetTextControl", source);
}

// The shortcut as Qt's menus show it: after a tab, in the platform's words, unless the
// application asks for none in context menus.
QString shortcutText(QKeySequence::StandardKey key)
{
    if (QCoreApplication::testAttribute(Qt::AA_DontShowShortcutsInContextMenus))
        return {};
    const QString text = QKeySequence(key).toString(QKeySequence::NativeText);
    return text.isEmpty() ? text : QLatin1Char('\t') + text;
}

QAction *addEntry(
    QMenu *menu, const char *source, const QString &shortcut, const QString &name, bool enabled)
{
    QAction *a = menu->addAction(qtText(source) + shortcut);
    a->setObjectName(name);
    a->setEnabled(enabled);
    const QIcon icon = QIcon::fromTheme(
        name.startsWith(QLatin1String("edit-")) ? name : QStringLiteral("edit-") + name);
    if (!icon.isNull())
        a->setIcon(icon);
    return a;
}

} // namespace

QMenu *TranscriptMemo::createContextMenu()
{
    auto *menu = new QMenu(this);
    const bool editable = m_transcript != nullptr;
    const auto connectTo = [this](QAction *a, void (TranscriptMemo::*f)()) {
        connect(a, &QAction::triggered, this, f);
    };
    connectTo(addEntry(menu, "&Undo", shortcutText(QKeySequence::Undo), QStringLiteral("edit-undo"),
                  isUndoAvailable()),
        &TranscriptMemo::undo);
    connectTo(addEntry(menu, "&Redo", shortcutText(QKeySequence::Redo), QStringLiteral("edit-redo"),
                  isRedoAvailable()),
        &TranscriptMemo::redo);
    menu->addSeparator();
    connectTo(addEntry(menu, "Cu&t", shortcutText(QKeySequence::Cut), QStringLiteral("edit-cut"),
                  editable && hasSelection()),
        &TranscriptMemo::cut);
    QAction *copyAction = addEntry(menu, "&Copy", shortcutText(QKeySequence::Copy),
        QStringLiteral("edit-copy"), hasSelection());
    connect(copyAction, &QAction::triggered, this, [this] { copy(); });
    connectTo(
        addEntry(menu, "&Paste", shortcutText(QKeySequence::Paste), QStringLiteral("edit-paste"),
            editable && !QApplication::clipboard()->text().isEmpty()),
        &TranscriptMemo::paste);
    connectTo(addEntry(menu, "Delete", QString(), QStringLiteral("edit-delete"),
                  editable && hasSelection()),
        &TranscriptMemo::deleteSelection);
    menu->addSeparator();
    connectTo(addEntry(menu, "Select All", shortcutText(QKeySequence::SelectAll),
                  QStringLiteral("select-all"), editable && m_transcript->size() > 0),
        &TranscriptMemo::selectAll);
    return menu;
}

void TranscriptMemo::popupContextMenu(QPoint globalPos)
{
    if (m_menu)
        m_menu->close();
    m_menu = createContextMenu();
    m_menu->setAttribute(Qt::WA_DeleteOnClose);
    m_menu->popup(globalPos);
}

void TranscriptMemo::contextMenuEvent(QContextMenuEvent *e)
{
    // From the keyboard, at the caret; from the mouse, where it was clicked.
    popupContextMenu(e->reason() == QContextMenuEvent::Keyboard
            ? viewport()->mapToGlobal(cursorRect().bottomLeft())
            : e->globalPos());
}
