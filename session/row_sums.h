#pragma once

#include "growing_array.h"

#include <QtGlobal>

// Running sums over the rows each line of the transcript takes (a Fenwick tree): the rows before
// a line, and the line a displayed row falls in, in logarithmic time; one line's change costs
// logarithmic time too. Entry k - 1 holds the rows of lines [k - lowbit(k), k).
class RowSums {
public:
    // One line of `rows` rows.
    void reset(int rows);
    // Rows of lines [0, i).
    qint64 before(qsizetype i) const;
    // Line i grew by delta rows.
    void add(qsizetype i, qint64 delta);
    // The line holding row `row` (counted from 0, below the total) and the row within it.
    struct Place {
        qsizetype line = 0;
        qint64 row = 0;
    };
    Place find(qint64 row) const;
    // Rebuilds the sums for `rows` after the lines from `from` on changed; lines before `from`
    // kept their rows.
    void rebuild(const GrowingArray<int> &rows, qsizetype from);

private:
    GrowingArray<qint64> m_tree;
};
