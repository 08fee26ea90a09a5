#include "cp1251.h"
#include "session_harness.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

// Login with a method from the sign-in menu, against a scripted peer: what goes on the wire,
// byte for byte, what the transcript shows, and when each line goes out.

using Control = SessionView::Control;
using signin::Method;

namespace {

QByteArray lines(std::initializer_list<QByteArray> list)
{
    QByteArray out;
    for (const QByteArray &l : list)
        out += l + "\r\n";
    return out;
}

// One line the client must send, and the server's answer to it.
struct Exchange {
    QByteArray line;
    QByteArray reply;
};
using Script = QList<Exchange>;

const QByteArray &S = fixed::sending;
const QByteArray &R = fixed::replies;
const QByteArray &D = fixed::decoded;

} // namespace

Q_DECLARE_METATYPE(Exchange)

class tst_LoginMethods : public QObject {
    Q_OBJECT
private slots:
    void wireAndTranscript_data();
    void wireAndTranscript();
    void eachLineWaitsForItsReply();
    void timeLimit();
    void repliesTakenInOrder_data();
    void repliesTakenInOrder();
    void apopWithoutStamp();
};

void tst_LoginMethods::wireAndTranscript_data()
{
    QTest::addColumn<Method>("method");
    QTest::addColumn<bool>("oneLine");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("secret");
    QTest::addColumn<Script>("script"); // in order; the wire is its lines and nothing else
    QTest::addColumn<QByteArray>("transcript"); // from Login on
    QTest::addColumn<QString>("report"); // "" for none

    // The documented XOAUTH2 example: user=someuser@example.com ^A auth=Bearer ya29... ^A ^A.
    const QByteArray user = "someuser@example.com";
    const QByteArray token = "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg";
    const QByteArray xoauth2 = "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRm"
                               "dDRxbVRjMk52YjNSbGNrQmhkSFJoZG1semRHRXVZMjl0Q2cBAQ==";
    // A bad token: the error as a JSON challenge first (the large providers send such).
    const QByteArray json
        = R"({"status":"401","schemes":"Bearer","scope":"https://mail.google.com/"})";
    const QByteArray error = "+ " + json.toBase64();

    QTest::newRow("XOAUTH2, one line")
        << Method::XOAuth2 << true << user << token
        << Script { { "AUTH XOAUTH2 " + xoauth2, "+OK Logged in." } }
        << lines({ "", S, "AUTH ********", R, "+OK Logged in.", "" }) << QString();
    QTest::newRow("XOAUTH2, two steps")
        << Method::XOAuth2 << false << user << token
        << Script { { "AUTH XOAUTH2", "+ " }, { xoauth2, "+OK Logged in." } }
        << lines({ "", S, "AUTH XOAUTH2", R, "+ ", "", D, "", S, "********", R, "+OK Logged in.",
               "" })
        << QString();
    QTest::newRow("XOAUTH2, refused")
        << Method::XOAuth2 << true << user << token
        << Script { { "AUTH XOAUTH2 " + xoauth2, error },
               { "", "-ERR [AUTH] Invalid credentials" } }
        << lines({ "", S, "AUTH ********", R, error, "", D + json, "", S, "", R,
               "-ERR [AUTH] Invalid credentials", "" })
        << QStringLiteral("Сервер отказал во входе (AUTH XOAUTH2): «-ERR [AUTH] Invalid "
                          "credentials»; перед этим он сообщил: «%1».")
               .arg(QString::fromUtf8(json));

    // RFC 7628 §3.1, with this connection's host and port.
    const QByteArray bearer = "n,a=someuser@example.com,\x01host=127.0.0.1\x01port=%1\x01"
                              "auth=Bearer "
        + token + "\x01\x01";
    const QByteArray rfc7628 = R"({"status":"invalid_token","scope":"example_scope"})";
    QTest::newRow("OAUTHBEARER, one line")
        << Method::OAuthBearer << true << user << token
        << Script { { "AUTH OAUTHBEARER " + bearer, "+OK Logged in." } }
        << lines({ "", S, "AUTH ********", R, "+OK Logged in.", "" }) << QString();
    QTest::newRow("OAUTHBEARER, two steps, refused")
        << Method::OAuthBearer << false << user << token
        << Script { { "AUTH OAUTHBEARER", "+" }, { bearer, "+ " + rfc7628.toBase64() },
               { "AQ==", "-ERR [AUTH] Authentication failed." } }
        << lines({ "", S, "AUTH OAUTHBEARER", R, "+", "", D, "", S, "********", R,
               "+ " + rfc7628.toBase64(), "", D + rfc7628, "", S, "AQ==", R,
               "-ERR [AUTH] Authentication failed.", "" })
        << QStringLiteral("Сервер отказал во входе (AUTH OAUTHBEARER): «-ERR [AUTH] "
                          "Authentication failed.»; перед этим он сообщил: «%1».")
               .arg(QString::fromUtf8(rfc7628));

    // A challenge the client cannot take: it cancels (RFC 5034 §4), and the report says why.
    QTest::newRow("PLAIN, asked twice")
        << Method::Plain << true << QByteArray("tim") << QByteArray("tanstaaftanstaaf")
        << Script { { "AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm", "+ Zm9v" },
               { "*", "-ERR Authentication aborted" } }
        << lines({ "", S, "AUTH ********", R, "+ Zm9v", "", D + "foo", "", S, "*", R,
               "-ERR Authentication aborted", "" })
        << QStringLiteral("Вход AUTH PLAIN прерван: PLAIN не ждёт "
                          "запросов сервера.");
    // A challenge is shown as one line: line breaks, control bytes and bytes past ASCII as
    // \xNN, so a server cannot write lines that pass for the program's own.
    const QByteArray forged = "\r\n" + cp1251::encode(u"TLS установлен") + "\r\n";
    QTest::newRow("PLAIN, asked with forged lines")
        << Method::Plain << true << QByteArray("tim") << QByteArray("tanstaaftanstaaf")
        << Script { { "AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm", "+ " + forged.toBase64() },
               { "*", "-ERR Authentication aborted" } }
        << lines({ "", S, "AUTH ********", R, "+ " + forged.toBase64(), "",
               D + "\\x0D\\x0ATLS \\xF3\\xF1\\xF2\\xE0\\xED\\xEE\\xE2\\xEB\\xE5\\xED\\x0D\\x0A", "",
               S, "*", R, "-ERR Authentication aborted", "" })
        << QStringLiteral("Вход AUTH PLAIN прерван: PLAIN не ждёт "
                          "запросов сервера.");
    const QByteArray binary("NTLMSSP\x00\x02\\\xff", 11);
    QTest::newRow("PLAIN, asked with binary bytes")
        << Method::Plain << true << QByteArray("tim") << QByteArray("tanstaaftanstaaf")
        << Script { { "AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm", "+ " + binary.toBase64() },
               { "*", "-ERR Authentication aborted" } }
        << lines({ "", S, "AUTH ********", R, "+ " + binary.toBase64(), "",
               D + "NTLMSSP\\x00\\x02\\x5C\\xFF", "", S, "*", R, "-ERR Authentication aborted",
               "" })
        << QStringLiteral("Вход AUTH PLAIN прерван: PLAIN не ждёт "
                          "запросов сервера.");
    // EXTERNAL carries no secret: its lines are shown as sent, the password is not used.
    QTest::newRow("EXTERNAL, one line")
        << Method::External << true << QByteArray("tim") << QByteArray("tanstaaftanstaaf")
        << Script { { "AUTH EXTERNAL =", "+OK Logged in." } }
        << lines({ "", S, "AUTH EXTERNAL =", R, "+OK Logged in.", "" }) << QString();
    QTest::newRow("EXTERNAL, two steps, refused")
        << Method::External << false << QByteArray("tim") << QByteArray("tanstaaftanstaaf")
        << Script { { "AUTH EXTERNAL", "+ " }, { "", "-ERR [AUTH] Authentication failed." } }
        << lines({ "", S, "AUTH EXTERNAL", R, "+ ", "", D, "", S, "", R,
               "-ERR [AUTH] Authentication failed.", "" })
        << QStringLiteral(
               "Сервер отказал во входе (AUTH EXTERNAL): «-ERR [AUTH] Authentication failed.».");
    QTest::newRow("APOP, refused")
        << Method::Apop << true << QByteArray("mrose") << QByteArray("tanstaaf")
        << Script { { "APOP mrose c4c9334bac560ecc979e58001b3e22fb", "-ERR permission denied" } }
        << lines({ "", S, "APOP ********", R, "-ERR permission denied", "" })
        << QStringLiteral("Сервер отказал во входе (APOP): «-ERR permission denied».");
}

