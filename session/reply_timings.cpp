/*
 * Turns the events of a mail session into timed rows and writes them out as text or CSV.
 * startConnect lays the first rows; commandSent adds a row and queues its index in m_awaited;
 * received charges incoming bytes to the row at the front of that queue and closes it at the
 * matching offset in `ends`. The same bytes are searched for sizes: a status line may announce
 * one, and LIST's lines fill a table that commandSent consults for a later RETR. The queue holds
 * indexes into m_rows, so a row inserted ahead of them must shift them.
 */
#include "reply_timings.h"
#include "cp1251.h"

#include <QString>

#include <algorithm>

#include <utility>

namespace {

// The command's first word in capitals, and its first argument as a number (-1 when none).
std::pair<QByteArray, qint64> commandParts(const QByteArray &command)
{
    const QList<QByteArray> words = command.simplified().split(' ');
    bool ok = false;
    // An argument that is no number, as in "USER bob", leaves ok false and also gives -1.
    const qint64 number = words.size() > 1 ? words.at(1).toLongLong(&ok) : -1;
    return { words.value(0).toUpper(), ok ? number : -1 };
}

// A line "n size" of LIST's reply (RFC 1939 §5: a scan listing), or the status line of LIST n.
// Read in place: a LIST of a million messages makes no copy of its lines.
std::optional<std::pair<qint64, qint64>> scanListing(QByteArrayView line)
{
    qsizetype at = 0;
    const auto skipSpaces = [&] {
        while (at < line.size() && (line.at(at) == ' ' || line.at(at) == '\t'))
            ++at;
    };
    // Returns -1 without moving on when no digit stands here. Fifteen digits stay far below the
    // limit of qint64, so the multiplication cannot overflow.
    const auto number = [&]() -> qint64 {
        constexpr qsizetype MostDigits = 15;
        const qsizetype start = at;
        qint64 value = 0;
        while (
            at < line.size() && line.at(at) >= '0' && line.at(at) <= '9' && at - start < MostDigits)
            value = value * 10 + (line.at(at++) - '0');
        return at > start ? value : -1;
    };
    // "3 1200" gives message 3 and size 1200, and what follows the second number is ignored, a CR
    // included. The closing "." has no number and gives nothing.
    skipSpaces();
    const qint64 message = number();
    skipSpaces();
    const qint64 size = number();
    if (message < 0 || size < 0)
        return std::nullopt;
    return std::pair { message, size };
}

QByteArray milliseconds(qint64 ns)
{
    // A negative time means "not yet", and becomes an empty CSV field.
    if (ns < 0)
        return {};
    return QByteArray::number(double(ns) / 1e6, 'f', 1);
}

} // namespace

void ReplyTimings::startConnect()
{
    m_clock.start();
    m_rows.clear();
    m_awaited.clear();
    m_head.clear();
    m_headDone = false;
    m_listSizes.clear();
    m_listLine.clear();
    m_handshakeRow = -1;
    // Connect becomes row 0 and the greeting row 1. Only the greeting is queued, since no reply
    // bytes belong to a connect.
    m_connectRow = m_rows.size();
    m_rows.append({ .kind = Kind::Connect });
    m_greetingRow = m_rows.size();
    m_rows.append({ .kind = Kind::Greeting });
    m_awaited.push_back(m_greetingRow);
    ++m_revision;
}

void ReplyTimings::connected()
{
    if (m_connectRow < 0)
        return;
    const qint64 now = nowNs();
    // The connect row's sentNs is 0, so the time since the start is also its duration.
    m_rows[m_connectRow].endNs = now;
    // The greeting is awaited from the moment there is a connection to send it.
    m_rows[m_greetingRow].sentNs = now;
    ++m_revision;
}

void ReplyTimings::handshakeStarted()
{
    if (!m_clock.isValid())
        return;
    // Over POP3S the handshake comes before the greeting, and so does its row.
    const bool beforeGreeting = m_greetingRow >= 0 && m_rows.at(m_greetingRow).open()
        && m_rows.at(m_greetingRow).firstByteNs < 0;
    m_handshakeRow = beforeGreeting ? m_greetingRow : m_rows.size();
    m_rows.insert(m_handshakeRow, { .kind = Kind::Handshake, .sentNs = nowNs() });
    // The insertion moved the greeting from row 1 to row 2. Without the same shift in the queue,
    // the greeting's bytes would be charged to the handshake.
    if (beforeGreeting) {
        ++m_greetingRow;
        for (qsizetype &row : m_awaited)
            if (row >= m_handshakeRow)
                ++row;
    }
    ++m_revision;
}

