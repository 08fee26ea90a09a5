// The pane's rows: counted as painted, counted again after a resize a slice at a time, broken as
// Qt breaks text, and the view scrolling over them.

#include "Main.h"
#include "cp1251.h"
#include "pane_fixture.h"
#include "rows_laid_out.h"
#include "stand_in_label.h"
#include "transcript.h"
#include "transcript_layout.h"
#include "transcript_memo.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTest>
#include <QTextLayout>

namespace {

QByteArray allBytes()
{
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all += char(b);
    return all;
}

} // namespace

class tst_PaneRows : public QObject {
    Q_OBJECT

private slots:
    void everyByteRoundTrips();
    void countsRowsAsShown_data();
    void countsRowsAsShown();
    void resizeRecounts();
    void resizeCountsInSlices_data();
    void resizeCountsInSlices();
    void changesWhileCounting_data();
    void changesWhileCounting();
    void followsClear();
    void blocksCountedLater_data();
    void blocksCountedLater();
    void breaksAsTextLayout_data();
    void breaksAsTextLayout();
    void wholeUnitsAsReals_data();
    void wholeUnitsAsReals();
    void standInRowsInTheWindowFont_data();
    void standInRowsInTheWindowFont();
    void wheelScrolls();
    void verticalScrollBarOnly();
    void followsTheEnd();
    void blocksPaintedAFrameAtATime_data();
    void blocksPaintedAFrameAtATime();
};

void tst_PaneRows::everyByteRoundTrips()
{
    PaneFixture f;
    const QByteArray all = allBytes();
    f.transcript.appendBlock(all);
    f.transcript.appendBlock("\r\n" + all + "\r\r\n\n");
    const QString shown = f.memo.toPlainText();
    // One character on the screen for every byte, a line break for every CR LF pair.
    QCOMPARE(shown.size(), 256 + 1 + 1 + 256 + 2 + 1 + 1);
    QCOMPARE(cp1251::unrender(QString(shown).replace(QLatin1Char('\n'), QChar::ParagraphSeparator)),
        f.transcript.bytes());
    // What the pane paints is that text, row by row.
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.memo.viewport()->repaint();
    QString painted;
    for (const auto &r : f.memo.paintedRows()) {
        if (!painted.isEmpty() && r.from == 0)
            painted += QLatin1Char('\n');
        painted += cp1251::render(f.transcript.lineView(r.line).sliced(r.from, r.to - r.from));
    }
    QCOMPARE(painted, shown);
    QCOMPARE(f.transcript.bytes(), all + "\r\n\r\n" + all + "\r\r\n\n\r\n");
}

void tst_PaneRows::countsRowsAsShown_data()
{
    QTest::addColumn<QList<QByteArray>>("blocks");

    const QByteArray words = "The quick brown fox jumps over the lazy dog and keeps on running ";
    const QByteArray base64(76, 'W');
    using L = QList<QByteArray>;
    QTest::newRow("short lines") << L { "+OK POP3 ready\r\n", "+OK\r\n" };
    QTest::newRow("words wrap") << L { words + words + words + words };
    QTest::newRow("no spaces wrap anywhere") << L { base64 + base64 + base64 };
    QTest::newRow("many 76-byte lines") << L { (base64 + "\r\n").repeated(50) };
    QTest::newRow("trailing spaces") << L { "abc" + QByteArray(300, ' ') };
    QTest::newRow("Cyrillic words") << L { QByteArray("\xcf\xf0\xe8\xe2\xe5\xf2 ").repeated(60) };
    QTest::newRow("stand-ins and tabs") << L { QByteArray("\0\r\n\t\x98", 5).repeated(70) };
    QTest::newRow("block split mid-line") << L { words.repeated(3), words.repeated(5) + "\r\n" };
    QTest::newRow("large blocks") << L { (base64 + "\r\n").repeated(900),
        (words + "\r\n").repeated(400) + words, QByteArray("\xcf\xf0\xe8 \0\r").repeated(9000) };
}