void tst_LoginMethods::wireAndTranscript()
{
    QFETCH(Method, method);
    QFETCH(bool, oneLine);
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, secret);
    QFETCH(Script, script);
    QFETCH(QByteArray, transcript);
    QFETCH(QString, report);

    SessionHarness h;
    const QByteArray port = QByteArray::number(h.server.port());
    QByteArray wire;
    for (Exchange &step : script) {
        // OAUTHBEARER names this connection's port: its message is written out in the row and
        // encoded here.
        if (step.line.contains("%1")) {
            const QByteArray message = step.line.replace("%1", port);
            const QByteArray command = "AUTH OAUTHBEARER ";
            step.line = message.startsWith(command)
                ? command + message.mid(command.size()).toBase64()
                : message.toBase64();
        }
        wire += step.line + "\r\n";
    }
    Script pending = script;
    h.server.setReplier([&](const QByteArray &line) -> QByteArray {
        if (pending.isEmpty() || pending.first().line != line)
            return "-ERR not in the script\r\n";
        return pending.takeFirst().reply + "\r\n";
    });
    QVERIFY(h.connectAndGreet("+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>\r\n"));
    h.session->clearTranscript();
    h.view.user = user;
    h.view.pass = secret;
    h.view.signIn = { method, oneLine };
    h.session->login(h.view.pass);
    QVERIFY(h.server.waitForReceived(wire));
    QTRY_VERIFY(!h.session->signingIn());
    QTRY_COMPARE(h.transcript().bytes(), transcript);
    QCOMPARE(h.server.received(), wire);
    QCOMPARE(h.view.reports, report.isEmpty() ? QStringList() : QStringList { report });
    QCOMPARE(h.view.enabled.value(Control::List), report.isEmpty());
    QVERIFY(!h.transcript().bytes().contains(secret));
    // Beside the test binary, as UTF-8, for a person to read.
    QFile kept(QCoreApplication::applicationDirPath() + QStringLiteral("/login-")
        + QLatin1String(QTest::currentDataTag()) + QStringLiteral(".txt"));
    if (kept.open(QIODevice::WriteOnly))
        kept.write(cp1251::decode(h.transcript().bytes()).toUtf8());
}

