#include "transcript.h"

#include <QScopeGuard>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

Transcript::Transcript(QObject *parent)
    : QObject(parent)
{
    reset();
}

Transcript::~Transcript() = default;

QList<QByteArray> Transcript::splitLines(const QByteArray &bytes)
{
    // Only a CR LF pair breaks a line; a lone CR or LF is an ordinary byte of its line.
    QList<QByteArray> out;
    qsizetype from = 0;
    for (;;) {
        const qsizetype at = bytes.indexOf("\r\n", from);
        if (at < 0)
            break;
        out.append(bytes.mid(from, at - from));
        from = at + 2;
    }
    out.append(bytes.mid(from));
    return out;
}

void Transcript::addLine(const QByteArray &text)
{
    const int last = lines() - 1;
    if (lineStart(last) == m_bytes.size()) {
        // The record is empty or ends with CR LF: it becomes X + T + CR LF.
        splice(last, 1, text, true);
    } else {
        // The user typed at the end: it becomes X + CR LF + T.
        splice(last + 1, 0, text);
    }
}

void Transcript::appendBlock(const QByteArray &block)
{
    // Where addLine() puts it: in place of an empty last line, or after a CR LF it adds.
    m_arrivingAt = lineStart(lines() - 1) == m_bytes.size() ? m_bytes.size() : m_bytes.size() + 2;
    m_arriving = block;
    const auto done = qScopeGuard([this] { m_arriving = QByteArray(); });
    addLine(block);
}

void Transcript::reset()
{
    m_bytes.release();
    m_starts.assign(1, 0);
    m_rows.assign(1, measure({}));
    m_sums.rebuild(0);
    m_totalRows = m_rows[0];
    m_stale.clear();
    ++m_epoch;
}

void Transcript::clear()
{
    emit aboutToChange(0);
    reset();
    emit cleared();
}

int Transcript::lineCount()
{
    settle();
    const bool lastEmpty = lineStart(lines() - 1) == m_bytes.size();
    const qint64 count = lastEmpty ? m_totalRows - 1 : m_totalRows;
    return int(std::min<qint64>(count, std::numeric_limits<int>::max()));
}

int Transcript::lineAt(qsizetype offset) const { return int(m_starts.upperBound(offset)) - 1; }

qint64 Transcript::rowsBefore(int i) const { return m_sums.before(i); }

Transcript::RowPlace Transcript::rowPlace(qint64 row) const
{
    if (row >= m_totalRows)
        return { lines() - 1, rowsOf(lines() - 1) - 1 };
    const RowSums::Place place = m_sums.find(std::max<qint64>(row, 0));
    return { int(place.line), int(place.row) };
}

void Transcript::replaceLines(int first, int count, const QByteArray &bytes)
{
    Q_ASSERT(first >= 0 && count >= 0 && first + count <= lines());
    splice(first, count, bytes);
}

void Transcript::replaceBytes(qsizetype from, qsizetype to, QByteArrayView bytes)
{
    Q_ASSERT(0 <= from && from <= to && to <= m_bytes.size());
    const int a = lineAt(from);
    int b = lineAt(to);
    // An end between the CR and the LF of a line break cuts the line after it too.
    if (to > lineEnd(b))
        ++b;
    // Whole lines are replaced, so that the bytes around the edit are split again with it.
    QByteArray whole;
    whole.reserve(from - lineStart(a) + bytes.size() + std::max<qsizetype>(lineEnd(b) - to, 0));
    whole.append(view().sliced(lineStart(a), from - lineStart(a)));
    whole.append(bytes);
    if (to < lineEnd(b))
        whole.append(view().sliced(to, lineEnd(b) - to));
    splice(a, b - a + 1, whole);
}

void Transcript::setRowMeter(const RowMeter *meter)
{
    m_meter = meter;
    remeasure();
}

void Transcript::remeasure()
{
    emit aboutToRemeasure();
    m_counter = m_meter ? m_meter->counter() : nullptr;
    ++m_generation;
    m_stale.clear();
    m_totalRows = 0;
    for (int i = 0; i < lines(); ++i) {
        m_rows.set(i, measure(lineView(i)));
        m_totalRows += m_rows[i];
    }
    m_sums.rebuild(0);
    emit remeasured();
}

