// The pane's habits under the mouse: auto-scroll, triple clicks, dragging by words and lines.

#include "tst_pane_habits.h"

#include "pane_fixture.h"
#include "transcript.h"
#include "transcript_memo.h"

#include <QScrollBar>
#include <QTest>

namespace {

const QByteArray wrapping = QByteArray("wrapping words ").repeated(60);

// Three lines of words, two hundred short lines "line 000" to "line 199", a line that wraps.
struct Words : PaneFixture {
    Words()
    {
        QByteArray block = "one two three\r\nfour five six\r\nseven eight nine";
        for (int i = 0; i < 200; ++i)
            block += "\r\nline " + QByteArray::number(i).rightJustified(3, '0');
        transcript.addLine(block + "\r\n" + wrapping);
        memo.setFocus();
        memo.select(0, 0);
    }
    qsizetype at(int line, int column) const { return transcript.lineStart(line) + column; }
};

// n clicks in quick succession, as the platform delivers them: the second press comes as a
// double click, a third as a press again. With hold the last press is not let go.
void clicks(QWidget *view, QPoint at, int n, bool hold = false)
{
    for (int i = 0; i < n; ++i) {
        sendMouse(view, i == 1 ? QEvent::MouseButtonDblClick : QEvent::MouseButtonPress, at,
            Qt::LeftButton);
        if (i + 1 < n || !hold)
            sendMouse(view, QEvent::MouseButtonRelease, at, Qt::NoButton);
    }
}

} // namespace

void tst_PaneHabits::autoScrollsWhileSelecting_data()
{
    QTest::addColumn<bool>("above");
    QTest::addColumn<int>("away"); // pixels past the rows
    QTest::addColumn<bool>("letGo"); // or come back inside

    QTest::newRow("below, let go") << false << 20 << true;
    QTest::newRow("below, back inside") << false << 20 << false;
    QTest::newRow("just below") << false << 1 << true;
    QTest::newRow("above, let go") << true << 20 << true;
    QTest::newRow("above, back inside") << true << 60 << false;
}

// A selecting drag held still past the rows scrolls the view on and takes the selection with
// it, row by row, until the button is let go or the pointer comes back.
void tst_PaneHabits::autoScrollsWhileSelecting()
{
    QFETCH(bool, above);
    QFETCH(int, away);
    QFETCH(bool, letGo);

    Words f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    QWidget *view = f.memo.viewport();
    f.memo.verticalScrollBar()->setValue(100);
    const qint64 top = f.memo.topRow();
    const qsizetype pressed = f.at(110, 2);
    const QPoint start = pointOf(f.memo, pressed);
    sendMouse(view, QEvent::MouseButtonPress, start, Qt::LeftButton);
    const QPoint outside(start.x(), above ? -away : view->height() - 1 + away);
    sendMouse(view, QEvent::MouseMove, outside, Qt::LeftButton);

    QTRY_VERIFY(above ? f.memo.topRow() <= top - 5 : f.memo.topRow() >= top + 5);
    QCOMPARE(f.memo.anchorPosition(), pressed);
    const qint64 edge = above ? f.memo.topRow() : f.memo.topRow() + f.memo.rowsPerPage() - 1;
    QCOMPARE(f.memo.rowLayout().rowOf(f.memo.cursorPosition()), edge);

    if (letGo)
        sendMouse(view, QEvent::MouseButtonRelease, outside, Qt::NoButton);
    else
        sendMouse(view, QEvent::MouseMove, start, Qt::LeftButton);
    const qint64 stopped = f.memo.topRow();
    const qsizetype end = f.memo.cursorPosition();
    QTest::qWait(300);
    QCOMPARE(f.memo.topRow(), stopped);
    QCOMPARE(f.memo.cursorPosition(), end);
    QCOMPARE(f.memo.anchorPosition(), pressed);
}