// Only USER/PASS keeps the fixed pause; any other method sends its next line when, and only
// when, the reply to the one before has arrived.
void tst_LoginMethods::eachLineWaitsForItsReply()
{
    SessionHarness h(100, 100); // a pause of ten seconds, as in the program
    QVERIFY(h.connectAndGreet());
    h.view.user = "tim";
    h.view.pass = "tanstaaftanstaaf";
    h.view.signIn = { Method::Plain, false };
    QElapsedTimer elapsed;
    elapsed.start();
    h.session->login(h.view.pass);
    QVERIFY(elapsed.elapsed() < 5000);
    QVERIFY(h.session->signingIn());
    QVERIFY(h.server.waitForReceived("AUTH PLAIN\r\n"));
    QCOMPARE(h.server.received(), QByteArray("AUTH PLAIN\r\n"));
    QVERIFY(!h.view.enabled.value(Control::List));

    h.server.send("+ \r\n");
    QVERIFY(h.server.waitForReceived("AHRpbQB0YW5zdGFhZnRhbnN0YWFm\r\n"));
    QCOMPARE(h.server.received(), QByteArray("AUTH PLAIN\r\nAHRpbQB0YW5zdGFhZnRhbnN0YWFm\r\n"));
    h.server.send("+OK Logged in.\r\n");
    QTRY_VERIFY(h.view.enabled.value(Control::List));
    QVERIFY(h.view.enabled.value(Control::Selector));
    QVERIFY(!h.session->signingIn());
    QVERIFY(elapsed.elapsed() < 5000);
    QVERIFY(h.view.reports.isEmpty());
}

