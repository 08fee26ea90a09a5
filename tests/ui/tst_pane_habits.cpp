#include "tst_pane_habits.h"

#include "pane_fixture.h"
#include "transcript.h"
#include "transcript_find.h"
#include "transcript_memo.h"
#include "transcript_selection_data.h"

#include <QAccessible>
#include <QAction>
#include <QClipboard>
#include <QElapsedTimer>
#include <QPixmap>
#include <QScrollBar>
#include <QTest>
#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <memory>

namespace {

// What the pane told accessibility tools, one line per event, as a bridge would pass it on.
QStringList told;

void record(QAccessibleEvent *event)
{
    switch (event->type()) {
    case QAccessible::TextRemoved: {
        auto *e = static_cast<QAccessibleTextRemoveEvent *>(event);
        told << QStringLiteral("removed %1 %2").arg(e->changePosition()).arg(e->textRemoved());
        break;
    }
    case QAccessible::TextInserted: {
        auto *e = static_cast<QAccessibleTextInsertEvent *>(event);
        told << QStringLiteral("inserted %1 %2").arg(e->changePosition()).arg(e->textInserted());
        break;
    }
    case QAccessible::TextSelectionChanged: {
        auto *e = static_cast<QAccessibleTextSelectionEvent *>(event);
        told << QStringLiteral("selection %1 %2").arg(e->selectionStart()).arg(e->selectionEnd());
        break;
    }
    default:
        break;
    }
}

const QByteArray longLine
    = "Sentence one is here. Is this two? " + QByteArray("wrapping words ").repeated(60);

} // namespace

// A record as LIST leaves it, large (about 4 MB): the status line, 300000 "number size" lines
// with one long line of sentences that wraps in the middle, and the closing dot.

struct BigList : PaneFixture {
    QByteArray record;
    BigList()
    {
        QByteArray block = "+OK 300000 messages (1234567890 octets)\r\n";
        for (int i = 1; i <= 300000; ++i) {
            block += QByteArray::number(i) + ' ' + QByteArray::number(1000 + i) + "\r\n";
            if (i == 150000)
                block += longLine + "\r\n";
        }
        block += '.';
        transcript.addLine(block);
        record = block + "\r\n";
    }
    // The character offset of a byte offset: each CR LF before it counts one.
    int characterAt(qsizetype byte) const
    {
        return int(byte - QByteArrayView(record).first(byte).count("\r\n"));
    }
};

tst_PaneHabits::tst_PaneHabits() = default;
tst_PaneHabits::~tst_PaneHabits() = default;

void tst_PaneHabits::initTestCase()
{
    // Accessibility on, as when a screen reader runs, with the events coming here.
    QPlatformAccessibility *platform
        = QGuiApplicationPrivate::platformIntegration()->accessibility();
    QVERIFY(platform);
    platform->setActive(true);
    QAccessible::installUpdateHandler(record);
    QVERIFY(QAccessible::isActive());
    m_big = std::make_unique<BigList>();
}

