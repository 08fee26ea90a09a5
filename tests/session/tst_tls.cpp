#include "cp1251.h"
#include "dovecot_server.h"
#include "session_harness.h"
#include "skip.h"
#include "tcp_relay.h"
#include "texts.h"
#include "tls_peer.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTimer>

#include <sys/socket.h>

// POP3 over TLS against a real Dovecot (POP3S on 995, STLS on 110) with certificates made at
// the start of each case, and against a scripted peer for the servers that never get to TLS.
// The session reaches Dovecot through a relay that records every byte the client sends, so a
// case can tell what went over the wire in clear.

using Certificate = DovecotServer::Certificate;

Q_DECLARE_METATYPE(Security)
Q_DECLARE_METATYPE(DovecotServer::Certificate)

namespace {

QByteArray message(int number)
{
    return "From: bob@example.org\r\nSubject: message " + QByteArray::number(number)
        + "\r\n\r\nbody of message " + QByteArray::number(number) + "\r\n";
}

QByteArray cp(const QString &text) { return cp1251::encode(text); }

// Relays to the server's port from a free port on 127.0.0.1.
struct Relay : TcpRelay {
    bool listen(quint16 target) { return TcpRelay::listen(QHostAddress::LocalHost, 0, target); }
};

// A session as the window wires it, trusting the given certificates besides the system's store.
struct TlsClient {
    FakeView view;
    std::unique_ptr<Pop3Session> session;

    TlsClient(const QList<QByteArray> &trusted, quint16 port, Security security, bool verify,
        const QString &host = QStringLiteral("127.0.0.1"))
    {
        Pop3Session::Options options;
        options.port = port;
        options.tlsPort = port;
        options.loginWaitSteps = 2;
        options.loginWaitStepMs = 50;
        options.extraCaCertificates = trusted;
        session = std::make_unique<Pop3Session>(view, options);
        view.server = host;
        view.choice.security = security;
        view.choice.verifyCertificate = verify;
    }
    // Dovecot's user, trusting its test CA.
    TlsClient(const DovecotServer &server, quint16 port, Security security, bool verify,
        const QString &host = QStringLiteral("127.0.0.1"))
        : TlsClient({ server.caCertificate() }, port, security, verify, host)
    {
        view.user = server.user().toLatin1();
        view.pass = server.password().toLatin1();
    }
    // Connected to a TLS peer over POP3S, with its greeting shown.
    bool greetedBy(TlsPeer &peer)
    {
        session->connectToServer();
        if (!peer.waitForEstablished()
            || !QTest::qWaitFor([&] { return session->socket().isEncrypted(); }))
            return false;
        peer.send("+OK ready\r\n");
        return waitFor("+OK ready\r\n");
    }
    QByteArray record() const { return session->transcript().bytes(); }
    QString text() const { return cp1251::decode(record()); }
    bool waitFor(const QByteArray &bytes, int ms = 10000)
    {
        return QTest::qWaitFor([&] { return record().contains(bytes); }, ms);
    }
    QList<QByteArray> lines() const { return Transcript::splitLines(record()); }
    // Connect, the greeting, Login and the server's welcome.
    bool connectAndLogIn()
    {
        session->connectToServer();
        if (!waitFor("ready.\r\n"))
            return false;
        session->login(view.pass);
        return waitFor("+OK Logged in.");
    }
    // Keeps the transcript beside the test binary, as UTF-8, for a person to read.
    void keep(const QString &name) const
    {
        QFile file(QCoreApplication::applicationDirPath() + QStringLiteral("/tls-") + name
            + QStringLiteral(".txt"));
        if (file.open(QIODevice::WriteOnly))
            file.write(text().toUtf8());
    }
};

// "AB:CD:..." of the certificate's DER form.
QByteArray sha256Fingerprint(const QByteArray &pem)
{
    QByteArray body = pem;
    body = body.mid(body.indexOf('\n') + 1);
    body.truncate(body.indexOf("-----END"));
    const QByteArray der = QByteArray::fromBase64(body.replace('\n', ""));
    return QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex(':').toUpper();
}

const QString cutOffReport
    = QStringLiteral("Соединение с сервером 127.0.0.1 оборвано без "
                     "завершения TLS: последний ответ мог дойти не полностью.");

const QString refusedBeforeTls = QStringLiteral(
    "Команда не передана: защищённое соединение (TLS) с сервером %1 не установлено.");

} // namespace

