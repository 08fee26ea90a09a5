#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>

#include "growing_array.h"
#include "line_starts.h"
#include "row_sums.h"

#include <memory>
#include <vector>

// Counts the displayed rows of lines for one width and font. A line always takes at least one
// row.
class RowCounter {
public:
    virtual ~RowCounter() = default;
    virtual int rows(QByteArrayView line) = 0;
};

// Makes counters for the window's current width and font.
class RowMeter {
public:
    virtual ~RowMeter() = default;
    virtual std::unique_ptr<RowCounter> counter() const = 0;
};

// The transcript: the program's record of every line it wrote and every block the server sent,
// as Windows-1251 bytes with CR LF line breaks. The bytes are kept once, with the offset where
// each line (the bytes between CR LF pairs) starts and the rows each line takes; running sums of
// the rows map a displayed row to its line in logarithmic time, and counting after a change
// costs only the lines that change touched.
class Transcript : public QObject {
    Q_OBJECT
public:
    explicit Transcript(QObject *parent = nullptr);
    ~Transcript() override;

    // Appends text as a new last line. Only CR LF pairs inside it break lines; every byte is
    // kept, NUL included.
    void addLine(const QByteArray &text);
    // A received block goes in exactly like a line.
    void appendBlock(const QByteArray &block);
    // While a block goes in (from aboutToChange to linesReplaced): the block itself, shared, and
    // where its bytes begin in the record, so that a listener may keep its lines' bytes without a
    // copy of its own. Empty at any other time.
    const QByteArray &arrivingBlock(qsizetype *at) const
    {
        *at = m_arrivingAt;
        return m_arriving;
    }
    void clear();
    // Displayed rows, less one when the last row is empty: "" counts 0, CR LF counts 1. Lines
    // still counted for an earlier width are counted first, so the answer is always exact.
    int lineCount();

    // A copy of the record; view() looks at it in place, until the next change.
    QByteArray bytes() const { return view().toByteArray(); }
    QByteArrayView view() const { return QByteArrayView(m_bytes.data(), m_bytes.size()); }
    qsizetype size() const { return m_bytes.size(); }
    int lines() const { return int(m_starts.size()); }
    QByteArrayView lineView(int i) const
    {
        return view().sliced(lineStart(i), lineEnd(i) - lineStart(i));
    }
    QByteArray line(int i) const { return lineView(i).toByteArray(); }
    // Where line i's bytes begin and end (its CR LF, or the end of the record) in bytes().
    qsizetype lineStart(int i) const { return m_starts[i]; }
    qsizetype lineEnd(int i) const
    {
        return i + 1 < m_starts.size() ? m_starts[i + 1] - 2 : m_bytes.size();
    }
    // The line holding the byte at offset (the last line for the end of the record; the line a
    // CR LF ends for an offset inside that pair).
    int lineAt(qsizetype offset) const;

    // Rows of all lines, without the LineCount rule; rows of line i; rows before line i.
    qint64 totalRows() const { return m_totalRows; }
    int rowsOf(int i) const { return m_rows[i]; }
    qint64 rowsBefore(int i) const;
    // The line that displayed row `row` belongs to, and the row's number within that line.
    struct RowPlace {
        int line = 0;
        int row = 0;
    };
    RowPlace rowPlace(qint64 row) const;

    // Replaces lines [first, first + count) by the lines of the given bytes. This is how text
    // the user types joins the record.
    void replaceLines(int first, int count, const QByteArray &bytes);
    // Replaces the bytes [from, to) of the record, as an edit does; the lines around are split
    // again, so a lone CR that comes to meet a lone LF becomes a line break. Either end may fall
    // between the CR and the LF of a line break, as when an edit that joined them is undone.
    void replaceBytes(qsizetype from, qsizetype to, QByteArrayView bytes);

