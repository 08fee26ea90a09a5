/*
 * Drives the transcript pane with keys, mouse, wheel, resizes and accessibility calls, and
 * compares the result with the bytes of the record behind it. Positions are byte offsets into that
 * record: a CR LF pair is two bytes there but one line break in the shown text, while other bytes
 * show as one character. A fixture joins record and pane, so text goes in through the record or
 * the keys and comes out as bytes, as shown text or as painted rows. Row counts are set against
 * rowsLaidOut or Qt's own text layout. Rows depend on width and font, so tests that count or paint
 * them wait until the pane is exposed.
 */
#include "Main.h"
#include "cp1251.h"
#include "pane_fixture.h"
#include "rows_laid_out.h"
#include "stand_in_label.h"
#include "texts.h"
#include "transcript.h"
#include "transcript_find.h"
#include "transcript_layout.h"
#include "transcript_memo.h"

#include <QAccessible>
#include <QClipboard>
#include <QDir>
#include <QGlyphRun>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRawFont>
#include <QScrollBar>
#include <QTest>
#include <QTextLayout>

namespace {

// The values ascend, so 0x0D is followed by 0x0E and 0x0A by 0x0B: the array holds a lone CR and a
// lone LF but no CR LF pair, and so stays a single line.
QByteArray allBytes()
{
    QByteArray all;
    // The counter is an int because an 8-bit one could not reach 256, and the loop would not end.
    for (int b = 0; b < 256; ++b)
        all += char(b);
    return all;
}

// One hundred short lines, "line 000" to "line 099", then a long line that wraps.
struct Lines : PaneFixture {
    Lines()
    {
        QByteArray block;
        for (int i = 0; i < 100; ++i)
            block += "line " + QByteArray::number(i).rightJustified(3, '0') + "\r\n";
        block += QByteArray("wrapping words ").repeated(60);
        transcript.replaceLines(0, 1, block);
        memo.setFocus();
        memo.select(0, 0);
    }
    qsizetype at(int line, int column) const { return transcript.lineStart(line) + column; }
};

} // namespace

// Qt Test runs a slot named x_data before the slot x and calls x once for each row it added;
// QFETCH reads the columns by name and type, so both must match. A failed QCOMPARE or QVERIFY
// returns from the slot at once. Tests with a pane build their own, so they do not depend on the
// order they run in.
class tst_TranscriptMemo : public QObject {
    Q_OBJECT
private slots:
    void standIns_data();
    void standIns();
    void everyByteRoundTrips();
    void countsRowsAsShown_data();
    void countsRowsAsShown();
    void resizeRecounts();
    void resizeCountsInSlices_data();
    void resizeCountsInSlices();
    void changesWhileCounting_data();
    void changesWhileCounting();
    void typingJoinsTheRecord_data();
    void typingJoinsTheRecord();
    void followsClear();

    void breaksAsTextLayout_data();
    void breaksAsTextLayout();
    void caretMoves_data();
    void caretMoves();
    void pageKeys();
    void edits_data();
    void edits();
    void mouseSelects();
    void copyAndPaste_data();
    void copyAndPaste();
    void wheelScrolls();
    void verticalScrollBarOnly();
    void followsTheEnd();
    void contextMenu();
    void accessibleText();
    void standInsInTheirColour();
    void find_data();
    void find();
    void searchLooksOnce_data();
    void searchLooksOnce();

    void standInsAsFramedNames();
    void standInRowsInTheWindowFont_data();
    void standInRowsInTheWindowFont();
    void pictureOfNulCrLf();
};

// Shown text uses the Unicode control pictures at 0x2400 plus the byte: 0x0D gives U+240D. Bytes
// with a NUL inside need the explicit length, as QByteArray would otherwise stop at the NUL.
void tst_TranscriptMemo::standIns_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("shown");

    QTest::newRow("plain") << QByteArray("+OK ready") << QStringLiteral("+OK ready");
    // 0xCE is the Cyrillic О in Windows-1251, while 0x4B is the Latin K it is in ASCII.
    QTest::newRow("Cyrillic") << QByteArray("\xCE\x4B!") << QStringLiteral("ОK!");
    QTest::newRow("NUL") << QByteArray("a\0b", 3) << QStringLiteral("a\u2400b");
    QTest::newRow("lone CR") << QByteArray("a\rb") << QStringLiteral("a\u240Db");
    QTest::newRow("lone LF") << QByteArray("a\nb") << QStringLiteral("a\u240Ab");
    QTest::newRow("tab shows as a tab") << QByteArray("a\tb") << QStringLiteral("a\tb");
    // DEL does not follow the 0x2400 plus byte pattern: its control picture is U+2421.
    QTest::newRow("DEL") << QByteArray("\x7f") << QStringLiteral("\u2421");
    // Windows-1251 has no character for 0x98, so the replacement character stands for it and has
    // to turn back into 0x98.
    QTest::newRow("undefined 0x98") << QByteArray("\x98") << QStringLiteral("\uFFFD");
    QTest::newRow("euro 0x88") << QByteArray("\x88") << QStringLiteral("€");
}

void tst_TranscriptMemo::standIns()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, shown);
    QCOMPARE(cp1251::render(line), shown);
    QCOMPARE(cp1251::unrender(shown), line);
}

// Takes the 256 values through the record, the shown text and the painted rows, and expects the
// same bytes back each time.
void tst_TranscriptMemo::everyByteRoundTrips()
{
    PaneFixture f;
    const QByteArray all = allBytes();
    f.transcript.appendBlock(all);
    f.transcript.appendBlock("\r\n" + all + "\r\r\n\n");
    const QString shown = f.memo.toPlainText();
    // One character on the screen for every byte, a line break for every CR LF pair.
    QCOMPARE(shown.size(), 256 + 1 + 1 + 256 + 2 + 1 + 1);
    // In the shown text a newline can only be a line break, since a lone LF shows as U+240A.
    // Replacing newlines with the paragraph separator is therefore unambiguous, and unrender makes
    // CR LF of it. The replacement works on a copy because the text is compared again below.
    QCOMPARE(cp1251::unrender(QString(shown).replace(QLatin1Char('\n'), QChar::ParagraphSeparator)),
        f.transcript.bytes());
    // What the pane paints is that text, row by row.
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    // repaint() paints before it returns, so paintedRows() then describes the record as it is now;
    // update() would only ask for a later paint.
    f.memo.viewport()->repaint();
    QString painted;
    for (const auto &r : f.memo.paintedRows()) {
        // A row starting at 0 is the first of its line, so only there does a line break belong;
        // rows that continue a wrapped line add none. The empty line after the last CR LF is
        // painted as well and gives the final newline. This needs the whole record to fit in the
        // pane.
        if (!painted.isEmpty() && r.from == 0)
            painted += QLatin1Char('\n');
        painted += cp1251::render(f.transcript.lineView(r.line).sliced(r.from, r.to - r.from));
    }
    QCOMPARE(painted, shown);
    QCOMPARE(f.transcript.bytes(), all + "\r\n\r\n" + all + "\r\r\n\n\r\n");
}

