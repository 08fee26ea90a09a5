#include "reply_lines.h"

#include <QScopeGuard>

#include <algorithm>
#include <utility>

ReplyLines::Shape ReplyLines::shapeOf(QByteArrayView command)
{
    const qsizetype space = command.indexOf(' ');
    const QByteArray word = (space < 0 ? command : command.first(space)).toByteArray().toUpper();
    const bool argument = space >= 0;
    if (word == "RETR" || word == "TOP" || word == "CAPA")
        return Shape::MultiLine;
    if ((word == "LIST" || word == "UIDL") && !argument)
        return Shape::MultiLine;
    return Shape::OneLine;
}

void ReplyLines::await(Shape shape, int tag) { m_awaited.push_back({ shape, tag }); }

void ReplyLines::reset()
{
    m_awaited.clear();
    m_line.clear();
    m_lineBegun = false;
    m_unsolicited = false;
}

QList<ReplyLines::Line> ReplyLines::take(QByteArrayView block, QList<qsizetype> *ends)
{
    QList<Line> out;
    qsizetype offset = 0;
    while (!block.isEmpty()) {
        const qsizetype end = block.indexOf('\n');
        const QByteArrayView part = end < 0 ? block : block.first(end);
        if (!m_lineBegun) {
            m_lineBegun = true;
            m_unsolicited = m_awaited.empty();
        }
        // A tagged reply's line is kept; of any other line only what tells "+OK" and a lone "."
        // apart, so a large reply nobody reads costs no copy.
        const qsizetype keep
            = m_unsolicited ? 0 : (m_awaited.front().tag != 0 ? LineKept : UntaggedKept);
        const qsizetype room = std::max(qsizetype(0), keep - m_line.size());
        m_line += part.first(std::min(part.size(), room));
        if (end < 0)
            break;
        offset += end + 1;
        if (lineEnded(out) && ends)
            ends->append(offset);
        block = block.sliced(end + 1);
    }
    return out;
}

bool ReplyLines::lineEnded(QList<Line> &out)
{
    // The line is looked at where it was gathered, which keeps its buffer for the next one: a
    // large reply's millions of lines cost no allocation each.
    QByteArrayView line = m_line;
    if (line.endsWith('\r'))
        line.chop(1);
    const auto next = qScopeGuard([this] {
        m_line.truncate(0);
        m_lineBegun = false;
    });
    if (m_unsolicited)
        return false; // nobody asked when it began: a line the server sent on its own
    Awaited &reply = m_awaited.front();
    bool last = true;
    if (reply.shape == Shape::MultiLine) {
        if (!reply.inBody && line.startsWith("+OK")) {
            reply.inBody = true;
            last = false;
        } else if (reply.inBody) {
            last = line == ".";
        }
    }
    const int tag = reply.tag;
    if (last)
        m_awaited.pop_front();
    if (tag != 0)
        out.append({ line.toByteArray(), tag, last });
    return last;
}
