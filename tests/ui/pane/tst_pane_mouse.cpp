// The pane under the mouse: selecting by characters, words and lines, auto-scroll, drag and drop,
// the X11 selection and the middle button.

#include "big_list.h"
#include "pane_fixture.h"
#include "rows_laid_out.h"
#include "tools_listening.h"
#include "transcript.h"
#include "transcript_memo.h"
#include "transcript_selection_data.h"

#include <QApplication>
#include <QClipboard>
#include <QDrag>
#include <QMimeData>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <utility>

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

// Presses at a point and moves far enough for a drag to start, then calls check with the drag
// the pane started (null for none) while it is the pane's: under X11 from within the drag's
// own event loop, then ending the drag; where the platform ends a drag at once (offscreen),
// just after, before the drag object is gone.
void dragFrom(
    TranscriptMemo &memo, QPoint from, QPoint to, const std::function<void(QDrag *)> &check)
{
    QObject scope;
    bool checked = false;
    const auto run = [&] {
        if (!std::exchange(checked, true))
            check(memo.findChild<QDrag *>());
    };
    QTimer::singleShot(0, &scope, [&] {
        run();
        QDrag::cancel();
    });
    sendMouse(memo.viewport(), QEvent::MouseButtonPress, from, Qt::LeftButton);
    sendMouse(memo.viewport(), QEvent::MouseMove, to, Qt::LeftButton);
    run();
    sendMouse(memo.viewport(), QEvent::MouseButtonRelease, to, Qt::NoButton);
}

// Drags data over the pane to a point and drops it there; whether the pane took it.
bool drop(TranscriptMemo &memo, const QMimeData *data, QPoint at, Qt::KeyboardModifiers modifiers)
{
    const Qt::DropActions actions = Qt::CopyAction;
    QDragEnterEvent enter(at, actions, data, Qt::LeftButton, modifiers);
    QApplication::sendEvent(memo.viewport(), &enter);
    if (!enter.isAccepted())
        return false;
    QDragMoveEvent move(at, actions, data, Qt::LeftButton, modifiers);
    QApplication::sendEvent(memo.viewport(), &move);
    QDropEvent dropped(at, actions, data, Qt::LeftButton, modifiers);
    QApplication::sendEvent(memo.viewport(), &dropped);
    return dropped.isAccepted();
}

} // namespace

class tst_PaneMouse : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void mouseSelects();
    void autoScrollsWhileSelecting_data();
    void autoScrollsWhileSelecting();
    void tripleClickSelectsLine_data();
    void tripleClickSelectsLine();
    void dragExtendsByUnit_data();
    void dragExtendsByUnit();
    void recordChangesUnderDrag();
    void clickInSelectionPlacesCaret_data();
    void clickInSelectionPlacesCaret();
    void dragCarriesSelection();
    void dropsText_data();
    void dropsText();
    void dropCaretShows();
    void selectionOfferedLazily();
    void middleClickPastesSelection();

private:
    std::unique_ptr<BigList> m_big;
};

void tst_PaneMouse::initTestCase()
{
    listenAsTools();
    m_big = std::make_unique<BigList>();
}