class tst_Tls : public QObject {
    Q_OBJECT
private slots:
    void timingsOfTheHandshake();
    void wholeSession_data();
    void wholeSession();
    void certificateCheck_data();
    void certificateCheck();
    void noTlsNoLogin_data();
    void noTlsNoLogin();
    void endingsOverTls_data();
    void endingsOverTls();
    void commandByHand_data();
    void commandByHand();
    void tlsCutOff_data();
    void tlsCutOff();
    void closeEndsTls_data();
    void closeEndsTls();
    void renegotiation_data();
    void renegotiation();
};

void tst_Tls::wholeSession_data()
{
    QTest::addColumn<Security>("security");
    QTest::newRow("POP3S") << Security::Tls;
    QTest::newRow("STLS") << Security::StartTls;
}

void tst_Tls::wholeSession()
{
    QFETCH(Security, security);
    if (const QString reason = DovecotServer::unavailableReason(); !reason.isEmpty())
        SKIP_OR_FAIL(qPrintable(reason));
    DovecotServer server;
    const QString failure = server.start({ message(1), message(2) }, Certificate::Trusted);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    Relay relay;
    QVERIFY(relay.listen(security == Security::Tls ? server.tlsPort() : server.port()));
    TlsClient c(server, relay.port(), security, true);

    c.session->connectToServer();
    QVERIFY2(c.waitFor(cp(QStringLiteral("Проверка сертификата: пройдена"))), c.record());
    QVERIFY2(c.waitFor("ready.\r\n"), c.record());
    QVERIFY(c.session->socket().isEncrypted());
    c.session->login(c.view.pass);
    QVERIFY2(c.waitFor("+OK Logged in."), c.record());
    c.keep(QLatin1String(QTest::currentDataTag()));

    // What the transcript says of the connection, line by line.
    const QList<QByteArray> lines = c.lines();
    int at = 2;
    QCOMPARE(lines[0], fixed::initialising);
    QCOMPARE(lines[1], fixed::initialised);
    if (security == Security::StartTls) {
        // The greeting in clear, then STLS with the common core, then the server's yes.
        QVERIFY(lines[2].startsWith("+OK Dovecot"));
        QCOMPARE(lines.mid(3, 5),
            (QList<QByteArray> { "", "", fixed::sending, "STLS", fixed::replies }));
        QVERIFY2(lines[8].startsWith("+OK Begin TLS"), lines[8].constData());
        QCOMPARE(lines[9], QByteArray());
        at = 10;
    }
    QVERIFY2(lines[at].startsWith(cp(QStringLiteral("TLS установлен: TLSv1.3, шифр TLS_"))),
        lines[at].constData());
    QCOMPARE(lines[at + 1], cp(QStringLiteral("Сертификат сервера: CN=localhost")));
    QCOMPARE(lines[at + 2],
        cp(QStringLiteral("Альтернативные имена: DNS:localhost, IP:127.0.0.1, IP:127.0.0.2")));
    QCOMPARE(lines[at + 3], cp(QStringLiteral("Издатель: CN=pop3desk test CA,O=pop3desk tests")));
    QVERIFY(lines[at + 4].startsWith(cp(QStringLiteral("Действителен: с 20"))));
    QCOMPARE(lines[at + 5], "SHA-256: " + sha256Fingerprint(server.serverCertificate()));
    QCOMPARE(lines[at + 6], cp(QStringLiteral("Проверка сертификата: пройдена")));
    if (security == Security::Tls)
        QVERIFY(lines[at + 7].startsWith("+OK Dovecot"));

    c.session->list();
    QVERIFY(QTest::qWaitFor([&] { return c.record().endsWith(".\r\n\r\n"); }, 10000));
    QVERIFY2(c.record().startsWith("+OK 2 messages"), c.record().constData());
    c.view.selector = "1";
    c.session->retrieve();
    QVERIFY(c.waitFor("body of message 1\r\n"));
    c.session->remove();
    QVERIFY(c.waitFor("+OK Marked to be deleted."));
    c.session->quit();
    QVERIFY(c.waitFor("+OK Logging out"));
    QTRY_VERIFY(!c.session->socket().isActive());
    QTRY_COMPARE(server.messageFiles().size(), 1);
    QVERIFY2(c.view.reports.isEmpty(), qPrintable(c.view.reports.join(u'\n')));

    // On the wire: STLS is the only thing said in clear; then TLS records only (0x16: the
    // handshake), and the login never in readable form.
    const QByteArray wire = relay.fromClient;
    const QByteArray start = security == Security::StartTls ? QByteArray("STLS\r\n") : "";
    QVERIFY(wire.startsWith(start + "\x16\x03"));
    QVERIFY(!wire.contains(c.view.pass));
    QVERIFY(!wire.contains("USER"));
    QVERIFY(!wire.contains("LIST"));
}

