// Finding text in the pane: the find bar, the byte search, Escape.

#include "pane_fixture.h"
#include "tools_listening.h"
#include "transcript.h"
#include "transcript_find.h"
#include "transcript_memo.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>

// Checks searching in the pane at two levels: through the keys and the find bar, and in
// searchRuns(), which gives the order in which start positions are tried. The key test builds a
// record with words at known lines and follows the selection from match to match, round the end of
// the record and back to the start, with the bytes left as they were. The order test needs no
// pane, as it lists the positions of the runs one by one. The last test covers who gets Escape
// when the window has a shortcut on the same key.
class tst_PaneFind : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void find_data();
    void find();
    void searchLooksOnce_data();
    void searchLooksOnce();
    void escapeClosesFindBar();
};

// Accessibility is on during the searches as well, though no test here compares the events
// gathered in `told`.
void tst_PaneFind::initTestCase() { listenAsTools(); }

void tst_PaneFind::find_data()
{
    // The record is 300 lines "line 000" …; some hold words to find. Keys are pressed in the
    // find bar ("Return", "Shift+Return") or in the pane ("F3", "Shift+F3"); after each, the
    // line of the selected match, or -1 for "не найдено".
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QList<int>>("lines");

    using L = QList<int>;
    const QStringList forward { "Return", "Return", "F3", "F3" };
    QTest::newRow("case ignored, on and round")
        << QStringLiteral("needle") << forward << L { 20, 250, 280, 20 };
    QTest::newRow("back") << QStringLiteral("NEEDLE")
                          << QStringList { "Return", "Shift+Return", "Shift+F3", "Shift+F3" }
                          << L { 20, 280, 250, 20 };
    QTest::newRow("Cyrillic, case ignored")
        << QStringLiteral("ПРИВЕТ") << forward << L { 260, 270, 260, 270 };
    QTest::newRow("a stand-in as shown")
        << QStringLiteral("x\u2400y") << QStringList { "Return" } << L { 290 };
    QTest::newRow("not found") << QStringLiteral("nowhere") << QStringList { "Return", "F3" }
                               << L { -1, -1 };
    QTest::newRow("never across a line break")
        << QStringLiteral("099\u240d") << QStringList { "Return" } << L { -1 };
}

void tst_PaneFind::find()
{
    QFETCH(QString, text);
    QFETCH(QStringList, keys);
    QFETCH(QList<int>, lines);

    PaneFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    QByteArray block;
    for (int i = 0; i < 300; ++i) {
        block += "line " + QByteArray::number(i).rightJustified(3, '0');
        if (i == 20)
            block += " a needle";
        if (i == 250)
            block += " Needle!";
        if (i == 280)
            block += " NEEDLE";
        if (i == 260)
            block += " \xcf\xf0\xe8\xe2\xe5\xf2";
        if (i == 270)
            block += " \xef\xf0\xe8\xe2\xe5\xf2";
        if (i == 290)
            block += QByteArray(" x\0y", 4);
        block += "\r\n";
    }
    f.transcript.replaceLines(0, 1, block);
    const QByteArray before = f.transcript.bytes();
    f.memo.setFocus();
    // The caret starts at the top, so the first forward search meets the matches in the order of
    // their lines.
    f.memo.select(0, 0);

    QTest::keySequence(&f.memo, QKeySequence(QKeySequence::Find));
    QVERIFY(f.memo.findBar()->isVisible());
    QCOMPARE(QApplication::focusWidget(), f.memo.findBar()->edit());
    f.memo.findBar()->edit()->insert(text);
    for (qsizetype k = 0; k < keys.size(); ++k) {
        // Both F3 and Shift+F3 go to the pane, the Return keys to the bar's edit field. Each key
        // is sent straight to its widget, wherever the focus is.
        QWidget *target = keys[k].contains(QLatin1String("F3")) ? static_cast<QWidget *>(&f.memo)
                                                                : f.memo.findBar()->edit();
        // Taken before the key, since a search that finds nothing must leave the anchor where it
        // was.
        const qsizetype anchor = f.memo.anchorPosition();
        QTest::keySequence(target, QKeySequence(keys[k]));
        const QByteArray step = keys[k].toUtf8() + " #" + QByteArray::number(k);
        if (lines[k] < 0) {
            QCOMPARE(f.memo.findBar()->status()->text(), QStringLiteral("не найдено"));
            QCOMPARE(f.memo.anchorPosition(), anchor);
            QVERIFY(!QApplication::activeModalWidget());
            continue;
        }
        QVERIFY2(f.memo.findBar()->status()->text().isEmpty(), step);
        const int line = f.transcript.lineAt(f.memo.anchorPosition());
        QVERIFY2(line == lines[k], step + " found in line " + QByteArray::number(line));
        // Compared with case folded, because the selection holds the record's spelling: "needle"
        // also selects "NEEDLE".
        QCOMPARE(f.memo.selectedText().toCaseFolded(), text.toCaseFolded());
        // Scrolled to the match.
        QVERIFY2(f.memo.viewport()->rect().contains(f.memo.cursorRect().center()), step);
    }
    // Searching moves the selection but must not change the record.
    QCOMPARE(f.transcript.bytes(), before);

    // Escape closes the bar and gives the pane the focus back.
    QTest::keyClick(f.memo.findBar()->edit(), Qt::Key_Escape);
    QVERIFY(!f.memo.findBar()->isVisible());
    QCOMPARE(QApplication::focusWidget(), &f.memo);
}

