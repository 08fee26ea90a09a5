#include "transcript.h"

#include <algorithm>
#include <limits>

Transcript::Transcript(QObject *parent)
    : QObject(parent)
{
}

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
    QList<QByteArray> parts = splitLines(text);
    const int last = lines() - 1;
    if (m_lines.at(last).isEmpty()) {
        // The record is empty or ends with CR LF: it becomes X + T + CR LF.
        parts.append(QByteArray());
        splice(last, 1, std::move(parts));
    } else {
        // The user typed at the end: it becomes X + CR LF + T.
        splice(last + 1, 0, std::move(parts));
    }
}

void Transcript::clear()
{
    m_lines = { QByteArray() };
    m_rows = { 1 };
    m_totalRows = measure(QByteArray());
    m_rows[0] = int(m_totalRows);
    m_size = 2;
    emit cleared();
}

int Transcript::lineCount() const
{
    const qint64 count = m_lines.constLast().isEmpty() ? m_totalRows - 1 : m_totalRows;
    return int(std::min<qint64>(count, std::numeric_limits<int>::max()));
}

QByteArray Transcript::bytes() const
{
    QByteArray out;
    out.reserve(m_size);
    for (int i = 0; i < lines(); ++i) {
        if (i > 0)
            out += "\r\n";
        out += m_lines.at(i);
    }
    return out;
}

void Transcript::replaceLines(int first, int count, const QByteArray &bytes)
{
    Q_ASSERT(first >= 0 && count >= 0 && first + count <= lines());
    splice(first, count, splitLines(bytes));
}

void Transcript::setRowMeter(const RowMeter *meter)
{
    m_meter = meter;
    remeasure();
}

void Transcript::remeasure()
{
    m_totalRows = 0;
    for (int i = 0; i < lines(); ++i) {
        m_rows[i] = measure(m_lines.at(i));
        m_totalRows += m_rows.at(i);
    }
}

int Transcript::measure(const QByteArray &line) const
{
    return m_meter ? std::max(1, m_meter->rows(line)) : 1;
}

void Transcript::splice(int first, int count, QList<QByteArray> &&newLines)
{
    for (int i = first; i < first + count; ++i) {
        m_totalRows -= m_rows.at(i);
        m_size -= m_lines.at(i).size() + 2;
    }
    const int added = int(newLines.size());
    QList<int> rows(added);
    for (int i = 0; i < added; ++i) {
        rows[i] = measure(newLines.at(i));
        m_totalRows += rows.at(i);
        m_size += newLines.at(i).size() + 2;
    }
    if (count == 1 && added >= 1) {
        // The common case (a line added after a line break): reuse the slot, then append.
        m_lines[first] = std::move(newLines[0]);
        m_rows[first] = rows.at(0);
        m_lines.insert(first + 1, added - 1, QByteArray());
        m_rows.insert(first + 1, added - 1, 0);
        for (int i = 1; i < added; ++i) {
            m_lines[first + i] = std::move(newLines[i]);
            m_rows[first + i] = rows.at(i);
        }
    } else {
        m_lines.remove(first, count);
        m_rows.remove(first, count);
        m_lines.insert(first, added, QByteArray());
        m_rows.insert(first, added, 0);
        for (int i = 0; i < added; ++i) {
            m_lines[first + i] = std::move(newLines[i]);
            m_rows[first + i] = rows.at(i);
        }
    }
    emit linesReplaced(first, count, added);
}