// The blocks are appended one by one, so rows with several blocks also check counting on top of
// lines already counted.
void tst_TranscriptMemo::countsRowsAsShown_data()
{
    QTest::addColumn<QList<QByteArray>>("blocks");

    const QByteArray words = "The quick brown fox jumps over the lazy dog and keeps on running ";
    const QByteArray base64(76, 'W');
    using L = QList<QByteArray>;
    QTest::newRow("short lines") << L { "+OK POP3 ready\r\n", "+OK\r\n" };
    QTest::newRow("words wrap") << L { words + words + words + words };
    // 228 characters without a space leave no word boundary to break at, so rows must break inside
    // the word.
    QTest::newRow("no spaces wrap anywhere") << L { base64 + base64 + base64 };
    QTest::newRow("many 76-byte lines") << L { (base64 + "\r\n").repeated(50) };
    QTest::newRow("trailing spaces") << L { "abc" + QByteArray(300, ' ') };
    QTest::newRow("Cyrillic words") << L { QByteArray("\xcf\xf0\xe8\xe2\xe5\xf2 ").repeated(60) };
    // CR and LF stand side by side here and form a real pair, so the 70 repeats give 70 line
    // breaks between short lines of NUL, tab and 0x98.
    QTest::newRow("stand-ins and tabs") << L { QByteArray("\0\r\n\t\x98", 5).repeated(70) };
    QTest::newRow("block split mid-line") << L { words.repeated(3), words.repeated(5) + "\r\n" };
    QTest::newRow("large blocks") << L { (base64 + "\r\n").repeated(900),
        (words + "\r\n").repeated(400) + words, QByteArray("\xcf\xf0\xe8 \0\r").repeated(9000) };
}

void tst_TranscriptMemo::countsRowsAsShown()
{
    QFETCH(QList<QByteArray>, blocks);
    PaneFixture f;
    // Rows depend on the viewport's width, so the pane has to have its shown size before anything
    // is counted.
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    for (const QByteArray &b : blocks)
        f.transcript.appendBlock(b);
    // Keeps the comparison below from passing with nothing counted on either side.
    QVERIFY(f.transcript.lineCount() >= blocks.size());
    QString why;
    QCOMPARE(f.transcript.lineCount(), rowsLaidOut(f.memo, &why));
    // The text rowsLaidOut hands back must be empty as well, so an equal total alone is not
    // enough.
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

// One line of 1000 bytes is counted at the first width, then again in a pane 200 pixels wide,
// where it must need more rows.
void tst_TranscriptMemo::resizeRecounts()
{
    PaneFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.transcript.appendBlock(QByteArray("word ").repeated(200));
    const int wide = f.transcript.lineCount();
    f.memo.resize(200, 300);
    // QTRY_VERIFY lets events run between its tries, so counting that goes on after the resize has
    // a chance to finish.
    QTRY_VERIFY(f.transcript.lineCount() > wide);
    QCOMPARE(f.transcript.lineCount(), rowsLaidOut(f.memo));
}

void tst_TranscriptMemo::resizeCountsInSlices_data()
{
    QTest::addColumn<bool>("atTheEnd");
    QTest::newRow("in the middle") << false;
    QTest::newRow("at the end") << true;
}

// A resize counts only the rows in view before it returns; the rest is counted a slice at a time
// between events, while the view keeps its top line (or the end); the rows of every line then
// are those of the new width.
void tst_TranscriptMemo::resizeCountsInSlices()
{
    QFETCH(bool, atTheEnd);
    PaneFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    QByteArray block;
    // There have to be so many lines that the resize cannot get through them before it returns:
    // the test requires uncounted lines to be left at that point.
    for (int i = 0; i < 200000; ++i)
        block += "line " + QByteArray::number(i)
            + ": Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod\r\n";
    f.transcript.appendBlock(block);
    QScrollBar *bar = f.memo.verticalScrollBar();
    bar->setValue(atTheEnd ? bar->maximum() : bar->maximum() / 2);
    const TranscriptLayout &layout = f.memo.rowLayout();
    // The place is remembered as a line, not a row. After the resize the lines above wrap into
    // more rows, so the same top line has another row number.
    const int topLine = f.transcript.lineAt(layout.rowStartPosition(f.memo.topRow()));
    // Asks the layout afresh at each call, so a counter taken after the resize counts for the new
    // width.
    const auto counter = [&] { return layout.counter(); };

    f.memo.resize(200, 300);
    // No events run between the resize and the checks that follow, so no slice can have been
    // counted yet. What they see is the work of the resize itself.
    QVERIFY(f.transcript.hasStaleRows());
    const auto inView = [&] {
        const Transcript::RowPlace top = f.transcript.rowPlace(f.memo.topRow());
        // The last row in view is the top row plus the page less one: with top row 10 and 20 rows
        // to a page it is row 29.
        const Transcript::RowPlace bottom
            = f.transcript.rowPlace(f.memo.topRow() + f.memo.rowsPerPage() - 1);
        return std::pair(top.line, bottom.line);
    };
    const auto [first, last] = inView();
    if (atTheEnd) {
        QCOMPARE(bar->value(), bar->maximum());
        // At the end the bottom row must belong to the record's last line, the empty one after the
        // last CR LF.
        QCOMPARE(last, f.transcript.lines() - 1);
    } else {
        QCOMPARE(first, topLine);
    }
    const std::unique_ptr<RowCounter> narrow = counter();
    for (int line = first; line <= last; ++line) {
        // A line counted for the present width carries the record's present generation. The number
        // of rows is then checked too, as a current mark on an old count would show the wrong
        // rows.
        QCOMPARE(f.transcript.generationOf(line), f.transcript.generation());
        QCOMPARE(f.transcript.rowsOf(line), narrow->rows(f.transcript.lineView(line)));
    }

    // The waiting runs the event loop, which is what lets the slices go on.
    QTRY_VERIFY_WITH_TIMEOUT(!f.transcript.hasStaleRows(), 20000);
    // Rows counted above the view shift its row numbers, so the scroll position has to be moved
    // along for the same line to stay on top.
    if (atTheEnd)
        QCOMPARE(bar->value(), bar->maximum());
    else
        QCOMPARE(inView().first, topLine);
    // The counter taken after the resize is still right, as the width has not changed since. The
    // sum is 64 bits wide, like the total it is compared with.
    qint64 rows = 0;
    for (int line = 0; line < f.transcript.lines(); ++line) {
        const int expected = narrow->rows(f.transcript.lineView(line));
        QCOMPARE(f.transcript.rowsOf(line), expected);
        rows += expected;
    }
    QCOMPARE(f.transcript.totalRows(), rows);
    // Checks the running sums apart from the total. With lines of 2, 3 and 1 rows, the rows before
    // the last line are 5, which is 6 - 1.
    QCOMPARE(f.transcript.rowsBefore(f.transcript.lines() - 1),
        rows - f.transcript.rowsOf(f.transcript.lines() - 1));
}

void tst_TranscriptMemo::changesWhileCounting_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("resize") << QStringLiteral("resize");
    QTest::newRow("font") << QStringLiteral("font");
    QTest::newRow("line added") << QStringLiteral("line");
    QTest::newRow("typed") << QStringLiteral("typed");
    QTest::newRow("clear") << QStringLiteral("clear");
    QTest::newRow("another block") << QStringLiteral("block");
}

