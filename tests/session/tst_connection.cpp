/*
 * Tests making, refusing, timing out and losing a connection, and what that leaves in the
 * transcript, the reports and the controls. The session cases use a scripted server on this
 * machine or addresses that do not answer; socketRules() drives a ClientSocket directly.
 * connectToServer() returns before the connection is made, so the cases wait on the transcript,
 * the reports or the socket's state. An empty server name is written into the transcript as an
 * error, while the other failures go to the view's reports. Cases that look up test names need the
 * private network namespace and check for it first.
 */
#include "black_hole.h"
#include "cp1251.h"
#include "session_harness.h"
#include "skip.h"
#include "texts.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QUdpSocket>

using Control = SessionView::Control;

namespace {

// tests/support/hosts, which scripts/netns-run adds to the namespace's /etc/hosts.
const QString twoAddresses = QStringLiteral("two-addresses.pop3desk.test");

// Why the name service the namespace should have is not there, or "".
QString namesMissing()
{
    // Tested before the lookup below, which without the namespace would ask the machine's own name
    // service.
    if (qEnvironmentVariableIsSet("POP3DESK_NO_NETNS"))
        return QStringLiteral("no private network namespace, so no test names");
    // The lists are compared in order: addressesTakeTurns() depends on ::1 being the first address
    // tried.
    const QList<QHostAddress> expected { QHostAddress::LocalHostIPv6, QHostAddress::LocalHost };
    if (QHostInfo::fromName(twoAddresses).addresses() != expected)
        return twoAddresses
            + QStringLiteral(" does not resolve to ::1, 127.0.0.1: run the test through "
                             "scripts/netns-run, which adds it");
    return {};
}

} // namespace

class tst_Connection : public QObject {
    Q_OBJECT
private slots:
    void fixedTexts_data();
    void fixedTexts();
    void emptyServerName();
    void nameThatDoesNotResolve();
    void refusedConnection();
    void sameHostAgainIgnoringCase();
    void otherHostWhileConnected();
    void connectAgainAfterServerClosed();
    void greetingArrivesAfterConnect();
    void listReplyInSeveralBlocks();
    void replyAfterListBegin();
    void resetIsReportedOrderlyCloseIsNot();
    void addressesTakeTurns();
    void connectTimeLimit_data();
    void connectTimeLimit();
    void socketRules();
    void reportText_data();
    void reportText();
};

// Compares the program's texts with the constants in fixed, which the session tests use as
// expected values, so a changed text shows here by name and not just as a failed transcript
// elsewhere.
void tst_Connection::fixedTexts_data()
{
    QTest::addColumn<QByteArray>("actual");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("initialising") << texts::initialising() << fixed::initialising;
    QTest::newRow("initialised") << texts::initialised() << fixed::initialised;
    QTest::newRow("not initialised") << texts::notInitialised() << fixed::notInitialised;
    QTest::newRow("sending") << texts::sendingCommand() << fixed::sending;
    QTest::newRow("replies") << texts::serverReplies() << fixed::replies;
}

void tst_Connection::fixedTexts()
{
    QFETCH(QByteArray, actual);
    QFETCH(QByteArray, expected);
    QCOMPARE(actual, expected);
}

void tst_Connection::emptyServerName()
{
    SessionHarness h;
    h.view.server.clear();
    h.session->connectToServer();
    const QList<QByteArray> lines = Transcript::splitLines(h.transcript().bytes());
    // The transcript ends in CR LF, so splitting gives three lines and an empty fourth.
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines[0], fixed::initialising);
    QVERIFY2(lines[1].startsWith("ESocketError>>"), lines[1].constData());
    // The prefix ESocketError>> is 14 characters long, and the message starts right after it.
    QCOMPARE(lines[1].mid(14), cp1251::encode(u"Не указано имя сервера"));
    QCOMPARE(lines[2], fixed::notInitialised);
    QVERIFY(h.view.enabled.value(Control::Login));
    QVERIFY(h.view.enabled.value(Control::LogOut));
    QVERIFY(h.view.reports.isEmpty());
}