void tst_Tls::certificateCheck_data()
{
    QTest::addColumn<Security>("security");
    QTest::addColumn<Certificate>("certificate");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("reason");

    const QString unknown
        = QStringLiteral("издатель неизвестен (не из доверенных центров "
                         "сертификации) (unable to get local issuer certificate)");
    const QString expired
        = QStringLiteral("срок действия сертификата истёк (certificate has expired)");
    const QString localhost = QStringLiteral("localhost");
    const QString address = QStringLiteral("127.0.0.1");
    QTest::newRow("unknown issuer")
        << Security::Tls << Certificate::UnknownIssuer << address << unknown;
    QTest::newRow("expired") << Security::Tls << Certificate::Expired << address << expired;
    QTest::newRow("name mismatch")
        << Security::Tls << Certificate::NameMismatch << localhost
        << QStringLiteral("сертификат выдан не для имени localhost (hostname mismatch)");
    QTest::newRow("address mismatch")
        << Security::Tls << Certificate::NameMismatch << address
        << QStringLiteral("сертификат выдан не для имени 127.0.0.1 (IP address mismatch)");
    QTest::newRow("expired, STLS")
        << Security::StartTls << Certificate::Expired << address << expired;
}

// Each faulty certificate twice: refused with checking on (nothing sent after the handshake, no
// login possible), and let through with checking off, with the warning in the transcript.
void tst_Tls::certificateCheck()
{
    QFETCH(Security, security);
    QFETCH(Certificate, certificate);
    QFETCH(QString, host);
    QFETCH(QString, reason);
    if (const QString why = DovecotServer::unavailableReason(); !why.isEmpty())
        SKIP_OR_FAIL(qPrintable(why));
    DovecotServer server;
    const QString failure = server.start({ message(1) }, certificate);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    const quint16 target = security == Security::Tls ? server.tlsPort() : server.port();

    {
        Relay relay;
        QVERIFY(relay.listen(target));
        TlsClient c(server, relay.port(), security, true, host);
        c.session->connectToServer();
        QTRY_COMPARE_WITH_TIMEOUT(c.view.reports.size(), 1, 10000);
        QCOMPARE(c.view.reports[0],
            QStringLiteral("Сертификат сервера %1 не прошёл проверку: %2. Соединение закрыто.")
                .arg(host, reason));
        QVERIFY2(c.text().contains(
                     QStringLiteral("Проверка сертификата: НЕ пройдена: %1. Соединение закрыто\r\n")
                         .arg(reason)),
            qPrintable(c.text()));
        QVERIFY(c.text().contains(QStringLiteral("SHA-256: ")
            + QString::fromLatin1(sha256Fingerprint(server.serverCertificate()))));
        QVERIFY(!c.session->socket().isActive());
        c.keep(QLatin1String(QTest::currentDataTag()) + QStringLiteral(", checking on"));

        // Login now ends at USER, which is not sent.
        c.session->login(c.view.pass);
        QCOMPARE(c.view.reports.size(), 2);
        QCOMPARE(c.view.reports[1], refusedBeforeTls.arg(host));
        QVERIFY(!relay.fromClient.contains("USER"));
        QVERIFY(!relay.fromClient.contains(c.view.pass));
        QVERIFY(!c.view.enabled.value(SessionView::Control::List));
        // The server saw the handshake fail and no login at all.
        QTRY_VERIFY2(server.log().contains("no auth attempts"), server.log().constData());
        QVERIFY(!server.log().contains("user=<alice>"));
    }
    {
        Relay relay;
        QVERIFY(relay.listen(target));
        TlsClient c(server, relay.port(), security, false, host);
        c.session->connectToServer();
        QVERIFY2(c.waitFor(cp(QStringLiteral("ВНИМАНИЕ: сертификат НЕ проверялся (проверка "
                                             "выключена); проверку он не прошёл бы: %1\r\n")
                                  .arg(reason))),
            c.record().constData());
        QVERIFY(c.waitFor("ready.\r\n"));
        c.session->login(c.view.pass);
        QVERIFY2(c.waitFor("+OK Logged in."), c.record().constData());
        c.session->quit();
        QVERIFY(c.waitFor("+OK Logging out"));
        QTRY_VERIFY(!c.session->socket().isActive());
        QVERIFY2(c.view.reports.isEmpty(), qPrintable(c.view.reports.join(u'\n')));
        QVERIFY(!relay.fromClient.contains(c.view.pass));
        c.keep(QLatin1String(QTest::currentDataTag()) + QStringLiteral(", checking off"));
    }
}