// A large block, then another change; the count must come out as the pane shows the result.
void tst_TranscriptMemo::changesWhileCounting()
{
    // Each change follows a block of 3000 lines with no wait between, so it has to work on
    // whatever the pane has counted by then.
    QFETCH(QString, change);
    PaneFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    const QByteArray block = QByteArray("Lorem ipsum dolor sit amet, consectetur adipiscing elit, "
                                        "sed do eiusmod tempor incididunt ut labore\r\n")
                                 .repeated(3000);
    f.transcript.appendBlock(block);
    if (change == QLatin1String("resize")) {
        f.memo.resize(250, 300);
    } else if (change == QLatin1String("font")) {
        QFont font = f.memo.font();
        // Another font size changes the widths of the characters, so rows counted with the old
        // font no longer apply.
        font.setPixelSize(14);
        f.memo.setFont(font);
    } else if (change == QLatin1String("line")) {
        f.transcript.addLine("+OK");
    } else if (change == QLatin1String("typed")) {
        f.memo.setFocus();
        // Typing goes in at the caret, so it is moved to the end first, onto the empty line after
        // the block's last CR LF.
        QTest::keyClick(&f.memo, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(&f.memo, QStringLiteral("typed words"));
        QVERIFY(f.transcript.bytes().endsWith("\r\ntyped words"));
    } else if (change == QLatin1String("clear")) {
        f.transcript.clear();
        // A cleared record counts no rows at all, not the one row of an empty line.
        QCOMPARE(f.transcript.lineCount(), 0);
    } else {
        f.transcript.appendBlock(block);
    }
    // Read first, as the program reads it: the count is exact whenever it is read, even while
    // the pane is still counting rows in slices after a resize.
    const int count = f.transcript.lineCount();
    QCOMPARE(count, rowsLaidOut(f.memo));
}

void tst_TranscriptMemo::typingJoinsTheRecord_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("keys"); // typed at the end; '\n' presses Enter, '\b' Backspace
    QTest::addColumn<QByteArray>("after");

    // addLine closes the line with CR LF, so text typed at the end begins a line of its own.
    QTest::newRow("text at the end")
        << QByteArray("+OK") << QStringLiteral("hi") << QByteArray("+OK\r\nhi");
    QTest::newRow("Enter is CR LF")
        << QByteArray("a") << QStringLiteral("b\nc") << QByteArray("a\r\nb\r\nc");
    QTest::newRow("Cyrillic typed")
        << QByteArray("a") << QStringLiteral("Жж") << QByteArray("a\r\n\xC6\xE6");
    // A character Windows-1251 lacks is stored as one question mark, and the typing goes on after
    // it.
    QTest::newRow("outside the code page")
        << QByteArray("a") << QStringLiteral("中x") << QByteArray("a\r\n?x");
    // Backspace at the start of the empty last line takes CR and LF together: "a" CR LF becomes
    // "a", and the b then follows it directly.
    QTest::newRow("Backspace joins lines")
        << QByteArray("a") << QStringLiteral("\bb") << QByteArray("ab");
    // Joining a lone CR with a lone LF makes a real line break.
    QTest::newRow("CR meets LF") << QByteArray("x\r\r\n\ny") << QStringLiteral("") << QByteArray();
}

void tst_TranscriptMemo::typingJoinsTheRecord()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, keys);
    QFETCH(QByteArray, after);

    PaneFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.transcript.addLine(before);
    f.memo.setFocus();
    // An empty expected result marks the row that deletes a line break instead of typing.
    if (after.isEmpty()) {
        // Delete the line break between "x␍" and "␊y".
        f.memo.select(f.transcript.lineEnd(0), f.transcript.lineEnd(0));
        QTest::keyClick(&f.memo, Qt::Key_Delete);
        QCOMPARE(f.transcript.bytes(), QByteArray("x\r\ny\r\n"));
        QCOMPARE(f.memo.toPlainText(), QStringLiteral("x\ny\n"));
        QCOMPARE(f.transcript.lineCount(), rowsLaidOut(f.memo));
        return;
    }
    QTest::keyClick(&f.memo, Qt::Key_End, Qt::ControlModifier);
    // The key string is played character by character, newline and backspace as the keys they
    // stand for. Other characters are sent as text without a key code, so no keyboard layout needs
    // to have them.
    for (const QChar c : keys) {
        if (c == QLatin1Char('\n'))
            QTest::keyClick(&f.memo, Qt::Key_Return);
        else if (c == QLatin1Char('\b'))
            QTest::keyClick(&f.memo, Qt::Key_Backspace);
        else
            QTest::sendKeyEvent(QTest::Click, &f.memo, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
    QCOMPARE(f.transcript.bytes(), after);
    QCOMPARE(cp1251::unrender(
                 f.memo.toPlainText().replace(QLatin1Char('\n'), QChar::ParagraphSeparator)),
        after);
    // The caret counts bytes, not shown characters: after "a" CR LF and two Cyrillic letters it is
    // at 5, while the text shows 4 characters.
    QCOMPARE(f.memo.cursorPosition(), after.size());
    QCOMPARE(f.transcript.lineCount(), rowsLaidOut(f.memo));
}

void tst_TranscriptMemo::followsClear()
{
    PaneFixture f;
    f.transcript.appendBlock("+OK\r\n");
    f.transcript.clear();
    QCOMPARE(f.memo.toPlainText(), QString());
    // After a clear the next block begins at the very start, with no line break or row left over
    // from before. The newline expected after "x" is the CR LF that closes the block.
    f.transcript.appendBlock("x");
    QCOMPARE(f.memo.toPlainText(), QStringLiteral("x\n"));
}

// The width is that of the text area in pixels; the test adds to it what else the pane needs.
void tst_TranscriptMemo::breaksAsTextLayout_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("width");

    const QByteArray words = "The quick brown fox jumps over the lazy dog and keeps on running ";
    QTest::newRow("words") << words.repeated(6) << 400;
    QTest::newRow("words, narrow") << words.repeated(3) << 90;
    QTest::newRow("base64 wraps anywhere")
        << QByteArray("QUJDREVGR0hJSktMTU5PUFFSU1RVVldY").repeated(6) << 400;
    // Two hundred W are wider than the row, so the long word must break inside, while the short
    // words around it break at spaces.
    QTest::newRow("a long word among short ones") << "a b " + QByteArray(200, 'W') + " c d" << 300;
    QTest::newRow("Cyrillic words")
        << QByteArray("\xcf\xf0\xe8\xe2\xe5\xf2, \xec\xe8\xf0! ").repeated(30) << 250;
    // Spaces that do not fit stay at the end of their row instead of starting new ones, as in the
    // reference layout.
    QTest::newRow("trailing spaces hang") << "abc def" + QByteArray(300, ' ') << 120;
    QTest::newRow("a word wider than the pane, alone") << QByteArray(80, 'm') << 40;
}

