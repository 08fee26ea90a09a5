#include "session_harness.h"

#include "signin/salted_password.h"

#include <QTimer>

// Sign-in against servers that try to fool it or wear it out: the server says X, the client
// must not be signed in, stalled or made to show a secret.

using Control = SessionView::Control;
using signin::Method;

namespace {

// The nonce of a SCRAM client-first-message sent on the AUTH line ("n,,n=user,r=<nonce>").
QByteArray clientNonce(const QByteArray &authLine)
{
    const QByteArray message = QByteArray::fromBase64(authLine.mid(authLine.lastIndexOf(' ') + 1));
    return message.mid(message.indexOf(",r=") + 3);
}

QByteArray challenge(const QByteArray &text) { return "+ " + text.toBase64() + "\r\n"; }

// Counts the turns of the event loop.
struct LoopTurns {
    int count = 0;
    QTimer timer;
    LoopTurns()
    {
        timer.setInterval(0);
        QObject::connect(&timer, &QTimer::timeout, [this] { ++count; });
        timer.start();
    }
};

} // namespace

class tst_HostileSignIn : public QObject {
    Q_OBJECT
private slots:
    void scramWithoutSignature();
    void scramIterationCount_data();
    void scramIterationCount();
    void newLoginWhileClientComputes();
    void endlessContinuations_data();
    void endlessContinuations();
    void handTypedAuthUnderAnEarlierReply_data();
    void handTypedAuthUnderAnEarlierReply();
    void loginRefusedBeforeTls();
};

// RFC 5802: the server's signature (v=) is its proof that it knew the password. A server
// that says "+OK" without it has proved nothing, and the client does not count itself in.
void tst_HostileSignIn::scramWithoutSignature()
{
    SessionHarness h;
    h.server.setReplier([](const QByteArray &line) -> QByteArray {
        if (line.startsWith("AUTH SCRAM-SHA-256 "))
            return challenge("r=" + clientNonce(line) + "srv,s=QSXCR+Q6sek8bf92,i=4096");
        if (line.startsWith("Yz1iaXdz")) // "c=biws": the client's final message
            return "+OK Logged in.\r\n";
        return "-ERR not in the script\r\n";
    });
    QVERIFY(h.connectAndGreet());
    h.view.user = "user";
    h.view.pass = "pencil";
    h.view.signIn = { Method::ScramSha256, true };
    h.session->login(h.view.pass);
    QTRY_VERIFY(!h.session->signingIn());
    QTRY_COMPARE(h.view.reports.size(), 1);
    QVERIFY2(h.view.reports.first().contains(QStringLiteral("не доказал, что знает пароль")),
        qPrintable(h.view.reports.first()));
    QVERIFY(!h.view.enabled.value(Control::List));
    QVERIFY(!h.view.enabled.value(Control::Selector));
}

void tst_HostileSignIn::scramIterationCount_data()
{
    QTest::addColumn<QByteArray>("count");
    QTest::addColumn<bool>("taken");
    QTest::newRow("2^32 - 1") << QByteArray("4294967295") << false;
    QTest::newRow("one above the bound")
        << QByteArray::number(signin::MaxScramIterations + 1) << false;
    QTest::newRow("far beyond 32 bits") << QByteArray("99999999999999999999") << false;
    QTest::newRow("zero") << QByteArray("0") << false;
    QTest::newRow("a million, taken") << QByteArray("1000000") << true;
}

