// The pane's context menu: its entries, when they are enabled, what opens it.

#include "pane_fixture.h"
#include "tools_listening.h"
#include "transcript.h"
#include "transcript_memo.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QScrollBar>
#include <QTest>

#include <memory>

// Opens or builds the pane's context menu and checks which entries it has, which are enabled, what
// they do to the record and where the menu appears. Entries are told apart by object name, not by
// their visible text. contextMenu() and menuOpens() go through real events and wait for the popup,
// while menuEntriesEnabled() builds the menu directly and never shows it. The clipboard outlives
// the fixtures, so the test that depends on it sets or clears it for each row.
class tst_PaneMenu : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void contextMenu();
    void menuEntriesEnabled_data();
    void menuEntriesEnabled();
    void menuOpens_data();
    void menuOpens();
};

void tst_PaneMenu::initTestCase() { listenAsTools(); }

void tst_PaneMenu::contextMenu()
{
    Lines f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    const QPoint at = f.memo.viewport()->rect().center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, f.memo.viewport()->mapToGlobal(at));
    QApplication::sendEvent(f.memo.viewport(), &event);
    // The popup may appear only once the event loop has run, so the check is retried until it
    // does. The cast also makes sure that the popup is a menu.
    QTRY_VERIFY(qobject_cast<QMenu *>(QApplication::activePopupWidget()));
    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    QStringList names;
    QList<QAction *> entries;
    for (QAction *a : menu->actions()) {
        if (!a->isSeparator()) {
            names.append(a->objectName());
            entries.append(a);
        }
    }
    // The order counts as well as the names: the indices used below, 3 for "edit-copy" and 6 for
    // "select-all", depend on it.
    QCOMPARE(names,
        QStringList({ "edit-undo", "edit-redo", "edit-cut", "edit-copy", "edit-paste",
            "edit-delete", "select-all" }));
    QVERIFY(!entries[3]->isEnabled()); // nothing selected to copy
    entries[6]->trigger();
    menu->close();
    // Choosing the last entry must select the record from end to end, line breaks included.
    QCOMPARE(f.memo.selectedBytes(), f.transcript.bytes());
}

void tst_PaneMenu::menuEntriesEnabled_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<int>("anchor");
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("clipboard");
    // Each string is a key sequence of its own, sent in list order after the selection is placed.
    QTest::addColumn<QStringList>("keys"); // pressed before the menu opens
    QTest::addColumn<QStringList>("enabled");
    QTest::addColumn<QString>("trigger"); // the entry then chosen
    QTest::addColumn<QByteArray>("after");

    const QByteArray ok = "+OK abc";
    const QString all = QStringLiteral("select-all");
    // With no text, an empty clipboard and nothing typed, no entry is enabled, not even
    // "select-all".
    QTest::newRow("empty record") << QByteArray() << 0 << 0 << QString() << QStringList()
                                  << QStringList() << QString() << QByteArray();
    QTest::newRow("empty record, text to paste")
        << QByteArray() << 0 << 0 << QStringLiteral("Ж") << QStringList()
        << QStringList { "edit-paste" } << "edit-paste" << QByteArray("\xc6");
    // "edit-undo" is off here although addLine() has just put text in: lines added through the
    // transcript are no undo step for the pane.
    QTest::newRow("caret only") << ok << 2 << 2 << QString() << QStringList() << QStringList { all }
                                << all << QByteArray("+OK abc\r\n");
    QTest::newRow("selection, deleted")
        << ok << 0 << 3 << QString() << QStringList()
        << QStringList { "edit-cut", "edit-copy", "edit-delete", all } << "edit-delete"
        << QByteArray(" abc\r\n");
    QTest::newRow("selection, cut") << ok << 0 << 3 << QString() << QStringList()
                                    << QStringList { "edit-cut", "edit-copy", "edit-delete", all }
                                    << "edit-cut" << QByteArray(" abc\r\n");
    // Offset 7 is the end of "+OK abc", before its line break. The sequence "X" has no Shift, so
    // it types a small "x". One undo brings the record back.
    QTest::newRow("typed, undone")
        << ok << 7 << 7 << QString() << QStringList { "X" } << QStringList { "edit-undo", all }
        << "edit-undo" << QByteArray("+OK abc\r\n");
    // After Ctrl+Z "edit-redo" is on and "edit-undo" is off, as the typed letter was the one step
    // to take back.
    QTest::newRow("undone, redone")
        << ok << 7 << 7 << QString() << QStringList { "X", "Ctrl+Z" }
        << QStringList { "edit-redo", all } << "edit-redo" << QByteArray("+OK abcx\r\n");
    // No entry is chosen in this row: the keys alone must give the final bytes, and the enabled
    // entries show that the step can be undone again.
    QTest::newRow("redone by Ctrl+Y")
        << ok << 7 << 7 << QString() << QStringList { "X", "Ctrl+Z", "Ctrl+Y" }
        << QStringList { "edit-undo", all } << QString() << QByteArray("+OK abcx\r\n");
    QTest::newRow("redone by Ctrl+Shift+Z")
        << ok << 7 << 7 << QString() << QStringList { "X", "Ctrl+Z", "Ctrl+Shift+Z" }
        << QStringList { "edit-undo", all } << QString() << QByteArray("+OK abcx\r\n");
}