// Rows break where Qt's own text layout breaks them in word-wrap mode, for the pane's font.
void tst_TranscriptMemo::breaksAsTextLayout()
{
    QFETCH(QByteArray, line);
    QFETCH(int, width);

    PaneFixture f;
    f.memo.setFont(TForm1::windowFont());
    // The 8 added here is taken off again where the reference gets its line width. That one is
    // read from the real viewport, so the comparison does not depend on how wide the scroll bar
    // and frame turn out.
    f.memo.resize(width + 8 + f.memo.verticalScrollBar()->sizeHint().width() + 2, 300);
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.transcript.addLine(line);

    QFont font = f.memo.font();
    // Without kerning and shaping a character's width does not depend on its neighbours. With them
    // the reference could break rows at other places. The strategy flag is or-ed in, to keep the
    // flags the font already has.
    font.setKerning(false);
    font.setStyleStrategy(QFont::StyleStrategy(font.styleStrategy() | QFont::PreferNoShaping));
    QTextLayout layout(cp1251::render(line), font);
    QTextOption option;
    // Breaks at a word boundary where there is one and inside the word only where the word alone
    // is wider than the row.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    std::vector<int> expected;
    layout.beginLayout();
    // createLine() goes on where the row before it ended, so the width must be set before the next
    // call. It returns an invalid line once the text is used up.
    for (QTextLine row = layout.createLine(); row.isValid(); row = layout.createLine()) {
        row.setLineWidth(f.memo.viewport()->width() - 8);
        // A start counted in characters equals one counted in bytes here, because render gives one
        // character for each byte of a line.
        expected.push_back(row.textStart());
    }
    layout.endLayout();
    QCOMPARE(f.memo.rowLayout().rowStarts(0), expected);
    QCOMPARE(f.transcript.rowsOf(0), int(expected.size()));
}

void tst_TranscriptMemo::caretMoves_data()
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
    QTest::newRow("Down keeps the column") << P(3, 4) << "Down, Down" << P(3, 6) << P(3, 6);
    QTest::newRow("Up keeps the column") << P(3, 4) << "Up" << P(3, 3) << P(3, 3);
    QTest::newRow("Home") << P(5, 7) << "Home" << P(0, 7) << P(0, 7);
    QTest::newRow("End") << P(2, 7) << "End" << P(8, 7) << P(8, 7);
    QTest::newRow("Ctrl+Home") << P(5, 50) << "Ctrl+Home" << P(0, 0) << P(0, 0);
    // The long line has 900 bytes and no line break after it, so its column 900 is the end of the
    // record.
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
    // Shift+Down and Shift+Right select from (0, 2) to (1, 3). A plain Right only drops the
    // selection and leaves the caret at its end; it does not step on to (2, 3).
    QTest::newRow("Right ends a selection at its end")
        << P(0, 2) << "Shift+Down, Shift+Right, Right" << P(1, 3) << P(1, 3);
    // The anchor goes to the start and the caret to the end, bytes 0 and 1900.
    QTest::newRow("Ctrl+A") << P(3, 3) << "Ctrl+A" << P(0, 0) << P(900, 100);
}

void tst_TranscriptMemo::caretMoves()
{
    QFETCH(QPoint, start);
    QFETCH(QString, keys);
    QFETCH(QPoint, anchor);
    QFETCH(QPoint, caret);

    Lines f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.memo.select(f.at(start.y(), start.x()), f.at(start.y(), start.x()));
    // The string holds up to four key presses parted by commas, which is the most a QKeySequence
    // takes.
    QTest::keySequence(&f.memo, QKeySequence(keys));
    // Both ends are compared, since a move without Shift has to bring the anchor along and one
    // with Shift has to leave it.
    QCOMPARE(f.memo.anchorPosition(), f.at(anchor.y(), anchor.x()));
    QCOMPARE(f.memo.cursorPosition(), f.at(caret.y(), caret.x()));
    // The caret is on screen.
    QVERIFY(f.memo.viewport()->rect().contains(f.memo.cursorRect().center()));
}

// PageDown and PageUp move the caret and the view by the rows the pane holds.
void tst_TranscriptMemo::pageKeys()
{
    Lines f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    const int page = f.memo.rowsPerPage();
    // Two pages down must still be within the 100 short lines. Those take one row each, so there a
    // row number is also a line number, and the checks below can use the page as a line.
    QVERIFY(page > 5 && page < 50);
    f.memo.select(f.at(0, 2), f.at(0, 2));
    QTest::keyClick(&f.memo, Qt::Key_PageDown);
    QCOMPARE(f.memo.cursorPosition(), f.at(page, 2));
    QCOMPARE(f.memo.verticalScrollBar()->value(), page);
    QTest::keyClick(&f.memo, Qt::Key_PageDown, Qt::ShiftModifier);
    QCOMPARE(f.memo.anchorPosition(), f.at(page, 2));
    QCOMPARE(f.memo.cursorPosition(), f.at(2 * page, 2));
    // Without Shift the selection is dropped, and caret and view go back the page that was
    // selected.
    QTest::keyClick(&f.memo, Qt::Key_PageUp);
    QCOMPARE(f.memo.cursorPosition(), f.at(page, 2));
    QCOMPARE(f.memo.verticalScrollBar()->value(), page);
    QVERIFY(f.memo.viewport()->rect().contains(f.memo.cursorRect().center()));
    QTest::keyClick(&f.memo, Qt::Key_PageUp);
    QTest::keyClick(&f.memo, Qt::Key_PageUp);
    QCOMPARE(f.memo.cursorPosition(), f.at(0, 2));
    QCOMPARE(f.memo.verticalScrollBar()->value(), 0);
}