void tst_Tls::noTlsNoLogin_data()
{
    QTest::addColumn<Security>("security");
    QTest::addColumn<QByteArray>("greeting");
    QTest::addColumn<QByteArray>("stlsReply");
    // What the peer does after STLS (or the greeting): "close", send "not TLS", keep "silence"
    // (the handshake time limit is 1 s here), or nothing at all before the checks.
    QTest::addColumn<QString>("then");
    QTest::addColumn<QString>("report"); // the first report; "" for none

    const QByteArray greeting = "+OK ready\r\n";
    QTest::newRow("STLS answered -ERR")
        << Security::StartTls << greeting << QByteArray("-ERR no TLS here\r\n") << QString()
        << QStringLiteral("Сервер 127.0.0.1 не перешёл на TLS: на STLS он ответил «-ERR no TLS "
                          "here». Соединение закрыто.");
    QTest::newRow("STLS taken out by a peer in between")
        << Security::StartTls << greeting << QByteArray("-ERR Unknown command.\r\n") << QString()
        << QStringLiteral("Сервер 127.0.0.1 не перешёл на TLS: на STLS он ответил «-ERR Unknown "
                          "command.». Соединение закрыто.");
    QTest::newRow("STLS answered by a close")
        << Security::StartTls << greeting << QByteArray() << QStringLiteral("close")
        << QStringLiteral("Сервер 127.0.0.1 закрыл соединение до установления TLS.");
    QTest::newRow("STLS not answered yet")
        << Security::StartTls << greeting << QByteArray() << QString() << QString();
    QTest::newRow("STLS +OK, then no TLS")
        << Security::StartTls << greeting << QByteArray("+OK Begin TLS\r\n")
        << QStringLiteral("not TLS")
        << QStringLiteral("Не удалось установить TLS-соединение с сервером 127.0.0.1: "
                          "error:0A00010B:SSL routines::wrong version number.");
    QTest::newRow("POP3S to a server in clear")
        << Security::Tls << greeting << QByteArray() << QString()
        << QStringLiteral("Не удалось установить TLS-соединение с сервером 127.0.0.1: "
                          "error:0A00010B:SSL routines::wrong version number.");
    QTest::newRow("POP3S, closed during the handshake")
        << Security::Tls << QByteArray() << QByteArray() << QStringLiteral("close")
        << QStringLiteral("Сервер 127.0.0.1 закрыл соединение до установления TLS.");
    const QString stalled = QStringLiteral(
        "Сервер 127.0.0.1 не завершил установление TLS за 1 с. Соединение закрыто.");
    QTest::newRow("STLS +OK, then the handshake stalls")
        << Security::StartTls << greeting << QByteArray("+OK Begin TLS\r\n")
        << QStringLiteral("silence") << stalled;
    QTest::newRow("POP3S, the handshake stalls")
        << Security::Tls << QByteArray() << QByteArray() << QStringLiteral("silence") << stalled;
}