void tst_LoginMethods::timeLimit()
{
    SessionHarness h(2, 20, 300);
    QVERIFY(h.connectAndGreet());
    h.view.signIn = { Method::ScramSha256, false };
    h.view.user = "user";
    h.view.pass = "pencil";
    h.session->login(h.view.pass);
    QVERIFY(h.server.waitForReceived("AUTH SCRAM-SHA-256\r\n"));
    QTRY_COMPARE(h.view.reports,
        QStringList { QStringLiteral("Вход AUTH SCRAM-SHA-256 прерван: сервер 127.0.0.1 не ответил "
                                     "на шаг входа за 0.3 с.") });
    QVERIFY(!h.session->signingIn());
    // A late reply is shown, and answered by nothing.
    h.server.send("+ \r\n");
    QTRY_VERIFY(h.transcript().bytes().endsWith("+ \r\n\r\n"));
    h.session->sendCommand("NOOP", false);
    QVERIFY(h.server.waitForReceived("NOOP\r\n"));
    QCOMPARE(h.server.received(), QByteArray("AUTH SCRAM-SHA-256\r\nNOOP\r\n"));
    QCOMPARE(h.view.reports.size(), 1);
}

void tst_LoginMethods::repliesTakenInOrder_data()
{
    QTest::addColumn<QString>("before"); // what happens before Login
    QTest::addColumn<QByteArray>("wire"); // sent once Login has sent its AUTH
    QTest::newRow("greeting still to come") << "greeting" << QByteArray("AUTH PLAIN\r\n");
    QTest::newRow("reply to LIST still to come") << "list" << QByteArray("LIST\r\nAUTH PLAIN\r\n");
    QTest::newRow("an earlier Login's reply still to come")
        << "login" << QByteArray("AUTH PLAIN\r\nAUTH PLAIN\r\n");
}

// Replies come in the order of the commands: a line that answers something sent earlier is
// never taken for the answer to a sign-in line.
void tst_LoginMethods::repliesTakenInOrder()
{
    QFETCH(QString, before);
    QFETCH(QByteArray, wire);
    SessionHarness h;
    h.view.user = "tim";
    h.view.pass = "tanstaaftanstaaf";
    h.view.signIn = { Method::Plain, false };
    QByteArray pending;
    if (before == QLatin1String("greeting")) {
        h.server.setGreeting({});
        h.session->connectToServer();
        QVERIFY(h.server.waitForConnection());
        QTRY_VERIFY(h.session->socket().isActive());
        pending = "+ greeting that looks like a challenge\r\n";
    } else {
        QVERIFY(h.connectAndGreet());
        if (before == QLatin1String("list")) {
            h.session->list();
            pending = "+OK 1 messages\r\n1 120\r\n+ \r\n.\r\n";
        } else {
            h.session->login(h.view.pass);
            pending = "+ \r\n";
        }
    }
    h.session->login(h.view.pass);
    QVERIFY(h.server.waitForReceived(wire));
    QCOMPARE(h.server.received(), wire);
    // The earlier reply, then the one to this Login's AUTH.
    h.server.send(pending + "+ \r\n");
    QVERIFY(h.server.waitForReceived(wire + "AHRpbQB0YW5zdGFhZnRhbnN0YWFm\r\n"));
    h.server.send("+OK Logged in.\r\n");
    QTRY_VERIFY(h.view.enabled.value(Control::List));
    QCOMPARE(h.server.received(), wire + "AHRpbQB0YW5zdGFhZnRhbnN0YWFm\r\n");
    QVERIFY(h.view.reports.isEmpty());
}

void tst_LoginMethods::apopWithoutStamp()
{
    SessionHarness h;
    QVERIFY(h.connectAndGreet("+OK ready\r\n"));
    h.session->clearTranscript();
    h.view.signIn = { Method::Apop, true };
    h.view.user = "mrose";
    h.view.pass = "tanstaaf";
    h.session->login(h.view.pass);
    QCOMPARE(h.view.reports,
        QStringList { QStringLiteral("APOP невозможен: в приветствии сервера нет метки <...>.") });
    // Nothing was sent, nothing written.
    QCOMPARE(h.transcript().bytes(), QByteArray());
    h.session->sendCommand("NOOP", false);
    QVERIFY(h.server.waitForReceived("NOOP\r\n"));
    QCOMPARE(h.server.received(), QByteArray("NOOP\r\n"));
}

QTEST_GUILESS_MAIN(tst_LoginMethods)
#include "tst_login_methods.moc"