// The offsets are a 0, b 1, CR 2, LF 3, c 4, d 5, and 6 for the end.
void tst_TranscriptMemo::edits_data()
{
    // The record holds "ab", "cd"; a selection (anchor, caret) in bytes, then keys.
    QTest::addColumn<int>("anchor");
    QTest::addColumn<int>("caret");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<int>("caretAfter");

    QTest::newRow("Backspace in a line") << 2 << 2 << "Backspace" << QByteArray("a\r\ncd") << 1;
    QTest::newRow("Delete in a line") << 0 << 0 << "Del" << QByteArray("b\r\ncd") << 0;
    // At 4, the start of "cd", Backspace removes bytes 3 and 2 as one, so the caret lands on 2.
    // Delete at 2 gives the same record from the other side.
    QTest::newRow("Backspace joins lines") << 4 << 4 << "Backspace" << QByteArray("abcd") << 2;
    QTest::newRow("Delete joins lines") << 2 << 2 << "Del" << QByteArray("abcd") << 2;
    QTest::newRow("Backspace at the start") << 0 << 0 << "Backspace" << QByteArray("ab\r\ncd") << 0;
    QTest::newRow("Delete at the end") << 6 << 6 << "Del" << QByteArray("ab\r\ncd") << 6;
    QTest::newRow("Delete removes the selection") << 1 << 5 << "Del" << QByteArray("ad") << 1;
    // Selected from right to left: the same bytes 1 to 4 go, and the caret ends at the lower
    // offset although it was there already.
    QTest::newRow("Backspace removes the selection")
        << 5 << 1 << "Backspace" << QByteArray("ad") << 1;
    // Enter writes two bytes, so the caret goes from 1 to 3, the start of "b".
    QTest::newRow("Enter splits a line") << 1 << 1 << "Return" << QByteArray("a\r\nb\r\ncd") << 3;
    QTest::newRow("Enter replaces the selection") << 0 << 6 << "Return" << QByteArray("\r\n") << 2;
    QTest::newRow("Ctrl+X cuts") << 0 << 2 << "Ctrl+X" << QByteArray("\r\ncd") << 0;
}

void tst_TranscriptMemo::edits()
{
    QFETCH(int, anchor);
    QFETCH(int, caret);
    QFETCH(QString, keys);
    QFETCH(QByteArray, after);
    QFETCH(int, caretAfter);

    PaneFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    // Sets the six bytes without a line break at the end, so offset 6 is both the end of "cd" and
    // the end of the record.
    f.transcript.replaceLines(0, 1, "ab\r\ncd");
    f.memo.setFocus();
    f.memo.select(anchor, caret);
    QTest::keySequence(&f.memo, QKeySequence(keys));
    QCOMPARE(f.transcript.bytes(), after);
    QCOMPARE(f.memo.cursorPosition(), caretAfter);
    // An edit must leave no selection, so the anchor has to be where the caret is.
    QCOMPARE(f.memo.anchorPosition(), caretAfter);
    QCOMPARE(f.transcript.lineCount(), rowsLaidOut(f.memo));
}

void tst_TranscriptMemo::mouseSelects()
{
    Lines f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    // In a scroll area the viewport receives the mouse events, so they are sent there and not to
    // the pane.
    QWidget *view = f.memo.viewport();

    // A click puts the caret where it is.
    sendMouse(view, QEvent::MouseButtonPress, pointOf(f.memo, f.at(1, 3)), Qt::LeftButton);
    sendMouse(view, QEvent::MouseButtonRelease, pointOf(f.memo, f.at(1, 3)), Qt::NoButton);
    QCOMPARE(f.memo.cursorPosition(), f.at(1, 3));
    QVERIFY(!f.memo.hasSelection());

    // A drag selects from where it began to where the pointer is.
    sendMouse(view, QEvent::MouseButtonPress, pointOf(f.memo, f.at(2, 2)), Qt::LeftButton);
    // Two moves, so that the selection is seen to follow the latest point rather than the first
    // one it reached.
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
    // The anchor is still the point where the earlier drag began, not the place of the
    // Shift+click.
    QCOMPARE(f.memo.anchorPosition(), f.at(2, 2));
    QCOMPARE(f.memo.cursorPosition(), f.at(5, 4));

    // A double click selects the word under the pointer.
    QTest::mouseDClick(view, Qt::LeftButton, Qt::NoModifier, pointOf(f.memo, f.at(7, 6)));
    // Digits count as a word just as letters do, and the space between them belongs to neither.
    QCOMPARE(f.memo.selectedBytes(), QByteArray("007"));
    QTest::mouseDClick(view, Qt::LeftButton, Qt::NoModifier, pointOf(f.memo, f.at(8, 1)));
    QCOMPARE(f.memo.selectedBytes(), QByteArray("line"));
    QCOMPARE(f.transcript.lineCount(), rowsLaidOut(f.memo));
}

void tst_TranscriptMemo::copyAndPaste_data()
{
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<QByteArray>("pasted");

    QTest::newRow("plain") << QStringLiteral("+OK") << QByteArray("+OK");
    // The byte literal is cut after 0xB9 because the digit 1 behind it would otherwise be read as
    // part of the same hex escape.
    QTest::newRow("Cyrillic in Windows-1251") << QStringLiteral("Привет, №1 «ё»")
                                              << QByteArray("\xcf\xf0\xe8\xe2\xe5\xf2, \xb9"
                                                            "1 \xab\xb8\xbb");
    // The emoji is two UTF-16 units but one character, so it gives one question mark, as the
    // Chinese character does.
    QTest::newRow("outside the code page is ?")
        << QStringLiteral("a中\U0001F600b") << QByteArray("a??b");
    // A CR LF in the clipboard is one line break, not two; a lone LF and a lone CR are each stored
    // as CR LF.
    QTest::newRow("line breaks of any kind")
        << QStringLiteral("a\r\nb\nc\rd") << QByteArray("a\r\nb\r\nc\r\nd");
    QTest::newRow("stand-ins are their bytes")
        << QStringLiteral("x\u2400\u240d\u240ay") << QByteArray("x\0\r\ny", 5);
}

void tst_TranscriptMemo::copyAndPaste()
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
    // Moves the caret to the end and drops the selection Ctrl+A made, or the paste would replace
    // the whole record.
    QTest::keySequence(&f.memo, QKeySequence(QStringLiteral("Ctrl+End")));
    QTest::keySequence(&f.memo, QKeySequence(QStringLiteral("Ctrl+V")));
    // The first 10 bytes, the line and its CR LF, must be just as they were before the paste.
    QCOMPARE(f.transcript.bytes(), QByteArray("S: \0\r\x88 \xc6\r\n", 10) + pasted);
    QCOMPARE(f.memo.cursorPosition(), f.transcript.size());
    QCOMPARE(f.transcript.lineCount(), rowsLaidOut(f.memo));
}