    // nullptr counts one row per line. The meter must outlive the transcript or be reset.
    void setRowMeter(const RowMeter *meter);
    // Measures every line again, after the meter's width or font changed.
    void remeasure();
    // The same, a little at a time: the meter's counter counts lines from now on, and every line
    // keeps the rows an earlier counter gave it until recount() or settle() reaches it. Rows,
    // sums and the row map stay consistent with what each line was counted with, so a view can
    // show the record meanwhile by asking which counter each line's rows come from.
    void remeasureLater();
    // Counts the lines of [first, first + count) that an earlier counter counted, or that were
    // appended to be counted later.
    void recount(int first, int count);
    // Counts every line that an earlier counter counted.
    void settle() { recount(0, lines()); }
    bool hasStaleRows() const { return !m_stale.empty(); }
    // The first line at or after `line` whose rows an earlier counter gave, or -1.
    int nextStaleLine(int line) const;
    // Which counter line i was counted with: generation() for the meter's current one; each
    // remeasure() or remeasureLater() starts a new generation.
    quint64 generation() const { return m_generation; }
    quint64 generationOf(int line) const;

    // Lines appended at the end while this is on take one row each until they are counted:
    // their generation is Uncounted, and recount(), settle() or counted() gives them their rows.
    // Whoever turns it on counts them (the pane, on a thread of its own and in slices), and
    // lineCount() still counts what is left whenever it is read.
    static constexpr quint64 Uncounted = ~quint64(0);
    void setCountAppendsLater(bool later) { m_countLater = later; }
    // Changes with every change to the record other than lines appended at the end, which alone
    // leave the lines before them where they are.
    quint64 epoch() const { return m_epoch; }
    // Rows counted elsewhere for lines [first, first + rows.size()), appended in `epoch` and
    // counted for `generation`: taken by those of the lines that still wait to be counted, if the
    // record and the counter are still those; else nothing happens and false is returned. The
    // last line of the record, which the next block may replace, is never among them.
    bool counted(int first, const std::vector<int> &rows, quint64 epoch, quint64 generation);

    static QList<QByteArray> splitLines(const QByteArray &bytes);

signals:
    // The bytes from offset `from` on are about to change (or go, with a clear); those before
    // stay as they are.
    void aboutToChange(qsizetype from);
    // Lines [first, first + removed) were replaced by lines [first, first + added).
    void linesReplaced(int first, int removed, int added);
    void cleared();
    // Every line's rows are about to be counted again, now or a little at a time, for another
    // width or font; and were.
    void aboutToRemeasure();
    void remeasured();
    // The rows of some lines are about to be counted again, and were: the bytes stay as they are.
    void aboutToRecount();
    void rowsRecounted();

private:
    void reset();
    int measure(QByteArrayView line) const;
    // Replaces lines [first, first + count) by the bytes, which hold whole lines, followed by a
    // CR LF when breakAfter is set.
    void splice(int first, int count, QByteArrayView bytes, bool breakAfter = false);
    // Gives lines [first, first + count) that are stale the rows rowsFor(i) says.
    template <typename RowsFor> void recountWith(int first, int count, RowsFor rowsFor);

    // The bytes; where each line starts; the rows each line takes; their running sums. None of
    // them is ever copied whole to take one more block.
    GrowingArray<char> m_bytes { true };
    LineStarts m_starts;
    LineRows m_rows;
    RowSums m_sums { m_rows };
    qint64 m_totalRows = 0;
    const RowMeter *m_meter = nullptr;
    std::unique_ptr<RowCounter> m_counter;
    // Lines [first, end) counted by the counter of an earlier generation; sorted, disjoint.
    struct Stale {
        int first = 0;
        int end = 0;
        quint64 generation = 0;
    };
    std::vector<Stale> m_stale;
    // The first stale range that ends after `line`, or the end.
    std::vector<Stale>::const_iterator staleAfter(int line) const;
    quint64 m_generation = 0;
    quint64 m_epoch = 0;
    bool m_countLater = false;
    QByteArray m_arriving;
    qsizetype m_arrivingAt = 0;
};
