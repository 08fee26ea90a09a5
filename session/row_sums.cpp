/*
 * Stores the row count of each line and converts between lines and displayed rows without walking
 * the whole transcript. LineRows holds the counts; RowSums reads them through a reference and
 * keeps block sums in a tree. The tree does not notice changes by itself: after set, the caller
 * passes the difference to add, and after replace or assign it calls rebuild. Until then before
 * and find mix old sums with new counts.
 */
#include "row_sums.h"

#include <algorithm>
#include <bit>

namespace {

// Gives the lowest set bit: 12 (binary 1100) gives 4. For 0 it gives 0, which would stall a loop
// stepping by it, so the loops here work on k from 1.
size_t lowbit(size_t k) { return k & (~k + 1); }

} // namespace

int LineRows::big(qsizetype i) const
{
    // Valid only for a line whose byte is Big; the list has no entry for others.
    const auto it = std::lower_bound(m_big.cbegin(), m_big.cend(), i,
        [](const std::pair<qsizetype, int> &e, qsizetype line) { return e.first < line; });
    Q_ASSERT(it != m_big.cend() && it->first == i);
    return it->second;
}

std::vector<std::pair<qsizetype, int>>::iterator LineRows::bigAt(qsizetype line)
{
    return std::lower_bound(m_big.begin(), m_big.end(), line,
        [](const std::pair<qsizetype, int> &e, qsizetype l) { return e.first < l; });
}

void LineRows::set(qsizetype i, int rows)
{
    const bool wasBig = m_small[i] == Big;
    // 255 itself goes to the list, because that byte value is the marker. The byte and the list
    // must change together.
    if (rows < Big) {
        m_small[i] = quint8(rows);
        if (wasBig)
            m_big.erase(bigAt(i));
        return;
    }
    m_small[i] = Big;
    if (wasBig)
        bigAt(i)->second = rows;
    else
        m_big.insert(bigAt(i), { i, rows });
}

void LineRows::replace(qsizetype at, qsizetype count, const int *values, qsizetype n)
{
    std::vector<quint8> small(static_cast<size_t>(n));
    std::vector<std::pair<qsizetype, int>> big;
    for (qsizetype j = 0; j < n; ++j) {
        if (values[j] < Big) {
            small[size_t(j)] = quint8(values[j]);
        } else {
            small[size_t(j)] = Big;
            big.emplace_back(at + j, values[j]);
        }
    }
    m_small.replace(at, count, small.data(), n);
    if (m_big.empty() && big.empty())
        return;
    const auto first = bigAt(at);
    const auto last = bigAt(at + count);
    for (auto it = last; it != m_big.end(); ++it)
        it->first += n - count;
    m_big.insert(m_big.erase(first, last), big.begin(), big.end());
}

void LineRows::assign(qsizetype n, int rows)
{
    m_small.release();
    m_big.clear();
    m_small.resize(n);
    for (qsizetype i = 0; i < n; ++i) {
        // set looks at the old byte; a leftover 255 would send it to an entry the cleared list no
        // longer has.
        m_small[i] = 0;
        set(i, rows);
    }
}

qint64 LineRows::sum(qsizetype from, qsizetype to) const
{
    qint64 total = 0;
    const quint8 *p = m_small.data();
    for (qsizetype i = from; i < to; ++i)
        total += p[i];
    // A line of 300 rows was added as 255 above, so the missing 45 is added here.
    if (!m_big.empty()) {
        const auto less
            = [](const std::pair<qsizetype, int> &e, qsizetype line) { return e.first < line; };
        const auto first = std::lower_bound(m_big.cbegin(), m_big.cend(), from, less);
        const auto last = std::lower_bound(first, m_big.cend(), to, less);
        for (auto it = first; it != last; ++it)
            total += it->second - Big;
    }
    return total;
}

qint64 RowSums::blocksBefore(size_t block) const
{
    qint64 sum = 0;
    // For block 6 this adds entry 6 (blocks 4 and 5) and entry 4 (blocks 0 to 3).
    for (size_t k = block; k > 0; k -= lowbit(k))
        sum += m_tree[qsizetype(k - 1)];
    return sum;
}

qint64 RowSums::before(qsizetype i) const
{
    const size_t block = size_t(i) >> BlockShift;
    const auto blockStart = qsizetype(block) << BlockShift;
    return blocksBefore(block) + m_rows.sum(blockStart, i);
}

void RowSums::add(qsizetype i, qint64 delta)
{
    for (auto k = (size_t(i) >> BlockShift) + 1; k <= size_t(m_tree.size()); k += lowbit(k))
        m_tree[qsizetype(k - 1)] += delta;
}

RowSums::Place RowSums::find(qint64 row) const
{
    // Walks down the tree to the last block whose rows before it are at most `row`, then along
    // the block's lines.
    const auto n = size_t(m_tree.size());
    size_t pos = 0;
    for (size_t step = std::bit_floor(n); step > 0; step >>= 1) {
        if (pos + step <= n && m_tree[qsizetype(pos + step - 1)] <= row) {
            pos += step;
            row -= m_tree[qsizetype(pos - 1)];
        }
    }
    auto line = qsizetype(pos) << BlockShift;
    const qsizetype last = m_rows.size() - 1;
    while (line < last && m_rows[line] <= row) {
        row -= m_rows[line];
        ++line;
    }
    return { line, row };
}

void RowSums::rebuild(qsizetype from)
{
    const qsizetype lines = m_rows.size();
    const auto n = size_t((lines + (qsizetype(1) << BlockShift) - 1) >> BlockShift);
    const auto blockSum = [&](size_t b) {
        const auto start = qsizetype(b) << BlockShift;
        return m_rows.sum(start, std::min(lines, start + (qsizetype(1) << BlockShift)));
    };
    const size_t fromBlock = std::min(size_t(from) >> BlockShift, n);
    // Entries before fromBlock cover only unchanged blocks, so they survive the resize and can be
    // reused.
    m_tree.resize(qsizetype(n));
    if (fromBlock == 0 || n - fromBlock > n / 8) {
        // Every entry, in linear time: each adds itself to the entry that covers it next.
        for (size_t k = 1; k <= n; ++k)
            m_tree[qsizetype(k - 1)] = blockSum(k - 1);
        // The order must rise: when k is reached, the entries it covers have already added
        // themselves, so a complete sum is passed on.
        for (size_t k = 1; k <= n; ++k) {
            const size_t up = k + lowbit(k);
            if (up <= n)
                m_tree[qsizetype(up - 1)] += m_tree[qsizetype(k - 1)];
        }
        return;
    }
    // Only the entries from the changed block on: each is its block plus the blocks it covers
    // before it.
    for (size_t k = fromBlock + 1; k <= n; ++k)
        m_tree[qsizetype(k - 1)]
            = blockSum(k - 1) + blocksBefore(k - 1) - blocksBefore(k - lowbit(k));
}
