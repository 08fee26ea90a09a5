/*
 * Checks the rows that ReplyTimings keeps while a session talks to a scripted server whose replies
 * are cut up and delayed on purpose. Row 0 is the connection, row 1 the greeting, and each command
 * adds one at the end, so constLast() is the command just sent. A row stays open until its reply
 * is complete. Its sentNs counts from the start of the connection, but its firstByteNs and endNs
 * count from its own sentNs. Tests therefore wait for a row to close, or for bytes to reach it,
 * before they read it.
 */
#include "session_harness.h"

#include <QTimer>

using Row = ReplyTimings::Row;
using Kind = ReplyTimings::Kind;

namespace {

// The delays are the server's; the margin allows for a loaded machine, never for our speed.
constexpr qint64 MarginMs = 400;

// Division drops the fraction, so 149.9 ms counts as 149 and fails a lower bound of 150.
qint64 ms(qint64 ns) { return ns / 1000000; }

// Sends each chunk `delay` ms after the one before, counted from the call.
void sendLater(ScriptedServer &server, const QList<int> &delays, const QList<QByteArray> &chunks)
{
    // Delays add up: { 120, 150, 150 } fires at 120, 270 and 420 ms. There must be at least as
    // many delays as chunks.
    int at = 0;
    for (qsizetype i = 0; i < chunks.size(); ++i) {
        at += delays.at(i);
        // The chunk is copied into the lambda because the list may be gone when the timer fires.
        // With the server as context, the call is dropped if the server is destroyed first.
        QTimer::singleShot(at, &server, [&server, chunk = chunks.at(i)] { server.send(chunk); });
    }
}

// A server whose replies the test sends by hand.
bool connectSilent(SessionHarness &h)
{
    // An empty answer sends nothing, so a command's row stays open until the test calls send().
    h.server.setReplier([](const QByteArray &) { return QByteArray(); });
    h.server.setCloseOnQuit(false);
    return h.connectAndGreet();
}

} // namespace

class tst_ReplyTimings : public QObject {
    Q_OBJECT
private slots:
    void replyTimes_data();
    void replyTimes();
    void connectAndGreeting();
    void replyThatNeverEnds();
    void expectedSize_data();
    void expectedSize();
    void listSizesSplitOverReads();
    void csvRows();
};

void tst_ReplyTimings::replyTimes_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QList<int>>("delays");
    QTest::addColumn<QList<QByteArray>>("chunks");

    QTest::newRow("one line") << QByteArray("NOOP") << QList<int> { 150 }
                              << QList<QByteArray> { "+OK\r\n" };
    // The first byte is due at 100 ms and the end at 300: half a status line starts the reply but
    // doesn't finish it.
    QTest::newRow("one line, split inside the line") << QByteArray(
        "STAT") << QList<int> { 100, 200 } << QList<QByteArray> { "+OK 2", " 320\r\n" };
    // The closing dot comes at 270 ms and its CR LF at 420. The reply may end only at 420, with 14
    // + 4 + 2 = 20 bytes counted.
    QTest::newRow("multi-line, split over reads")
        << QByteArray("RETR 1") << QList<int> { 120, 150, 150 }
        << QList<QByteArray> { "+OK 3 octets\r\n", "a\r\n.", "\r\n" };
    // Neither the stuffed ".." nor "x." ends the reply. Only the lone dot, sent at 280 ms, does.
    QTest::newRow("multi-line, a dot line inside")
        << QByteArray("TOP 1 0") << QList<int> { 80, 200 }
        << QList<QByteArray> { "+OK\r\n..\r\nx.\r\n", ".\r\n" };
}