void tst_TranscriptMemo::wheelScrolls()
{
    Lines f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.memo.select(0, 0);
    QCOMPARE(f.memo.verticalScrollBar()->value(), 0);
    const QPoint at = f.memo.viewport()->rect().center();
    // An angle of -120 is one notch of a common wheel turned down, as Qt counts in eighths of a
    // degree: 15 degrees.
    QWheelEvent down(at, f.memo.viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120),
        Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(f.memo.viewport(), &down);
    // How many rows a notch scrolls is a setting of the platform, so it is asked for and not
    // written as a number.
    const int rows = QApplication::wheelScrollLines();
    QCOMPARE(f.memo.verticalScrollBar()->value(), rows);
    QCOMPARE(f.memo.topRow(), rows);
    QCOMPARE(f.memo.paintedRows().empty(), false);
    f.memo.viewport()->repaint();
    // The first lines take one row each, so the first painted line has the number of the top row.
    QCOMPARE(f.memo.paintedRows().front().line, rows);
    // The caret stays where it was.
    QCOMPARE(f.memo.cursorPosition(), 0);
}

void tst_TranscriptMemo::verticalScrollBarOnly()
{
    PaneFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    // A line far wider than the pane, with nowhere to break it, still only wraps.
    f.transcript.addLine(QByteArray(5000, 'W'));
    QVERIFY(f.memo.verticalScrollBar()->isVisible());
    QVERIFY(!f.memo.horizontalScrollBar()->isVisible());
    // Shows that the line did wrap; a count of 1 or 2 would mean that it ran out of the pane.
    QVERIFY(f.transcript.lineCount() > 20);
    QCOMPARE(f.transcript.lineCount(), rowsLaidOut(f.memo));
}

void tst_TranscriptMemo::followsTheEnd()
{
    Lines f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    QScrollBar *bar = f.memo.verticalScrollBar();
    bar->setValue(bar->maximum());
    f.transcript.appendBlock(QByteArray("+OK more\r\n").repeated(50));
    // With nothing to scroll the value and the maximum would both be 0, and the next check would
    // pass without showing anything.
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    f.memo.viewport()->repaint();
    // The last row painted must belong to the record's last line, not just the scroll bar stand at
    // its maximum.
    QCOMPARE(f.memo.paintedRows().back().line, f.transcript.lines() - 1);

    // Scrolled away from the end, the view stays where the user put it.
    bar->setValue(10);
    f.transcript.appendBlock(QByteArray("+OK more\r\n").repeated(50));
    QCOMPARE(bar->value(), 10);
    // Scrolling back to the end is enough for the view to follow new lines again.
    bar->setValue(bar->maximum());
    f.transcript.addLine("+OK last");
    QCOMPARE(bar->value(), bar->maximum());

    // A caret at the end stays at the end as lines arrive; one elsewhere stays where it is.
    QTest::keySequence(&f.memo, QKeySequence(QStringLiteral("Ctrl+End")));
    f.transcript.addLine("+OK after");
    // The caret was at the end, so it moves on by the bytes added. The one set to 3 below has text
    // after it and must not move.
    QCOMPARE(f.memo.cursorPosition(), f.transcript.size());
    f.memo.select(3, 3);
    f.transcript.addLine("+OK again");
    QCOMPARE(f.memo.cursorPosition(), 3);
}

void tst_TranscriptMemo::contextMenu()
{
    Lines f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    const QPoint at = f.memo.viewport()->rect().center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, f.memo.viewport()->mapToGlobal(at));
    QApplication::sendEvent(f.memo.viewport(), &event);
    // The menu may open only once events have run, so the test waits for it instead of looking
    // once.
    QTRY_VERIFY(qobject_cast<QMenu *>(QApplication::activePopupWidget()));
    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    QStringList names;
    QList<QAction *> entries;
    for (QAction *a : menu->actions()) {
        // Separators are left out, which makes the indexes below those of the names: 3 is copy and
        // 6 is select all.
        if (!a->isSeparator()) {
            names.append(a->objectName());
            entries.append(a);
        }
    }
    // Object names are compared, not the captions, so the test does not depend on the menu's
    // language.
    QCOMPARE(names,
        QStringList({ "edit-undo", "edit-redo", "edit-cut", "edit-copy", "edit-paste",
            "edit-delete", "select-all" }));
    QVERIFY(!entries[3]->isEnabled()); // nothing selected to copy
    entries[6]->trigger();
    menu->close();
    QCOMPARE(f.memo.selectedBytes(), f.transcript.bytes());
}

void tst_TranscriptMemo::accessibleText()
{
    PaneFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.transcript.addLine("+OK \xcf\xf0\xe8");
    f.transcript.addLine(QByteArray("a\0b", 3));
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(&f.memo);
    QVERIFY(iface);
    QCOMPARE(iface->role(), QAccessible::EditableText);
    QVERIFY(iface->state().editable);
    QAccessibleTextInterface *text = iface->textInterface();
    QVERIFY(text);
    // Tools count shown characters: 7 for "+OK При", 1 for the line break, 3 for the second line
    // and 1 for its break, 12 in all. The record has 14 bytes, two more because of the two CR LF
    // pairs.
    const QString shown = QStringLiteral("+OK При\na\u2400b\n");
    QCOMPARE(text->characterCount(), shown.size());
    QCOMPARE(text->text(0, text->characterCount()), shown);
    // The end offset is not included, so 5 to 10 means the five characters 5 to 9.
    QCOMPARE(text->text(5, 10), shown.mid(5, 5));

    // The caret as the pane moves it, and the pane's caret as a tool moves it.
    f.memo.setFocus();
    QTest::keySequence(&f.memo, QKeySequence(QStringLiteral("Ctrl+End")));
    QCOMPARE(text->cursorPosition(), shown.size());
    // The nine characters before the caret are "+OK При", the line break and "a". In bytes that is
    // 7 + 2 + 1 = 10.
    text->setCursorPosition(9);
    QCOMPARE(f.memo.cursorPosition(), 10); // "+OK При" CR LF "a\0"
    // Characters 4 to 9 are six, but seven bytes, since the line break among them is CR and LF.
    // Read back, the selection is 4 and 10 in characters again.
    text->setSelection(0, 4, 10);
    QCOMPARE(f.memo.selectedBytes(), QByteArray("\xcf\xf0\xe8\r\na\0", 7));
    int start = 0;
    int end = 0;
    text->selection(0, &start, &end);
    QCOMPARE(start, 4);
    QCOMPARE(end, 10);
    QCOMPARE(text->selectionCount(), 1);
    QVERIFY(text->characterRect(text->cursorPosition()).isValid());
}

