#include "cp1251.h"
#include "scram_plus_server.h"
#include "session_harness.h"

#include <QCoreApplication>
#include <QFile>

// SCRAM bound to the TLS connection (-PLUS) against GNU SASL's server side, which checks the
// binding data on its own end of the connection: tls-exporter on TLS 1.3, tls-unique on TLS 1.2,
// a relay's binding refused, no -PLUS sign-in in clear; and plain SCRAM beside them, unchanged.

using Control = SessionView::Control;
using signin::Method;
using Versions = TlsPeer::Versions;
using Binding = ScramPlusServer::Binding;

Q_DECLARE_METATYPE(Versions)
Q_DECLARE_METATYPE(Binding)
Q_DECLARE_METATYPE(Security)

namespace {

// A session over POP3S to the SCRAM server, trusting its certificate.
struct Client {
    FakeView view;
    std::unique_ptr<Pop3Session> session;

    Client(const ScramPlusServer &server, Method method, bool oneLine,
        Security security = Security::Tls)
    {
        Pop3Session::Options options;
        options.port = server.port();
        options.tlsPort = server.port();
        options.extraCaCertificates = { server.certificate() };
        session = std::make_unique<Pop3Session>(view, options);
        view.server = QStringLiteral("127.0.0.1");
        view.choice.security = security;
        view.user = ScramPlusServer::User;
        view.pass = ScramPlusServer::Password;
        view.signIn = { method, oneLine };
    }
    QByteArray record() const { return session->transcript().bytes(); }
    QString text() const { return cp1251::decode(record()); }
    bool waitFor(const QByteArray &bytes)
    {
        return QTest::qWaitFor([&] { return record().contains(bytes); }, 10000);
    }
    // Greeted, and TLS up (after STLS too).
    bool greeted()
    {
        session->connectToServer();
        return waitFor("+OK scram peer ready\r\n")
            && QTest::qWaitFor([&] { return session->socket().isEncrypted(); }, 10000);
    }
    // Keeps the transcript beside the test binary, as UTF-8, for a person to read.
    void keep(const QString &name) const
    {
        QFile file(QCoreApplication::applicationDirPath() + QStringLiteral("/scram-") + name
            + QStringLiteral(".txt"));
        if (file.open(QIODevice::WriteOnly))
            file.write(text().toUtf8());
    }
};

QString fileName(const char *row)
{
    return QString::fromLatin1(row).replace(QLatin1Char(' '), QLatin1Char('-'));
}

} // namespace

class tst_ChannelBinding : public QObject {
    Q_OBJECT
private slots:
    void bound_data();
    void bound();
    void plainScram_data();
    void plainScram();
    void notInClear_data();
    void notInClear();
};

void tst_ChannelBinding::bound_data()
{
    QTest::addColumn<Method>("method");
    QTest::addColumn<Versions>("versions");
    QTest::addColumn<bool>("oneLine");
    QTest::addColumn<Binding>("binding");
    QTest::addColumn<QByteArray>("type"); // what the client's first message names
    QTest::addColumn<Security>("security");
    for (const auto &[method, name] : { std::pair { Method::ScramSha1Plus, "sha-1-plus" },
             std::pair { Method::ScramSha256Plus, "sha-256-plus" } }) {
        for (const auto &[versions, tls, type] :
            { std::tuple { Versions::Any, "tls1.3", QByteArray("tls-exporter") },
                std::tuple { Versions::Tls12Only, "tls1.2", QByteArray("tls-unique") } }) {
            QTest::addRow("%s %s", name, tls)
                << method << versions << true << Binding::Own << type << Security::Tls;
            QTest::addRow("%s %s relayed", name, tls)
                << method << versions << true << Binding::Relayed << type << Security::Tls;
        }
    }
    QTest::addRow("sha-256-plus tls1.3 two steps")
        << Method::ScramSha256Plus << Versions::Any << false << Binding::Own
        << QByteArray("tls-exporter") << Security::Tls;
    QTest::addRow("sha-256-plus stls tls1.3")
        << Method::ScramSha256Plus << Versions::Any << true << Binding::Own
        << QByteArray("tls-exporter") << Security::StartTls;
    QTest::addRow("sha-1-plus stls tls1.2")
        << Method::ScramSha1Plus << Versions::Tls12Only << true << Binding::Own
        << QByteArray("tls-unique") << Security::StartTls;
}