void tst_PaneRows::countsRowsAsShown()
{
    QFETCH(QList<QByteArray>, blocks);
    PaneFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    for (const QByteArray &b : blocks)
        f.transcript.appendBlock(b);
    QVERIFY(f.transcript.lineCount() >= blocks.size());
    QString why;
    QCOMPARE(f.transcript.lineCount(), rowsLaidOut(f.memo, &why));
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

void tst_PaneRows::resizeRecounts()
{
    PaneFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.transcript.appendBlock(QByteArray("word ").repeated(200));
    const int wide = f.transcript.lineCount();
    f.memo.resize(200, 300);
    QTRY_VERIFY(f.transcript.lineCount() > wide);
    QCOMPARE(f.transcript.lineCount(), rowsLaidOut(f.memo));
}

void tst_PaneRows::resizeCountsInSlices_data()
{
    QTest::addColumn<bool>("atTheEnd");
    QTest::newRow("in the middle") << false;
    QTest::newRow("at the end") << true;
}

// A resize counts only the rows in view before it returns; the rest is counted a slice at a time
// between events, while the view keeps its top line (or the end); the rows of every line then
// are those of the new width.
void tst_PaneRows::resizeCountsInSlices()
{
    QFETCH(bool, atTheEnd);
    PaneFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    QByteArray block;
    for (int i = 0; i < 200000; ++i)
        block += "line " + QByteArray::number(i)
            + ": Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod\r\n";
    f.transcript.appendBlock(block);
    QScrollBar *bar = f.memo.verticalScrollBar();
    bar->setValue(atTheEnd ? bar->maximum() : bar->maximum() / 2);
    const TranscriptLayout &layout = f.memo.rowLayout();
    const int topLine = f.transcript.lineAt(layout.rowStartPosition(f.memo.topRow()));
    const auto counter = [&] { return layout.counter(); };

    f.memo.resize(200, 300);
    QVERIFY(f.transcript.hasStaleRows());
    const auto inView = [&] {
        const Transcript::RowPlace top = f.transcript.rowPlace(f.memo.topRow());
        const Transcript::RowPlace bottom
            = f.transcript.rowPlace(f.memo.topRow() + f.memo.rowsPerPage() - 1);
        return std::pair(top.line, bottom.line);
    };
    const auto [first, last] = inView();
    if (atTheEnd) {
        QCOMPARE(bar->value(), bar->maximum());
        QCOMPARE(last, f.transcript.lines() - 1);
    } else {
        QCOMPARE(first, topLine);
    }
    const std::unique_ptr<RowCounter> narrow = counter();
    for (int line = first; line <= last; ++line) {
        QCOMPARE(f.transcript.generationOf(line), f.transcript.generation());
        QCOMPARE(f.transcript.rowsOf(line), narrow->rows(f.transcript.lineView(line)));
    }

    QTRY_VERIFY_WITH_TIMEOUT(!f.transcript.hasStaleRows(), 20000);
    if (atTheEnd)
        QCOMPARE(bar->value(), bar->maximum());
    else
        QCOMPARE(inView().first, topLine);
    qint64 rows = 0;
    for (int line = 0; line < f.transcript.lines(); ++line) {
        const int expected = narrow->rows(f.transcript.lineView(line));
        QCOMPARE(f.transcript.rowsOf(line), expected);
        rows += expected;
    }
    QCOMPARE(f.transcript.totalRows(), rows);
    QCOMPARE(f.transcript.rowsBefore(f.transcript.lines() - 1),
        rows - f.transcript.rowsOf(f.transcript.lines() - 1));
}

void tst_PaneRows::changesWhileCounting_data()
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
void tst_PaneRows::changesWhileCounting()
{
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
        font.setPixelSize(14);
        f.memo.setFont(font);
    } else if (change == QLatin1String("line")) {
        f.transcript.addLine("+OK");
    } else if (change == QLatin1String("typed")) {
        f.memo.setFocus();
        QTest::keyClick(&f.memo, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(&f.memo, QStringLiteral("typed words"));
        QVERIFY(f.transcript.bytes().endsWith("\r\ntyped words"));
    } else if (change == QLatin1String("clear")) {
        f.transcript.clear();
        QCOMPARE(f.transcript.lineCount(), 0);
    } else {
        f.transcript.appendBlock(block);
    }
    // Read first, as the program reads it: the count is exact whenever it is read, even while
    // the pane is still counting rows in slices after a resize.
    const int count = f.transcript.lineCount();
    QCOMPARE(count, rowsLaidOut(f.memo));
}

void tst_PaneRows::blocksCountedLater_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("following");
    QTest::newRow("nothing, at the end") << QString() << true;
    QTest::newRow("nothing, scrolled up") << QString() << false;
    QTest::newRow("another block") << QStringLiteral("block") << true;
    QTest::newRow("line added") << QStringLiteral("line") << true;
    QTest::newRow("typed in the middle") << QStringLiteral("typed") << false;
    QTest::newRow("clear") << QStringLiteral("clear") << true;
    QTest::newRow("resize") << QStringLiteral("resize") << true;
    QTest::newRow("another record") << QStringLiteral("record") << true;
}