void ReplyTimings::handshakeEnded()
{
    if (m_handshakeRow < 0 || !m_rows.at(m_handshakeRow).open())
        return;
    Row &row = m_rows[m_handshakeRow];
    const qint64 now = nowNs();
    // endNs is a span from sentNs, not a point on the clock.
    row.endNs = now - row.sentNs;
    // A greeting that waits for the handshake is awaited from its end.
    if (m_handshakeRow < m_greetingRow && m_rows.at(m_greetingRow).firstByteNs < 0)
        m_rows[m_greetingRow].sentNs = now;
    ++m_revision;
}

void ReplyTimings::commandSent(const QByteArray &shown)
{
    Row row { .command = shown, .sentNs = nowNs() };
    const auto [word, number] = commandParts(shown);
    // The lookup gives -1 when the number lies outside the table or LIST gave no size for it.
    if (word == "RETR" && number >= 0)
        row.expected = m_listSizes.value(number, -1);
    m_awaited.push_back(m_rows.size());
    m_rows.append(std::move(row));
    ++m_revision;
}

void ReplyTimings::received(QByteArrayView block, const QList<qsizetype> &ends)
{
    const qint64 now = nowNs();
    qsizetype from = 0;
    // With ends {40, 90} and a block of 100 bytes, the oldest row takes bytes 0 to 39, the next
    // one 40 to 89, and the last ten go to a third row that stays open.
    for (const qsizetype end : ends) {
        if (m_awaited.empty())
            break;
        Row &row = m_rows[m_awaited.front()];
        take(row, block.sliced(from, end - from), now);
        row.endNs = now - row.sentNs;
        m_awaited.pop_front();
        // The head and the partial listing line belong to one reply; left in place, they would run
        // into the next one's text.
        m_head.clear();
        m_headDone = false;
        m_listLine.clear();
        from = end;
    }
    // Bytes that arrive while no reply is awaited are charged to no row.
    if (from < block.size() && !m_awaited.empty())
        take(m_rows[m_awaited.front()], block.sliced(from), now);
    ++m_revision;
}

void ReplyTimings::take(Row &row, QByteArrayView part, qint64 now)
{
    if (part.isEmpty())
        return;
    if (row.firstByteNs < 0)
        row.firstByteNs = now - row.sentNs;
    row.bytes += part.size();
    // The status line may be split between blocks, so it is gathered in m_head until its newline
    // and read once. Text past HeadKept is dropped but still counted in bytes.
    if (!m_headDone) {
        const qsizetype end = part.indexOf('\n');
        const QByteArrayView head = end < 0 ? part : part.first(end);
        m_head
            += head.first(std::min(head.size(), std::max(qsizetype(0), HeadKept - m_head.size())));
        if (end < 0)
            return;
        m_headDone = true;
        readHead(row, m_head);
        // The listing reader must start after the status line, or numbers in that line could be
        // taken for a message and its size.
        part = part.sliced(end + 1);
    }
    if (m_readListSizes && row.kind == Kind::Command && commandParts(row.command).first == "LIST")
        readListSizes(part);
}

// RFC 1939 §7 suggests "+OK n octets" for RETR; LIST n answers "+OK n size".
void ReplyTimings::readHead(Row &row, QByteArrayView part)
{
    const QList<QByteArray> words = part.toByteArray().simplified().split(' ');
    if (words.value(0) != "+OK")
        return;
    // "+OK 1200 octets" sets expected to 1200, replacing a size commandSent took from LIST.
    if (words.size() >= 3 && words.at(2).startsWith("octets")) {
        bool ok = false;
        const qint64 octets = words.at(1).toLongLong(&ok);
        if (ok)
            row.expected = octets;
    }
    const auto [word, number] = commandParts(row.command);
    // "+OK 2 200" in answer to "LIST 2" keeps 200 for message 2. The "+OK" test above ensures
    // there are three bytes to skip.
    if (word == "LIST" && number >= 0)
        if (const auto listing = scanListing(part.sliced(3)))
            keepListSize(listing->first, listing->second);
}

void ReplyTimings::readListSizes(QByteArrayView part)
{
    // A listing is short: a line longer than this is not one, and only its head is kept.
    constexpr qsizetype LineKept = 48;
    while (!part.isEmpty()) {
        const qsizetype end = part.indexOf('\n');
        const QByteArrayView piece = end < 0 ? part : part.first(end);
        // Only a line cut by the end of a block is copied: "5 12" waits in m_listLine, and "00"
        // from the next block completes it to "5 1200". Whole lines are scanned where they lie.
        if (end < 0 || !m_listLine.isEmpty()) {
            m_listLine += piece.first(
                std::min(piece.size(), std::max(qsizetype(0), LineKept - m_listLine.size())));
            if (end < 0)
                return;
        }
        if (const auto listing = scanListing(m_listLine.isEmpty() ? piece : m_listLine))
            keepListSize(listing->first, listing->second);
        m_listLine.clear();
        part = part.sliced(end + 1);
    }
}

