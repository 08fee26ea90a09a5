#include "cp1251.h"
#include "dovecot_server.h"
#include "fake_view.h"
#include "pop3_session.h"
#include "skip.h"

#include <QCoreApplication>
#include <QFile>
#include <QTest>

// Login with every method and form of the sign-in menu against a real Dovecot over POP3S:
// Dovecot's log names the mechanism it accepted, and LIST works after it.

using Control = SessionView::Control;
using signin::Method;

namespace {

const QByteArray Message = "From: bob@example.org\r\nSubject: one\r\n\r\nHello\r\n";

// The session as the window has it, over POP3S to the test's Dovecot.
struct Client {
    FakeView view;
    std::unique_ptr<Pop3Session> session;

    Client(const DovecotServer &server, Method method, bool oneLine)
    {
        Pop3Session::Options options;
        options.loginWaitSteps = 2;
        options.loginWaitStepMs = 100;
        options.signInStepMs = 10000;
        options.extraCaCertificates = { server.caCertificate() };
        session = std::make_unique<Pop3Session>(view, options);
        view.server = QStringLiteral("127.0.0.1");
        view.user = server.user().toLatin1();
        view.pass = server.password().toLatin1();
        view.choice.security = Security::Tls;
        view.signIn = { method, oneLine };
    }
    QByteArray record() const { return session->transcript().bytes(); }
    bool waitFor(const QByteArray &bytes, int ms = 10000)
    {
        return QTest::qWaitFor([&] { return record().contains(bytes); }, ms);
    }
    // Keeps the transcript beside the test binary, as UTF-8, for a person to read.
    void keep() const
    {
        QFile file(QCoreApplication::applicationDirPath() + QStringLiteral("/sign-in-")
            + QLatin1String(QTest::currentDataTag()) + QStringLiteral(".txt"));
        if (file.open(QIODevice::WriteOnly))
            file.write(cp1251::decode(record()).toUtf8());
    }
};

// "Расшифровка: "
QByteArray decoded() { return cp1251::encode(u"Расшифровка: "); }

} // namespace

class tst_E2eSignIn : public QObject {
    Q_OBJECT
private slots:
    void init();
    void everyMethod_data();
    void everyMethod();
    void refused_data();
    void refused();
};

void tst_E2eSignIn::init()
{
    if (const QString reason = DovecotServer::unavailableReason(); !reason.isEmpty())
        SKIP_OR_FAIL(qPrintable(reason));
}

void tst_E2eSignIn::everyMethod_data()
{
    QTest::addColumn<Method>("method");
    QTest::addColumn<bool>("oneLine");
    QTest::addColumn<QString>("logged"); // the mechanism in Dovecot's log
    // Lines the transcript holds, in order; "..." at the end: a line that begins so.
    QTest::addColumn<QList<QByteArray>>("shown");

    using B = QList<QByteArray>;
    const QByteArray D = decoded();
    // Dovecot logs USER/PASS as PLAIN.
    QTest::newRow("USER/PASS") << Method::UserPass << true << "PLAIN"
                               << B { "USER alice", "PASS ********" };
    QTest::newRow("APOP") << Method::Apop << true << "APOP" << B { "APOP ********" };
    QTest::newRow("PLAIN, one line") << Method::Plain << true << "PLAIN" << B { "AUTH ********" };
    QTest::newRow("PLAIN, two steps")
        << Method::Plain << false << "PLAIN" << B { "AUTH PLAIN", "+ ", D, "********" };
    QTest::newRow("LOGIN, one line")
        << Method::Login << true << "LOGIN"
        << B { "AUTH LOGIN YWxpY2U=", "+ UGFzc3dvcmQ6", D + "Password:", "********" };
    QTest::newRow("LOGIN, two steps")
        << Method::Login << false << "LOGIN"
        << B { "AUTH LOGIN", "+ VXNlcm5hbWU6", D + "Username:", "YWxpY2U=", "+ UGFzc3dvcmQ6",
               D + "Password:", "********" };
    // The server speaks first: there is only the two-step form.
    QTest::newRow("CRAM-MD5") << Method::CramMd5 << true << "CRAM-MD5"
                              << B { "AUTH CRAM-MD5", D + "<...", "********" };
    for (const auto &[method, name] : { std::pair { Method::ScramSha1, "SCRAM-SHA-1" },
             std::pair { Method::ScramSha256, "SCRAM-SHA-256" } }) {
        // The client's first message carries no secret; its proof does.
        const QByteArray command = QByteArray("AUTH ") + name;
        QTest::addRow("%s, one line", name)
            << method << true << name
            << B { command + " biws...", D + "r=...", "********", D + "v=..." };
        QTest::addRow("%s, two steps", name)
            << method << false << name
            << B { command, "+ ", D, "biws...", D + "r=...", "********", D + "v=..." };
    }
}