void tst_PaneMouse::mouseSelects()
{
    Lines f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    QWidget *view = f.memo.viewport();

    // A click puts the caret where it is.
    sendMouse(view, QEvent::MouseButtonPress, pointOf(f.memo, f.at(1, 3)), Qt::LeftButton);
    sendMouse(view, QEvent::MouseButtonRelease, pointOf(f.memo, f.at(1, 3)), Qt::NoButton);
    QCOMPARE(f.memo.cursorPosition(), f.at(1, 3));
    QVERIFY(!f.memo.hasSelection());

    // A drag selects from where it began to where the pointer is.
    sendMouse(view, QEvent::MouseButtonPress, pointOf(f.memo, f.at(2, 2)), Qt::LeftButton);
    sendMouse(view, QEvent::MouseMove, pointOf(f.memo, f.at(3, 4)), Qt::LeftButton);
    sendMouse(view, QEvent::MouseMove, pointOf(f.memo, f.at(4, 1)), Qt::LeftButton);
    sendMouse(view, QEvent::MouseButtonRelease, pointOf(f.memo, f.at(4, 1)), Qt::NoButton);
    QCOMPARE(f.memo.selectedBytes(), QByteArray("ne 002\r\nline 003\r\nl"));
    // Moving without the button does not change it.
    sendMouse(view, QEvent::MouseMove, pointOf(f.memo, f.at(6, 1)), Qt::NoButton);
    QCOMPARE(f.memo.selectedBytes(), QByteArray("ne 002\r\nline 003\r\nl"));

    // Shift+click extends the selection.
    sendMouse(view, QEvent::MouseButtonPress, pointOf(f.memo, f.at(5, 4)), Qt::LeftButton,
        Qt::ShiftModifier);
    sendMouse(view, QEvent::MouseButtonRelease, pointOf(f.memo, f.at(5, 4)), Qt::NoButton);
    QCOMPARE(f.memo.anchorPosition(), f.at(2, 2));
    QCOMPARE(f.memo.cursorPosition(), f.at(5, 4));

    // A double click selects the word under the pointer.
    QTest::mouseDClick(view, Qt::LeftButton, Qt::NoModifier, pointOf(f.memo, f.at(7, 6)));
    QCOMPARE(f.memo.selectedBytes(), QByteArray("007"));
    QTest::mouseDClick(view, Qt::LeftButton, Qt::NoModifier, pointOf(f.memo, f.at(8, 1)));
    QCOMPARE(f.memo.selectedBytes(), QByteArray("line"));
    QCOMPARE(f.transcript.lineCount(), rowsLaidOut(f.memo));
}

void tst_PaneMouse::autoScrollsWhileSelecting_data()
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
void tst_PaneMouse::autoScrollsWhileSelecting()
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

void tst_PaneMouse::tripleClickSelectsLine_data()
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
void tst_PaneMouse::tripleClickSelectsLine()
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

void tst_PaneMouse::dragExtendsByUnit_data()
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
void tst_PaneMouse::dragExtendsByUnit()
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

// A selecting drag goes on over whatever the record holds by then: a line selected by a triple
// click that is gone is not selected past the record's end.
void tst_PaneMouse::recordChangesUnderDrag()
{
    Words f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    QWidget *view = f.memo.viewport();
    const QPoint at = pointOf(f.memo, f.at(2, 3));
    clicks(view, at, 3, true);
    QCOMPARE(f.memo.selectedBytes(), QByteArray("seven eight nine\r\n"));
    f.transcript.clear();
    f.transcript.addLine("+OK");
    sendMouse(view, QEvent::MouseMove, at + QPoint(0, 1), Qt::LeftButton);
    sendMouse(view, QEvent::MouseButtonRelease, at + QPoint(0, 1), Qt::NoButton);
    QVERIFY(f.memo.anchorPosition() <= f.transcript.size());
    QVERIFY(f.memo.cursorPosition() <= f.transcript.size());
}

void tst_PaneMouse::clickInSelectionPlacesCaret_data()
{
    QTest::addColumn<bool>("moved"); // less than the drag distance

    QTest::newRow("still") << false;
    QTest::newRow("moved a little") << true;
}

// A press inside the selection let go before the pointer went the drag distance is a click:
// the selection goes and the caret is where the button was let go.
void tst_PaneMouse::clickInSelectionPlacesCaret()
{
    QFETCH(bool, moved);

    Words f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    QWidget *view = f.memo.viewport();
    f.memo.select(f.at(0, 4), f.at(1, 9));
    const QPoint at = pointOf(f.memo, f.at(0, 9));
    const QPoint end = at + QPoint(moved ? QApplication::startDragDistance() - 1 : 0, 0);
    sendMouse(view, QEvent::MouseButtonPress, at, Qt::LeftButton);
    QVERIFY(f.memo.hasSelection()); // it may yet be dragged
    sendMouse(view, QEvent::MouseMove, end, Qt::LeftButton);
    sendMouse(view, QEvent::MouseButtonRelease, end, Qt::NoButton);
    QVERIFY(!f.memo.findChild<QDrag *>());
    QVERIFY(!f.memo.hasSelection());
    QCOMPARE(f.memo.cursorPosition(), f.memo.positionAt(end));
}