void tst_ReplyTimings::replyTimes()
{
    QFETCH(QByteArray, command);
    QFETCH(QList<int>, delays);
    QFETCH(QList<QByteArray>, chunks);

    SessionHarness h;
    QVERIFY(connectSilent(h));
    const ReplyTimings &timings = h.session->timings();
    h.session->sendCommand(command, false);
    // The timers start once the server has the command, so the row's clock is already running and
    // the lower bounds below hold.
    QVERIFY(h.server.waitForReceived(command + "\r\n"));
    sendLater(h.server, delays, chunks);

    QTRY_VERIFY_WITH_TIMEOUT(!timings.rows().constLast().open(), 10000);
    const Row &row = timings.rows().constLast();
    QCOMPARE(row.kind, Kind::Command);
    QCOMPARE(row.command, command);
    qint64 total = 0;
    for (const int delay : delays)
        total += delay;
    QVERIFY2(ms(row.firstByteNs) >= delays.first(), qPrintable(QString::number(row.firstByteNs)));
    QVERIFY2(ms(row.firstByteNs) < delays.first() + MarginMs,
        qPrintable(QString::number(row.firstByteNs)));
    QVERIFY2(ms(row.endNs) >= total, qPrintable(QString::number(row.endNs)));
    QVERIFY2(ms(row.endNs) < total + MarginMs, qPrintable(QString::number(row.endNs)));
    // The count takes in the status line, every CR LF and the closing dot.
    QCOMPARE(row.bytes, chunks.join().size());
    // Must hold even when the whole reply comes in one chunk and its first byte and end nearly
    // coincide.
    QVERIFY(timings.rate(row) > 0);
    // With no reply open there is no progress to show.
    QVERIFY(!timings.progress());
}

void tst_ReplyTimings::connectAndGreeting()
{
    SessionHarness h;
    // Nothing is sent on connecting, so the test decides when the greeting's first byte leaves.
    h.server.setGreeting({});
    h.session->connectToServer();
    QVERIFY(h.server.waitForConnection());
    const ReplyTimings &timings = h.session->timings();
    QTRY_VERIFY(!timings.rows().at(0).open());
    h.server.send("+OK ");
    sendLater(h.server, { 200 }, { "ready\r\n" });
    QTRY_VERIFY_WITH_TIMEOUT(!timings.rows().at(1).open(), 10000);

    const Row &connect = timings.rows().at(0);
    const Row &greeting = timings.rows().at(1);
    QCOMPARE(connect.kind, Kind::Connect);
    QCOMPARE(connect.sentNs, 0);
    QVERIFY(connect.endNs >= 0);
    QCOMPARE(greeting.kind, Kind::Greeting);
    // The greeting's wait begins at the moment the connection was made, with no gap between the
    // two rows.
    QCOMPARE(greeting.sentNs, connect.endNs);
    QVERIFY(ms(greeting.endNs) >= 200);
    QVERIFY(ms(greeting.endNs) < 200 + MarginMs);
    // The first byte is that of "+OK ", sent 200 ms before the rest. Noting it only when the line
    // is complete would fail here.
    QVERIFY(greeting.firstByteNs <= greeting.endNs - qint64(200) * 1000000);
    // "+OK " is 4 bytes and "ready" with its CR LF 7. Both pieces belong to one row.
    QCOMPARE(greeting.bytes, 11);
    QCOMPARE(timings.rows().size(), 2);
}

void tst_ReplyTimings::replyThatNeverEnds()
{
    SessionHarness h;
    QVERIFY(connectSilent(h));
    const ReplyTimings &timings = h.session->timings();
    h.session->sendCommand("RETR 1", false);
    QVERIFY(h.server.waitForReceived("RETR 1\r\n"));
    h.server.send("+OK 100 octets\r\nSubject: never");
    // The status line with its CR LF is 16 bytes and "Subject: never" 14. The second line has no
    // end yet, but its bytes count already.
    QTRY_COMPARE(timings.rows().constLast().bytes, 30);
    const Row &row = timings.rows().constLast();
    QVERIFY(row.open());
    QVERIFY(row.firstByteNs >= 0);
    const auto progress = timings.progress();
    QVERIFY(progress);
    QCOMPARE(progress->bytes, 30);
    // Taken from "100 octets" in the status line.
    QCOMPARE(progress->expected, 100);

    // A command sent meanwhile waits behind it; the connection's end leaves both open.
    h.session->sendCommand("NOOP", false);
    QVERIFY(h.server.waitForReceived("NOOP\r\n"));
    h.server.closeClient();
    QVERIFY(h.server.waitForClientClosed());
    QTRY_VERIFY(!h.session->socket().isActive());
    // Connection, greeting, RETR and NOOP. The rows are read afresh here, since adding one may
    // move the others in memory.
    QCOMPARE(timings.rows().size(), 4);
    QVERIFY(timings.rows().at(2).open());
    QVERIFY(timings.rows().at(3).open());
    // -1 stands for a reply of which no byte came.
    QCOMPARE(timings.rows().at(3).firstByteNs, -1);
}

