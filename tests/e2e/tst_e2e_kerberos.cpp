#include "cp1251.h"
#include "dovecot_server.h"
#include "fake_view.h"
#include "kerberos_kdc.h"
#include "pop3_session.h"
#include "skip.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Login by Kerberos (AUTH GSSAPI) against a real MIT KDC and a real Dovecot over POP3S: with a
// ticket it signs in, and LIST works after it; without one, with an expired one, or with one
// from a realm that does not know the mail service, Login says why in words and sends nothing.

using Control = SessionView::Control;
using signin::Method;

namespace {

const QByteArray Message = "From: bob@example.org\r\nSubject: one\r\n\r\nHello\r\n";

QByteArray record(Pop3Session &session) { return session.transcript().bytes(); }

} // namespace

class tst_E2eKerberos : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void signIn_data();
    void signIn();
};

void tst_E2eKerberos::initTestCase()
{
    if (const QString reason = DovecotServer::unavailableReason(); !reason.isEmpty())
        SKIP_OR_FAIL(qPrintable(reason));
}

void tst_E2eKerberos::signIn_data()
{
    QTest::addColumn<QString>("ticket"); // "good", "none", "other realm", "expired"
    QTest::addColumn<bool>("oneLine");
    // Lines the transcript holds, in order ("..." at the end: a line that begins so); none when
    // Login sends nothing.
    QTest::addColumn<QList<QByteArray>>("shown");
    // Parts of the report, in words; none when it signs in.
    QTest::addColumn<QStringList>("report");

    using B = QList<QByteArray>;
    const QByteArray D = cp1251::encode(u"Расшифровка: ");
    // The server's tokens are shown, every one of the client's is masked; the empty answer to
    // the server's last token carries nothing.
    QTest::newRow("ticket, one line")
        << "good" << true
        << B { "AUTH ********", "+ YI...", D + "`...", "", "+ BQQ...", "********" }
        << QStringList();
    QTest::newRow("ticket, two steps") << "good" << false
                                       << B { "AUTH GSSAPI", "+ ", D, "********", "+ YI...",
                                              D + "`...", "", "+ BQQ...", "********" }
                                       << QStringList();
    QTest::newRow("no ticket") << "none" << true << B {}
                               << QStringList { QStringLiteral(
                                                    "Вход AUTH GSSAPI невозможен: нет билета "
                                                    "Kerberos ("),
                                      QStringLiteral("Получите его командой kinit") };
    QTest::newRow("expired ticket")
        << "expired" << false << B {}
        << QStringList { QStringLiteral("Вход AUTH GSSAPI невозможен: билет Kerberos истёк"),
               QStringLiteral("Получите новый командой kinit") };
    QTest::newRow("ticket from another realm")
        << "other realm" << true << B {}
        << QStringList { QStringLiteral("Вход AUTH GSSAPI невозможен: Kerberos не дал билета для "
                                        "службы pop@localhost по билету alice@OTHER.TEST: "),
               QStringLiteral("not found in Kerberos database") };
}

void tst_E2eKerberos::signIn()
{
    QFETCH(QString, ticket);
    QFETCH(bool, oneLine);
    QFETCH(QList<QByteArray>, shown);
    QFETCH(QStringList, report);

    KerberosKdc kdc;
    QString failure = kdc.start();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QTemporaryDir home;
    const QString cache = QStringLiteral("FILE:") + home.filePath(QStringLiteral("ticket"));
    const QString realm = ticket == u"other realm" ? KerberosKdc::otherRealm() : kdc.realm();
    if (ticket != u"none") {
        const QStringList options = ticket == u"expired"
            ? QStringList { QStringLiteral("-l"), QStringLiteral("1s") }
            : QStringList();
        failure = kdc.kinit(kdc.user() + u'@' + realm, kdc.password(), cache, options);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }
    if (ticket == u"expired")
        QTRY_VERIFY_WITH_TIMEOUT(!kdc.hasValidTicket(cache), 10000);
    else
        QCOMPARE(kdc.hasValidTicket(cache), ticket != u"none");
    // The program finds the realm and the ticket as a user's session would have them.
    qputenv("KRB5_CONFIG", QFile::encodeName(kdc.configFile()));
    qputenv("KRB5CCNAME", QFile::encodeName(cache));

    DovecotServer server;
    server.setGssapi(kdc.keytab(), kdc.configFile());
    failure = server.start({ Message }, DovecotServer::Certificate::Trusted);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    FakeView view;
    Pop3Session::Options options;
    options.signInStepMs = 10000;
    options.extraCaCertificates = { server.caCertificate() };
    Pop3Session session(view, options);
    // The service is pop@<the server as typed>.
    view.server = KerberosKdc::serviceHost();
    view.user = "alice";
    view.pass = "not used by Kerberos";
    view.choice.security = Security::Tls;
    view.signIn = { Method::Gssapi, oneLine };
    session.connectToServer();
    QTRY_VERIFY2(record(session).contains("+OK"), record(session).constData());
    session.clearTranscript();
    session.login(view.pass);
    QTRY_VERIFY_WITH_TIMEOUT(!view.reports.isEmpty() || view.enabled.value(Control::List), 10000);
    QTRY_VERIFY(!session.signingIn());

    const QByteArray bytes = record(session);
    QFile kept(QCoreApplication::applicationDirPath() + QStringLiteral("/kerberos-")
        + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-')
        + QStringLiteral(".txt"));
    if (kept.open(QIODevice::WriteOnly))
        kept.write(cp1251::decode(bytes).toUtf8()
            + ("\n--- reports ---\n" + view.reports.join(u'\n')).toUtf8());

    if (report.isEmpty()) {
        QTRY_VERIFY2(bytes.contains("+OK Logged in."), bytes.constData());
        QVERIFY2(view.reports.isEmpty(), qPrintable(view.reports.join(u'\n')));
        QTRY_COMPARE(server.loginMethods(), QStringList { QStringLiteral("GSSAPI") });
        qsizetype at = 0;
        for (const QByteArray &line : shown) {
            at = line.endsWith("...") ? bytes.indexOf("\r\n" + line.chopped(3), at)
                                      : bytes.indexOf("\r\n" + line + "\r\n", at);
            QVERIFY2(at >= 0, (line + " not in order in:\n" + bytes).constData());
            ++at;
        }
        session.list();
        QTRY_VERIFY(record(session).endsWith(".\r\n\r\n"));
        QVERIFY(view.enabled.value(Control::List));
        return;
    }
    // Refused before a line was sent: the transcript holds nothing, Dovecot saw no sign-in.
    QCOMPARE(view.reports.size(), 1);
    for (const QString &part : report)
        QVERIFY2(view.reports[0].contains(part), qPrintable(view.reports[0]));
    QCOMPARE(bytes, QByteArray());
    QVERIFY(!view.enabled.value(Control::List));
    QVERIFY(server.loginMethods().isEmpty());
    QVERIFY(!server.log().contains("gssapi"));
}

QTEST_GUILESS_MAIN(tst_E2eKerberos)
#include "tst_e2e_kerberos.moc"