void tst_PaneFind::searchLooksOnce_data()
{
    // Matches may begin at 0 .. lastStart; a selection (anchor, caret); the places a search looks
    // at, in order.
    QTest::addColumn<int>("lastStart");
    QTest::addColumn<int>("anchor");
    QTest::addColumn<int>("caret");
    QTest::addColumn<bool>("backward");
    QTest::addColumn<QList<int>>("places");

    using L = QList<int>;
    // With no selection, a match may begin at the caret itself, so 2 is tried first.
    QTest::newRow("on from the caret, round to it")
        << 5 << 2 << 2 << false << L { 2, 3, 4, 5, 0, 1 };
    // With 2 to 4 selected, the search goes on from 3, not from 4, so a match that overlaps the
    // selected one is still found. Position 2 comes last, so a sole match is found again.
    QTest::newRow("on past the match, round to it")
        << 5 << 2 << 4 << false << L { 3, 4, 5, 0, 1, 2 };
    QTest::newRow("back from the caret, round to it")
        << 5 << 3 << 3 << true << L { 2, 1, 0, 5, 4, 3 };
    // Backward counts from the start of the selection too, whichever end the caret is at: with 2
    // to 4 selected, 1 is tried first and 2 last.
    QTest::newRow("back before the match, round to it")
        << 5 << 4 << 2 << true << L { 1, 0, 5, 4, 3, 2 };
    // The caret may stand past the last place where a match can begin; the search then takes in
    // the whole range once, from its far end when going backward.
    QTest::newRow("on from beyond the last start") << 3 << 6 << 6 << false << L { 0, 1, 2, 3 };
    QTest::newRow("back from beyond the last start") << 3 << 6 << 6 << true << L { 3, 2, 1, 0 };
}

// Round the end of the record, a search looks only where it has not looked yet.
void tst_PaneFind::searchLooksOnce()
{
    QFETCH(int, lastStart);
    QFETCH(int, anchor);
    QFETCH(int, caret);
    QFETCH(bool, backward);
    QFETCH(QList<int>, places);

    QList<int> looked;
    // Both ends of a run are included, and a backward run has its larger position in `first`.
    // Listing the positions in order shows any that are skipped or tried twice.
    for (const SearchRun &run : searchRuns(lastStart, anchor, caret, backward)) {
        if (!backward) {
            for (qsizetype at = run.first; at <= run.last; ++at)
                looked.append(int(at));
        } else {
            for (qsizetype at = run.first; at >= run.last; --at)
                looked.append(int(at));
        }
    }
    QCOMPARE(looked, places);
}

// Escape in the pane closes the find bar while it is open, with a window shortcut on Escape
// beside it; with the bar closed, Escape is the window's.
void tst_PaneFind::escapeClosesFindBar()
{
    QWidget window;
    int windowEscapes = 0;
    auto *shortcut = new QAction(&window);
    shortcut->setShortcut(Qt::Key_Escape);
    connect(shortcut, &QAction::triggered, &window, [&] { ++windowEscapes; });
    window.addAction(shortcut);
    // Declared after the window, so it is destroyed first: the pane is a member of the fixture as
    // well as a child of the window, which would otherwise delete it as its child. The fixture's
    // show() takes effect once the window is shown.
    PaneFixture f(&window);
    window.show();
    window.activateWindow();
    // Shortcuts work in the active window, so without this wait the count of window Escapes would
    // prove nothing.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    f.transcript.addLine("+OK find me");
    f.memo.showFindBar();
    QTRY_VERIFY(f.memo.findBar()->isVisible());
    // Moves the focus out of the bar, so that Escape is pressed in the pane while the bar is still
    // open; find() covers Escape in the bar's own field.
    f.memo.setFocus();
    QTRY_VERIFY(f.memo.hasFocus());
    QTest::keyClick(&f.memo, Qt::Key_Escape);
    QVERIFY(!f.memo.findBar()->isVisible());
    QCOMPARE(windowEscapes, 0);
    QVERIFY(f.memo.hasFocus());
    // The same key again, now with the bar closed, must reach the window's action.
    QTest::keyClick(&f.memo, Qt::Key_Escape);
    QCOMPARE(windowEscapes, 1);
}

QTEST_MAIN(tst_PaneFind)
#include "tst_pane_find.moc"
