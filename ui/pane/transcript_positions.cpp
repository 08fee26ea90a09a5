/*
 * Moves over the record in byte offsets while treating each two-byte line break as one step. The
 * break lies between lineEnd of one line and lineStart of the next, so the methods look up the
 * line and jump from one to the other. normalised brings an arbitrary offset into this form; the
 * other methods count on getting such a position. Word moves build on the single steps, and the
 * character offsets discount one byte for each line break passed.
 */
#include "transcript_positions.h"

#include "cp1251.h"
#include "transcript.h"

#include <algorithm>

namespace {

// Judged by the character shown, not the byte value, so Cyrillic letters count as well. The cast
// keeps bytes from 0x80 up from turning negative.
bool isWordByte(char byte)
{
    const QChar c = Cp1251Table::get().shown(uchar(byte));
    return c.isLetterOrNumber() || c == QLatin1Char('_');
}

} // namespace

qsizetype TranscriptPositions::normalised(qsizetype position) const
{
    // The record's size is itself a valid position, the one after the last byte.
    position = std::clamp<qsizetype>(position, 0, m_transcript.size());
    const int line = m_transcript.lineAt(position);
    if (position > m_transcript.lineEnd(line))
        return m_transcript.lineStart(line + 1); // between CR and LF: after the pair
    return position;
}

qsizetype TranscriptPositions::previous(qsizetype position) const
{
    if (position <= 0)
        return 0;
    const int line = m_transcript.lineAt(position);
    return position == m_transcript.lineStart(line) ? m_transcript.lineEnd(line - 1) : position - 1;
}

qsizetype TranscriptPositions::next(qsizetype position) const
{
    if (position >= m_transcript.size())
        return m_transcript.size();
    const int line = m_transcript.lineAt(position);
    return position == m_transcript.lineEnd(line) ? m_transcript.lineStart(line + 1) : position + 1;
}

qsizetype TranscriptPositions::previousWord(qsizetype position) const
{
    const QByteArrayView bytes = m_transcript.view();
    // Stepping back first makes a caret at a word's start go to the word before. In "foo, bar"
    // position 5 steps over the space and the comma to 2, and the loop below then reaches 0.
    qsizetype p = previous(position);
    while (p > 0 && !isWordByte(bytes[p]))
        p = previous(p);
    // Looks at the byte before p, so p stops on the word's first byte.
    while (p > 0 && isWordByte(bytes[p - 1]))
        --p;
    return p;
}

qsizetype TranscriptPositions::nextWord(qsizetype position) const
{
    const QByteArrayView bytes = m_transcript.view();
    // Inside a word its rest is passed first, then whatever separates it from the next: in "foo,
    // bar" 0 goes to 3 and then to 5. With no further word the result is the record's end.
    qsizetype p = position;
    while (p < bytes.size() && isWordByte(bytes[p]))
        ++p;
    while (p < bytes.size() && !isWordByte(bytes[p]))
        p = next(p);
    return p;
}

std::pair<qsizetype, qsizetype> TranscriptPositions::wordAt(qsizetype position) const
{
    const QByteArrayView bytes = m_transcript.view();
    const int line = m_transcript.lineAt(position);
    const qsizetype lineStart = m_transcript.lineStart(line);
    const qsizetype lineEnd = m_transcript.lineEnd(line);
    // At a line's end the byte before is taken, so a click past the text picks the last run. An
    // empty line has no such byte and yields an empty range.
    const qsizetype probe = position < lineEnd ? position : std::max(lineStart, position - 1);
    if (probe >= lineEnd)
        return { position, position };
    const bool word = isWordByte(bytes[probe]);
    qsizetype from = probe;
    qsizetype to = probe + 1;
    while (from > lineStart && isWordByte(bytes[from - 1]) == word)
        --from;
    while (to < lineEnd && isWordByte(bytes[to]) == word)
        ++to;
    return { from, to };
}

std::pair<qsizetype, qsizetype> TranscriptPositions::lineThrough(qsizetype position) const
{
    const int line = m_transcript.lineAt(position);
    return { m_transcript.lineStart(line),
        line + 1 < m_transcript.lines() ? m_transcript.lineStart(line + 1) : m_transcript.size() };
}

qsizetype TranscriptPositions::characterOffset(qsizetype position) const
{
    // Each earlier line ends in two bytes that count as one character: in "ab", CR LF, "cd"
    // position 4 is character 3.
    return position - m_transcript.lineAt(position);
}

qsizetype TranscriptPositions::positionOfCharacter(qsizetype offset) const
{
    // Line i begins at character lineStart(i) - i.
    int lo = 0;
    int hi = m_transcript.lines() - 1;
    while (lo < hi) {
        // Rounded up, since with hi = lo + 1 a middle rounded down would equal lo and the loop
        // would not end.
        const int mid = (lo + hi + 1) / 2;
        if (m_transcript.lineStart(mid) - mid <= offset)
            lo = mid;
        else
            hi = mid - 1;
    }
    return std::min(offset + lo, m_transcript.lineEnd(lo));
}