// Until TLS is up nothing but STLS goes out: Login sends neither USER nor PASS and says why.
void tst_Tls::noTlsNoLogin()
{
    QFETCH(Security, security);
    QFETCH(QByteArray, greeting);
    QFETCH(QByteArray, stlsReply);
    QFETCH(QString, then);
    QFETCH(QString, report);

    SessionHarness h;
    Pop3Session::Options options;
    options.port = options.tlsPort = h.server.port();
    options.loginWaitSteps = 1;
    options.loginWaitStepMs = 10;
    h.session = std::make_unique<Pop3Session>(h.view, options);
    h.session->socket().setHandshakeLimit(1000);
    h.view.choice.security = security;
    h.view.user = "alice";
    h.view.pass = "secret-word";
    h.server.setGreeting(greeting);
    h.server.setReplier([&](const QByteArray &line) -> QByteArray {
        return line.compare("STLS", Qt::CaseInsensitive) == 0 ? stlsReply : QByteArray();
    });

    h.session->connectToServer();
    QVERIFY(h.server.waitForConnection());
    const QByteArray stls = security == Security::StartTls ? QByteArray("STLS\r\n") : "";
    if (security == Security::StartTls)
        QVERIFY(h.server.waitForReceived(stls));
    else
        QVERIFY(h.server.waitForReceived("\x16\x03")); // the ClientHello
    if (then == QLatin1String("close")) {
        h.server.closeClient();
    } else if (then == QLatin1String("not TLS")) {
        QVERIFY(h.server.waitForReceived(stls + "\x16\x03"));
        h.server.send("+OK this is not TLS\r\n");
    }
    if (report.isEmpty()) {
        QVERIFY(h.view.reports.isEmpty());
        QVERIFY(h.session->socket().isActive());
    } else {
        QTRY_COMPARE(h.view.reports.size(), 1);
        QVERIFY2(h.view.reports[0] == report, qPrintable(h.view.reports[0]));
        QTRY_VERIFY(!h.session->socket().isActive());
    }
    const qsizetype before = h.view.reports.size();

    h.session->login(h.view.pass);
    QCOMPARE(h.view.reports.size(), before + 1);
    QCOMPARE(h.view.reports.last(), refusedBeforeTls.arg(QStringLiteral("127.0.0.1")));
    // The operation ended at USER: no PASS line, and the list stays disabled.
    QVERIFY(h.transcript().bytes().endsWith("USER alice\r\n"));
    QVERIFY(!h.view.enabled.value(SessionView::Control::List));
    h.session->sendCommand("CAPA", false);
    QCOMPARE(h.view.reports.last(), refusedBeforeTls.arg(QStringLiteral("127.0.0.1")));

    // Whatever else may be on the wire, there is no command in clear after STLS.
    const QByteArray wire = h.server.receivedAll();
    QVERIFY2(wire.startsWith(stls), wire.toHex(' ').constData());
    QVERIFY(!wire.contains("USER"));
    QVERIFY(!wire.contains("CAPA"));
    QVERIFY(!wire.contains(h.view.pass));
    if (then.isEmpty() && security == Security::StartTls)
        QCOMPARE(wire, stls);
}

void tst_Tls::endingsOverTls_data()
{
    QTest::addColumn<QString>("ending");
    QTest::addColumn<QString>("report"); // "" for none
    QTest::newRow("reset") << "reset"
                           << QStringLiteral("Соединение с сервером 127.0.0.1 сброшено.");
    QTest::newRow("orderly close, TLS not ended") << "close" << cutOffReport;
    QTest::newRow("failed send") << "send"
                                 << QStringLiteral(
                                        "Ошибка передачи серверу 127.0.0.1: Broken pipe.");
}

