/*
 * Checks the scripted server from the client's end of a real loopback connection, and its
 * ready-made POP3 replies directly as a function of one line. A test listens, sets the greeting or
 * replier, connects a Client and waits for the connection before it goes on. The client works
 * through the event loop, so bytes move only while a wait or a QTRY macro runs. Received bytes
 * pile up over the whole connection, and comparisons are against everything so far, so surplus
 * bytes fail a test as well.
 */
#include "scripted_server.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A plain client that collects everything it receives.
class Client : public QTcpSocket {
public:
    explicit Client(quint16 port)
    {
        // The client never takes anything out of m_received, so tests compare with the full
        // history of the connection.
        connect(this, &QTcpSocket::readyRead, this, [this] { m_received += readAll(); });
        connectToHost(QHostAddress::LocalHost, port);
    }
    QByteArray received() const { return m_received; }

private:
    QByteArray m_received;
};

// The kernel's TCP state of a descriptor (TCP_ESTABLISHED, TCP_CLOSE_WAIT, TCP_CLOSE, ...).
int tcpState(int descriptor)
{
    tcp_info info {};
    socklen_t length = sizeof info;
    // TCP_INFO also works on a socket whose connection has ended, which closeVersusReset() needs.
    // A failed call gives -1, which equals none of the expected states.
    if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return -1;
    return info.tcpi_state;
}

} // namespace

class TestScriptedServer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void greeting_data();
    void greeting();
    void pop3Replier_data();
    void pop3Replier();
    void repliesFollowCompleteLines_data();
    void repliesFollowCompleteLines();
    void quit_data();
    void quit();
    void recordsEveryByteExactly();
    void closeVersusReset_data();
    void closeVersusReset();
};

void TestScriptedServer::greeting_data()
{
    QTest::addColumn<QByteArray>("greeting");
    QTest::newRow("plain") << QByteArray("+OK ready\r\n");
    // The length is given because the literal contains a NUL, at which the constructor would stop
    // otherwise: four characters of text and three odd bytes make 7.
    QTest::newRow("odd bytes, no line end") << QByteArray("+OK \0\x80\xff", 7);
    // With no greeting set, "next" must be the first thing the client gets.
    QTest::newRow("none") << QByteArray();
}

void TestScriptedServer::greeting()
{
    QFETCH(QByteArray, greeting);
    ScriptedServer server;
    QVERIFY(server.listen());
    // Set before the client connects, since the greeting goes out on connection.
    server.setGreeting(greeting);
    Client client(server.port());
    QVERIFY(server.waitForConnection());
    QCOMPARE(server.connectionCount(), 1);
    QVERIFY(server.client());
    // Whatever the server sends next must come right after the greeting, and nothing else.
    server.send("next");
    QTRY_COMPARE(client.received(), greeting + "next");
}

void TestScriptedServer::pop3Replier_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("reply");
    // As sent by RETR, with the dot line stuffed: 121 bytes, of which the added dot is not
    // counted, hence the "120 octets" in the replies below. The 41 fill characters bring it to
    // that size.
    const QByteArray message1 = "From: bob@example.org\r\nSubject: message 1\r\n\r\n"
                                "..a line that starts with a dot\r\n"
        + QByteArray(41, 'x') + "\r\n";
    const QByteArray top2 = "From: bob@example.org\r\nSubject: message 2\r\n\r\n";

    QTest::newRow("USER") << QByteArray("USER alice") << QByteArray("+OK\r\n");
    QTest::newRow("lower case") << QByteArray("user alice") << QByteArray("+OK\r\n");
    QTest::newRow("PASS") << QByteArray("PASS secret") << QByteArray("+OK logged in\r\n");
    // The total is the sum of the two sizes in LIST: 120 + 200 = 320.
    QTest::newRow("STAT") << QByteArray("STAT") << QByteArray("+OK 2 320\r\n");
    QTest::newRow("LIST") << QByteArray("LIST")
                          << QByteArray("+OK 2 messages\r\n1 120\r\n2 200\r\n.\r\n");
    QTest::newRow("LIST n") << QByteArray("LIST 2") << QByteArray("+OK 2 200\r\n");
    QTest::newRow("RETR, dot-stuffed")
        << QByteArray("RETR 1") << "+OK 120 octets\r\n" + message1 + ".\r\n";
    // Zero body lines still include the empty line that ends the headers; the row after this one
    // adds the first body line, stuffed as in RETR.
    QTest::newRow("TOP, headers only") << QByteArray("TOP 2 0") << "+OK\r\n" + top2 + ".\r\n";
    QTest::newRow("TOP, one body line")
        << QByteArray("TOP 2 1") << "+OK\r\n" + top2 + "..a line that starts with a dot\r\n.\r\n";
    QTest::newRow("DELE") << QByteArray("DELE 1") << QByteArray("+OK message 1 deleted\r\n");
    QTest::newRow("QUIT") << QByteArray("QUIT") << QByteArray("+OK bye\r\n");
    // There are two messages, so 3 is the first number out of range. An argument that is no number
    // and an unknown command get the same reply.
    QTest::newRow("no such message")
        << QByteArray("RETR 3") << QByteArray("-ERR no such message or unknown command\r\n");
    QTest::newRow("bad argument") << QByteArray("DELE one")
                                  << QByteArray("-ERR no such message or unknown command\r\n");
    QTest::newRow("unknown command")
        << QByteArray("UIDL") << QByteArray("-ERR no such message or unknown command\r\n");
}