void tst_PaneHabits::textQueries_data()
{
    QTest::addColumn<QByteArray>("marker"); // where in the record; empty for its end
    QTest::addColumn<int>("delta"); // characters on from the marker
    QTest::addColumn<int>("boundary");
    QTest::addColumn<QString>("side"); // at, before or after
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("startDelta"); // where the answer starts, from the marker

    const int c = QAccessible::CharBoundary;
    const int w = QAccessible::WordBoundary;
    const int s = QAccessible::SentenceBoundary;
    const int l = QAccessible::LineBoundary;
    const int p = QAccessible::ParagraphBoundary;
    const QByteArray first = "+OK";
    const QString status = QStringLiteral("+OK 300000 messages (1234567890 octets)");
    QTest::newRow("word at 0") << first << 0 << w << "at"
                               << "+" << 0;
    QTest::newRow("word after 0") << first << 0 << w << "after"
                                  << "OK" << 1;
    QTest::newRow("word before 0") << first << 0 << w << "before"
                                   << "" << 0;
    QTest::newRow("char at 0") << first << 0 << c << "at"
                               << "+" << 0;
    QTest::newRow("sentence at 0") << first << 0 << s << "at" << status << 0;
    QTest::newRow("line at 0") << first << 0 << l << "at" << status + '\n' << 0;
    QTest::newRow("paragraph at 0") << first << 0 << p << "at" << status + '\n' << 0;
    QTest::newRow("line after 0") << first << 0 << l << "after"
                                  << "1 1001\n"
                                  << 40;

    const QByteArray middle = "\r\n150000 151000";
    QTest::newRow("word in the middle") << middle << 4 << w << "at"
                                        << "150000" << 1;
    QTest::newRow("word after it") << middle << 4 << w << "after"
                                   << " " << 7;
    QTest::newRow("line break before a word") << middle << 1 << w << "before"
                                              << "\n"
                                              << 0;
    QTest::newRow("char in the middle") << middle << 4 << c << "at"
                                        << "0" << 4;
    QTest::newRow("the line break") << middle << 0 << c << "at"
                                    << "\n"
                                    << 0;
    QTest::newRow("line in the middle") << middle << 4 << l << "at"
                                        << "150000 151000\n"
                                        << 1;
    QTest::newRow("line before") << middle << 4 << l << "before"
                                 << "149999 150999\n"
                                 << -13;
    QTest::newRow("paragraph after") << middle << 4 << p << "after" << QString(longLine) + '\n'
                                     << 15;

    const QByteArray sentences = "Sentence one";
    QTest::newRow("sentence at") << sentences << 3 << s << "at"
                                 << "Sentence one is here. " << 0;
    QTest::newRow("sentence after") << sentences << 3 << s << "after"
                                    << "Is this two? " << 22;

    const QByteArray end;
    QTest::newRow("char at the end") << end << 0 << c << "at"
                                     << "" << 0;
    QTest::newRow("char before the end") << end << 0 << c << "before"
                                         << "\n"
                                         << -1;
    QTest::newRow("line at the end") << end << 0 << l << "at"
                                     << "" << 0;
    QTest::newRow("line before the end") << end << 0 << l << "before"
                                         << ".\n"
                                         << -2;
    QTest::newRow("word at the dot") << end << -2 << w << "at"
                                     << "." << -2;
    QTest::newRow("word after the dot") << end << -2 << w << "after"
                                        << "\n"
                                        << -1;
    QTest::newRow("nothing after the end") << end << 0 << w << "after"
                                           << "" << 0;
}

// Each answer reads only the line it concerns: on a record of megabytes it is right and comes
// at once. Reading the whole record for each would take far longer than the bound.
void tst_PaneHabits::textQueries()
{
    QFETCH(QByteArray, marker);
    QFETCH(int, delta);
    QFETCH(int, boundary);
    QFETCH(QString, side);
    QFETCH(QString, expected);
    QFETCH(int, startDelta);

    BigList &f = *m_big;
    const qsizetype byte = marker.isEmpty() ? f.record.size() : f.record.indexOf(marker);
    QVERIFY(byte >= 0);
    const int offset = f.characterAt(byte) + delta;
    QAccessibleTextInterface *text
        = QAccessible::queryAccessibleInterface(&f.memo)->textInterface();
    QVERIFY(text);

    const auto type = QAccessible::TextBoundaryType(boundary);
    int start = -1;
    int end = -1;
    QString answer;
    QElapsedTimer timer;
    timer.start();
    if (side == QLatin1String("at"))
        answer = text->textAtOffset(offset, type, &start, &end);
    else if (side == QLatin1String("before"))
        answer = text->textBeforeOffset(offset, type, &start, &end);
    else
        answer = text->textAfterOffset(offset, type, &start, &end);
    const qint64 took = timer.elapsed();

    QCOMPARE(answer, expected);
    QVERIFY2(took < 50, qPrintable(QStringLiteral("%1 ms").arg(took)));
    if (!expected.isEmpty()) {
        QCOMPARE(start, f.characterAt(byte) + startDelta);
        QCOMPARE(end, start + expected.size());
        QCOMPARE(text->text(start, end), expected);
    }
    timer.start();
    QCOMPARE(text->characterCount(), f.characterAt(f.record.size()));
    QVERIFY(timer.elapsed() < 50);
}