// Each entry is enabled when Qt's own editable panes enable it, and does what it says.
void tst_PaneMenu::menuEntriesEnabled()
{
    QFETCH(QByteArray, record);
    QFETCH(int, anchor);
    QFETCH(int, position);
    QFETCH(QString, clipboard);
    QFETCH(QStringList, keys);
    QFETCH(QStringList, enabled);
    QFETCH(QString, trigger);
    QFETCH(QByteArray, after);

    PaneFixture f;
    if (!record.isEmpty())
        f.transcript.addLine(record);
    // Text left on the clipboard by an earlier row, such as the one that cuts, would enable
    // "edit-paste" and upset the expected list, so an empty value clears it.
    if (clipboard.isEmpty())
        QApplication::clipboard()->clear();
    else
        QApplication::clipboard()->setText(clipboard);
    f.memo.setFocus();
    f.memo.select(anchor, position);
    for (const QString &key : keys)
        QTest::keySequence(&f.memo, QKeySequence(key));

    // Built after the keys, so the entries reflect the state they left. The test owns the menu;
    // being declared after the fixture, it is destroyed before the pane.
    std::unique_ptr<QMenu> menu(f.memo.createContextMenu());
    QStringList on;
    for (const QAction *a : menu->actions()) {
        if (!a->isSeparator() && a->isEnabled())
            on << a->objectName();
    }
    // The lists are compared in order, so a row has to name its enabled entries in the order of
    // the menu.
    QCOMPARE(on, enabled);
    if (!trigger.isEmpty()) {
        // The search finds an entry by its object name among the menu's children. A null result
        // fails the test before it can be used.
        auto *entry = menu->findChild<QAction *>(trigger);
        QVERIFY(entry);
        entry->trigger();
    }
    QCOMPARE(f.transcript.bytes(), after);
}

void tst_PaneMenu::menuOpens_data()
{
    // The value is both the case to run and, for the two keyboard rows, the key sequence to send.
    QTest::addColumn<QString>("how");
    QTest::newRow("right button") << QStringLiteral("right button");
    QTest::newRow("Menu key") << QStringLiteral("Menu");
    QTest::newRow("Shift+F10") << QStringLiteral("Shift+F10");
}

// The right button opens the menu where it was clicked; the Menu key and Shift+F10 at the caret.
void tst_PaneMenu::menuOpens()
{
    QFETCH(QString, how);

    PaneFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.transcript.addLine("+OK abc");
    f.transcript.addLine("+OK def");
    f.memo.activateWindow();
    f.memo.setFocus();
    // Activation can take effect later, so the test waits for focus before it goes on to send
    // keys.
    QTRY_VERIFY(f.memo.hasFocus());
    // The first line takes 9 bytes with its break, so 12 is just after "+OK" on the second line.
    // The caret is thus away from the record's start, where a menu placed by default could pass
    // unnoticed.
    f.memo.select(12, 12);
    QVERIFY(!QApplication::activePopupWidget());
    // Off the centre of the viewport, so a menu opened at the centre would fail the position
    // check.
    const QPoint click = f.memo.viewport()->rect().center() + QPoint(30, 40);
    // The right button through the window, as the platform sends it.
    if (how == QLatin1String("right button"))
        QTest::mouseClick(f.memo.windowHandle(), Qt::RightButton, Qt::NoModifier,
            f.memo.viewport()->mapTo(f.memo.window(), click));
    else
        QTest::keySequence(&f.memo, QKeySequence(how));
    QTRY_VERIFY(qobject_cast<QMenu *>(QApplication::activePopupWidget()));
    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    // The pane itself must be the menu's parent, not its viewport.
    QCOMPARE(menu->parentWidget(), &f.memo);
    QVERIFY(menu->findChild<QAction *>(QStringLiteral("edit-undo")));
    // Both points start in viewport coordinates and are mapped to the screen, because pos() of a
    // popup is a screen position. For the keys it is the lower left corner of the caret, so the
    // menu opens below it.
    const QPoint at = how == QLatin1String("right button")
        ? f.memo.viewport()->mapToGlobal(click)
        : f.memo.viewport()->mapToGlobal(f.memo.cursorRect().bottomLeft());
    QCOMPARE(menu->pos(), at);
    menu->close();
    QTRY_VERIFY(!QApplication::activePopupWidget());
    // Opening and closing the menu without choosing an entry must leave the record as it was.
    QCOMPARE(f.transcript.bytes(), QByteArray("+OK abc\r\n+OK def\r\n"));
}

QTEST_MAIN(tst_PaneMenu)
#include "tst_pane_menu.moc"