void ReplyTimings::keepListSize(qint64 number, qint64 size)
{
    // Message numbers run from 1 (RFC 1939 §5): kept by number, up to a bound no mailbox
    // reaches.
    constexpr qint64 MostNumbers = qint64(1) << 24;
    // Number 0 is refused too, so slot 0 stays -1. The bound, 16777216, also limits how much
    // memory one large number can claim.
    if (number < 1 || number > MostNumbers)
        return;
    if (number >= m_listSizes.size()) {
        // Doubling the capacity keeps a listing in rising order from reallocating at each message.
        // Skipped numbers are filled with -1.
        if (number >= m_listSizes.capacity())
            m_listSizes.reserve(std::max(number + 1, 2 * m_listSizes.capacity()));
        m_listSizes.resize(number + 1, -1);
    }
    m_listSizes[number] = size;
}

std::optional<ReplyTimings::Progress> ReplyTimings::progress() const
{
    if (m_awaited.empty())
        return std::nullopt;
    const Row &row = m_rows.at(m_awaited.front());
    if (row.firstByteNs < 0)
        return std::nullopt;
    Progress p;
    // firstByteNs counts from sentNs, so both are subtracted to get the time since the first byte.
    p.arrivingNs = nowNs() - row.sentNs - row.firstByteNs;
    p.bytes = row.bytes;
    p.expected = row.expected;
    // Since its first byte: what the time left depends on.
    p.bytesPerSecond = p.arrivingNs > 0 ? double(p.bytes) * 1e9 / double(p.arrivingNs) : 0;
    // With 4000 of 10000 bytes in after 2 s, the rate is 2000 bytes a second and 3 s are left. The
    // byte count includes the status line and may pass the announced size, hence the floor at 0.
    if (p.expected >= 0 && p.bytesPerSecond > 0)
        p.leftNs
            = qint64(double(std::max(qint64(0), p.expected - p.bytes)) / p.bytesPerSecond * 1e9);
    return p;
}

double ReplyTimings::rate(const Row &row) const
{
    // Over the whole wait, from the command: a reply that came in one read has no span of its
    // own to measure.
    if (row.firstByteNs < 0)
        return 0;
    // 5000 bytes in a reply that ended after 250 ms give 20000 bytes a second. For an open row the
    // result falls while nothing arrives.
    const qint64 span = row.open() ? nowNs() - row.sentNs : row.endNs;
    if (span <= 0)
        return 0;
    return double(row.bytes) * 1e9 / double(span);
}

QString ReplyTimings::title(const Row &row)
{
    switch (row.kind) {
    case Kind::Connect:
        return QStringLiteral("(соединение)");
    case Kind::Handshake:
        return QStringLiteral("(TLS)");
    case Kind::Greeting:
        return QStringLiteral("(приветствие)");
    case Kind::Command:
        break;
    }
    return cp1251::decode(row.command);
}

QStringList ReplyTimings::lines() const
{
    QStringList out;
    for (const Row &row : m_rows) {
        const bool reply = row.kind != Kind::Connect && row.kind != Kind::Handshake;
        // Both values go into one arg() call, which fills the places in a single pass; with
        // chained calls, a "%2" inside a command would be taken for a place.
        QString line = QStringLiteral("%1: в %2 мс")
                           .arg(title(row), QString::fromLatin1(milliseconds(row.sentNs)));
        if (row.firstByteNs >= 0 && reply)
            line += QStringLiteral(", первый байт через %1 мс")
                        .arg(QString::fromLatin1(milliseconds(row.firstByteNs)));
        line += row.open() ? QStringLiteral(", не закончен")
                           : QStringLiteral(", конец через %1 мс")
                                 .arg(QString::fromLatin1(milliseconds(row.endNs)));
        if (reply && row.firstByteNs >= 0)
            line += QStringLiteral(", %1 байт, %2 байт/с").arg(row.bytes).arg(qint64(rate(row)));
        out << line;
    }
    return out;
}

QByteArray ReplyTimings::csv() const
{
    QByteArray out = QStringLiteral("Команда,Отправлена (мс),Первый байт (мс),Конец (мс),Байт,"
                                    "Скорость (байт/с)\r\n")
                         .toUtf8();
    for (const Row &row : m_rows) {
        QByteArray command = title(row).toUtf8();
        // Doubled quotes inside a quoted field keep a command's own quotes and commas from
        // breaking the columns.
        command.replace('"', "\"\"");
        const bool reply = row.kind != Kind::Connect && row.kind != Kind::Handshake;
        // Connect and handshake rows leave bytes and rate empty rather than 0, as no reply is
        // measured there.
        out += '"' + command + "\"," + milliseconds(row.sentNs) + ','
            + milliseconds(row.firstByteNs) + ',' + milliseconds(row.endNs) + ','
            + (reply ? QByteArray::number(row.bytes) : QByteArray()) + ','
            + (reply && row.firstByteNs >= 0 ? QByteArray::number(qint64(rate(row))) : QByteArray())
            + "\r\n";
    }
    return out;
}