// A large block's rows are counted on the worker's thread, those in view at once; whatever
// comes before the worker's rows do (the record or the width changing) leaves every line with
// the rows the pane paints, and the count exact.
void tst_PaneRows::blocksCountedLater()
{
    QFETCH(QString, change);
    QFETCH(bool, following);
    Transcript other; // outlives the pane, which may show it
    PaneFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    QByteArray block;
    for (int i = 0; i < 20000; ++i)
        block += "line " + QByteArray::number(i)
            + QByteArray(" wraps here and there").repeated(i % 5) + "\r\n";
    f.transcript.appendBlock(QByteArray("first\r\n").repeated(100));
    QScrollBar *bar = f.memo.verticalScrollBar();
    if (!following)
        bar->setValue(0);
    f.transcript.appendBlock(block);
    // The rows in view are counted before anything is painted; most of the block waits.
    QVERIFY(f.transcript.hasStaleRows());
    QCOMPARE(f.transcript.generationOf(f.transcript.lines() / 2), Transcript::Uncounted);
    const Transcript::RowPlace top = f.transcript.rowPlace(f.memo.topRow());
    const Transcript::RowPlace bottom
        = f.transcript.rowPlace(f.memo.topRow() + f.memo.rowsPerPage() - 1);
    for (int line = top.line; line <= bottom.line; ++line)
        QCOMPARE(f.transcript.generationOf(line), f.transcript.generation());
    QCOMPARE(bar->value() == bar->maximum(), following);

    if (change == QLatin1String("block")) {
        f.transcript.appendBlock(block);
    } else if (change == QLatin1String("line")) {
        f.transcript.addLine("+OK");
    } else if (change == QLatin1String("typed")) {
        // Lines removed in the middle: every line after moves up while the worker counts.
        f.transcript.replaceBytes(f.transcript.lineStart(50), f.transcript.lineStart(150), "typed");
    } else if (change == QLatin1String("clear")) {
        f.transcript.clear();
        f.transcript.appendBlock(QByteArray("short\r\n").repeated(10));
    } else if (change == QLatin1String("resize")) {
        f.memo.resize(250, 300);
    } else if (change == QLatin1String("record")) {
        other.appendBlock(QByteArray("x\r\n").repeated(5));
        f.memo.setTranscript(&other);
    }

    Transcript &t = change == QLatin1String("record") ? other : f.transcript;
    QTRY_VERIFY_WITH_TIMEOUT(!t.hasStaleRows(), 20000);
    const std::unique_ptr<RowCounter> counter = f.memo.rowLayout().counter();
    qint64 rows = 0;
    for (int line = 0; line < t.lines(); ++line) {
        const int expected = counter->rows(t.lineView(line));
        QCOMPARE(t.rowsOf(line), expected);
        QCOMPARE(t.rowsBefore(line), rows);
        rows += expected;
    }
    QCOMPARE(t.totalRows(), rows);
    QCOMPARE(t.lineCount(), rowsLaidOut(f.memo));
    if (change == QLatin1String("record"))
        QVERIFY(!f.transcript.hasStaleRows()); // counted one row a line, without a pane
}

void tst_PaneRows::followsClear()
{
    PaneFixture f;
    f.transcript.appendBlock("+OK\r\n");
    f.transcript.clear();
    QCOMPARE(f.memo.toPlainText(), QString());
    f.transcript.appendBlock("x");
    QCOMPARE(f.memo.toPlainText(), QStringLiteral("x\n"));
}

void tst_PaneRows::breaksAsTextLayout_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("width");

    const QByteArray words = "The quick brown fox jumps over the lazy dog and keeps on running ";
    QTest::newRow("words") << words.repeated(6) << 400;
    QTest::newRow("words, narrow") << words.repeated(3) << 90;
    QTest::newRow("base64 wraps anywhere")
        << QByteArray("QUJDREVGR0hJSktMTU5PUFFSU1RVVldY").repeated(6) << 400;
    QTest::newRow("a long word among short ones") << "a b " + QByteArray(200, 'W') + " c d" << 300;
    QTest::newRow("Cyrillic words")
        << QByteArray("\xcf\xf0\xe8\xe2\xe5\xf2, \xec\xe8\xf0! ").repeated(30) << 250;
    QTest::newRow("trailing spaces hang") << "abc def" + QByteArray(300, ' ') << 120;
    QTest::newRow("a word wider than the pane, alone") << QByteArray(80, 'm') << 40;
}

