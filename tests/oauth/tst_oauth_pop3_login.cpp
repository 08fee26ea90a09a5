// Login with AUTH XOAUTH2 and AUTH OAUTHBEARER, an access token of the real provider in the
// password field, against a Dovecot that asks the provider about the token (RFC 7662), over
// POP3S: Dovecot's log names the mechanism and LIST works after it; a token the provider does
// not know is refused with the server's JSON reason decoded in the report.
#include "cp1251.h"
#include "dovecot_server.h"
#include "fake_view.h"
#include "oauth_harness.h"
#include "pop3_session.h"
#include "skip.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

using signin::Method;

class TestOAuthPop3Login : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void login_data();
    void login();

private:
    QTemporaryDir m_home;
    OAuthProvider m_provider;
    QByteArray m_token;
};

void TestOAuthPop3Login::initTestCase()
{
    if (const QString reason = DovecotServer::unavailableReason(); !reason.isEmpty())
        SKIP_OR_FAIL(qPrintable(reason));
    // No keyring is needed: the token is used in this run.
    QVERIFY(m_home.isValid());
    useHome(m_home.path());
    useNoSession(m_home.path());
    const QString failure = m_provider.start();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    SignInRun run(m_provider);
    QCOMPARE(run.signIn(), true);
    m_token = run.account.accessToken().toLatin1();
    QVERIFY(!m_token.isEmpty());
}

void TestOAuthPop3Login::login_data()
{
    QTest::addColumn<Method>("method");
    QTest::addColumn<bool>("oneLine");
    QTest::addColumn<bool>("realToken");
    for (const Method method : { Method::XOAuth2, Method::OAuthBearer }) {
        for (const bool oneLine : { true, false }) {
            for (const bool realToken : { true, false }) {
                QTest::addRow("%s, %s, %s", qPrintable(signin::title(method)),
                    oneLine ? "one line" : "two steps",
                    realToken ? "the provider's token" : "a made-up token")
                    << method << oneLine << realToken;
            }
        }
    }
}

void TestOAuthPop3Login::login()
{
    QFETCH(Method, method);
    QFETCH(bool, oneLine);
    QFETCH(bool, realToken);

    DovecotServer dovecot;
    dovecot.setOAuth2Introspection(m_provider.introspectionUrl());
    const QByteArray message = "Subject: one\r\n\r\nHello\r\n";
    const QString failure = dovecot.start({ message }, DovecotServer::Certificate::Trusted);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    FakeView view;
    Pop3Session::Options options;
    options.extraCaCertificates = { dovecot.caCertificate() };
    Pop3Session session(view, options);
    view.server = QStringLiteral("127.0.0.1");
    view.choice.security = Security::Tls;
    view.user = dovecot.user().toLatin1();
    view.pass = realToken ? m_token : QByteArray("made-up-token-0123456789abcdefghijklmnopq");
    view.signIn = { method, oneLine };
    const auto record = [&] { return session.transcript().bytes(); };

    session.connectToServer();
    QVERIFY(QTest::qWaitFor([&] { return record().contains("ready.\r\n"); }, 10000));
    session.login(view.pass);
    QVERIFY(QTest::qWaitFor([&] { return !session.signingIn(); }, 20000));
    QVERIFY(!record().contains(view.pass));
    QVERIFY(!record().contains(view.pass.toBase64().left(40)));
    // Beside the test binary, as UTF-8, for a person to read.
    QFile kept(QCoreApplication::applicationDirPath() + QStringLiteral("/login-")
        + QLatin1String(QTest::currentDataTag()) + QStringLiteral(".txt"));
    if (kept.open(QIODevice::WriteOnly))
        kept.write(cp1251::decode(record()).toUtf8());
    if (!realToken) {
        // Dovecot says why in JSON before it refuses; the report gives it decoded.
        QCOMPARE(view.reports.size(), 1);
        const QString prefix
            = QStringLiteral("Сервер отказал во входе (%1): «-ERR").arg(signin::title(method));
        QVERIFY2(view.reports[0].startsWith(prefix), qPrintable(view.reports[0]));
        QVERIFY2(view.reports[0].contains(QStringLiteral("; перед этим он сообщил: «{\"status\"")),
            qPrintable(view.reports[0]));
        QVERIFY(dovecot.loginMethods().isEmpty());
        QVERIFY(!view.enabled.value(SessionView::Control::List));
        return;
    }
    QVERIFY2(view.reports.isEmpty(), qPrintable(view.reports.join(u'\n')));
    QVERIFY(record().contains("+OK Logged in."));
    QTRY_COMPARE(
        dovecot.loginMethods(), QStringList { QString::fromLatin1(signin::saslName(method)) });
    session.list();
    QTRY_VERIFY(record().endsWith(".\r\n\r\n"));
    QCOMPARE(
        record(), "+OK 1 messages:\r\n1 " + QByteArray::number(message.size()) + "\r\n.\r\n\r\n");
}

QTEST_GUILESS_MAIN(TestOAuthPop3Login)
#include "tst_oauth_pop3_login.moc"
