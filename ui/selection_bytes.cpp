#include "selection_bytes.h"

#include "cp1251.h"
#include "transcript.h"

#include <algorithm>

void SelectionBytes::setRange(const Transcript *record, qsizetype from, qsizetype to)
{
    m_record = record;
    const qsizetype end = record ? record->size() : 0;
    m_to = std::clamp(to, qsizetype(0), end);
    m_from = std::clamp(from, qsizetype(0), m_to);
}

QByteArrayView SelectionBytes::rowBytes(qint64 index) const
{
    if (!m_record || index < 0 || index >= rowCount())
        return {};
    const qsizetype start = m_from + index * BytesPerRow;
    return m_record->view().sliced(start, std::min<qsizetype>(BytesPerRow, m_to - start));
}

SelectionBytes::Row SelectionBytes::row(qint64 index) const
{
    const QByteArrayView bytes = rowBytes(index);
    if (bytes.isEmpty())
        return {};
    return { m_from + index * BytesPerRow, hex(bytes), text(bytes) };
}

QString SelectionBytes::hexLines() const
{
    QString lines;
    const qint64 rows = rowCount();
    // Three characters a byte: two digits and a space or the line's end.
    lines.reserve(size() * 3);
    for (qint64 i = 0; i < rows; ++i) {
        lines += hex(rowBytes(i));
        lines += u'\n';
    }
    return lines;
}

QString SelectionBytes::hex(QByteArrayView bytes)
{
    static constexpr char16_t digits[] = u"0123456789ABCDEF";
    QString out;
    out.reserve(bytes.size() * 3);
    for (const char c : bytes) {
        if (!out.isEmpty())
            out += u' ';
        const auto b = uchar(c);
        out += QChar(digits[b >> 4]);
        out += QChar(digits[b & 0xF]);
    }
    return out;
}

QString SelectionBytes::text(QByteArrayView bytes)
{
    const Cp1251Table &table = Cp1251Table::get();
    QString out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = uchar(c);
        const QChar ch = table.character(b);
        // Control bytes, tab among them, and the byte the code page leaves undefined would not
        // show as themselves in a column that must keep sixteen characters a row.
        out += b < 0x20 || table.isStandIn(b) || !ch.isPrint() ? QChar(u'.') : ch;
    }
    return out;
}