// Rows break where Qt's own text layout breaks them in word-wrap mode, for the pane's font.
void tst_PaneRows::breaksAsTextLayout()
{
    QFETCH(QByteArray, line);
    QFETCH(int, width);

    PaneFixture f;
    f.memo.setFont(TForm1::windowFont());
    f.memo.resize(width + 8 + f.memo.verticalScrollBar()->sizeHint().width() + 2, 300);
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.transcript.addLine(line);

    QFont font = f.memo.font();
    font.setKerning(false);
    font.setStyleStrategy(QFont::StyleStrategy(font.styleStrategy() | QFont::PreferNoShaping));
    QTextLayout layout(cp1251::render(line), font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    std::vector<int> expected;
    layout.beginLayout();
    for (QTextLine row = layout.createLine(); row.isValid(); row = layout.createLine()) {
        row.setLineWidth(f.memo.viewport()->width() - 8);
        expected.push_back(row.textStart());
    }
    layout.endLayout();
    QCOMPARE(f.memo.rowLayout().rowStarts(0), expected);
    QCOMPARE(f.transcript.rowsOf(0), int(expected.size()));
}

void tst_PaneRows::wholeUnitsAsReals_data()
{
    QTest::addColumn<qreal>("width");
    QTest::newRow("the pane's width") << qreal(392);
    QTest::newRow("a width with a fraction") << qreal(250.37);
    QTest::newRow("one tab stop") << qreal(80);
    QTest::newRow("narrower than a character") << qreal(3.5);
}

// Rows break where they break with the advances summed as reals, for every kind of byte: words,
// spaces that hang, tabs, Cyrillic, stand-ins, long words broken anywhere.
void tst_PaneRows::wholeUnitsAsReals()
{
    QFETCH(qreal, width);
    const RowBreaker breaker(TranscriptLayout::paneFont(TForm1::windowFont()), width);
    QVERIFY(breaker.sumsWholeUnits());
    const QByteArray often = "aaaaeeeeiiiioouu      WWmm--//..,,\t\xe0\xef\xf0";
    quint32 x = 12345;
    const auto next = [&x] { return (x = x * 1664525u + 1013904223u) >> 8; };
    for (int n = 0; n < 3000; ++n) {
        QByteArray line(qsizetype(next() % 400), Qt::Uninitialized);
        for (char &c : line)
            c = next() % 4 == 0 ? char(next() % 256) : often.at(qsizetype(next()) % often.size());
        std::vector<int> starts;
        std::vector<int> inReals;
        const int rows = breaker.rows(line, &starts);
        QCOMPARE(rows, breaker.rowsSummedInReals(line, &inReals));
        QCOMPARE(starts, inReals);
    }
}

void tst_PaneRows::standInRowsInTheWindowFont_data()
{
    QTest::addColumn<QByteArray>("block");

    QByteArray standIns;
    for (int b = 0; b < 0x20; ++b)
        standIns += char(b);
    standIns += "\x7f\x98 ";
    QTest::newRow("every stand-in, wrapping") << standIns.repeated(20);
    QTest::newRow("words between stand-ins")
        << QByteArrayLiteral("+OK a\0b\rc\nd ").repeated(60) + "\r\n";
    QTest::newRow("large block") << (standIns + "word word\r\n").repeated(700);
}

// The row count stays exact for the stand-ins in the window's own font, whose fallback font
// draws them.
void tst_PaneRows::standInRowsInTheWindowFont()
{
    QFETCH(QByteArray, block);
    PaneFixture f;
    f.memo.setFont(TForm1::windowFont());
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.transcript.appendBlock(block);
    f.transcript.appendBlock(block);
    QCOMPARE(f.transcript.lineCount(), rowsLaidOut(f.memo));
}

void tst_PaneRows::wheelScrolls()
{
    Lines f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.memo.select(0, 0);
    QCOMPARE(f.memo.verticalScrollBar()->value(), 0);
    const QPoint at = f.memo.viewport()->rect().center();
    QWheelEvent down(at, f.memo.viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120),
        Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(f.memo.viewport(), &down);
    const int rows = QApplication::wheelScrollLines();
    QCOMPARE(f.memo.verticalScrollBar()->value(), rows);
    QCOMPARE(f.memo.topRow(), rows);
    QCOMPARE(f.memo.paintedRows().empty(), false);
    f.memo.viewport()->repaint();
    QCOMPARE(f.memo.paintedRows().front().line, rows);
    // The caret stays where it was.
    QCOMPARE(f.memo.cursorPosition(), 0);
}

void tst_PaneRows::verticalScrollBarOnly()
{
    PaneFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    // A line far wider than the pane, with nowhere to break it, still only wraps.
    f.transcript.addLine(QByteArray(5000, 'W'));
    QVERIFY(f.memo.verticalScrollBar()->isVisible());
    QVERIFY(!f.memo.horizontalScrollBar()->isVisible());
    QVERIFY(f.transcript.lineCount() > 20);
    QCOMPARE(f.transcript.lineCount(), rowsLaidOut(f.memo));
}

void tst_PaneRows::followsTheEnd()
{
    Lines f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    QScrollBar *bar = f.memo.verticalScrollBar();
    bar->setValue(bar->maximum());
    f.transcript.appendBlock(QByteArray("+OK more\r\n").repeated(50));
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    f.memo.viewport()->repaint();
    QCOMPARE(f.memo.paintedRows().back().line, f.transcript.lines() - 1);

    // Scrolled away from the end, the view stays where the user put it.
    bar->setValue(10);
    f.transcript.appendBlock(QByteArray("+OK more\r\n").repeated(50));
    QCOMPARE(bar->value(), 10);
    bar->setValue(bar->maximum());
    f.transcript.addLine("+OK last");
    QCOMPARE(bar->value(), bar->maximum());

    // A caret at the end stays at the end as lines arrive; one elsewhere stays where it is.
    QTest::keySequence(&f.memo, QKeySequence(QStringLiteral("Ctrl+End")));
    f.transcript.addLine("+OK after");
    QCOMPARE(f.memo.cursorPosition(), f.transcript.size());
    f.memo.select(3, 3);
    f.transcript.addLine("+OK again");
    QCOMPARE(f.memo.cursorPosition(), 3);
}

namespace {

class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget *w) { w->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

} // namespace

void tst_PaneRows::blocksPaintedAFrameAtATime_data()
{
    QTest::addColumn<bool>("caretAtEnd");
    QTest::newRow("caret at the end") << true;
    QTest::newRow("no caret") << false;
}

// Blocks that come one per turn of the event loop are painted at most once a frame (16 ms), the
// scroll bar they move too, and the last of them is painted in the end; a move of the user's is
// painted at once.
void tst_PaneRows::blocksPaintedAFrameAtATime()
{
    QFETCH(bool, caretAtEnd);
    PaneFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    if (caretAtEnd) {
        f.memo.setFocus();
        QTest::keySequence(&f.memo, QKeySequence(QStringLiteral("Ctrl+End")));
    }
    QScrollBar *bar = f.memo.verticalScrollBar();
    QCoreApplication::processEvents();
    PaintCounter pane(f.memo.viewport());
    PaintCounter scrollBar(bar);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 300; ++i) {
        f.transcript.appendBlock("+OK block " + QByteArray::number(i) + "\r\n"
            + QByteArray("a line of the block\r\n").repeated(20));
        QCoreApplication::processEvents();
    }
    const qint64 frames = clock.elapsed() / 16 + 3;
    QVERIFY2(pane.paints <= frames,
        qPrintable(QStringLiteral("%1 paints in %2 frames").arg(pane.paints).arg(frames)));
    QVERIFY2(scrollBar.paints <= frames,
        qPrintable(QStringLiteral("%1 paints in %2 frames").arg(scrollBar.paints).arg(frames)));
    QCOMPARE(bar->value(), bar->maximum());
    QTRY_VERIFY(!f.memo.paintedRows().empty()
        && f.memo.paintedRows().back().line == f.transcript.lines() - 1);
    QTRY_VERIFY(bar->updatesEnabled());

    bar->setValue(0);
    const int before = pane.paints;
    QCoreApplication::processEvents();
    QCOMPARE(pane.paints, before + 1);
    QCOMPARE(f.memo.paintedRows().front().line, 0);
}

QTEST_MAIN(tst_PaneRows)
#include "tst_pane_rows.moc"