// Over TLS as in clear: a reset is reported, and an orderly close (FIN) that TLS did not end
// first is reported as a cut; neither writes into the transcript. A failed send ends the
// operation after the command's lines, without the reply header.
void tst_Tls::endingsOverTls()
{
    QFETCH(QString, ending);
    QFETCH(QString, report);
    if (const QString why = DovecotServer::unavailableReason(); !why.isEmpty())
        SKIP_OR_FAIL(qPrintable(why));
    DovecotServer server;
    const QString failure = server.start({ message(1) }, Certificate::Trusted);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    Relay relay;
    QVERIFY(relay.listen(server.tlsPort()));
    TlsClient c(server, relay.port(), Security::Tls, true);
    QVERIFY2(c.connectAndLogIn(), c.record().constData());
    QTRY_COMPARE(c.session->LineCount(), c.session->transcript().lineCount());
    QByteArray expected = c.record();

    if (ending == QLatin1String("reset")) {
        relay.resetClient();
    } else if (ending == QLatin1String("close")) {
        relay.closeClient();
    } else {
        // The connection is up, but nothing more can be sent on it.
        QVERIFY(::shutdown(c.session->socket().descriptor(), SHUT_WR) == 0);
        c.session->list();
        expected += fixed::sending + "\r\nLIST\r\n";
    }
    QTRY_VERIFY(!c.session->socket().isActive());
    QCOMPARE(c.view.reports, report.isEmpty() ? QStringList() : QStringList { report });
    QCOMPARE(c.record(), expected);
}

void tst_Tls::commandByHand_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<bool>("hide");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QByteArray>("shown"); // the transcript's line for it; empty: refused

    QTest::newRow("CAPA") << QByteArray("CAPA") << false << QByteArray("CAPA\r\n")
                          << QByteArray("CAPA");
    QTest::newRow("PASS, hidden") << QByteArray("PASS secret word") << true
                                  << QByteArray("PASS secret word\r\n")
                                  << QByteArray("PASS ********");
    QTest::newRow("AUTH, hidden") << QByteArray("AUTH PLAIN AGFsaWNlAHNlY3JldA==") << true
                                  << QByteArray("AUTH PLAIN AGFsaWNlAHNlY3JldA==\r\n")
                                  << QByteArray("AUTH ********");
    // A one-word line may be the secret itself (a base64 continuation): the mask alone.
    QTest::newRow("a word alone, hidden")
        << QByteArray("AGFsaWNlAHNlY3JldA==") << true << QByteArray("AGFsaWNlAHNlY3JldA==\r\n")
        << QByteArray("********");
    QTest::newRow("Windows-1251, as typed")
        << QByteArray(" apop \xEF\xF0\xE8\xE2\xE5\xF2 ") << false
        << QByteArray(" apop \xEF\xF0\xE8\xE2\xE5\xF2 \r\n")
        << QByteArray(" apop \xEF\xF0\xE8\xE2\xE5\xF2 ");
    QTest::newRow("line break") << QByteArray("NOOP\r\nDELE 1") << false << QByteArray()
                                << QByteArray();
    QTest::newRow("bare LF") << QByteArray("NOOP\nDELE 1") << false << QByteArray() << QByteArray();
}

void tst_Tls::commandByHand()
{
    QFETCH(QByteArray, command);
    QFETCH(bool, hide);
    QFETCH(QByteArray, wire);
    QFETCH(QByteArray, shown);

    SessionHarness h;
    h.server.setReplier([](const QByteArray &) -> QByteArray { return "+OK\r\n"; });
    QVERIFY(h.connectAndGreet());
    h.session->clearTranscript();
    h.session->sendCommand(command, hide);
    if (shown.isEmpty()) {
        QCOMPARE(h.view.reports,
            QStringList { QStringLiteral("Команда не может содержать перевод строки.") });
        QCOMPARE(h.transcript().bytes(), QByteArray());
        h.session->sendCommand("NOOP", false); // the next one goes out first
        QVERIFY(h.server.waitForReceived("NOOP\r\n"));
        QCOMPARE(h.server.received(), QByteArray("NOOP\r\n"));
        return;
    }
    QVERIFY(h.server.waitForReceived(wire));
    QCOMPARE(h.server.received(), wire);
    QVERIFY(h.view.reports.isEmpty());
    QVERIFY(QTest::qWaitFor([&] { return h.transcript().bytes().contains("+OK\r\n"); }));
    const QByteArray expected
        = "\r\n" + fixed::sending + "\r\n" + shown + "\r\n" + fixed::replies + "\r\n+OK\r\n\r\n";
    QCOMPARE(h.transcript().bytes(), expected);
    if (hide)
        QVERIFY(!h.transcript().bytes().contains(command.mid(command.indexOf(' ') + 1)));
}

