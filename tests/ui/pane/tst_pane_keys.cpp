// The pane under the keyboard: the caret's moves, typing, editing keys, the clipboard.

#include "cp1251.h"
#include "pane_fixture.h"
#include "rows_laid_out.h"
#include "tools_listening.h"
#include "transcript.h"
#include "transcript_memo.h"

#include <QApplication>
#include <QClipboard>
#include <QScrollBar>
#include <QTest>

// Sends key events to a memo that shows a transcript, then compares the transcript's bytes, the
// caret and the anchor with expected values. Qt Test runs a _data slot first and then the test of
// the same name once for each row; a run builds its own fixture, so no text carries over between
// rows. Positions are byte offsets into the record, where a line break is the two bytes CR LF and
// a Cyrillic letter is one byte. A run fills the record, places the selection with select(), sends
// the keys and compares; where rows are checked too, the record's line count must agree with what
// rowsLaidOut() finds.
class tst_PaneKeys : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void typingJoinsTheRecord_data();
    void typingJoinsTheRecord();
    void caretMoves_data();
    void caretMoves();
    void pageKeys();
    void edits_data();
    void edits();
    void copyAndPaste_data();
    void copyAndPaste();
    void deletesWords_data();
    void deletesWords();
};

// Qt Test calls this once before the first test function, so what listenAsTools() sets up is in
// place before a pane exists.
void tst_PaneKeys::initTestCase() { listenAsTools(); }

void tst_PaneKeys::typingJoinsTheRecord_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("keys"); // typed at the end; '\n' presses Enter, '\b' Backspace
    QTest::addColumn<QByteArray>("after");

    QTest::newRow("text at the end")
        << QByteArray("+OK") << QStringLiteral("hi") << QByteArray("+OK\r\nhi");
    QTest::newRow("Enter is CR LF")
        << QByteArray("a") << QStringLiteral("b\nc") << QByteArray("a\r\nb\r\nc");
    QTest::newRow("Cyrillic typed")
        << QByteArray("a") << QStringLiteral("Жж") << QByteArray("a\r\n\xC6\xE6");
    QTest::newRow("outside the code page")
        << QByteArray("a") << QStringLiteral("中x") << QByteArray("a\r\n?x");
    // addLine() ends the line with CR LF, so typing starts at offset 3 of "a\r\n". One Backspace
    // must take both bytes of the break; taking one would leave a stray CR between "a" and "b".
    QTest::newRow("Backspace joins lines")
        << QByteArray("a") << QStringLiteral("\bb") << QByteArray("ab");
    // Joining a lone CR with a lone LF makes a real line break.
    QTest::newRow("CR meets LF") << QByteArray("x\r\r\n\ny") << QStringLiteral("") << QByteArray();
}