void tst_PaneHabits::tripleClickSelectsLine_data()
{
    QTest::addColumn<int>("line");
    QTest::addColumn<int>("row"); // of the line
    QTest::addColumn<int>("column"); // of the row
    QTest::addColumn<bool>("late"); // the third press after the double-click interval
    QTest::addColumn<int>("offset"); // pixels down from the double click
    QTest::addColumn<QByteArray>("selected"); // empty: none, the caret where pressed

    QTest::newRow("triple click") << 1 << 0 << 6 << false << 0 << QByteArray("four five six\r\n");
    QTest::newRow("on a wrapped row") << 203 << 1 << 3 << false << 0 << wrapping + "\r\n";
    QTest::newRow("third press late") << 1 << 0 << 6 << true << 0 << QByteArray();
    QTest::newRow("third press a row down") << 1 << 0 << 6 << false << 13 << QByteArray();
}

// A third press soon after a double click and where it was selects the line it is on, through
// its line break, however many rows it takes; later or elsewhere it is a click.
void tst_PaneHabits::tripleClickSelectsLine()
{
    QFETCH(int, line);
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(bool, late);
    QFETCH(int, offset);
    QFETCH(QByteArray, selected);

    Words f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    QWidget *view = f.memo.viewport();
    const qint64 shown = f.memo.rowLayout().rowOf(f.transcript.lineStart(line)) + row;
    f.memo.verticalScrollBar()->setValue(int(shown) - 2);
    const QPoint at = pointOf(f.memo, f.memo.rowLayout().rowStartPosition(shown) + column);
    clicks(view, at, 2);
    QVERIFY(f.memo.hasSelection());
    if (late)
        QTest::qWait(QApplication::doubleClickInterval() + 100);
    const QPoint third = at + QPoint(0, offset);
    clicks(view, third, 1);
    QCOMPARE(f.memo.selectedBytes(), selected);
    if (selected.isEmpty())
        QCOMPARE(f.memo.cursorPosition(), f.memo.positionAt(third));
}

void tst_PaneHabits::dragExtendsByUnit_data()
{
    QTest::addColumn<int>("clicks");
    QTest::addColumn<int>("fromLine");
    QTest::addColumn<int>("fromColumn");
    QTest::addColumn<int>("toLine");
    QTest::addColumn<int>("toColumn");
    QTest::addColumn<QByteArray>("selected");
    QTest::addColumn<bool>("caretAtEnd");

    QTest::newRow("characters") << 1 << 0 << 5 << 1 << 7 << QByteArray("wo three\r\nfour fi")
                                << true;
    QTest::newRow("words on") << 2 << 0 << 5 << 1 << 7 << QByteArray("two three\r\nfour five")
                              << true;
    QTest::newRow("words back") << 2 << 1 << 7 << 0 << 5 << QByteArray("two three\r\nfour five")
                                << false;
    QTest::newRow("within the word") << 2 << 1 << 6 << 1 << 8 << QByteArray("five") << true;
    QTest::newRow("lines on") << 3 << 0 << 5 << 1 << 2
                              << QByteArray("one two three\r\nfour five six\r\n") << true;
    QTest::newRow("lines back") << 3 << 2 << 3 << 1 << 2
                                << QByteArray("four five six\r\nseven eight nine\r\n") << false;
}

// After a double click the drag selects whole words, after a triple click whole lines, always
// keeping the word or line first chosen.
void tst_PaneHabits::dragExtendsByUnit()
{
    QFETCH(int, clicks);
    QFETCH(int, fromLine);
    QFETCH(int, fromColumn);
    QFETCH(int, toLine);
    QFETCH(int, toColumn);
    QFETCH(QByteArray, selected);
    QFETCH(bool, caretAtEnd);

    Words f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    QWidget *view = f.memo.viewport();
    ::clicks(view, pointOf(f.memo, f.at(fromLine, fromColumn)), clicks, true);
    const QPoint to = pointOf(f.memo, f.at(toLine, toColumn));
    sendMouse(view, QEvent::MouseMove, to, Qt::LeftButton);
    sendMouse(view, QEvent::MouseButtonRelease, to, Qt::NoButton);
    QCOMPARE(f.memo.selectedBytes(), selected);
    QCOMPARE(f.memo.cursorPosition() > f.memo.anchorPosition(), caretAtEnd);
}