void TestScriptedServer::pop3Replier()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, reply);
    // Called without a server or connection, so no row depends on an earlier login. The line comes
    // without its CRLF, as a replier gets it.
    QCOMPARE(ScriptedServer::pop3Replier(line), reply);
}

void TestScriptedServer::repliesFollowCompleteLines_data()
{
    QTest::addColumn<QByteArrayList>("writes");
    QTest::addColumn<QByteArray>("replies");
    QTest::newRow("one line") << QByteArrayList { "A\r\n" } << QByteArray("<A>\r\n");
    QTest::newRow("pipelined") << QByteArrayList { "A\r\nB\r\n" } << QByteArray("<A>\r\n<B>\r\n");
    // The CRLF itself is torn apart here: "AB" is complete only when the LF arrives at the head of
    // the third write, and "C" follows in the same write.
    QTest::newRow("split across writes")
        << QByteArrayList { "A", "B\r", "\nC\r\n" } << QByteArray("<AB>\r\n<C>\r\n");
    // Only CR and LF together end a line.
    QTest::newRow("bare LF and CR stay in the line")
        << QByteArrayList { "A\nB\rC\r\n" } << QByteArray("<A\nB\rC>\r\n");
    QTest::newRow("empty line") << QByteArrayList { "\r\n" } << QByteArray("<>\r\n");
    // The reply to the next line must then be the first thing the client sees.
    QTest::newRow("empty reply sends nothing")
        << QByteArrayList { "SILENT\r\nA\r\n" } << QByteArray("<A>\r\n");
}

void TestScriptedServer::repliesFollowCompleteLines()
{
    QFETCH(QByteArrayList, writes);
    QFETCH(QByteArray, replies);
    ScriptedServer server;
    QVERIFY(server.listen());
    // Puts the line in angle brackets, so the reply shows exactly where the server cut it and that
    // the CRLF was taken off.
    server.setReplier([](const QByteArray &line) -> QByteArray {
        return line == "SILENT" ? QByteArray() : "<" + line + ">\r\n";
    });
    Client client(server.port());
    QVERIFY(server.waitForConnection());
    QByteArray sent;
    for (const QByteArray &bytes : writes) {
        client.write(bytes);
        sent += bytes;
        QVERIFY(server.waitForReceived(sent)); // so each write reaches the server on its own
    }
    QTRY_COMPARE(client.received(), replies);
    // The record keeps the raw bytes, line ends included, whatever the replier made of them.
    QCOMPARE(server.received(), sent);
}

void TestScriptedServer::quit_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("closeOnQuit");
    QTest::newRow("QUIT closes") << QByteArray("QUIT") << true;
    QTest::newRow("quit closes") << QByteArray("quit") << true;
    QTest::newRow("stays open when told so") << QByteArray("QUIT") << false;
}