void tst_PaneKeys::typingJoinsTheRecord()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, keys);
    QFETCH(QByteArray, after);

    PaneFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.transcript.addLine(before);
    f.memo.setFocus();
    if (after.isEmpty()) {
        // Delete the line break between "x␍" and "␊y".
        f.memo.select(f.transcript.lineEnd(0), f.transcript.lineEnd(0));
        QTest::keyClick(&f.memo, Qt::Key_Delete);
        QCOMPARE(f.transcript.bytes(), QByteArray("x\r\ny\r\n"));
        QCOMPARE(f.memo.toPlainText(), QStringLiteral("x\ny\n"));
        QCOMPARE(f.transcript.lineCount(), rowsLaidOut(f.memo));
        return;
    }
    // addLine() left a break after the text, so the record's end is the start of a new last line;
    // that is why "hi" lands after "+OK\r\n".
    QTest::keyClick(&f.memo, Qt::Key_End, Qt::ControlModifier);
    // Enter and Backspace go as key codes. Other characters go as the event's text, because
    // letters such as Ж are not given by a key code here. The loop sends one UTF-16 unit per
    // event, so a character needing a surrogate pair would arrive as two events.
    for (const QChar c : keys) {
        if (c == QLatin1Char('\n'))
            QTest::keyClick(&f.memo, Qt::Key_Return);
        else if (c == QLatin1Char('\b'))
            QTest::keyClick(&f.memo, Qt::Key_Backspace);
        else
            QTest::sendKeyEvent(QTest::Click, &f.memo, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
    QCOMPARE(f.transcript.bytes(), after);
    // Checks the shown text as well as the stored bytes. The breaks in toPlainText() are "\n", so
    // they become paragraph separators first, the form that unrender() has to turn back into CR LF
    // for the comparison to hold.
    QCOMPARE(cp1251::unrender(
                 f.memo.toPlainText().replace(QLatin1Char('\n'), QChar::ParagraphSeparator)),
        after);
    // The caret counts bytes of the record, not characters shown: after "a\r\n\xC6\xE6" it stands
    // at 5.
    QCOMPARE(f.memo.cursorPosition(), after.size());
    QCOMPARE(f.transcript.lineCount(), rowsLaidOut(f.memo));
}

void tst_PaneKeys::caretMoves_data()
{
    // Keys pressed from a start position (line, column); where the selection's anchor and the
    // caret end up. Line 100 is the long line that wraps.
    QTest::addColumn<QPoint>("start");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QPoint>("anchor");
    QTest::addColumn<QPoint>("caret");

    using P = QPoint; // x: column, y: line
    QTest::newRow("Right steps over a line break") << P(8, 0) << "Right" << P(0, 1) << P(0, 1);
    QTest::newRow("Left steps back over it") << P(0, 1) << "Left" << P(8, 0) << P(8, 0);
    QTest::newRow("Left at the start stays") << P(0, 0) << "Left" << P(0, 0) << P(0, 0);
    // QKeySequence reads a comma-separated list of up to four combinations, so one string here
    // stands for several presses in turn.
    QTest::newRow("Down keeps the column") << P(3, 4) << "Down, Down" << P(3, 6) << P(3, 6);
    QTest::newRow("Up keeps the column") << P(3, 4) << "Up" << P(3, 3) << P(3, 3);
    QTest::newRow("Home") << P(5, 7) << "Home" << P(0, 7) << P(0, 7);
    QTest::newRow("End") << P(2, 7) << "End" << P(8, 7) << P(8, 7);
    QTest::newRow("Ctrl+Home") << P(5, 50) << "Ctrl+Home" << P(0, 0) << P(0, 0);
    QTest::newRow("Ctrl+End") << P(5, 50) << "Ctrl+End" << P(900, 100) << P(900, 100);
    QTest::newRow("Ctrl+Right goes to the next word")
        << P(0, 9) << "Ctrl+Right" << P(5, 9) << P(5, 9);
    QTest::newRow("Ctrl+Left goes back over a line break to a word's start")
        << P(0, 9) << "Ctrl+Left" << P(5, 8) << P(5, 8);
    QTest::newRow("Shift+Right selects")
        << P(0, 2) << "Shift+Right, Shift+Right, Shift+Right" << P(0, 2) << P(3, 2);
    QTest::newRow("Shift+Down selects a line") << P(0, 2) << "Shift+Down" << P(0, 2) << P(0, 3);
    QTest::newRow("Shift+Left across a line break")
        << P(0, 3) << "Shift+Left" << P(0, 3) << P(8, 2);
    // The two Shift moves select from (0, 2) to (1, 3). Right then drops the selection and stays
    // at its end; moving on as well would give column 2.
    QTest::newRow("Right ends a selection at its end")
        << P(0, 2) << "Shift+Down, Shift+Right, Right" << P(1, 3) << P(1, 3);
    QTest::newRow("Ctrl+A") << P(3, 3) << "Ctrl+A" << P(0, 0) << P(900, 100);
}

void tst_PaneKeys::caretMoves()
{
    QFETCH(QPoint, start);
    QFETCH(QString, keys);
    QFETCH(QPoint, anchor);
    QFETCH(QPoint, caret);

    Lines f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    // Equal anchor and caret place the caret with nothing selected. at() takes line then column,
    // while the points hold the column in x and the line in y, hence the swapped order.
    f.memo.select(f.at(start.y(), start.x()), f.at(start.y(), start.x()));
    QTest::keySequence(&f.memo, QKeySequence(keys));
    QCOMPARE(f.memo.anchorPosition(), f.at(anchor.y(), anchor.x()));
    QCOMPARE(f.memo.cursorPosition(), f.at(caret.y(), caret.x()));
    // The caret is on screen.
    QVERIFY(f.memo.viewport()->rect().contains(f.memo.cursorRect().center()));
}

// PageDown and PageUp move the caret and the view by the rows the pane holds.
void tst_PaneKeys::pageKeys()
{
    Lines f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    const int page = f.memo.rowsPerPage();
    QVERIFY(page > 5 && page < 50);
    f.memo.select(f.at(0, 2), f.at(0, 2));
    QTest::keyClick(&f.memo, Qt::Key_PageDown);
    QCOMPARE(f.memo.cursorPosition(), f.at(page, 2));
    QCOMPARE(f.memo.verticalScrollBar()->value(), page);
    QTest::keyClick(&f.memo, Qt::Key_PageDown, Qt::ShiftModifier);
    QCOMPARE(f.memo.anchorPosition(), f.at(page, 2));
    QCOMPARE(f.memo.cursorPosition(), f.at(2 * page, 2));
    QTest::keyClick(&f.memo, Qt::Key_PageUp);
    QCOMPARE(f.memo.cursorPosition(), f.at(page, 2));
    QCOMPARE(f.memo.verticalScrollBar()->value(), page);
    QVERIFY(f.memo.viewport()->rect().contains(f.memo.cursorRect().center()));
    QTest::keyClick(&f.memo, Qt::Key_PageUp);
    QTest::keyClick(&f.memo, Qt::Key_PageUp);
    QCOMPARE(f.memo.cursorPosition(), f.at(0, 2));
    QCOMPARE(f.memo.verticalScrollBar()->value(), 0);
}

void tst_PaneKeys::edits_data()
{
    // The record holds "ab", "cd"; a selection (anchor, caret) in bytes, then keys.
    QTest::addColumn<int>("anchor");
    QTest::addColumn<int>("caret");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<int>("caretAfter");

    // In "ab\r\ncd" the offsets are a 0, b 1, CR 2, LF 3, c 4, d 5, and 6 is the end. The caret in
    // these rows stands at 2 or 4 around the break, not at 3.
    QTest::newRow("Backspace in a line") << 2 << 2 << "Backspace" << QByteArray("a\r\ncd") << 1;
    QTest::newRow("Delete in a line") << 0 << 0 << "Del" << QByteArray("b\r\ncd") << 0;
    QTest::newRow("Backspace joins lines") << 4 << 4 << "Backspace" << QByteArray("abcd") << 2;
    QTest::newRow("Delete joins lines") << 2 << 2 << "Del" << QByteArray("abcd") << 2;
    QTest::newRow("Backspace at the start") << 0 << 0 << "Backspace" << QByteArray("ab\r\ncd") << 0;
    QTest::newRow("Delete at the end") << 6 << 6 << "Del" << QByteArray("ab\r\ncd") << 6;
    QTest::newRow("Delete removes the selection") << 1 << 5 << "Del" << QByteArray("ad") << 1;
    // The selection runs backwards, with the caret before the anchor. The result must be the same
    // as for 1 to 5, the caret ending at the lower offset.
    QTest::newRow("Backspace removes the selection")
        << 5 << 1 << "Backspace" << QByteArray("ad") << 1;
    // The caret ends after the inserted break: one byte "a" and two for CR LF give 3.
    QTest::newRow("Enter splits a line") << 1 << 1 << "Return" << QByteArray("a\r\nb\r\ncd") << 3;
    QTest::newRow("Enter replaces the selection") << 0 << 6 << "Return" << QByteArray("\r\n") << 2;
    QTest::newRow("Ctrl+X cuts") << 0 << 2 << "Ctrl+X" << QByteArray("\r\ncd") << 0;
}

void tst_PaneKeys::edits()
{
    QFETCH(int, anchor);
    QFETCH(int, caret);
    QFETCH(QString, keys);
    QFETCH(QByteArray, after);
    QFETCH(int, caretAfter);

    PaneFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    // replaceLines() is used because addLine() would append CR LF. Without a trailing break,
    // offset 6 is the end of the record, which "Delete at the end" and "Enter replaces the
    // selection" rely on.
    f.transcript.replaceLines(0, 1, "ab\r\ncd");
    f.memo.setFocus();
    f.memo.select(anchor, caret);
    QTest::keySequence(&f.memo, QKeySequence(keys));
    QCOMPARE(f.transcript.bytes(), after);
    QCOMPARE(f.memo.cursorPosition(), caretAfter);
    // Anchor and caret must meet, so that no selection is left behind by the edit.
    QCOMPARE(f.memo.anchorPosition(), caretAfter);
    QCOMPARE(f.transcript.lineCount(), rowsLaidOut(f.memo));
}

void tst_PaneKeys::copyAndPaste_data()
{
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<QByteArray>("pasted");

    QTest::newRow("plain") << QStringLiteral("+OK") << QByteArray("+OK");
    // The byte literal is split before "1" because a hex escape takes in every hex digit after it:
    // "\xb91" would be read as one escape.
    QTest::newRow("Cyrillic in Windows-1251") << QStringLiteral("Привет, №1 «ё»")
                                              << QByteArray("\xcf\xf0\xe8\xe2\xe5\xf2, \xb9"
                                                            "1 \xab\xb8\xbb");
    // A character outside the code page becomes one "?", even when it takes two UTF-16 units as
    // the second one here does.
    QTest::newRow("outside the code page is ?")
        << QStringLiteral("a中\U0001F600b") << QByteArray("a??b");
    QTest::newRow("line breaks of any kind")
        << QStringLiteral("a\r\nb\nc\rd") << QByteArray("a\r\nb\r\nc\r\nd");
    QTest::newRow("stand-ins are their bytes")
        << QStringLiteral("x\u2400\u240d\u240ay") << QByteArray("x\0\r\ny", 5);
}

void tst_PaneKeys::copyAndPaste()
{
    QFETCH(QString, clipboard);
    QFETCH(QByteArray, pasted);

    PaneFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.transcript.addLine(QByteArray("S: \0\r\x88 \xc6", 8));
    f.memo.setFocus();

    // Copying gives the text as shown; a line break is a line break.
    QTest::keySequence(&f.memo, QKeySequence(QStringLiteral("Ctrl+A")));
    QTest::keySequence(&f.memo, QKeySequence(QStringLiteral("Ctrl+C")));
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("S: \u2400\u240d€ Ж\n"));

    QApplication::clipboard()->setText(clipboard);
    // Ctrl+A left the whole record selected. Moving to the end drops that selection, so the paste
    // is added after the text and does not replace it.
    QTest::keySequence(&f.memo, QKeySequence(QStringLiteral("Ctrl+End")));
    QTest::keySequence(&f.memo, QKeySequence(QStringLiteral("Ctrl+V")));
    QCOMPARE(f.transcript.bytes(), QByteArray("S: \0\r\x88 \xc6\r\n", 10) + pasted);
    QCOMPARE(f.memo.cursorPosition(), f.transcript.size());
    QCOMPARE(f.transcript.lineCount(), rowsLaidOut(f.memo));
}