// A count no honest server uses is refused at once; one that is honest but long is computed
// while the window goes on answering.
void tst_HostileSignIn::scramIterationCount()
{
    QFETCH(QByteArray, count);
    QFETCH(bool, taken);
    SessionHarness h;
    h.server.setReplier([&](const QByteArray &line) -> QByteArray {
        if (line.startsWith("AUTH SCRAM-SHA-1 "))
            return challenge("r=" + clientNonce(line) + "srv,s=QSXCR+Q6sek8bf92,i=" + count);
        if (line == "*")
            return "-ERR Authentication aborted\r\n";
        return {};
    });
    QVERIFY(h.connectAndGreet());
    h.view.user = "user";
    h.view.pass = "pencil";
    h.view.signIn = { Method::ScramSha1, true };
    h.session->login(h.view.pass);
    QVERIFY(h.server.waitForReceived("AUTH SCRAM-SHA-1 "));
    const LoopTurns turns;
    if (!taken) {
        QVERIFY(h.server.waitForReceived("\r\n*\r\n"));
        QTRY_COMPARE(h.view.reports.size(), 1);
        QVERIFY2(h.view.reports.first().contains(QStringLiteral("итераций PBKDF2")),
            qPrintable(h.view.reports.first()));
        QVERIFY(!h.session->signingIn());
        return;
    }
    // The proof comes once the salted password is made; the event loop turns all the while
    // (computed on the event loop's own thread it would not turn once until then).
    QVERIFY(h.server.waitForReceived("\r\nYz1iaXdz", 60000));
    QVERIFY2(turns.count > 50, qPrintable(QString::number(turns.count)));
    QVERIFY(h.view.reports.isEmpty());
    QVERIFY(h.session->signingIn());
}

// A Login pressed again while the salted password is computed: the first exchange is dropped,
// its work with it, and only the new one goes on.
void tst_HostileSignIn::newLoginWhileClientComputes()
{
    SessionHarness h;
    h.server.setReplier([&](const QByteArray &line) -> QByteArray {
        if (line.startsWith("AUTH SCRAM-SHA-256 "))
            return challenge("r=" + clientNonce(line) + "srv,s=QSXCR+Q6sek8bf92,i="
                       + QByteArray::number(signin::MaxScramIterations))
                // A line nobody asked for: shown, read by nobody.
                + "+ \r\n";
        if (line.startsWith("AUTH PLAIN "))
            return "+OK Logged in.\r\n";
        return {};
    });
    QVERIFY(h.connectAndGreet());
    h.view.user = "user";
    h.view.pass = "pencil";
    h.view.signIn = { Method::ScramSha256, true };
    h.session->login(h.view.pass);
    QVERIFY(h.server.waitForReceived("AUTH SCRAM-SHA-256 "));
    QTRY_VERIFY(h.transcript().bytes().contains("\r\n+ \r\n"));
    QVERIFY(h.session->signingIn());
    h.view.signIn = { Method::Plain, true };
    h.session->login(h.view.pass);
    QTRY_VERIFY(h.view.enabled.value(Control::List));
    QVERIFY(!h.session->signingIn());
    QVERIFY(h.view.reports.isEmpty());
    h.session->sendCommand("NOOP", false);
    QVERIFY(h.server.waitForReceived("NOOP\r\n"));
    QVERIFY(!h.server.received().contains("Yz1iaXdz"));
}

void tst_HostileSignIn::endlessContinuations_data()
{
    QTest::addColumn<Method>("method");
    QTest::addColumn<bool>("oneLine");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("CRAM-MD5")
        << Method::CramMd5 << false
        << QByteArray("+ PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n");
    QTest::newRow("XOAUTH2") << Method::XOAuth2 << true << QByteArray("+ e30=\r\n");
    QTest::newRow("OAUTHBEARER") << Method::OAuthBearer << true << QByteArray("+ \r\n");
    QTest::newRow("LOGIN") << Method::Login << false << QByteArray("+ \r\n");
}

// A server that answers every line with another challenge: each reply would restart the
// step's time limit, so the client itself ends it.
void tst_HostileSignIn::endlessContinuations()
{
    QFETCH(Method, method);
    QFETCH(bool, oneLine);
    QFETCH(QByteArray, reply);
    SessionHarness h;
    h.server.setReplier([&](const QByteArray &line) -> QByteArray {
        return line == "*" ? QByteArray("-ERR Authentication aborted\r\n") : reply;
    });
    QVERIFY(h.connectAndGreet());
    h.view.user = "tim";
    h.view.pass = "tanstaaftanstaaf";
    h.view.signIn = { method, oneLine };
    h.session->login(h.view.pass);
    QVERIFY(h.server.waitForReceived("\r\n*\r\n"));
    QTRY_VERIFY(!h.session->signingIn());
    QTRY_COMPARE(h.view.reports.size(), 1);
    // The AUTH line, the mechanism's own answers, two more at most, the cancel.
    const qsizetype sent = h.server.received().count("\r\n");
    QVERIFY2(sent <= 6, qPrintable(QString::number(sent)));
    QVERIFY(h.server.received().endsWith("\r\n*\r\n"));
    QVERIFY(!h.view.enabled.value(Control::List));
}