void tst_ReplyTimings::expectedSize_data()
{
    QTest::addColumn<QList<QByteArray>>("before"); // commands answered by the mailbox first
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<qint64>("expected");

    QTest::newRow("octets in the status line")
        << QList<QByteArray> {} << QByteArray("RETR 7") << qint64(500);
    QTest::newRow("from LIST") << QList<QByteArray> { "LIST" } << QByteArray("RETR 2")
                               << qint64(200);
    QTest::newRow("from LIST n") << QList<QByteArray> { "LIST 1" } << QByteArray("RETR 1")
                                 << qint64(120);
    // With no LIST before it and no size in the status line, the size stays unknown, which is -1.
    QTest::newRow("unknown") << QList<QByteArray> {} << QByteArray("RETR 1") << qint64(-1);
    // A header's size is not the message's.
    QTest::newRow("TOP after LIST")
        << QList<QByteArray> { "LIST" } << QByteArray("TOP 1 0") << qint64(-1);
}

void tst_ReplyTimings::expectedSize()
{
    QFETCH(QList<QByteArray>, before);
    QFETCH(QByteArray, command);
    QFETCH(qint64, expected);

    SessionHarness h;
    h.server.setReplier([](const QByteArray &line) -> QByteArray {
        if (line == "RETR 7")
            return {}; // answered by hand
        // Without the size in the status line, as RFC 1939 allows.
        if (line.startsWith("RETR") || line.startsWith("TOP"))
            return "+OK\r\nSubject: x\r\n.\r\n";
        return ScriptedServer::pop3Replier(line);
    });
    QVERIFY(h.connectAndGreet());
    ReplyTimings &timings = h.session->timings();
    // Has to be on before LIST is sent, because the sizes are read as its reply goes by.
    timings.setReadListSizes(true);
    for (const QByteArray &c : before) {
        h.session->sendCommand(c, false);
        // LIST must be answered in full before RETR goes out, or its size might not be known yet.
        QTRY_VERIFY(!timings.rows().constLast().open());
    }
    h.session->sendCommand(command, false);
    QVERIFY(h.server.waitForReceived(command + "\r\n"));
    if (command == "RETR 7")
        h.server.send("+OK 500 octets\r\nSubject: x\r\n");
    // Waits for bytes and not for the end, as the reply to RETR 7 is never finished: the size must
    // be known while the message is still coming.
    QTRY_VERIFY(timings.rows().constLast().bytes > 0);
    QCOMPARE(timings.rows().constLast().expected, expected);
}

// LIST's lines cut anywhere between reads still give each message's size.
void tst_ReplyTimings::listSizesSplitOverReads()
{
    SessionHarness h;
    h.server.setReplier([](const QByteArray &line) -> QByteArray {
        if (line == "LIST")
            return {}; // sent in pieces below
        // No size is given here, so an expected size can come only from LIST.
        return "+OK\r\nx\r\n.\r\n";
    });
    QVERIFY(h.connectAndGreet());
    ReplyTimings &timings = h.session->timings();
    timings.setReadListSizes(true);
    h.session->sendCommand("LIST", false);
    QVERIFY(h.server.waitForReceived("LIST\r\n"));
    // The cuts fall inside the number 120, between "2" and its size, and between CR and LF.
    sendLater(h.server, { 0, 60, 60, 60 },
        { "+OK 3 messages\r\n1 1", "20\r\n2", " 200\r", "\n3 7\r\n.\r\n" });
    QTRY_VERIFY(!timings.rows().constLast().open());
    // Message 4 isn't in the list, so its size must be -1 and not one left from another message.
    for (const auto &[number, size] : { std::pair { 1, 120 }, { 2, 200 }, { 3, 7 }, { 4, -1 } }) {
        const QByteArray command = "RETR " + QByteArray::number(number);
        h.session->sendCommand(command, false);
        QTRY_VERIFY(!timings.rows().constLast().open());
        QCOMPARE(timings.rows().constLast().command, command);
        QCOMPARE(timings.rows().constLast().expected, qint64(size));
    }
}