void tst_TranscriptMemo::standInsInTheirColour()
{
    PaneFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.memo.setFont(TForm1::windowFont());
    f.transcript.addLine(QByteArray("HHHH\0\0\0\x7fHHHH", 12));
    // Nothing may be selected in the picture, as a highlight behind the characters would change
    // the colours counted.
    f.memo.select(0, 0);
    f.memo.clearFocus();
    const QImage image = f.memo.viewport()->grab().toImage();
    const int top = 4;
    const int bottom = 4 + f.memo.rowHeight();
    // The columns the plain text and the stand-ins take.
    const int plainEnd = f.memo.positionRect(4).x();
    const int standInEnd = f.memo.positionRect(8).x();
    const int lastEnd = f.memo.positionRect(12).x();
    const QColor mark = standInColor(f.memo.palette(), false);
    const auto tinted = [&](int from, int to) {
        int n = 0;
        for (int y = top; y < bottom; ++y) {
            for (int x = from; x < to; ++x) {
                const QColor c = image.pixelColor(x, y);
                // Tinted like the mark: red well above blue, as the mark is.
                if (c.red() - c.blue() > 60 && mark.red() - mark.blue() > 60)
                    ++n;
            }
        }
        return n;
    };
    QCOMPARE(tinted(4, plainEnd), 0);
    QVERIFY(tinted(plainEnd, standInEnd) > 20);
    QCOMPARE(tinted(standInEnd, lastEnd), 0);
    // Still one character per byte.
    QCOMPARE(f.memo.toPlainText().size(), 12 + 1);
}

void tst_TranscriptMemo::find_data()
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

void tst_TranscriptMemo::find()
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
    // Kept to show at the end that searching changed nothing in the record.
    const QByteArray before = f.transcript.bytes();
    f.memo.setFocus();
    f.memo.select(0, 0);

    QTest::keySequence(&f.memo, QKeySequence(QKeySequence::Find));
    QVERIFY(f.memo.findBar()->isVisible());
    QCOMPARE(QApplication::focusWidget(), f.memo.findBar()->edit());
    f.memo.findBar()->edit()->insert(text);
    for (qsizetype k = 0; k < keys.size(); ++k) {
        // F3 is pressed in the pane and Return in the find bar, so both ways of going on are used
        // on the same search.
        QWidget *target = keys[k].contains(QLatin1String("F3")) ? static_cast<QWidget *>(&f.memo)
                                                                : f.memo.findBar()->edit();
        const qsizetype anchor = f.memo.anchorPosition();
        QTest::keySequence(target, QKeySequence(keys[k]));
        const QByteArray step = keys[k].toUtf8() + " #" + QByteArray::number(k);
        if (lines[k] < 0) {
            QCOMPARE(f.memo.findBar()->status()->text(), QStringLiteral("не найдено"));
            // A search without a match leaves the selection where it was and tells of it in the
            // bar only, without a message box.
            QCOMPARE(f.memo.anchorPosition(), anchor);
            QVERIFY(!QApplication::activeModalWidget());
            continue;
        }
        QVERIFY2(f.memo.findBar()->status()->text().isEmpty(), step);
        const int line = f.transcript.lineAt(f.memo.anchorPosition());
        QVERIFY2(line == lines[k], step + " found in line " + QByteArray::number(line));
        // The text found may differ from the text asked for in case, so both are folded before
        // they are compared.
        QCOMPARE(f.memo.selectedText().toCaseFolded(), text.toCaseFolded());
        // Scrolled to the match.
        QVERIFY2(f.memo.viewport()->rect().contains(f.memo.cursorRect().center()), step);
    }
    QCOMPARE(f.transcript.bytes(), before);

    // Escape closes the bar and gives the pane the focus back.
    QTest::keyClick(f.memo.findBar()->edit(), Qt::Key_Escape);
    QVERIFY(!f.memo.findBar()->isVisible());
    QCOMPARE(QApplication::focusWidget(), &f.memo);
}

void tst_TranscriptMemo::searchLooksOnce_data()
{
    // Matches may begin at 0 .. lastStart; a selection (anchor, caret); the places a search looks
    // at, in order.
    QTest::addColumn<int>("lastStart");
    QTest::addColumn<int>("anchor");
    QTest::addColumn<int>("caret");
    QTest::addColumn<bool>("backward");
    QTest::addColumn<QList<int>>("places");

    using L = QList<int>;
    QTest::newRow("on from the caret, round to it")
        << 5 << 2 << 2 << false << L { 2, 3, 4, 5, 0, 1 };
    // The match from 2 to 4 is selected, and the search goes on at 3, one past its start and not
    // past its end, so an overlapping match is found. Place 2 comes last, so a match that is the
    // only one is found again.
    QTest::newRow("on past the match, round to it")
        << 5 << 2 << 4 << false << L { 3, 4, 5, 0, 1, 2 };
    QTest::newRow("back from the caret, round to it")
        << 5 << 3 << 3 << true << L { 2, 1, 0, 5, 4, 3 };
    // Going back starts one before the lower end of the selection, here 2, whichever end the caret
    // is at.
    QTest::newRow("back before the match, round to it")
        << 5 << 4 << 2 << true << L { 1, 0, 5, 4, 3, 2 };
    // With the caret beyond the last place a match can begin, there is nothing ahead, so one pass
    // from the other end covers every place once.
    QTest::newRow("on from beyond the last start") << 3 << 6 << 6 << false << L { 0, 1, 2, 3 };
    QTest::newRow("back from beyond the last start") << 3 << 6 << 6 << true << L { 3, 2, 1, 0 };
}

// Round the end of the record, a search looks only where it has not looked yet.
void tst_TranscriptMemo::searchLooksOnce()
{
    QFETCH(int, lastStart);
    QFETCH(int, anchor);
    QFETCH(int, caret);
    QFETCH(bool, backward);
    QFETCH(QList<int>, places);

    QList<int> looked;
    // Both ends of a run are places to look at. Going forward a run counts up from first to last,
    // going back it counts down, so its first is then the larger number.
    for (const SearchRun &run : searchRuns(lastStart, anchor, caret, backward)) {
        if (!backward) {
            for (qsizetype at = run.first; at <= run.last; ++at)
                looked.append(int(at));
        } else {
            // The offset is signed, so counting down past 0 gives -1 and ends the loop.
            for (qsizetype at = run.first; at >= run.last; --at)
                looked.append(int(at));
        }
    }
    // Comparing the lists in order shows a place left out, one looked at twice and a wrong turn
    // alike.
    QCOMPARE(looked, places);
}

namespace {

// Where a picture of the pane has ink (anything darker than half way to black) within `area`:
// its bounding box, and how many pixels of each row and column of the box are inked.
struct Ink {
    // In the picture's coordinates, not those of the area searched, so it can be used directly to
    // cut from the picture. The counts below start at its top row and left column.
    QRect box;
    QList<int> perRow;
    QList<int> perColumn;
};

// Finds the box in one pass over the area, then counts inside the box only. An area without ink
// gives an empty box and two empty lists, so callers check the box before they read the first or
// last count.
Ink inkIn(const QImage &picture, const QRect &area)
{
    Ink ink;
    const auto inked = [&](int x, int y) { return qGray(picture.pixel(x, y)) < 160; };
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (inked(x, y))
                ink.box |= QRect(x, y, 1, 1);
    for (int y = ink.box.top(); y <= ink.box.bottom() && !ink.box.isEmpty(); ++y) {
        int n = 0;
        for (int x = ink.box.left(); x <= ink.box.right(); ++x)
            n += inked(x, y);
        ink.perRow.append(n);
    }
    for (int x = ink.box.left(); x <= ink.box.right() && !ink.box.isEmpty(); ++x) {
        int n = 0;
        for (int y = ink.box.top(); y <= ink.box.bottom(); ++y)
            n += inked(x, y);
        ink.perColumn.append(n);
    }
    return ink;
}

} // namespace