void tst_E2eSignIn::everyMethod()
{
    QFETCH(Method, method);
    QFETCH(bool, oneLine);
    QFETCH(QString, logged);
    QFETCH(QList<QByteArray>, shown);

    DovecotServer server;
    server.setApop(true);
    const QString failure = server.start({ Message }, DovecotServer::Certificate::Trusted);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    Client c(server, method, oneLine);
    c.session->connectToServer();
    QVERIFY2(c.waitFor(">\r\n"), c.record().constData()); // the greeting with APOP's stamp
    c.session->login(c.view.pass);
    QVERIFY2(c.waitFor("+OK Logged in."), c.record().constData());
    QTRY_VERIFY(!c.session->signingIn());
    QVERIFY(c.view.enabled.value(Control::List));
    QVERIFY2(c.view.reports.isEmpty(), qPrintable(c.view.reports.join(u'\n')));
    QTRY_COMPARE(server.loginMethods(), QStringList { logged });

    const QByteArray record = c.record();
    qsizetype at = 0;
    for (const QByteArray &line : shown) {
        at = line.endsWith("...") ? record.indexOf("\r\n" + line.chopped(3), at)
                                  : record.indexOf("\r\n" + line + "\r\n", at);
        QVERIFY2(at >= 0, (line + " not in order in:\n" + record).constData());
        ++at;
    }
    QVERIFY(!record.contains(c.view.pass));
    QVERIFY(!record.contains(c.view.pass.toBase64()));

    c.keep();
    c.session->list();
    QTRY_VERIFY(c.record().endsWith(".\r\n\r\n"));
    QCOMPARE(
        c.record(), "+OK 1 messages:\r\n1 " + QByteArray::number(Message.size()) + "\r\n.\r\n\r\n");
}

void tst_E2eSignIn::refused_data()
{
    QTest::addColumn<Method>("method");
    QTest::addColumn<bool>("oneLine");
    for (const Method method : signin::AllMethods) {
        if (method == Method::UserPass || method == Method::XOAuth2 || method == Method::OAuthBearer
            || method == Method::External || method == Method::Ntlm || method == Method::Gssapi
            || signin::bindsChannel(method))
            continue; // USER/PASS reads no reply; the OAuth2 methods meet their scripted peer;
                      // EXTERNAL, Dovecot asking for a client certificate (tst_client_certificate);
                      // NTLM, which Debian's Dovecot lacks, a peer of its own (tst_ntlm_sign_in);
                      // Kerberos, which needs no password, a KDC (tst_e2e_kerberos); SCRAM bound
                      // to the channel, which Dovecot lacks, GNU SASL's server
                      // (tst_channel_binding)
        for (const bool oneLine : { true, false }) {
            if (!oneLine && !signin::allowsInitialResponse(method))
                continue;
            QTest::addRow("%s%s", qPrintable(signin::title(method)),
                signin::allowsInitialResponse(method) ? (oneLine ? ", one line" : ", two steps")
                                                      : "")
                << method << oneLine;
        }
    }
}

// A wrong password: Dovecot refuses, the report quotes it, LIST stays off, nothing is logged in.
void tst_E2eSignIn::refused()
{
    QFETCH(Method, method);
    QFETCH(bool, oneLine);

    DovecotServer server;
    server.setApop(true);
    const QString failure = server.start({ Message }, DovecotServer::Certificate::Trusted);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    Client c(server, method, oneLine);
    c.view.pass = "not-the-password";
    c.session->connectToServer();
    QVERIFY2(c.waitFor(">\r\n"), c.record().constData());
    c.session->login(c.view.pass);
    QTRY_COMPARE(c.view.reports.size(), 1);
    QCOMPARE(c.view.reports[0],
        QStringLiteral("Сервер отказал во входе (%1): «-ERR [AUTH] Authentication failed.».")
            .arg(signin::title(method)));
    QVERIFY(!c.session->signingIn());
    QVERIFY(!c.view.enabled.value(Control::List));
    QVERIFY(server.loginMethods().isEmpty());
    QVERIFY(!c.record().contains(c.view.pass));
}

QTEST_GUILESS_MAIN(tst_E2eSignIn)
#include "tst_e2e_sign_in.moc"