void TestScriptedServer::quit()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, closeOnQuit);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setReplier(&ScriptedServer::pop3Replier);
    // The replier supplies just the text of the reply; whether the connection closes after QUIT is
    // a setting of the server.
    server.setCloseOnQuit(closeOnQuit);
    Client client(server.port());
    // Created before QUIT is sent, so that the disconnect cannot be missed.
    QSignalSpy disconnected(&client, &QTcpSocket::disconnected);
    QVERIFY(server.waitForConnection());
    client.write(line + "\r\n");
    QTRY_COMPARE(client.received(), QByteArray("+OK bye\r\n"));
    // The full "+OK bye" has been received at this point, so the close may not cut off the reply.
    if (closeOnQuit) {
        QTRY_COMPARE(disconnected.count(), 1);
        QCOMPARE(client.error(), QAbstractSocket::RemoteHostClosedError);
        QVERIFY(server.waitForClientClosed());
    } else {
        // A further command that gets its answer shows that the server is still serving, not only
        // that the socket has not noticed a close yet.
        client.write("NOOP\r\n");
        QTRY_COMPARE(client.received(), QByteArray("+OK bye\r\n+OK\r\n"));
        QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
        QCOMPARE(disconnected.count(), 0);
    }
}

void TestScriptedServer::recordsEveryByteExactly()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    QByteArray everyByte;
    // The counter is an int because a char could not reach 256. The bytes include NUL, CR and LF,
    // which text handling would be likely to alter.
    for (int value = 0; value < 256; ++value)
        everyByte += char(value);
    const QByteArray first = everyByte + everyByte;
    // The explicit length keeps what follows the NUL: six letters and four more bytes.
    const QByteArray second("second\0\xff\r\n", 10);

    Client one(server.port());
    QVERIFY(server.waitForConnection());
    one.write(first);
    QVERIFY(server.waitForReceived(first));
    QCOMPARE(server.received(), first);

    // The first client stays connected. From here on received() covers the newer connection only,
    // while receivedAll() joins both in the order they came.
    Client two(server.port());
    QVERIFY(server.waitForConnections(2));
    QCOMPARE(server.connectionCount(), 2);
    two.write(second);
    QVERIFY(server.waitForReceived(QByteArray("\0\xff", 2))); // found in the middle
    // Polled, since the wait above is satisfied by two bytes from the middle and the CRLF after
    // them may still be on its way.
    QTRY_COMPARE(server.received(), second);
    QCOMPARE(server.receivedAll(), first + second);
    // This wait has to run out before it can return false, so it is kept short.
    QVERIFY(!server.waitForReceived("never sent", 50));
}

void TestScriptedServer::closeVersusReset_data()
{
    QTest::addColumn<bool>("reset");
    QTest::addColumn<int>("clientTcpState");
    QTest::newRow("orderly close") << false << int(TCP_CLOSE_WAIT);
    QTest::newRow("reset") << true << int(TCP_CLOSE);
}

void TestScriptedServer::closeVersusReset()
{
    QFETCH(bool, reset);
    QFETCH(int, clientTcpState);
    ScriptedServer server;
    QVERIFY(server.listen());
    Client client(server.port());
    QSignalSpy errors(&client, &QAbstractSocket::errorOccurred);
    QVERIFY(server.waitForConnection());
    // The client needs its own end connected before its descriptor can be duplicated below.
    QTRY_COMPARE(client.state(), QAbstractSocket::ConnectedState);
    // Qt reports both endings alike; a second descriptor on the client's socket outlives Qt's
    // and lets the kernel say what really arrived: FIN leaves it in CLOSE_WAIT, RST in CLOSE.
    const int descriptor = ::dup(int(client.socketDescriptor()));
    QVERIFY(descriptor >= 0);

    server.send("+OK partial");
    if (reset)
        server.resetClient();
    else
        server.closeClient();
    QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
    // Exactly one error in both cases, and the same one, which is why the kernel's state has to
    // tell them apart.
    QCOMPARE(errors.count(), 1);
    QCOMPARE(client.error(), QAbstractSocket::RemoteHostClosedError);
    // Checked for the orderly close only: a reset may discard data that the client has not read
    // yet.
    if (!reset)
        QCOMPARE(client.received(), QByteArray("+OK partial"));
    QCOMPARE(tcpState(descriptor), clientTcpState);

    ::close(descriptor); // the client's side is closed for good now
    // While the duplicate was open the kernel kept the client's socket alive, so after an orderly
    // close its FIN goes out only with the ::close() above; this wait has to come after it.
    QVERIFY(server.waitForClientClosed());
}

QTEST_GUILESS_MAIN(TestScriptedServer)
#include "tst_scripted_server.moc"