void tst_Tls::tlsCutOff_data()
{
    QTest::addColumn<QByteArray>("quit"); // how QUIT went out last: "" not at all, or as typed
    QTest::addColumn<bool>("closeNotify"); // the peer ends TLS before it closes TCP
    QTest::addColumn<QString>("report"); // "" for none
    QTest::newRow("cut off") << QByteArray() << false << cutOffReport;
    QTest::newRow("cut off after QUIT") << QByteArray("QUIT") << false << QString();
    QTest::newRow("cut off after quit typed") << QByteArray("quit") << false << QString();
    QTest::newRow("cut off after NOOP typed") << QByteArray("NOOP") << false << cutOffReport;
    QTest::newRow("TLS ended, then closed") << QByteArray() << true << QString();
    QTest::newRow("TLS ended after QUIT, then closed") << QByteArray("QUIT") << true << QString();
}

// A TCP close that TLS did not announce may be someone on the way cutting the connection: it
// is reported, unless QUIT was the last command, after which servers commonly close without
// ending TLS. Either way the transcript stays as it was.
void tst_Tls::tlsCutOff()
{
    QFETCH(QByteArray, quit);
    QFETCH(bool, closeNotify);
    QFETCH(QString, report);
    TlsPeer peer;
    QVERIFY(peer.listen());
    TlsClient c({ peer.certificate() }, peer.port(), Security::Tls, true);
    QVERIFY2(c.greetedBy(peer), c.record().constData());
    if (!quit.isEmpty()) {
        if (quit == "QUIT")
            c.session->quit();
        else
            c.session->sendCommand(quit, false);
        QVERIFY(peer.waitForReceived(quit + "\r\n"));
        peer.send("+OK bye\r\n");
        QVERIFY(c.waitFor("+OK bye\r\n"));
    }
    const QByteArray before = c.record();
    if (closeNotify)
        peer.closeTls();
    else
        peer.cutOff();
    QTRY_VERIFY(!c.session->socket().isActive());
    QCOMPARE(c.view.reports, report.isEmpty() ? QStringList() : QStringList { report });
    QCOMPARE(c.record(), before);
}

void tst_Tls::closeEndsTls_data()
{
    QTest::addColumn<bool>("programEnds"); // the session goes away, or only the connection
    QTest::newRow("connection closed") << false;
    QTest::newRow("program ends") << true;
}

// The program ends TLS with close_notify before it closes the connection.
void tst_Tls::closeEndsTls()
{
    QFETCH(bool, programEnds);
    TlsPeer peer;
    QVERIFY(peer.listen());
    TlsClient c({ peer.certificate() }, peer.port(), Security::Tls, true);
    QVERIFY2(c.greetedBy(peer), c.record().constData());
    if (programEnds)
        c.session.reset();
    else
        c.session->socket().close();
    QVERIFY(peer.waitForCloseNotify());
    if (!programEnds)
        QVERIFY(c.view.reports.isEmpty());
}

void tst_Tls::renegotiation_data()
{
    QTest::addColumn<bool>("renewed"); // the new handshake shows another certificate
    QTest::addColumn<bool>("trusted"); // that certificate is trusted
    QTest::addColumn<bool>("verify");
    QTest::addColumn<bool>("stall"); // the server never goes on with its new handshake
    QTest::addColumn<QString>("check"); // the head of the check's line for it; "" for no lines
    QTest::addColumn<QString>("report"); // the head of the report; "" for none

    const QString unknown = QStringLiteral("издатель неизвестен");
    QTest::newRow("same certificate") << false << false << true << false << QString() << QString();
    QTest::newRow("another certificate, trusted")
        << true << true << true << false << QStringLiteral("Проверка сертификата: пройдена")
        << QString();
    QTest::newRow("another certificate, checking off")
        << true << false << false << false
        << QStringLiteral("ВНИМАНИЕ: сертификат НЕ проверялся (проверка выключена); проверку "
                          "он не прошёл бы: ")
            + unknown
        << QString();
    QTest::newRow("another certificate, refused")
        << true << false << true << false
        << QStringLiteral("Проверка сертификата: НЕ пройдена: ") + unknown
        << QStringLiteral("Сертификат сервера 127.0.0.1 не прошёл проверку: ") + unknown;
    QTest::newRow("the new handshake stalls (time limit 1 s)")
        << false << false << true << true << QString()
        << QStringLiteral("Сервер 127.0.0.1 не завершил установление TLS за 1 с. Соединение "
                          "закрыто.");
}