void tst_HostileSignIn::handTypedAuthUnderAnEarlierReply_data()
{
    QTest::addColumn<QString>("before");
    QTest::newRow("greeting still to come") << "greeting";
    QTest::newRow("reply to NOOP still to come") << "noop";
}

// A hidden AUTH typed by hand ends only with its own reply: a reply to something sent before
// it does not end the exchange, and the next line (the base64 of name and password) stays
// hidden.
void tst_HostileSignIn::handTypedAuthUnderAnEarlierReply()
{
    QFETCH(QString, before);
    SessionHarness h;
    QByteArray earlier;
    if (before == QLatin1String("greeting")) {
        h.server.setGreeting({});
        h.session->connectToServer();
        QVERIFY(h.server.waitForConnection());
        QTRY_VERIFY(h.session->socket().isActive());
        earlier = "+OK ready\r\n";
    } else {
        QVERIFY(h.connectAndGreet());
        h.session->sendCommand("NOOP", false);
        QVERIFY(h.server.waitForReceived("NOOP\r\n"));
        earlier = "+OK\r\n";
    }
    h.session->sendCommand("AUTH PLAIN", true);
    QVERIFY(h.server.waitForReceived("AUTH PLAIN\r\n"));
    QVERIFY(h.session->hidesNextCommand());
    // The earlier reply, then the continuation.
    h.server.send(earlier);
    QTRY_VERIFY(h.transcript().bytes().contains(earlier));
    QVERIFY(h.session->hidesNextCommand());
    h.server.send("+ \r\n");
    QTRY_VERIFY(h.transcript().bytes().endsWith("+ \r\n\r\n"));
    QVERIFY(h.session->hidesNextCommand());

    const QByteArray secret = "AHRpbQB0YW5zdGFhZnRhbnN0YWFm";
    h.session->sendCommand(secret, false);
    QVERIFY(h.server.waitForReceived(secret + "\r\n"));
    QVERIFY(!h.transcript().bytes().contains(secret));
    QVERIFY(h.transcript().bytes().contains("\r\n********\r\n"));
    h.server.send("+OK Logged in.\r\n");
    QTRY_VERIFY(!h.session->hidesNextCommand());
    h.session->sendCommand("STAT", false);
    QTRY_VERIFY(h.transcript().bytes().contains("\r\nSTAT\r\n"));
}

// In a TLS mode nothing goes out before the handshake: a Login then is not under way, and
// gets no later report that the server did not answer.
void tst_HostileSignIn::loginRefusedBeforeTls()
{
    SessionHarness h(2, 20, 200);
    h.view.choice.security = Security::Tls;
    h.view.choice.port = h.server.port();
    h.session->connectToServer();
    QVERIFY(h.server.waitForConnection()); // the handshake waits for a server that says nothing
    h.view.user = "tim";
    h.view.pass = "tanstaaftanstaaf";
    h.view.signIn = { Method::Plain, true };
    h.session->login(h.view.pass);
    QCOMPARE(h.view.reports.size(), 1);
    QVERIFY2(h.view.reports.first().contains(QStringLiteral("не передана")),
        qPrintable(h.view.reports.first()));
    QVERIFY(!h.session->signingIn());
    QVERIFY(!h.server.received().contains("AUTH"));
}

QTEST_GUILESS_MAIN(tst_HostileSignIn)
#include "tst_hostile_sign_in.moc"