void tst_Connection::nameThatDoesNotResolve()
{
    if (qEnvironmentVariableIsSet("POP3DESK_NO_NETNS"))
        SKIP_OR_FAIL("a name lookup outside a private network namespace could leave the machine");
    SessionHarness h;
    // The .invalid domain is reserved, so the name never resolves.
    h.view.server = QStringLiteral("no-such-host.invalid");
    h.session->connectToServer();
    // The initialised line is written when the attempt starts, so it stands in the transcript
    // although the lookup then fails.
    QCOMPARE(h.transcript().bytes(), fixed::initialising + "\r\n" + fixed::initialised + "\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(h.view.reports.size(), 1, 15000);
    QCOMPARE(h.view.reports[0], QStringLiteral("Сервер no-such-host.invalid не найден."));
    // The failure is reported, never written into the transcript.
    QCOMPARE(h.transcript().bytes(), fixed::initialising + "\r\n" + fixed::initialised + "\r\n");
    QVERIFY(h.view.enabled.value(Control::Login));
}

void tst_Connection::refusedConnection()
{
    SessionHarness h;
    quint16 closedPort = 0;
    {
        // The probe takes a free port and gives it up at the end of the block, which leaves a port
        // number with no listener behind it.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
    Pop3Session::Options options;
    options.port = closedPort;
    // The closed port needs a session of its own; the harness supplies just the view.
    Pop3Session session(h.view, options);
    session.connectToServer();
    QTRY_COMPARE(h.view.reports.size(), 1);
    QVERIFY2(h.view.reports[0].contains(QStringLiteral("отказал")), qPrintable(h.view.reports[0]));
    // The failure is reported, never written into the transcript.
    QCOMPARE(
        session.transcript().bytes(), fixed::initialising + "\r\n" + fixed::initialised + "\r\n");
}

void tst_Connection::sameHostAgainIgnoringCase()
{
    SessionHarness h;
    h.view.server = QStringLiteral("localhost");
    QVERIFY(h.connectAndGreet());
    h.view.items = { "1", "2" };
    // Host names compare without regard to case, so this is the host already connected to: two
    // lines are written and the list is emptied, but no second connection is made.
    h.view.server = QStringLiteral("LocalHOST");
    const QByteArray before = h.transcript().bytes();
    h.session->connectToServer();
    QCOMPARE(h.transcript().bytes(),
        before + fixed::initialising + "\r\n" + fixed::initialised + "\r\n");
    QVERIFY(h.view.items.isEmpty());
    QVERIFY(h.session->socket().isActive());
    QCOMPARE(h.server.connectionCount(), 1);
    QVERIFY(h.view.reports.isEmpty());
}

void tst_Connection::otherHostWhileConnected()
{
    SessionHarness h;
    QVERIFY(h.connectAndGreet());
    h.view.items = { "1", "2" };
    // Emptied so that a control enabled by the refused call would show up below.
    h.view.enabled.clear();
    h.view.server = QStringLiteral("localhost");
    const QByteArray before = h.transcript().bytes();
    h.session->connectToServer();
    QCOMPARE(h.view.reports.size(), 1);
    QVERIFY2(
        h.view.reports[0].contains(QStringLiteral("127.0.0.1")), qPrintable(h.view.reports[0]));
    // The attempt stops after its first line, and the connection to the old host stays up.
    QCOMPARE(h.transcript().bytes(), before + fixed::initialising + "\r\n");
    QVERIFY(h.view.items.isEmpty());
    QVERIFY(h.view.enabled.isEmpty()); // nothing enabled by the failed connect
    QCOMPARE(h.session->socket().host(), QStringLiteral("127.0.0.1"));
    QVERIFY(h.session->socket().isActive());
}

void tst_Connection::connectAgainAfterServerClosed()
{
    SessionHarness h;
    QVERIFY(h.connectAndGreet("+OK first\r\n"));
    h.server.closeClient();
    // The session must have seen the close first: while it is still active, a connect to the same
    // host makes no new connection.
    QTRY_VERIFY(!h.session->socket().isActive());
    QVERIFY(h.view.reports.isEmpty()); // an orderly close is quiet
    QVERIFY(h.connectAndGreet("+OK second\r\n"));
    QCOMPARE(h.server.connectionCount(), 2);
    QVERIFY(h.transcript().bytes().endsWith("+OK second\r\n\r\n"));
    QVERIFY(h.view.reports.isEmpty());
}

void tst_Connection::greetingArrivesAfterConnect()
{
    SessionHarness h;
    QVERIFY(h.connectAndGreet("+OK POP3 ready\r\n"));
    // The greeting comes in through reply intake, with no header line before it.
    QCOMPARE(h.transcript().bytes(),
        fixed::initialising + "\r\n" + fixed::initialised + "\r\n+OK POP3 ready\r\n\r\n");
    // Two lines of connecting, the greeting, and the empty line added after its block.
    QCOMPARE(h.session->LineCount(), 4);
}

void tst_Connection::listReplyInSeveralBlocks()
{
    SessionHarness h;
    QVERIFY(h.connectAndGreet());
    h.session->list();
    QCOMPARE(h.session->ListMarker(), QByteArray("LIST"));
    QVERIFY(h.server.waitForReceived("LIST\r\n"));

    h.server.send("+OK 2 messages\r\n");
    // The first block of the reply moves the marker from LIST to LIST_begin and clears the
    // transcript; later blocks are appended and the marker stays.
    QTRY_COMPARE(h.session->ListMarker(), QByteArray("LIST_begin"));
    // The first block cleared everything written before it, the command lines included.
    QCOMPARE(h.transcript().bytes(), QByteArray("+OK 2 messages\r\n\r\n"));
    QCOMPARE(h.session->LineCount(), 2);

    h.server.send("1 120\r\n");
    // Each block counts its own lines and one empty line: 2 after the first, 2 more make 4, and
    // the last block's two lines and its empty one make 7.
    QTRY_COMPARE(h.session->LineCount(), 4);
    h.server.send("2 200\r\n.\r\n");
    QTRY_COMPARE(h.session->LineCount(), 7);
    QCOMPARE(h.transcript().bytes(),
        QByteArray("+OK 2 messages\r\n\r\n1 120\r\n\r\n2 200\r\n.\r\n\r\n"));
    QCOMPARE(h.session->ListMarker(), QByteArray("LIST_begin"));
}

void tst_Connection::replyAfterListBegin()
{
    SessionHarness h;
    h.server.setReplier(&ScriptedServer::pop3Replier);
    QVERIFY(h.connectAndGreet());
    h.session->list();
    const QByteArray listed = ScriptedServer::pop3Replier("LIST") + "\r\n";
    QTRY_COMPARE(h.transcript().bytes(), listed);
    QCOMPARE(h.session->LineCount(), 5); // status, two scan lines, ".", the empty line after
    h.view.selector = "1";
    h.session->retrieve();
    // Appended after the LIST reply; nothing is cleared.
    QTRY_COMPARE(h.transcript().bytes(),
        listed + "\r\n" + fixed::sending + "\r\nRETR 1\r\n" + fixed::replies + "\r\n"
            + ScriptedServer::pop3Replier("RETR 1") + "\r\n");
    QCOMPARE(h.session->ListMarker(), QByteArray("LIST_begin"));
    // 5 before, 4 lines written for RETR, 7 lines of its reply and the empty line after them.
    QCOMPARE(h.session->LineCount(), 17);
}

void tst_Connection::resetIsReportedOrderlyCloseIsNot()
{
    SessionHarness h;
    QVERIFY(h.connectAndGreet());
    h.server.send("+OK half a re");
    // The text has to be in before the reset, since a reset may discard data not yet read.
    QTRY_VERIFY(h.transcript().bytes().contains("half a re"));
    h.server.resetClient();
    QTRY_COMPARE(h.view.reports.size(), 1);
    QVERIFY2(h.view.reports[0].contains(QStringLiteral("сброшено")), qPrintable(h.view.reports[0]));
    QVERIFY(!h.session->socket().isActive());
}

// RFC 8305: the first address (::1) takes no connections and refuses none; the second one is
// tried beside it after the attempt delay and wins.
void tst_Connection::addressesTakeTurns()
{
    if (const QString reason = namesMissing(); !reason.isEmpty())
        SKIP_OR_FAIL(qPrintable(reason));
    SessionHarness h;
    BlackHole hole;
    // Both addresses are tried on one port, so the silent listener on ::1 takes the server's port
    // number.
    QVERIFY(hole.listen(QHostAddress::LocalHostIPv6, h.server.port()));
    h.view.server = twoAddresses;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(h.connectAndGreet());
    // Not before the delay (a coarse timer may fire up to 5 % early): the second address was
    // not raced from the start.
    QVERIFY2(clock.elapsed() >= Connector::AttemptDelayMs * 95 / 100,
        qPrintable(QString::number(clock.elapsed())));
    // The address that lost leaves no trace in the transcript or the reports.
    QCOMPARE(h.transcript().bytes(),
        fixed::initialising + "\r\n" + fixed::initialised + "\r\n+OK ready\r\n\r\n");
    QCOMPARE(h.server.connectionCount(), 1);
    QVERIFY(h.view.reports.isEmpty());
    QVERIFY(!h.session->socket().isConnecting());
    // The command reaches the server, so the session holds the socket that won and not the silent
    // one.
    h.session->sendCommand("NOOP", false);
    QVERIFY(h.server.waitForReceived("NOOP\r\n"));
}

void tst_Connection::connectTimeLimit_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QList<QHostAddress>>("holes"); // addresses that do not answer, one port
    QTest::addColumn<bool>("silentNameServer");
    QTest::addColumn<QString>("report"); // "%port": the port

    const QList<QHostAddress> none;
    QTest::newRow("an address that does not answer")
        << QStringLiteral("::1") << QList<QHostAddress> { QHostAddress::LocalHostIPv6 } << false
        << QStringLiteral("Сервер ::1 не ответил на соединение на порту %port за 700 мс.");
    // arg() fills in %1 and leaves %port, which has no digit after the percent sign;
    // connectTimeLimit() replaces that once the port is known.
    QTest::newRow("two addresses, neither answers")
        << twoAddresses
        << QList<QHostAddress> { QHostAddress::LocalHostIPv6, QHostAddress::LocalHost } << false
        << QStringLiteral("Сервер %1 не ответил на соединение на порту %port за 700 мс.")
               .arg(twoAddresses);
    // Here the limit runs out during the lookup, so the message speaks of the lookup and names no
    // port.
    QTest::newRow("a name server that does not answer")
        << QStringLiteral("unanswered.pop3desk.test") << none << true
        << QStringLiteral("Сервер unanswered.pop3desk.test не найден: поиск имени не "
                          "закончился за 700 мс.");
}

// The connection, name lookup included, has a time limit; what was awaited is reported, and
// nothing is left under way.
void tst_Connection::connectTimeLimit()
{
    QFETCH(QString, host);
    QFETCH(QList<QHostAddress>, holes);
    QFETCH(bool, silentNameServer);
    QFETCH(QString, report);
    if (const QString reason = namesMissing(); !reason.isEmpty())
        SKIP_OR_FAIL(qPrintable(reason));
    // Held until the end of the case, since the ports must stay taken while the session tries
    // them.
    std::vector<std::unique_ptr<BlackHole>> blackHoles;
    // Port 0 lets the first listener take a free port, and the next address gets the same number,
    // as a session tries its addresses on one port. With no holes it stays 0, which does no harm:
    // the lookup does not finish, so no connection is tried.
    quint16 port = 0;
    for (const QHostAddress &address : holes) {
        blackHoles.push_back(std::make_unique<BlackHole>());
        QVERIFY(blackHoles.back()->listen(address, port));
        port = blackHoles.back()->port();
    }
    // The namespace's resolver asks 127.0.0.1; bound here, nothing there answers.
    QUdpSocket nameServer;
    // A query to a bound port that is never read simply goes unanswered; with nothing bound, the
    // lookup could fail at once and not reach the limit.
    if (silentNameServer)
        QVERIFY(nameServer.bind(QHostAddress::LocalHost, 53));

    FakeView view;
    view.server = host;
    Pop3Session::Options options;
    options.port = port;
    Pop3Session session(view, options);
    // Set before connecting; the expected messages name the same 700 ms.
    session.socket().setConnectLimit(700);
    session.connectToServer();
    QVERIFY(session.socket().isConnecting());
    QTRY_COMPARE_WITH_TIMEOUT(view.reports.size(), 1, 10000);
    QCOMPARE(view.reports[0], report.replace(QStringLiteral("%port"), QString::number(port)));
    QVERIFY(!session.socket().isConnecting());
    QVERIFY(!session.socket().isActive());
    QCOMPARE(
        session.transcript().bytes(), fixed::initialising + "\r\n" + fixed::initialised + "\r\n");
}

void tst_Connection::socketRules()
{
    // Uses the socket without a session to check its own rules: open() needs a host, and while
    // connected the host and port may be set again to the same value but not changed.
    ScriptedServer server;
    QVERIFY(server.listen());
    ClientSocket socket;
    QVERIFY_THROWS_EXCEPTION(SessionError, socket.open()); // no host yet
    socket.setHost(QStringLiteral("127.0.0.1"));
    socket.setPort(server.port());
    QSignalSpy ready(&socket, &ClientSocket::readyRead);
    socket.open();
    QVERIFY(!socket.isActive()); // open returns before the connection is made
    QVERIFY(server.waitForConnection());
    QTRY_VERIFY(socket.isActive());

    socket.open(); // does nothing while connected
    socket.setPort(server.port()); // the same port again changes nothing
    socket.setHost(QStringLiteral("127.0.0.1"));
    QVERIFY_THROWS_EXCEPTION(SessionError, socket.setPort(server.port() + 1));
    QVERIFY_THROWS_EXCEPTION(SessionError, socket.setHost(QStringLiteral("127.0.0.2")));
    QCOMPARE(server.connectionCount(), 1);

    // The length is given because the text holds a zero byte, at which a plain literal would end.
    // receiveText() must return all three bytes and then nothing, since the first call took
    // everything.
    server.send(QByteArray("a\0b", 3));
    QVERIFY(ready.wait());
    QCOMPARE(socket.receiveText(), QByteArray("a\0b", 3));
    QCOMPARE(socket.receiveText(), QByteArray());

    socket.setHost(QStringLiteral("127.0.0.1"));
    // The connection still works after the two refused changes.
    socket.sendText("NOOP\r\n");
    QVERIFY(server.waitForReceived("NOOP\r\n"));
    QCOMPARE(server.received(), QByteArray("NOOP\r\n"));
}

// A full stop is added when the last character sorts after the full stop: the slash comes right
// after it and gets one, while the exclamation mark and the hyphen come before it and do not. An
// empty text stays empty.
void tst_Connection::reportText_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("letter") << QStringLiteral("Host not found")
                            << QStringLiteral("Host not found.");
    QTest::newRow("Cyrillic") << QStringLiteral("Сервер не найден")
                              << QStringLiteral("Сервер не найден.");
    QTest::newRow("full stop") << QStringLiteral("Done.") << QStringLiteral("Done.");
    QTest::newRow("exclamation (below the full stop)")
        << QStringLiteral("Stop!") << QStringLiteral("Stop!");
    QTest::newRow("hyphen (below)") << QStringLiteral("a-") << QStringLiteral("a-");
    QTest::newRow("slash (above)") << QStringLiteral("a/") << QStringLiteral("a/.");
    QTest::newRow("digit") << QStringLiteral("port 110") << QStringLiteral("port 110.");
    QTest::newRow("empty") << QString() << QString();
}

void tst_Connection::reportText()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(Pop3Session::reportText(message), shown);
}

// The moc output is included below because the Q_OBJECT class is declared in this source file and
// not in a header.
QTEST_GUILESS_MAIN(tst_Connection)
#include "tst_connection.moc"