void tst_PaneKeys::deletesWords_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("anchor");
    QTest::addColumn<int>("position");
    QTest::addColumn<QKeySequence>("keys");
    // A string literal streamed into a row is stored as a QString, so the column has this type and
    // not QByteArray; Qt Test checks that they match.
    QTest::addColumn<QString>("after");

    const QKeySequence back(QStringLiteral("Ctrl+Backspace"));
    const QKeySequence forward(QStringLiteral("Ctrl+Del"));
    const QByteArray hello = "+OK hello world";
    // In "+OK hello world" the word "hello" covers 4 to 9 and "world" 10 to 15. Back from 9
    // removes 4 to 9 and leaves two spaces; back from 10 also removes the space after the word.
    QTest::newRow("back from a word's end") << hello << 9 << 9 << back << "+OK  world\r\n";
    QTest::newRow("back over spaces") << hello << 10 << 10 << back << "+OK world\r\n";
    QTest::newRow("back from within a word") << hello << 7 << 7 << back << "+OK lo world\r\n";
    // The break is at 5 and 6, and "a" is the word before it. Ctrl+Backspace at 7 removes 4 to 7,
    // so the break and the word go together.
    QTest::newRow("back across a line break")
        << QByteArray("+OK a\r\nbc") << 7 << 7 << back << "+OK bc\r\n";
    QTest::newRow("back with a selection") << hello << 4 << 6 << back << "+OK llo world\r\n";
    QTest::newRow("forward from a word's start") << hello << 4 << 4 << forward << "+OK world\r\n";
    // The space goes too, since the next word's start is the limit: 6 to 10 is removed, leaving
    // "he" against "world".
    QTest::newRow("forward from within a word") << hello << 6 << 6 << forward << "+OK heworld\r\n";
    // Offset 15 is the end of the text, before the CR LF that addLine() added. Just those two
    // bytes go, so this result has no trailing break.
    QTest::newRow("forward over the line break")
        << hello << 15 << 15 << forward << "+OK hello world";
}

// Ctrl+Backspace and Ctrl+Delete delete to the start of the word before and to the start of the
// next word, or the selection where there is one.
void tst_PaneKeys::deletesWords()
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
    // The expected texts are plain ASCII, so converting to Latin-1 gives their exact bytes.
    QCOMPARE(f.transcript.bytes(), after.toLatin1());
}

QTEST_MAIN(tst_PaneKeys)
#include "tst_pane_keys.moc"