void Transcript::remeasureLater()
{
    emit aboutToRemeasure();
    m_counter = m_meter ? m_meter->counter() : nullptr;
    const quint64 previous = m_generation++;
    // What the last counter counted becomes stale too; what older ones counted stays theirs.
    std::vector<Stale> stale;
    int at = 0;
    const auto keep = [&](int first, int end, quint64 generation) {
        if (first >= end)
            return;
        if (!stale.empty() && stale.back().end == first && stale.back().generation == generation)
            stale.back().end = end;
        else
            stale.push_back({ first, end, generation });
    };
    for (const Stale &s : m_stale) {
        keep(at, s.first, previous);
        keep(s.first, s.end, s.generation);
        at = s.end;
    }
    keep(at, lines(), previous);
    m_stale = std::move(stale);
}

void Transcript::recount(int first, int count)
{
    recountWith(first, count, [this](int i) { return measure(lineView(i)); });
}

bool Transcript::counted(int first, const std::vector<int> &rows, quint64 epoch, quint64 generation)
{
    // The same epoch: these lines are where they were, and only lines after them came. The same
    // generation: the rows were counted for the width they are wanted for. Of them, only those
    // still waiting take their rows; the rest were counted here meanwhile.
    const int end = first + int(rows.size());
    if (epoch != m_epoch || generation != m_generation || end > lines())
        return false;
    recountWith(
        first, int(rows.size()), [&](int i) { return std::max(1, rows[size_t(i - first)]); });
    return true;
}

template <typename RowsFor> void Transcript::recountWith(int first, int count, RowsFor rowsFor)
{
    const int end = std::min(first + count, lines());
    const auto begin = m_stale.begin() + (staleAfter(first) - m_stale.cbegin());
    if (begin == m_stale.end() || begin->first >= end)
        return;
    auto stop = begin;
    qint64 stale = 0;
    for (; stop != m_stale.end() && stop->first < end; ++stop)
        stale += std::min(stop->end, end) - std::max(stop->first, first);
    const int lowest = std::max(begin->first, first);
    // Many lines, or lines near the end: the sums again from the first; else line by line.
    const bool rebuild = stale * 32 >= lines() - lowest;

    emit aboutToRecount();
    std::vector<Stale> left;
    for (auto it = begin; it != stop; ++it) {
        const int from = std::max(it->first, first);
        const int to = std::min(it->end, end);
        for (int i = from; i < to; ++i) {
            const int rows = rowsFor(i);
            const int delta = rows - m_rows[i];
            m_totalRows += delta;
            m_rows.set(i, rows);
            if (!rebuild && delta != 0)
                m_sums.add(i, delta);
        }
        if (it->first < from)
            left.push_back({ it->first, from, it->generation });
        if (to < it->end)
            left.push_back({ to, it->end, it->generation });
    }
    m_stale.insert(m_stale.erase(begin, stop), left.begin(), left.end());
    if (rebuild)
        m_sums.rebuild(lowest);
    emit rowsRecounted();
}

std::vector<Transcript::Stale>::const_iterator Transcript::staleAfter(int line) const
{
    return std::upper_bound(
        m_stale.cbegin(), m_stale.cend(), line, [](int l, const Stale &s) { return l < s.end; });
}

int Transcript::nextStaleLine(int line) const
{
    const auto it = staleAfter(line);
    return it == m_stale.cend() ? -1 : std::max(it->first, line);
}

quint64 Transcript::generationOf(int line) const
{
    const auto it = staleAfter(line);
    return it != m_stale.cend() && it->first <= line ? it->generation : m_generation;
}

int Transcript::measure(QByteArrayView line) const
{
    return m_counter ? std::max(1, m_counter->rows(line)) : 1;
}

