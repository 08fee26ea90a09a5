#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QElapsedTimer>
#include <QList>
#include <QStringList>

#include <deque>
#include <optional>

// How long each reply took: a row per command that went out and awaits a reply, and rows for
// the connect, the TLS handshake and the greeting. Times come from a monotonic clock and are
// counted from the connect's start; each reply is measured from the moment its command went
// out to its first byte and to its end (the "." line of a multi-line reply). Kept beside the
// record, never in it.
class ReplyTimings {
public:
    enum class Kind { Connect, Handshake, Greeting, Command };
    struct Row {
        Kind kind = Kind::Command;
        QByteArray command {}; // as the record shows it: masked where the record masks it
        qint64 sentNs = 0; // since the connect's start
        qint64 firstByteNs = -1; // since sentNs; -1 while nothing has come
        qint64 endNs = -1; // since sentNs; -1 while open
        qint64 bytes = 0;
        qint64 expected = -1; // what the reply announced, or LIST gave; -1 when unknown
        bool open() const { return endNs < 0; }
    };
    // A reply that is still arriving, as seen at one moment.
    struct Progress {
        qint64 arrivingNs = 0; // since its first byte
        qint64 bytes = 0;
        qint64 expected = -1;
        double bytesPerSecond = 0;
        qint64 leftNs = -1; // -1 when nothing is expected or nothing has come
    };

    // A fresh connection: every row goes, the clock starts, the greeting is awaited.
    void startConnect();
    void connected();
    void handshakeStarted();
    void handshakeEnded();
    // A command went out and a reply to it is awaited.
    void commandSent(const QByteArray &shown);
    // A received block; `ends` are the offsets just past each reply that ended in it.
    void received(QByteArrayView block, const QList<qsizetype> &ends);
    // Whether the sizes of LIST's reply are read, for the progress of a later RETR or TOP.
    void setReadListSizes(bool read) { m_readListSizes = read; }

    const QList<Row> &rows() const { return m_rows; }
    // Changes with every change of the rows, so a view knows when to look again.
    quint64 revision() const { return m_revision; }
    // Nanoseconds since the connect's start (0 before any connect).
    qint64 nowNs() const { return m_clock.isValid() ? m_clock.nsecsElapsed() : 0; }
    // The reply now arriving (its first byte in, its end not), if any.
    std::optional<Progress> progress() const;
    // Bytes a second from the command to the reply's end (or to now while open); 0 when unknown.
    double rate(const Row &row) const;

    static QString title(const Row &row);
    // A line of text per row, for the server report: what went out when, its first byte, its
    // end, its bytes and rate.
    QStringList lines() const;
    // A header row, then one row a command: the times in milliseconds.
    QByteArray csv() const;

private:
    void take(Row &row, QByteArrayView part, qint64 now);
    void readListSizes(QByteArrayView part);
    void readHead(Row &row, QByteArrayView part);
    void keepListSize(qint64 number, qint64 size);

    QElapsedTimer m_clock;
    QList<Row> m_rows;
    std::deque<qsizetype> m_awaited; // rows awaiting their replies' ends, oldest first
    qsizetype m_connectRow = -1;
    qsizetype m_handshakeRow = -1;
    qsizetype m_greetingRow = -1;
    quint64 m_revision = 0;
    // The status line of the reply under way, until its end: "+OK n octets" says what follows.
    static constexpr qsizetype HeadKept = 80;
    QByteArray m_head;
    bool m_headDone = false;
    // LIST's sizes by message number, and the line of a LIST reply under way.
    bool m_readListSizes = false;
    QList<qint64> m_listSizes; // by message number; -1 where LIST gave none
    QByteArray m_listLine;
};
