#pragma once

#include "growing_array.h"

#include <QtGlobal>

#include <algorithm>
#include <vector>

// Where each line of the record starts, four bytes a line: the low 32 bits of every offset, and
// for a record past 4 GiB the lines where the high bits step up. Offsets only grow from line to
// line, so the high bits of line i are those of the last step at or before it.
class LineStarts {
public:
    qsizetype size() const { return m_low.size(); }
    qsizetype operator[](qsizetype i) const { return (high(i) << 32) | m_low[i]; }

    void assign(qsizetype n, qsizetype value)
    {
        m_low.assign(n, quint32(value));
        m_steps.clear();
        if (n > 0 && (value >> 32) != 0)
            m_steps.push_back({ 0, value >> 32 });
    }

    // Replaces the starts of lines [at, at + count) by the n starts at `values` (in order, each
    // above the one before), and moves the starts of the lines after them by `shift`.
    void replace(
        qsizetype at, qsizetype count, const qsizetype *values, qsizetype n, qsizetype shift)
    {
        const qsizetype after = m_low.size() - at - count;
        const qsizetype last = after > 0 ? (*this)[m_low.size() - 1] + shift : values[n - 1];
        if (m_steps.empty() && last <= qsizetype(0xFFFFFFFF)) {
            // Below 4 GiB, as nearly every record is: the low bits are the offsets.
            std::vector<quint32> low(values, values + n);
            m_low.replace(at, count, low.data(), n);
            if (shift != 0) {
                quint32 *p = m_low.data();
                for (qsizetype i = at + n; i < m_low.size(); ++i)
                    p[i] = quint32(p[i] + shift);
            }
            return;
        }
        // The whole offsets from `at` on, set again with their steps.
        std::vector<qsizetype> whole(values, values + n);
        whole.reserve(size_t(n + after));
        for (qsizetype i = at + count; i < m_low.size(); ++i)
            whole.push_back((*this)[i] + shift);
        const qsizetype before = at > 0 ? high(at - 1) : 0;
        m_steps.erase(std::lower_bound(m_steps.begin(), m_steps.end(), at,
                          [](const Step &s, qsizetype line) { return s.line < line; }),
            m_steps.end());
        m_low.resize(at + qsizetype(whole.size()));
        qsizetype current = before;
        for (size_t k = 0; k < whole.size(); ++k) {
            const qsizetype line = at + qsizetype(k);
            m_low[line] = quint32(whole[k]);
            if ((whole[k] >> 32) != current) {
                current = whole[k] >> 32;
                m_steps.push_back({ line, current });
            }
        }
    }

    // The first line whose start lies past `offset`.
    qsizetype upperBound(qsizetype offset) const
    {
        if (m_steps.empty()) {
            if (offset > qsizetype(0xFFFFFFFF))
                return size();
            return std::upper_bound(m_low.begin(), m_low.end(), quint32(offset)) - m_low.begin();
        }
        qsizetype lo = 0;
        qsizetype hi = size();
        while (lo < hi) {
            const qsizetype mid = lo + (hi - lo) / 2;
            if ((*this)[mid] <= offset)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }

private:
    struct Step {
        qsizetype line = 0;
        qsizetype high = 0;
    };
    qsizetype high(qsizetype i) const
    {
        if (m_steps.empty())
            return 0;
        const auto it = std::upper_bound(m_steps.begin(), m_steps.end(), i,
            [](qsizetype line, const Step &s) { return line < s.line; });
        return it == m_steps.begin() ? 0 : std::prev(it)->high;
    }

    GrowingArray<quint32> m_low;
    std::vector<Step> m_steps;
};