// The server's library signs the user in only when the binding data the client sent are those
// of the server's own end of the connection; a relay's are refused, and the user is told so.
void tst_ChannelBinding::bound()
{
    QFETCH(Method, method);
    QFETCH(Versions, versions);
    QFETCH(bool, oneLine);
    QFETCH(Binding, binding);
    QFETCH(QByteArray, type);
    QFETCH(Security, security);
    ScramPlusServer server(versions, binding,
        security == Security::StartTls ? TlsPeer::Start::OnRequest : TlsPeer::Start::AtOnce);
    QVERIFY(server.listen());
    Client c(server, method, oneLine, security);
    QVERIFY(c.greeted());
    c.session->login(c.view.pass);
    QVERIFY(server.waitForResult());
    const QString protocol
        = versions == Versions::Any ? QStringLiteral("TLSv1.3") : QStringLiteral("TLSv1.2");
    QVERIFY2(c.text().contains(QStringLiteral("\r\nTLS: вход привязан к соединению (%1, %2)\r\n")
                                   .arg(QString::fromLatin1(type), protocol)),
        qPrintable(c.text()));
    QCOMPARE(server.bindingAsked(), type);
    QVERIFY(!server.clientMessages().isEmpty());
    QVERIFY(server.clientMessages().first().startsWith("p=" + type + ",,n=ivan,r="));
    // The final message carries the proof: masked, as in every SCRAM sign-in.
    QVERIFY(server.clientMessages().size() >= 2);
    QVERIFY(!c.record().contains(server.clientMessages().at(1).toBase64()));
    if (binding == Binding::Own) {
        QCOMPARE(server.result(), QByteArray("GSASL_OK"));
        QTRY_VERIFY(c.view.enabled.value(Control::List));
        QCOMPARE(c.view.reports, QStringList());
        QVERIFY(c.record().contains("+OK signed in"));
    } else {
        QCOMPARE(server.result(), QByteArray("GSASL_AUTHENTICATION_ERROR"));
        QTRY_COMPARE(c.view.reports,
            QStringList { QStringLiteral("Сервер отказал во входе (%1): «-ERR [AUTH] "
                                         "authentication failed».")
                              .arg(signin::title(method)) });
        QVERIFY(!c.view.enabled.value(Control::List));
    }
    c.keep(fileName(QTest::currentDataTag()));
}

void tst_ChannelBinding::plainScram_data()
{
    QTest::addColumn<Method>("method");
    QTest::addColumn<Versions>("versions");
    QTest::addColumn<bool>("capa"); // CAPA first, whose SASL list offers the -PLUS variants
    QTest::newRow("sha-256 tls1.3") << Method::ScramSha256 << Versions::Any << false;
    QTest::newRow("sha-256 tls1.3 after capa") << Method::ScramSha256 << Versions::Any << true;
    QTest::newRow("sha-1 tls1.2 after capa") << Method::ScramSha1 << Versions::Tls12Only << true;
}

// Plain SCRAM says "n,," whatever the server offers, and signs in as before; when the server's
// SASL list offered the variant with a binding, the transcript says that it was not used.
void tst_ChannelBinding::plainScram()
{
    QFETCH(Method, method);
    QFETCH(Versions, versions);
    QFETCH(bool, capa);
    ScramPlusServer server(versions, Binding::Own);
    QVERIFY(server.listen());
    Client c(server, method, true);
    QVERIFY(c.greeted());
    if (capa) {
        c.session->capabilities();
        QVERIFY(c.waitFor("SCRAM-SHA-256-PLUS\r\n.\r\n"));
    }
    const qsizetype before = c.record().size();
    c.session->login(c.view.pass);
    QVERIFY(server.waitForResult());
    QCOMPARE(server.result(), QByteArray("GSASL_OK"));
    QCOMPARE(server.bindingAsked(), QByteArray());
    QVERIFY(!server.clientMessages().isEmpty());
    QVERIFY(server.clientMessages().first().startsWith("n,,n=ivan,r="));
    QTRY_VERIFY(c.view.enabled.value(Control::List));
    QCOMPARE(c.view.reports, QStringList());
    const QString login = cp1251::decode(c.record().mid(before));
    const QByteArray sasl = signin::saslName(method);
    const QString offered = QStringLiteral("Сервер предлагает %1-PLUS, вход с привязкой к "
                                           "соединению TLS; выбран %1 без привязки\r\n")
                                .arg(QString::fromLatin1(sasl));
    QCOMPARE(login.contains(offered), capa);
    QVERIFY(!login.contains(QStringLiteral("вход привязан")));
    c.keep(fileName(QTest::currentDataTag()));
}

void tst_ChannelBinding::notInClear_data()
{
    QTest::addColumn<Method>("method");
    QTest::newRow("sha-1-plus") << Method::ScramSha1Plus;
    QTest::newRow("sha-256-plus") << Method::ScramSha256Plus;
}

// In clear there is no TLS connection to bind to: Login says so and sends nothing.
void tst_ChannelBinding::notInClear()
{
    QFETCH(Method, method);
    SessionHarness h;
    QVERIFY(h.connectAndGreet("+OK ready\r\n"));
    h.session->clearTranscript();
    h.view.signIn = { method, true };
    h.view.user = "ivan";
    h.view.pass = "pencil";
    h.session->login(h.view.pass);
    QCOMPARE(h.view.reports,
        QStringList { QStringLiteral("Вход %1 не начат: он привязан к соединению TLS, а "
                                     "соединение не защищено TLS. Выберите POP3S или STLS; на "
                                     "сервер ничего не отправлено.")
                          .arg(signin::title(method)) });
    QCOMPARE(h.transcript().bytes(), QByteArray());
    h.session->sendCommand("NOOP", false);
    QVERIFY(h.server.waitForReceived("NOOP\r\n"));
    QCOMPARE(h.server.received(), QByteArray("NOOP\r\n"));
}

QTEST_GUILESS_MAIN(tst_ChannelBinding)
#include "tst_channel_binding.moc"