// A line for a tool is a row on the screen: the rows of the long line as the pane paints them,
// its line break with its last row.
void tst_PaneHabits::linesAreRowsAsPainted()
{
    BigList &f = *m_big;
    QAccessibleTextInterface *text
        = QAccessible::queryAccessibleInterface(&f.memo)->textInterface();
    const qsizetype lineStart = f.record.indexOf(longLine);
    const int line = f.transcript.lineAt(lineStart);
    f.memo.verticalScrollBar()->setValue(int(f.memo.rowLayout().rowOf(lineStart)));
    QPixmap picture(f.memo.viewport()->size());
    f.memo.viewport()->render(&picture);
    QStringList painted;
    for (const PaintedRow &r : f.memo.paintedRows()) {
        if (r.line == line)
            painted << QString::fromLatin1(longLine.sliced(r.from, r.to - r.from));
    }
    QVERIFY(painted.size() > 2);
    painted.last() += QLatin1Char('\n');

    QStringList told;
    int start = f.characterAt(lineStart);
    int end = 0;
    for (int i = 0; i < painted.size(); ++i) {
        told << text->textAtOffset(start + 1, QAccessible::LineBoundary, &start, &end);
        start = end;
    }
    QCOMPARE(told, painted);
}

void tst_PaneHabits::editsAreTold_data()
{
    QTest::addColumn<int>("anchor");
    QTest::addColumn<int>("position");
    QTest::addColumn<QKeySequence>("keys");
    QTest::addColumn<QStringList>("events");

    QTest::newRow("Backspace") << 6 << 6 << QKeySequence(Qt::Key_Backspace)
                               << QStringList { "removed 5 Б" };
    QTest::newRow("Delete at a line end")
        << 7 << 7 << QKeySequence(Qt::Key_Delete) << QStringList { "removed 7 \n" };
    QTest::newRow("Delete a selection") << 4 << 9 << QKeySequence(Qt::Key_Delete)
                                        << QStringList { "removed 4 АБВ\n", "selection 4 4" };
    QTest::newRow("Shift+Right") << 2 << 2 << QKeySequence(QStringLiteral("Shift+Right"))
                                 << QStringList { "selection 2 3" };
    QTest::newRow("Shift+Left back")
        << 2 << 3 << QKeySequence(QStringLiteral("Shift+Left")) << QStringList { "selection 2 2" };
    QTest::newRow("Right, no selection") << 2 << 2 << QKeySequence(Qt::Key_Right) << QStringList {};
    QTest::newRow("typing") << 9 << 9 << QKeySequence(Qt::Key_X) << QStringList { "inserted 8 x" };
}

// Deletions and selection changes reach the tools as events, with the text and offsets.
void tst_PaneHabits::editsAreTold()
{
    QFETCH(int, anchor);
    QFETCH(int, position);
    QFETCH(QKeySequence, keys);
    QFETCH(QStringList, events);

    PaneFixture f;
    f.transcript.addLine("+OK \xc0\xc1\xc2");
    f.transcript.addLine("def");
    f.memo.setFocus();
    f.memo.select(anchor, position);
    told.clear();
    QTest::keySequence(&f.memo, keys);
    QCOMPARE(told, events);
}