// A TLS 1.2 server asks for a new handshake while a command is being sent: the command waits
// for the handshake's end and then goes out. A certificate the new handshake shows is shown and
// checked like the first one; one that fails the check with checking on ends the connection
// before the command leaves.
void tst_Tls::renegotiation()
{
    QFETCH(bool, renewed);
    QFETCH(bool, trusted);
    QFETCH(bool, verify);
    QFETCH(bool, stall);
    QFETCH(QString, check);
    QFETCH(QString, report);
    TlsPeer peer(TlsPeer::Versions::Tls12Only);
    QVERIFY(peer.listen());
    QList<QByteArray> trust { peer.certificate() };
    if (trusted)
        trust.append(peer.renewedCertificate());
    TlsClient c(trust, peer.port(), Security::Tls, verify);
    c.session->socket().setHandshakeLimit(1000);
    QVERIFY2(c.greetedBy(peer), c.record().constData());
    QVERIFY2(c.text().contains(QStringLiteral("TLS установлен: TLSv1.2")), qPrintable(c.text()));
    const QByteArray subject = cp(QStringLiteral("Сертификат сервера: CN="));

    peer.renegotiate(renewed);
    QVERIFY(peer.waitForHeld()); // the client is in the middle of the new handshake
    c.session->sendCommand("NOOP", false);
    QVERIFY2(c.view.reports.isEmpty(), qPrintable(c.view.reports.join(u'\n')));
    if (!stall)
        peer.release();

    if (!report.isEmpty()) {
        QTRY_COMPARE(c.view.reports.size(), 1);
        QVERIFY2(c.view.reports[0].startsWith(report), qPrintable(c.view.reports[0]));
        QVERIFY(!c.session->socket().isActive());
        QVERIFY(!peer.received().contains("NOOP"));
    } else {
        QVERIFY(peer.waitForReceived("NOOP\r\n"));
        peer.send("+OK\r\n");
        QVERIFY2(QTest::qWaitFor([&] { return c.record().endsWith("\r\n+OK\r\n\r\n"); }),
            qPrintable(c.text()));
        QVERIFY2(c.view.reports.isEmpty(), qPrintable(c.view.reports.join(u'\n')));
    }
    QCOMPARE(c.record().count(subject), renewed ? 2 : 1);
    if (renewed) {
        QVERIFY(c.text().contains(QStringLiteral("Сертификат сервера: CN=pop3desk renewed peer")));
        QVERIFY2(c.text().contains(QStringLiteral("\r\n") + check), qPrintable(c.text()));
    }
}

// The reply timings over POP3S: the connect, then the handshake, then the greeting, each from
// the end of the one before.
void tst_Tls::timingsOfTheHandshake()
{
    TlsPeer peer;
    QVERIFY(peer.listen());
    TlsClient c({ peer.certificate() }, peer.port(), Security::Tls, true);
    c.session->connectToServer();
    QVERIFY(peer.waitForEstablished());
    QTRY_VERIFY(c.session->socket().isEncrypted());
    QTimer::singleShot(150, &peer, [&peer] { peer.send("+OK ready\r\n"); });
    QVERIFY(c.waitFor("+OK ready\r\n"));

    const QList<ReplyTimings::Row> &rows = c.session->timings().rows();
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows.at(0).kind, ReplyTimings::Kind::Connect);
    QCOMPARE(rows.at(1).kind, ReplyTimings::Kind::Handshake);
    QCOMPARE(rows.at(2).kind, ReplyTimings::Kind::Greeting);
    // Started as soon as the connection is made: within a millisecond.
    QVERIFY(rows.at(1).sentNs >= rows.at(0).endNs);
    QVERIFY(rows.at(1).sentNs < rows.at(0).endNs + 1000000);
    QVERIFY(!rows.at(1).open());
    QCOMPARE(rows.at(2).sentNs, rows.at(1).sentNs + rows.at(1).endNs);
    QVERIFY(rows.at(2).firstByteNs >= qint64(150) * 1000000);
    QCOMPARE(rows.at(2).bytes, 11);
}

QTEST_GUILESS_MAIN(tst_Tls)
#include "tst_tls.moc"