// Every byte that shows as a stand-in (NUL, lone CR, lone LF, the other control bytes, DEL,
// 0x98) is painted in the window's font as its short name in a frame: the frame closed on all
// four sides, the letters inside it as tall as the text's capitals, and no two bytes alike.
void tst_TranscriptMemo::standInsAsFramedNames()
{
    PaneFixture f;
    f.memo.setFont(TForm1::windowFont());
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    QList<int> standIns;
    for (int b = 0; b < 256; ++b)
        if (Cp1251Table::get().isStandIn(uchar(b)))
            standIns.append(b);
    QCOMPARE(standIns.size(), 0x20 - 1 + 2); // the control bytes but tab, 0x7f, 0x98

    QList<QImage> labels;
    for (const int b : std::as_const(standIns)) {
        f.transcript.clear();
        f.transcript.appendBlock(QByteArray("H") + char(b) + "H");
        // The caret out of the way, after the record.
        f.memo.select(f.transcript.size(), f.transcript.size());
        const QImage picture = f.memo.viewport()->grab().toImage();
        // The first row's band, from the first H to the second.
        const TranscriptLayout &layout = f.memo.rowLayout();
        const QRect band(0, 4, picture.width(), layout.rowHeight()); // below the pane's margin
        const int h = f.memo.positionRect(0).x();
        const int left = f.memo.positionRect(1).x();
        const int right = f.memo.positionRect(2).x();
        const QByteArray what
            = QByteArray::number(b, 16) + " as " + standin::name(uchar(b)).toLatin1();

        const Ink capital = inkIn(picture, QRect(h, band.y(), left - h, band.height()));
        const Ink ink = inkIn(picture, QRect(left, band.y(), right - left, band.height()));
        QVERIFY2(!capital.box.isEmpty() && !ink.box.isEmpty(), what);
        // The frame: full columns at both ends, full rows at top and bottom.
        const int tall = ink.box.height();
        const int wide = ink.box.width();
        // A column with as many inked pixels as the box is tall has no gap, and likewise a row as
        // wide as the box. Four such edges make the frame closed.
        QVERIFY2(ink.perColumn.first() == tall && ink.perColumn.last() == tall, what);
        QVERIFY2(ink.perRow.first() == wide && ink.perRow.last() == wide, what);
        QVERIFY2(tall > capital.box.height(), what);
        // The letters inside it, as tall as the capital H beside it.
        const Ink letters = inkIn(picture, ink.box.adjusted(1, 1, -1, -1));
        QVERIFY2(!letters.box.isEmpty(), what);
        // (Round letters may reach a pixel past the capitals' height, as in any text.)
        QVERIFY2(letters.box.height() >= capital.box.height()
                && letters.box.height() <= capital.box.height() + 1,
            what + ": letters " + QByteArray::number(letters.box.height()) + " px, capitals "
                + QByteArray::number(capital.box.height()) + " px");
        const QImage drawn = picture.copy(ink.box);
        // Compares with every label before it, which over the 33 bytes covers each pair once. The
        // labels are added in the order of the byte list, so the same index names the byte that
        // looks alike.
        for (qsizetype k = 0; k < labels.size(); ++k)
            QVERIFY2(
                labels[k] != drawn, what + " looks like " + QByteArray::number(standIns[k], 16));
        labels.append(drawn);
    }
}

void tst_TranscriptMemo::standInRowsInTheWindowFont_data()
{
    QTest::addColumn<QByteArray>("block");

    QByteArray standIns;
    for (int b = 0; b < 0x20; ++b)
        standIns += char(b);
    // The space gives a place to break a row. In the repeats no CR comes right before an LF, so
    // the 35 bytes times 20 remain one line of 700 bytes.
    standIns += "\x7f\x98 ";
    QTest::newRow("every stand-in, wrapping") << standIns.repeated(20);
    // The literal macro takes the length of the whole literal, so the text after the NUL is kept.
    QTest::newRow("words between stand-ins")
        << QByteArrayLiteral("+OK a\0b\rc\nd ").repeated(60) + "\r\n";
    QTest::newRow("large block") << (standIns + "word word\r\n").repeated(700);
}

// The row count stays exact for the stand-ins in the window's own font, whose fallback font
// draws them.
void tst_TranscriptMemo::standInRowsInTheWindowFont()
{
    QFETCH(QByteArray, block);
    PaneFixture f;
    f.memo.setFont(TForm1::windowFont());
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.transcript.appendBlock(block);
    // The second time the block is counted on top of rows that are already there.
    f.transcript.appendBlock(block);
    QCOMPARE(f.transcript.lineCount(), rowsLaidOut(f.memo));
}

// A reply with a NUL byte, a lone CR and a lone LF as the window's pane shows it, written to
// pane-nul-cr-lf.png beside the test for a person to look at.
void tst_TranscriptMemo::pictureOfNulCrLf()
{
    // Uses the program's whole window instead of the fixture, so the pane has the font and size a
    // user sees. The record is filled directly, without a connection.
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    Transcript &t = *form.Memo1->transcript();
    t.appendBlock(QByteArrayLiteral("+OK NUL:\0 CR:\r LF:\n end\r\n"));
    t.appendBlock(QByteArrayLiteral("-ERR \0\0 \r\r \n\n end\r\n"));
    const QString shown = form.Memo1->toPlainText();
    QVERIFY2(
        shown.contains(QStringLiteral("NUL:\u2400 CR:\u240d LF:\u240a end")), qPrintable(shown));
    QCOMPARE(t.lineCount(), rowsLaidOut(*form.Memo1));
    // The picture goes beside the test program whatever directory it is started from, and the path
    // is written to the log.
    const QString path = QDir(QCoreApplication::applicationDirPath())
                             .absoluteFilePath(QStringLiteral("pane-nul-cr-lf.png"));
    QVERIFY(form.Memo1->grab().save(path));
    qInfo("picture of the pane: %s", qPrintable(path));
}

// Makes a main() that sets up the application and runs the slots. The moc file is included here
// because the class with Q_OBJECT is declared in a source file, and its generated code needs that
// declaration before it.
QTEST_MAIN(tst_TranscriptMemo)
#include "tst_transcript_memo.moc"
