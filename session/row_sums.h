#pragma once

#include "growing_array.h"

#include <QtGlobal>

#include <utility>
#include <vector>

// The rows each line of the transcript takes, a byte a line: nearly every line takes fewer than
// 255 rows, and the few that take more keep their count beside, in a list sorted by line.
class LineRows {
public:
    qsizetype size() const { return m_small.size(); }
    int operator[](qsizetype i) const
    {
        const quint8 small = m_small[i];
        return small < Big ? small : big(i);
    }
    void set(qsizetype i, int rows);
    // Replaces the rows of lines [at, at + count) by the n rows at `values`.
    void replace(qsizetype at, qsizetype count, const int *values, qsizetype n);
    void assign(qsizetype n, int rows);
    // Rows of lines [from, to).
    qint64 sum(qsizetype from, qsizetype to) const;

private:
    static constexpr quint8 Big = 255;
    int big(qsizetype i) const;
    std::vector<std::pair<qsizetype, int>>::iterator bigAt(qsizetype line);

    GrowingArray<quint8> m_small;
    std::vector<std::pair<qsizetype, int>> m_big;
};

// Running sums over the rows each line takes (a Fenwick tree over blocks of lines): the rows
// before a line, and the line a displayed row falls in, in logarithmic time plus a walk of one
// block; one line's change costs logarithmic time too. A sum for every block of 64 lines instead
// of every line keeps the table an eighth of a byte a line. Entry k - 1 holds the rows of blocks
// [k - lowbit(k), k).
class RowSums {
public:
    explicit RowSums(const LineRows &rows)
        : m_rows(rows)
    {
    }
    // Rows of lines [0, i).
    qint64 before(qsizetype i) const;
    // Line i grew by delta rows (already in the rows).
    void add(qsizetype i, qint64 delta);
    // The line holding row `row` (counted from 0, below the total) and the row within it.
    struct Place {
        qsizetype line = 0;
        qint64 row = 0;
    };
    Place find(qint64 row) const;
    // Rebuilds the sums after the lines from `from` on changed; lines before `from` kept their
    // rows.
    void rebuild(qsizetype from);

    static constexpr int BlockShift = 6;

private:
    qint64 blocksBefore(size_t block) const;

    const LineRows &m_rows;
    GrowingArray<qint64> m_tree;
};