// Dragged past the drag distance from inside it, the selection goes out as the text a copy
// gives, made only when asked for, and only as a copy: the record keeps its bytes.
void tst_PaneMouse::dragCarriesSelection()
{
    Words f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    const QByteArray record = f.transcript.bytes();
    f.memo.select(f.at(0, 4), f.at(1, 9));
    const QPoint at = pointOf(f.memo, f.at(0, 9));
    bool started = false;
    bool lazy = false;
    QString text;
    Qt::DropActions actions;
    dragFrom(f.memo, at, at + QPoint(QApplication::startDragDistance(), 0), [&](QDrag *drag) {
        if (!drag)
            return;
        started = true;
        lazy = qobject_cast<const TranscriptSelectionData *>(drag->mimeData());
        text = drag->mimeData()->text();
        actions = drag->supportedActions();
    });
    QVERIFY(started);
    QVERIFY(lazy);
    QCOMPARE(text, QStringLiteral("two three\nfour five"));
    QCOMPARE(text, f.memo.selectedText());
    QCOMPARE(actions, Qt::DropActions(Qt::CopyAction));
    QCOMPARE(f.transcript.bytes(), record);
}

void tst_PaneMouse::dropsText_data()
{
    QTest::addColumn<QString>("format"); // of another program's data; empty: the pane's own
    QTest::addColumn<QString>("dropped");
    QTest::addColumn<int>("from"); // the selection
    QTest::addColumn<int>("to");
    QTest::addColumn<int>("at");
    QTest::addColumn<bool>("ctrl");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<int>("caret");

    // "one two three\r\nfour five six\r\n": "two" at 4, "three" at 8, "five" at 20.
    const QString text = QStringLiteral("text/plain");
    QTest::newRow("another program's text")
        << text << QStringLiteral("Ж\nx") << 0 << 0 << 4 << false << true
        << QByteArray("one \xc6\r\nxtwo three\r\nfour five six\r\n") << 8;
    QTest::newRow("not text") << QStringLiteral("application/octet-stream") << QStringLiteral("+OK")
                              << 0 << 0 << 4 << false << false
                              << QByteArray("one two three\r\nfour five six\r\n") << 0;
    QTest::newRow("moved on") << QString() << QString() << 4 << 8 << 20 << false << true
                              << QByteArray("one three\r\nfour two five six\r\n") << 20;
    QTest::newRow("moved back") << QString() << QString() << 20 << 25 << 4 << false << true
                                << QByteArray("one five two three\r\nfour six\r\n") << 9;
    QTest::newRow("a line break moved") << QString() << QString() << 8 << 15 << 0 << false << true
                                        << QByteArray("three\r\none two four five six\r\n") << 7;
    QTest::newRow("copied with Ctrl") << QString() << QString() << 4 << 8 << 20 << true << true
                                      << QByteArray("one two three\r\nfour two five six\r\n") << 24;
    QTest::newRow("onto itself") << QString() << QString() << 4 << 8 << 6 << false << false
                                 << QByteArray("one two three\r\nfour five six\r\n") << 8;
}

// Text dropped on the pane goes in where it is dropped, as typed text does (other data does
// not); the pane's own selection dropped elsewhere on it moves there byte for byte, or with Ctrl
// is copied.
void tst_PaneMouse::dropsText()
{
    QFETCH(QString, format);
    QFETCH(QString, dropped);
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(int, at);
    QFETCH(bool, ctrl);
    QFETCH(bool, taken);
    QFETCH(QByteArray, after);
    QFETCH(int, caret);

    PaneFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.transcript.addLine("one two three\r\nfour five six");
    const QPoint target = pointOf(f.memo, at);
    const Qt::KeyboardModifiers modifiers = ctrl ? Qt::ControlModifier : Qt::NoModifier;
    f.memo.select(from, to);
    bool took = false;
    if (!format.isEmpty()) {
        QMimeData data;
        data.setData(format, dropped.toUtf8());
        took = drop(f.memo, &data, target, modifiers);
    } else {
        const QPoint start = pointOf(f.memo, from);
        bool started = false;
        dragFrom(
            f.memo, start, start + QPoint(0, QApplication::startDragDistance()), [&](QDrag *drag) {
                started = drag;
                if (drag)
                    took = drop(f.memo, drag->mimeData(), target, modifiers);
            });
        QVERIFY(started);
    }
    QCOMPARE(took, taken);
    QCOMPARE(f.transcript.bytes(), after);
    QCOMPARE(f.memo.cursorPosition(), caret);
}