void tst_ReplyTimings::csvRows()
{
    SessionHarness h;
    h.server.setReplier([](const QByteArray &line) -> QByteArray {
        return line.startsWith("NOOP") ? "+OK\r\n" : "-ERR no\r\n";
    });
    QVERIFY(h.connectAndGreet());
    const ReplyTimings &timings = h.session->timings();
    // The second argument asks for masking, which must reach both the CSV and the lines in words.
    h.session->sendCommand("PASS s3cret", true);
    h.session->sendCommand("NOOP \"quoted\", with a comma", false);
    QTRY_VERIFY(!timings.rows().constLast().open());

    // Splitting at LF leaves the CR at the end of each line, hence the "\r" in the comparisons
    // below.
    const QList<QByteArray> lines = timings.csv().split('\n');
    QCOMPARE(lines.size(), 6); // header, connect, greeting, two commands, and the last CR LF
    QVERIFY(lines.constLast().isEmpty());
    QCOMPARE(lines.at(0),
        QStringLiteral("Команда,Отправлена (мс),Первый байт (мс),Конец (мс),Байт,"
                       "Скорость (байт/с)\r")
            .toUtf8());
    QVERIFY(lines.at(1).startsWith(QStringLiteral("\"(соединение)\",0.0,,").toUtf8()));
    // A connection has no reply, so its first byte, byte count and rate are left empty.
    QVERIFY(lines.at(1).endsWith(",,\r"));
    QVERIFY(lines.at(2).startsWith(QStringLiteral("\"(приветствие)\",").toUtf8()));
    QVERIFY(lines.at(2).contains(",11,"));
    QVERIFY(lines.at(3).startsWith("\"PASS ********\","));
    // "-ERR no" and its CR LF make 9 bytes: a refusal is timed like any other reply.
    QVERIFY(lines.at(3).contains(",9,"));
    // Quotes inside the command are doubled, and the field is quoted as a whole because of its
    // comma.
    QVERIFY(lines.at(4).startsWith("\"NOOP \"\"quoted\"\", with a comma\","));
    QVERIFY(!timings.csv().contains("s3cret"));
    // Each time is a number of milliseconds with one decimal, and each reply has all six fields.
    const QList<QByteArray> fields = lines.at(4).chopped(1).split(',');
    QCOMPARE(fields.size(), 7); // the comma inside the quoted command splits it once
    // The command takes fields 0 and 1, so 2 to 4 are the three times, 5 is the byte count and 6
    // the rate.
    for (int i = 2; i <= 4; ++i) {
        bool ok = false;
        fields.at(i).toDouble(&ok);
        QVERIFY2(ok && fields.at(i).contains('.'), fields.at(i).constData());
    }
    QCOMPARE(fields.at(5), QByteArray("5"));

    // The server report's lines: the same rows in words, masked alike.
    const QStringList words = timings.lines();
    // One line for each row, without the CSV's heading or the empty piece after its last line end.
    QCOMPARE(words.size(), 4);
    QVERIFY(words.at(0).startsWith(QStringLiteral("(соединение): в 0.0 мс, конец через ")));
    QVERIFY(words.at(2).startsWith(QStringLiteral("PASS ********: в ")));
    QVERIFY2(words.at(2).contains(QStringLiteral(", первый байт через "))
            && words.at(2).endsWith(QStringLiteral(" байт/с"))
            && words.at(2).contains(QStringLiteral(", 9 байт, ")),
        qPrintable(words.at(2)));
    QVERIFY(!words.join(u'\n').contains(QStringLiteral("s3cret")));
}

QTEST_GUILESS_MAIN(tst_ReplyTimings)
#include "tst_reply_timings.moc"
