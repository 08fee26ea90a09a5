#include "row_sums.h"

#include <bit>

namespace {

size_t lowbit(size_t k) { return k & (~k + 1); }

} // namespace

void RowSums::reset(int rows) { m_tree.assign(1, rows); }

qint64 RowSums::before(qsizetype i) const
{
    qint64 sum = 0;
    for (auto k = size_t(i); k > 0; k -= lowbit(k))
        sum += m_tree[qsizetype(k - 1)];
    return sum;
}

void RowSums::add(qsizetype i, qint64 delta)
{
    for (auto k = size_t(i) + 1; k <= size_t(m_tree.size()); k += lowbit(k))
        m_tree[qsizetype(k - 1)] += delta;
}

RowSums::Place RowSums::find(qint64 row) const
{
    // Walks down the tree to the last line whose rows before it are at most `row`.
    const auto n = size_t(m_tree.size());
    size_t pos = 0;
    for (size_t step = std::bit_floor(n); step > 0; step >>= 1) {
        if (pos + step <= n && m_tree[qsizetype(pos + step - 1)] <= row) {
            pos += step;
            row -= m_tree[qsizetype(pos - 1)];
        }
    }
    return { qsizetype(pos), row };
}

void RowSums::rebuild(const GrowingArray<int> &rows, qsizetype from)
{
    const auto n = size_t(rows.size());
    m_tree.resize(qsizetype(n));
    if (from == 0 || n - size_t(from) > n / 8) {
        // Every entry, in linear time: each adds itself to the entry that covers it next.
        for (size_t k = 1; k <= n; ++k)
            m_tree[qsizetype(k - 1)] = rows[qsizetype(k - 1)];
        for (size_t k = 1; k <= n; ++k) {
            const size_t up = k + lowbit(k);
            if (up <= n)
                m_tree[qsizetype(up - 1)] += m_tree[qsizetype(k - 1)];
        }
        return;
    }
    // Only the entries from `from` on: each is its line plus the lines it covers before it.
    for (auto k = size_t(from) + 1; k <= n; ++k)
        m_tree[qsizetype(k - 1)]
            = rows[qsizetype(k - 1)] + before(qsizetype(k - 1)) - before(qsizetype(k - lowbit(k)));
}