// While text is dragged over the pane a caret shows where it would go, and only there; it goes
// when the drag leaves.
void tst_PaneMouse::dropCaretShows()
{
    PaneFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.transcript.addLine("one two three\r\nfour five six");
    f.memo.clearFocus(); // no blinking caret of its own
    f.memo.select(0, 0);
    const QImage before = f.memo.viewport()->grab().toImage();
    QMimeData data;
    data.setText(QStringLiteral("x"));
    const QRect caret = f.memo.positionRect(20);
    QDragEnterEvent enter(pointOf(f.memo, 20), Qt::CopyAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(f.memo.viewport(), &enter);
    QDragMoveEvent move(pointOf(f.memo, 20), Qt::CopyAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(f.memo.viewport(), &move);
    const QImage over = f.memo.viewport()->grab().toImage();
    QDragLeaveEvent leave;
    QApplication::sendEvent(f.memo.viewport(), &leave);
    const QImage after = f.memo.viewport()->grab().toImage();

    QCOMPARE(over.size(), before.size());
    const qreal scale = over.devicePixelRatio();
    int changed = 0;
    for (int y = 0; y < over.height(); ++y) {
        for (int x = 0; x < over.width(); ++x) {
            if (over.pixel(x, y) == before.pixel(x, y))
                continue;
            ++changed;
            QVERIFY2(caret.contains(QPoint(int(x / scale), int(y / scale))),
                qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
        }
    }
    QVERIFY(changed > 0);
    QCOMPARE(after, before);
}

// Moving the end of a selection of megabytes does not make its text: the X11 selection gets the
// record's offsets, and the text is made when it is pasted, exactly as selected, even after the
// record changed under it.
void tst_PaneMouse::selectionOfferedLazily()
{
    BigList &f = *m_big;
    f.memo.setFocus();
    f.memo.select(0, f.transcript.size());
    for (int i = 0; i < 3; ++i)
        QTest::keySequence(&f.memo, QKeySequence(QStringLiteral("Shift+Up")));
    const qsizetype to = f.memo.cursorPosition();
    QVERIFY(to < f.transcript.size());
    const QString expected = QString::fromLatin1(f.record.first(to)).replace("\r\n", "\n");

    std::unique_ptr<TranscriptSelectionData> data(f.memo.createSelectionData());
    QCOMPARE(data->builds(), 0);
    QCOMPARE(data->text(), expected);
    QCOMPARE(data->builds(), 1);

    // Where the platform has an X11 selection (under Xvfb), the pane keeps it this way.
    QClipboard *clipboard = QApplication::clipboard();
    if (!clipboard->supportsSelection())
        return;
    auto *offered
        = qobject_cast<const TranscriptSelectionData *>(clipboard->mimeData(QClipboard::Selection));
    QVERIFY(offered);
    QCOMPARE(offered->builds(), 0);
    QCOMPARE(offered->to(), to);
    f.transcript.replaceBytes(0, 3, "-ERR");
    QCOMPARE(clipboard->text(QClipboard::Selection), expected);
    f.transcript.replaceBytes(0, 4, "+OK");
}

// Where the platform has an X11 selection (under Xvfb), the middle button pastes it where it is
// let go; where it has none (offscreen), the middle button changes nothing.
void tst_PaneMouse::middleClickPastesSelection()
{
    PaneFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.transcript.addLine("+OK one two");
    f.memo.setFocus();
    QClipboard *clipboard = QApplication::clipboard();
    const bool selection = clipboard->supportsSelection();
    if (selection) {
        clipboard->setText(QStringLiteral("Ж x"), QClipboard::Selection);
        QTRY_COMPARE(clipboard->text(QClipboard::Selection), QStringLiteral("Ж x"));
    }
    const QRect at = f.memo.positionRect(8); // before "two"
    QTest::mouseClick(
        f.memo.viewport(), Qt::MiddleButton, Qt::NoModifier, QPoint(at.x() + 1, at.center().y()));
    QCOMPARE(f.transcript.bytes(),
        selection ? QByteArray("+OK one \xc6 xtwo\r\n") : QByteArray("+OK one two\r\n"));
    if (selection)
        QCOMPARE(f.memo.cursorPosition(), 11);
}

QTEST_MAIN(tst_PaneMouse)
#include "tst_pane_mouse.moc"