void Transcript::splice(int first, int count, QByteArrayView bytes, bool breakAfter)
{
    if (!bytes.empty() && bytes.data() >= m_bytes.begin() && bytes.data() < m_bytes.end()) {
        // Bytes from the record itself would move under the edit.
        const QByteArray copy = bytes.toByteArray();
        splice(first, count, copy, breakAfter);
        return;
    }
    // New lines at the very end leave every line before them where it is; they alone may wait
    // to be counted.
    const bool appending = (count == 0 && first == lines())
        || (count == 1 && first == lines() - 1 && lineStart(first) == size());
    const bool later = appending && m_countLater && m_counter;
    if (!appending)
        ++m_epoch;
    // The new bytes, with the CR LF that may follow them.
    const qsizetype addedBytes = bytes.size() + (breakAfter ? 2 : 0);
    emit aboutToChange(first < lines() ? lineStart(first) : size());
    qsizetype from = 0;
    qsizetype to = 0;
    qsizetype at = 0; // where the new bytes begin
    if (count > 0) {
        from = lineStart(first);
        to = lineEnd(first + count - 1);
        m_bytes.replace(from, to - from, bytes.data(), bytes.size());
        if (breakAfter)
            m_bytes.replace(from + bytes.size(), 0, "\r\n", 2);
        at = from;
    } else if (first == lines()) {
        // New lines after the last one.
        from = to = m_bytes.size();
        m_bytes.append("\r\n", 2);
        m_bytes.append(bytes.data(), bytes.size());
        if (breakAfter)
            m_bytes.append("\r\n", 2);
        at = from + 2;
    } else {
        from = to = lineStart(first);
        const QByteArray line = bytes.toByteArray() + (breakAfter ? "\r\n\r\n" : "\r\n");
        m_bytes.replace(from, 0, line.data(), line.size());
        at = from;
    }
    // How far the lines after the change move.
    const qsizetype shift = addedBytes + (count > 0 ? 0 : 2) - (to - from);

    // The new lines' starts: after each LF that follows a CR. The C library's memchr looks at
    // many bytes an instruction; a pair search would look at each one.
    std::vector<qsizetype> starts { at };
    const char *const data = bytes.data();
    const char *const stop = data + bytes.size();
    for (const char *p = data; p < stop;) {
        const auto *lf = static_cast<const char *>(std::memchr(p, '\n', size_t(stop - p)));
        if (lf == nullptr)
            break;
        if (lf > data && lf[-1] == '\r')
            starts.push_back(at + (lf - data) + 1);
        p = lf + 1;
    }
    if (breakAfter)
        starts.push_back(at + addedBytes);
    const auto added = qsizetype(starts.size());
    std::vector<int> rows(static_cast<size_t>(added));
    // Measured on the record itself, where the lines now are.
    for (qsizetype i = 0; i < added; ++i) {
        if (later) {
            rows[size_t(i)] = 1;
            continue;
        }
        const qsizetype s = starts[size_t(i)];
        const qsizetype e = i + 1 < added ? starts[size_t(i) + 1] - 2 : at + addedBytes;
        rows[size_t(i)] = measure(view().sliced(s, e - s));
    }

    for (qsizetype i = first; i < first + count; ++i)
        m_totalRows -= m_rows[i];
    for (const int r : rows)
        m_totalRows += r;

    m_starts.replace(first, count, starts.data(), added, shift);

    // The new lines are counted by the current counter; stale lines after them move along.
    if (!m_stale.empty()) {
        std::vector<Stale> stale;
        const int delta = int(added) - count;
        for (const Stale &s : m_stale) {
            if (s.first < first)
                stale.push_back({ s.first, std::min(s.end, first), s.generation });
            if (s.end > first + count)
                stale.push_back(
                    { std::max(s.first, first + count) + delta, s.end + delta, s.generation });
        }
        m_stale = std::move(stale);
    }
    if (later) {
        const int end = first + int(added);
        if (!m_stale.empty() && m_stale.back().end == first
            && m_stale.back().generation == Uncounted)
            m_stale.back().end = end;
        else
            m_stale.push_back({ first, end, Uncounted });
    }

    if (count == added) {
        // The same lines, perhaps of other lengths: only their rows change.
        for (qsizetype i = 0; i < added; ++i) {
            const qint64 delta = rows[size_t(i)] - m_rows[first + i];
            m_rows.set(first + i, rows[size_t(i)]);
            if (delta != 0)
                m_sums.add(first + i, delta);
        }
    } else {
        m_rows.replace(first, count, rows.data(), added);
        m_sums.rebuild(first);
    }
    emit linesReplaced(first, count, int(added));
}