// A tool edits the text through the editable text interface, in characters.
void tst_PaneHabits::toolsEdit()
{
    PaneFixture f;
    f.transcript.addLine("+OK abc");
    f.transcript.addLine("def");
    QAccessibleEditableTextInterface *edit
        = QAccessible::queryAccessibleInterface(&f.memo)->editableTextInterface();
    QVERIFY(edit);
    edit->deleteText(4, 6);
    QCOMPARE(f.transcript.bytes(), QByteArray("+OK c\r\ndef\r\n"));
    edit->insertText(6, QStringLiteral("Ж\n"));
    QCOMPARE(f.transcript.bytes(), QByteArray("+OK c\r\n\xc6\r\ndef\r\n"));
    edit->replaceText(0, 3, QStringLiteral("-ERR"));
    QCOMPARE(f.transcript.bytes(), QByteArray("-ERR c\r\n\xc6\r\ndef\r\n"));
}

// Moving the end of a selection of megabytes does not make its text: the X11 selection gets the
// record's offsets, and the text is made when it is pasted, exactly as selected, even after the
// record changed under it.
void tst_PaneHabits::selectionOfferedLazily()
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

// Escape in the pane closes the find bar while it is open, with a window shortcut on Escape
// beside it; with the bar closed, Escape is the window's.
void tst_PaneHabits::escapeClosesFindBar()
{
    QWidget window;
    int windowEscapes = 0;
    auto *shortcut = new QAction(&window);
    shortcut->setShortcut(Qt::Key_Escape);
    connect(shortcut, &QAction::triggered, &window, [&] { ++windowEscapes; });
    window.addAction(shortcut);
    PaneFixture f(&window);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    f.transcript.addLine("+OK find me");
    f.memo.showFindBar();
    QTRY_VERIFY(f.memo.findBar()->isVisible());
    f.memo.setFocus();
    QTRY_VERIFY(f.memo.hasFocus());
    QTest::keyClick(&f.memo, Qt::Key_Escape);
    QVERIFY(!f.memo.findBar()->isVisible());
    QCOMPARE(windowEscapes, 0);
    QVERIFY(f.memo.hasFocus());
    QTest::keyClick(&f.memo, Qt::Key_Escape);
    QCOMPARE(windowEscapes, 1);
}

void tst_PaneHabits::deletesWords_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("anchor");
    QTest::addColumn<int>("position");
    QTest::addColumn<QKeySequence>("keys");
    QTest::addColumn<QString>("after");

    const QKeySequence back(QStringLiteral("Ctrl+Backspace"));
    const QKeySequence forward(QStringLiteral("Ctrl+Del"));
    const QByteArray hello = "+OK hello world";
    QTest::newRow("back from a word's end") << hello << 9 << 9 << back << "+OK  world\r\n";
    QTest::newRow("back over spaces") << hello << 10 << 10 << back << "+OK world\r\n";
    QTest::newRow("back from within a word") << hello << 7 << 7 << back << "+OK lo world\r\n";
    QTest::newRow("back across a line break")
        << QByteArray("+OK a\r\nbc") << 7 << 7 << back << "+OK bc\r\n";
    QTest::newRow("back with a selection") << hello << 4 << 6 << back << "+OK llo world\r\n";
    QTest::newRow("forward from a word's start") << hello << 4 << 4 << forward << "+OK world\r\n";
    QTest::newRow("forward from within a word") << hello << 6 << 6 << forward << "+OK heworld\r\n";
    QTest::newRow("forward over the line break")
        << hello << 15 << 15 << forward << "+OK hello world";
}

// Ctrl+Backspace and Ctrl+Delete delete to the start of the word before and to the start of the
// next word, or the selection where there is one.
void tst_PaneHabits::deletesWords()
{
    QFETCH(QByteArray, line);
    QFETCH(int, anchor);
    QFETCH(int, position);
    QFETCH(QKeySequence, keys);
    QFETCH(QString, after);

    PaneFixture f;
    f.transcript.addLine(line);
    f.memo.setFocus();
    f.memo.select(anchor, position);
    QTest::keySequence(&f.memo, keys);
    QCOMPARE(f.transcript.bytes(), after.toLatin1());
}

// Where the platform has an X11 selection (under Xvfb), the middle button pastes it where it is
// let go; where it has none (offscreen), the middle button changes nothing.
void tst_PaneHabits::middleClickPastesSelection()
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

QTEST_MAIN(tst_PaneHabits)
