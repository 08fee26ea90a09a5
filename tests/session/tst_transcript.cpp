/*
 * Checks a transcript that keeps raw bytes, splits them into lines at CR LF and counts display
 * rows through a pluggable meter. Most tests drive it by data rows or short step scripts, then
 * compare it with a plain model kept beside it: the expected bytes, or rows counted one line at a
 * time. Fixed-width meters stand in for fonts so that row counts can be worked out by hand. The
 * table of line starts is also tested alone, because offsets past 4 GiB can be checked there
 * without holding that many bytes.
 */
#include "line_starts.h"
#include "transcript.h"

#include <QHash>
#include <QSignalSpy>
#include <QTest>

namespace {

// Counts one row per `width` bytes, like a memo of fixed-width glyphs.
class FixedWidthCounter : public RowCounter {
public:
    explicit FixedWidthCounter(int width)
        : m_width(width)
    {
    }
    int rows(QByteArrayView line) override
    {
        // Rounds up, so 5 bytes at width 4 give (5 + 3) / 4 = 2 rows. An empty line would come out
        // as 0, yet it still takes one row on display, hence the separate case. The width must be
        // above zero.
        return line.isEmpty() ? 1 : int((line.size() + m_width - 1) / m_width);
    }

private:
    int m_width;
};

class FixedWidthMeter : public RowMeter {
public:
    explicit FixedWidthMeter(int width)
        : m_width(width)
    {
    }
    std::unique_ptr<RowCounter> counter() const override
    {
        return std::make_unique<FixedWidthCounter>(m_width);
    }
    // Affects only counters made afterwards, since each counter copies the width when it is
    // created. The transcript is not told either: the caller has to ask it to measure again.
    void setWidth(int width) { m_width = width; }

private:
    int m_width;
};

// Runs a script against a transcript. Each step is one operation:
//   "L:<bytes>"  add line (a received block goes in the same way)
//   "T:<bytes>"  the user types the bytes at the very end of the transcript
//   "C"          clear
void play(Transcript &t, const QList<QByteArray> &script)
{
    for (const QByteArray &step : script) {
        // The prefix is two bytes, so mid(2) is the payload, which may be empty or hold NUL bytes.
        if (step.startsWith("L:")) {
            t.addLine(step.mid(2));
        } else if (step.startsWith("T:")) {
            // Even an empty transcript has one line, so `last` is never negative. Typing replaces
            // that line with itself plus the new bytes, and no line break is added after them.
            const int last = t.lines() - 1;
            t.replaceLines(last, 1, t.line(last) + step.mid(2));
        } else if (step == "C") {
            t.clear();
        } else {
            // QFAIL returns from play() only; the calling test goes on to its comparisons, already
            // marked as failed.
            QFAIL(qPrintable("unknown step " + step));
        }
    }
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// one it is named after. Because Q_OBJECT sits in a .cpp file, the generated .moc has to be
// included at the end.
class tst_Transcript : public QObject {
    Q_OBJECT
private slots:
    void rules_data();
    void rules();
    void everyByteIsKept();
    void wrappedRows_data();
    void wrappedRows();
    void remeasureFollowsTheMeter();
    void changesAreAnnounced();
    void replaceBytes_data();
    void replaceBytes();
    void rowsMapToLines_data();
    void rowsMapToLines();
    void countedLater_data();
    void countedLater();
    void startsPast4GiB_data();
    void startsPast4GiB();
};

void tst_Transcript::rules_data()
{
    // Column names and types must match the QFETCH calls in rules() exactly. `bytes` is the whole
    // expected record, while `lineCount` leaves out the empty line that follows a final CR LF:
    // "a\r\n" splits in two but counts as 1.
    QTest::addColumn<QList<QByteArray>>("script");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("lineCount");

    using L = QList<QByteArray>;
    QTest::newRow("empty") << L {} << QByteArray() << 0;
    QTest::newRow("one empty line") << L { "L:" } << QByteArray("\r\n") << 1;
    // The block's own CR LF is kept and another is added after it, so the record shows "+OK" and
    // then an empty line, 2 in all.
    QTest::newRow("+OK block") << L { "L:+OK\r\n" } << QByteArray("+OK\r\n\r\n") << 2;
    QTest::newRow("two lines") << L { "L:a", "L:b" } << QByteArray("a\r\nb\r\n") << 2;
    QTest::newRow("block without CR LF, then another")
        << L { "L:+OK hel", "L:lo\r\n" } << QByteArray("+OK hel\r\nlo\r\n\r\n") << 3;
    QTest::newRow("empty block adds an empty line")
        << L { "L:a", "L:" } << QByteArray("a\r\n\r\n") << 2;
    // After typing, the last line is "xy" and not empty, so the next line gets its break in front
    // and none behind. On an empty last line it is the other way round: the text fills it and a
    // break follows.
    QTest::newRow("typed at the end, then a line")
        << L { "L:a", "T:xy", "L:b" } << QByteArray("a\r\nxy\r\nb") << 3;
    QTest::newRow("typed into an empty transcript, then a line")
        << L { "T:xy", "L:b" } << QByteArray("xy\r\nb") << 2;
    QTest::newRow("lone CR and lone LF break nothing")
        << L { "L:a\rb\nc" } << QByteArray("a\rb\nc\r\n") << 1;
    // The added break keeps the two blocks apart: the CR at the end of the first never pairs with
    // the LF that starts the second. The lines are "a\r" and "\nb".
    QTest::newRow("lone CR, then a block starting with LF")
        << L { "L:a\r", "L:\nb" } << QByteArray("a\r\r\n\nb\r\n") << 2;
    QTest::newRow("CR LF inside a line") << L { "L:a\r\nb" } << QByteArray("a\r\nb\r\n") << 2;
    // A NUL byte is kept with everything after it, and the line break is not lost.
    QTest::newRow("NUL keeps the rest")
        << L { "L:a", QByteArray("L:b\0c", 5), "L:d" } << QByteArray("a\r\nb\0c\r\nd\r\n", 11) << 3;
    // The length is passed explicitly because QByteArray built from a plain literal stops at the
    // first NUL and would drop the rest.
    QTest::newRow("NUL first") << L { QByteArray("L:\0", 3) } << QByteArray("\0\r\n", 3) << 1;
    QTest::newRow("clear") << L { "L:a", "L:b", "C" } << QByteArray() << 0;
    QTest::newRow("clear, then a block")
        << L { "L:a", "C", "L:+OK\r\n" } << QByteArray("+OK\r\n\r\n") << 2;
    QTest::newRow("user deletes the last line break")
        << L { "L:a", "T:b" } << QByteArray("a\r\nb") << 2;
}

void tst_Transcript::rules()
{
    QFETCH(QList<QByteArray>, script);
    QFETCH(QByteArray, bytes);
    QFETCH(int, lineCount);

    Transcript t;
    play(t, script);
    QCOMPARE(t.bytes(), bytes);
    QCOMPARE(t.size(), bytes.size());
    QCOMPARE(t.lineCount(), lineCount);
    // The lines are the record split at CR LF, whatever way it was built.
    QCOMPARE(t.lines(), int(Transcript::splitLines(bytes).size()));
}

void tst_Transcript::everyByteIsKept()
{
    // In ascending order LF (10) comes before CR (13), so `all` holds no CR LF pair, not even
    // where two copies join. The only breaks in the result are those appendBlock() adds.
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all += char(b);
    Transcript t;
    t.appendBlock(all);
    t.appendBlock(all + all);
    QCOMPARE(t.bytes(), all + "\r\n" + all + all + "\r\n");
}

void tst_Transcript::wrappedRows_data()
{
    QTest::addColumn<QList<QByteArray>>("script");
    QTest::addColumn<int>("lineCount");

    using L = QList<QByteArray>;
    // Four bytes to a row.
    QTest::newRow("fits") << L { "L:abcd" } << 1;
    QTest::newRow("wraps once") << L { "L:abcde" } << 2;
    QTest::newRow("wraps, then more lines") << L { "L:abcdefghij", "L:x", "L:" } << 5;
    QTest::newRow("typed text wraps") << L { "L:a", "T:123456789" } << 4;
    QTest::newRow("after clear") << L { "L:abcdefghij", "C", "L:abcde" } << 2;
}

void tst_Transcript::wrappedRows()
{
    QFETCH(QList<QByteArray>, script);
    QFETCH(int, lineCount);

    // Declared before the transcript, which is given only its address, so that the meter is
    // destroyed after it.
    FixedWidthMeter meter(4);
    Transcript t;
    t.setRowMeter(&meter);
    play(t, script);
    QCOMPARE(t.lineCount(), lineCount);
}

void tst_Transcript::remeasureFollowsTheMeter()
{
    FixedWidthMeter narrow(2);
    FixedWidthMeter wide(100);
    Transcript t;
    t.addLine("abcdef");
    t.addLine("gh");
    QCOMPARE(t.lineCount(), 2);
    // Setting a meter measures the lines already there: at width 2, "abcdef" takes 3 rows and "gh"
    // 1.
    t.setRowMeter(&narrow);
    QCOMPARE(t.lineCount(), 4);
    t.setRowMeter(&wide);
    QCOMPARE(t.lineCount(), 2);
    // Without a meter every line counts as one row, however long it is.
    t.setRowMeter(nullptr);
    QCOMPARE(t.lineCount(), 2);
}

void tst_Transcript::changesAreAnnounced()
{
    Transcript t;
    // The signal's arguments are the first line, the number of lines removed and the number put in
    // their place. takeFirst() empties the spy as the test goes along, so a surplus signal would
    // show up in the next comparison or in the final isEmpty().
    QSignalSpy replaced(&t, &Transcript::linesReplaced);
    QSignalSpy cleared(&t, &Transcript::cleared);

    t.addLine("a\r\nb"); // the empty last line becomes "a", "b", ""
    QCOMPARE(replaced.takeFirst(), (QVariantList { 0, 1, 3 }));
    t.replaceLines(2, 1, "x"); // typed after the last break
    QCOMPARE(replaced.takeFirst(), (QVariantList { 2, 1, 1 }));
    t.addLine("c"); // appended after "x" with a break of its own
    QCOMPARE(replaced.takeFirst(), (QVariantList { 3, 0, 1 }));
    t.clear();
    QCOMPARE(cleared.size(), 1);
    QVERIFY(replaced.isEmpty());
}

void tst_Transcript::replaceBytes_data()
{
    QTest::addColumn<QByteArray>("before");
    // `from` and `to` are byte offsets into `before`, with `to` exclusive; equal values insert
    // without removing anything.
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<int>("lines");

    QTest::newRow("typed in a line")
        << QByteArray("ab\r\ncd") << 1 << 1 << QByteArray("x") << QByteArray("axb\r\ncd") << 2;
    QTest::newRow("a line break typed") << QByteArray("ab\r\ncd") << 1 << 1 << QByteArray("\r\n")
                                        << QByteArray("a\r\nb\r\ncd") << 3;
    QTest::newRow("a line break deleted")
        << QByteArray("ab\r\ncd\r\nef") << 2 << 4 << QByteArray() << QByteArray("abcd\r\nef") << 2;
    QTest::newRow("across lines") << QByteArray("ab\r\ncd\r\nef") << 1 << 9 << QByteArray("-")
                                  << QByteArray("a-f") << 1;
    // The CR at the end of one line meets the LF at the start of the next: a line break.
    QTest::newRow("CR meets LF") << QByteArray("x\r\r\n\ny") << 2 << 4 << QByteArray()
                                 << QByteArray("x\r\ny") << 2;
    QTest::newRow("typed CR before a lone LF")
        << QByteArray("a\nb") << 1 << 1 << QByteArray("\r") << QByteArray("a\r\nb") << 2;
    QTest::newRow("at the very end")
        << QByteArray("ab\r\n") << 4 << 4 << QByteArray("c") << QByteArray("ab\r\nc") << 2;
    // Removing all bytes still leaves one empty line.
    QTest::newRow("everything") << QByteArray("ab\r\ncd") << 0 << 6 << QByteArray() << QByteArray()
                                << 1;
}

void tst_Transcript::replaceBytes()
{
    QFETCH(QByteArray, before);
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, after);
    QFETCH(int, lines);

    // At width 1 the rows of a line equal its byte length, with a minimum of 1, so a row count
    // left over from before the edit is easy to notice.
    FixedWidthMeter meter(1);
    Transcript t;
    t.setRowMeter(&meter);
    t.replaceLines(0, 1, before);
    QCOMPARE(t.bytes(), before);
    t.replaceBytes(from, to, bytes);
    QCOMPARE(t.bytes(), after);
    QCOMPARE(t.lines(), lines);
    // Lines, their offsets and their rows all follow the bytes.
    const QList<QByteArray> split = Transcript::splitLines(after);
    qsizetype at = 0;
    qint64 rows = 0;
    for (int i = 0; i < lines; ++i) {
        QCOMPARE(t.line(i), split.at(i));
        QCOMPARE(t.lineStart(i), at);
        QCOMPARE(t.rowsOf(i), std::max(1, int(split.at(i).size())));
        rows += t.rowsOf(i);
        // The 2 is the CR LF between lines, which line() does not include.
        at += split.at(i).size() + 2;
    }
    QCOMPARE(t.totalRows(), rows);
}

void tst_Transcript::rowsMapToLines_data()
{
    QTest::addColumn<int>("copies");
    QTest::addColumn<int>("longEvery");
    QTest::newRow("small") << 1 << 0;
    // Bytes and line tables well past the size where they leave the heap for mappings of their
    // own, edited in the middle there.
    QTest::newRow("megabytes") << 1500 << 0;
    // Lines of more rows than a byte holds, among short ones, moved by the edits.
    QTest::newRow("lines of hundreds of rows") << 3 << 37;
}

// Every displayed row maps to its line and back, through every kind of change, against rows
// counted one by one and the bytes kept beside.
void tst_Transcript::rowsMapToLines()
{
    QFETCH(int, copies);
    QFETCH(int, longEvery);
    FixedWidthMeter meter(3);
    Transcript t;
    t.setRowMeter(&meter);
    QByteArray model;
    // The macros return from this lambda only, so a failed check does not stop the steps that
    // follow it.
    const auto check = [&](const char *step) {
        QVERIFY2(t.view() == model, step);
        qint64 row = 0;
        for (int i = 0; i < t.lines(); ++i) {
            QVERIFY2(t.rowsBefore(i) == row, step);
            // The meter's rounding worked out independently: 4 bytes give (4 + 2) / 3 = 2 rows,
            // and 0 bytes give 0, raised to 1.
            const int rows = std::max(1, int((t.lineView(i).size() + 2) / 3));
            QVERIFY2(t.rowsOf(i) == rows, step);
            for (int k = 0; k < rows; ++k) {
                const Transcript::RowPlace place = t.rowPlace(row + k);
                QVERIFY2(place.line == i && place.row == k, step);
            }
            // Both ends belong to the line: the offset just before its CR LF still maps to it, not
            // to the next one.
            QVERIFY2(t.lineAt(t.lineStart(i)) == i && t.lineAt(t.lineEnd(i)) == i, step);
            QVERIFY2(i == 0 || model.sliced(t.lineStart(i) - 2, 2) == "\r\n", step);
            row += rows;
        }
        QVERIFY2(t.totalRows() == row, step);
        // A row past the end is clamped to the last row of the last line.
        const Transcript::RowPlace past = t.rowPlace(row + 5);
        QVERIFY2(past.line == t.lines() - 1 && past.row == t.rowsOf(t.lines() - 1) - 1, step);
    };
    const auto replace = [&](qsizetype from, qsizetype to, const QByteArray &bytes) {
        t.replaceBytes(from, to, bytes);
        model.replace(from, to - from, bytes);
    };
    QByteArray block;
    for (int i = 0; i < 300; ++i) {
        // 760 bytes make 254 rows at width 3, and the next long line, 797 bytes, makes 266, so the
        // counts fall on both sides of 255.
        const bool longLine = longEvery > 0 && i % longEvery == 0;
        block += QByteArray(longLine ? 760 + i : i % 11, 'a' + char(i % 26)) + "\r\n";
    }
    for (int i = 0; i < copies; ++i) {
        t.appendBlock(block);
        model += block + "\r\n";
    }
    check("blocks");
    for (int i = 0; i < 40; ++i) {
        t.addLine(QByteArray(i % 7, 'z'));
        model += QByteArray(i % 7, 'z') + "\r\n";
    }
    check("lines one by one");
    // Each copy of the block adds 301 lines, its 300 and the empty one from the added break. Even
    // with one copy there are 342 lines here, so `middle` is 21 and the edits up to middle + 200
    // stay in range.
    const int middle = (t.lines() - 300) / 2;
    replace(t.lineStart(middle + 17) + 1, t.lineStart(middle + 17) + 1, "0123456789");
    check("typed in a line");
    // The range ends at the start of line middle + 200, so "x" becomes a line of its own and "y"
    // joins the front of that line.
    replace(t.lineStart(middle + 5), t.lineStart(middle + 200), "x\r\ny");
    check("lines removed");
    replace(t.lineStart(middle + 3), t.lineStart(middle + 3), block);
    check("lines inserted");
    replace(t.size(), t.size(), "tail");
    check("typed at the end");
    t.clear();
    model.clear();
    check("cleared");
}

// Line starts past 4 GiB keep their high bits, through appends and edits that move them across
// the boundary either way; checked against plain offsets kept beside.
void tst_Transcript::startsPast4GiB_data()
{
    QTest::addColumn<qint64>("base");
    QTest::newRow("below") << qint64(1000);
    // The sixth start added is exactly 0xFFFFFFFF, the largest 32-bit value, and the seventh is
    // the first that needs more bits.
    QTest::newRow("across") << qint64(0xFFFFFFFF) - 5000;
    QTest::newRow("above") << qint64(0x300000000) + 7;
}

void tst_Transcript::startsPast4GiB()
{
    QFETCH(qint64, base);
    LineStarts starts;
    std::vector<qsizetype> model { 0 };
    starts.assign(1, 0);
    const auto check = [&](const char *step) {
        QVERIFY2(starts.size() == qsizetype(model.size()), step);
        for (size_t i = 0; i < model.size(); ++i)
            QVERIFY2(starts[qsizetype(i)] == model[i], step);
        for (size_t i = 0; i < model.size(); ++i) {
            const qsizetype expected = qsizetype(i) + 1;
            // upperBound() gives the index of the first start greater than the offset, so a line's
            // own start yields its index plus one, and the byte before it yields the index itself.
            QVERIFY2(starts.upperBound(model[i]) == expected, step);
            if (i > 0 && model[i] - 1 > model[i - 1])
                QVERIFY2(starts.upperBound(model[i] - 1) == expected - 1, step);
        }
    };
    const auto replace
        = [&](qsizetype at, qsizetype count, std::vector<qsizetype> values, qsizetype shift) {
              // `shift` applies to the entries behind the replaced range, not to the new values.
              // The model therefore shifts its tail first, while the old indexes still hold, and
              // then swaps the entries.
              starts.replace(at, count, values.data(), qsizetype(values.size()), shift);
              for (size_t i = size_t(at + count); i < model.size(); ++i)
                  model[i] += shift;
              model.erase(model.begin() + at, model.begin() + at + count);
              model.insert(model.begin() + at, values.begin(), values.end());
          };
    // Blocks of lines 1000 bytes apart, from `base` on.
    for (int b = 0; b < 6; ++b) {
        std::vector<qsizetype> values(4);
        for (qsizetype k = 0; k < 4; ++k)
            values[size_t(k)] = base + qsizetype(b) * 4000 + k * 1000;
        replace(starts.size(), 0, values, 0);
    }
    check("appended");
    // Two starts give way to one, and what was base + 4000 becomes base + 10000; in the "across"
    // row this carries it over the 4 GiB boundary.
    replace(3, 2, { model[3] + 10 }, 6000);
    check("lines after moved up");
    replace(5, 4, { model[5] }, -3000);
    check("lines after moved down");
    replace(1, starts.size() - 1, { 17 }, 0);
    check("back to one line below 4 GiB");
}

QTEST_GUILESS_MAIN(tst_Transcript)
void tst_Transcript::countedLater_data()
{
    // Steps: "W<n>" the meter's width becomes n and the transcript counts later; "R<first>,<n>"
    // recounts n lines from first; "E<line>.<col>-<line>.<col>:<bytes>" replaces those bytes (an
    // edit); "L:<bytes>" adds a line; "C" clears.
    QTest::addColumn<QList<QByteArray>>("script");
    using L = QList<QByteArray>;
    QTest::newRow("slices") << L { "W7", "R5,3", "R20,50", "R0,5", "R150,60" };
    QTest::newRow("a width on a width") << L { "W7", "R10,5", "W3", "R0,8", "R12,2" };
    QTest::newRow("an edit inside the stale lines") << L { "W7", "E12.1-14.2:xyz", "R0,3" };
    QTest::newRow("lines added among the stale lines")
        << L { "W7", "R3,4", "E5.0-5.0:ab\r\ncdefghijk\r\n", "R0,6" };
    QTest::newRow("lines removed across counted and stale")
        << L { "W7", "R10,5", "E8.2-16.1:x", "W5", "R9,2" };
    QTest::newRow("a block while stale") << L { "W7", "R0,2", "L:0123456789abcdefghij", "R198,5" };
    QTest::newRow("cleared while stale") << L { "W7", "R4,4", "C", "L:abcdefghijk" };
    QTest::newRow("everything in one go") << L { "W9", "R0,1000" };
}

void tst_Transcript::countedLater()
{
    QFETCH(QList<QByteArray>, script);
    FixedWidthMeter meter(4);
    Transcript t;
    t.setRowMeter(&meter);
    // Enough lines that a few counted again are added to the sums one by one, not rebuilt.
    for (int k = 0; k < 200; ++k)
        t.addLine(QByteArray("abcdefghijklmnopqrstuvwxyz0123456789").left((k * 7) % 37));
    // Maps each generation to the width in force when it began. Stale lines keep their old
    // generation, so the right row count for a line depends on its own generation, not on the
    // current width.
    QHash<quint64, int> widths { { t.generation(), 4 } };
    int width = 4;

    const auto check = [&](const QByteArray &step) {
        qint64 before = 0;
        for (int i = 0; i < t.lines(); ++i) {
            const quint64 generation = t.generationOf(i);
            QVERIFY2(widths.contains(generation), step.constData());
            QCOMPARE(t.rowsBefore(i), before);
            const int rows = FixedWidthCounter(widths[generation]).rows(t.lineView(i));
            QVERIFY2(t.rowsOf(i) == rows,
                qPrintable(QStringLiteral("after %1, line %2").arg(QLatin1String(step)).arg(i)));
            before += rows;
        }
        QCOMPARE(t.totalRows(), before);
        const Transcript::RowPlace last = t.rowPlace(before - 1);
        QCOMPARE(last.line, t.lines() - 1);
    };
    // Turns "line.column" into a byte offset using the line starts of the moment, so both ends of
    // an edit are worked out before the edit moves anything.
    const auto offset = [&](const QByteArray &place) {
        const QList<QByteArray> parts = place.split('.');
        return t.lineStart(parts[0].toInt()) + parts[1].toInt();
    };
    for (const QByteArray &step : script) {
        if (step.startsWith('W')) {
            width = step.mid(1).toInt();
            meter.setWidth(width);
            // Has to come after setWidth() and before generation() is read: the call starts the
            // new generation, which is then recorded with the new width. The old counts stay until
            // the lines are recounted.
            t.remeasureLater();
            widths.insert(t.generation(), width);
            QVERIFY(t.hasStaleRows());
        } else if (step.startsWith('R')) {
            const QList<QByteArray> parts = step.mid(1).split(',');
            t.recount(parts[0].toInt(), parts[1].toInt());
        } else if (step.startsWith('E')) {
            const qsizetype colon = step.indexOf(':');
            const QList<QByteArray> ends = step.mid(1, colon - 1).split('-');
            t.replaceBytes(offset(ends[0]), offset(ends[1]), step.mid(colon + 1));
        } else if (step.startsWith("L:")) {
            t.addLine(step.mid(2));
        } else {
            QCOMPARE(step, QByteArray("C"));
            t.clear();
        }
        check(step);
        // A failure inside check() leaves only the lambda, so the test has to stop here itself.
        if (QTest::currentTestFailed())
            return;
    }
    // Read now, the count is of every line at the last width.
    const int count = t.lineCount();
    QVERIFY(!t.hasStaleRows());
    qint64 rows = 0;
    for (int i = 0; i < t.lines(); ++i)
        rows += FixedWidthCounter(width).rows(t.lineView(i));
    // The last line starts at the very end of the bytes only when it is empty; lineCount() then
    // leaves out its single row, though totalRows() includes it.
    const bool lastEmpty = t.lineStart(t.lines() - 1) == t.size();
    QCOMPARE(count, int(lastEmpty ? rows - 1 : rows));
    check("lineCount");
}

#include "tst_transcript.moc"
