/*
 * Checks how a client certificate is read from files and how a POP3 session presents it over TLS.
 * initTestCase() starts one Dovecot and makes the certificate files that the later cases read. The
 * load cases call ClientIdentity::load alone and compare status, message, subject and fingerprint.
 * The signIn cases give the loaded identity to a Pop3Session, connect, read in the transcript what
 * was presented, and then log in with EXTERNAL. The last case puts a bare TLS peer in Dovecot's
 * place, as a server that requests no certificate.
 */
#include "client_certificates.h"
#include "client_identity.h"
#include "cp1251.h"
#include "dovecot_server.h"
#include "fake_view.h"
#include "pop3_session.h"
#include "skip.h"
#include "tls_peer.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTest>

#include <algorithm>
#include <optional>

// The client certificate: reading it (PEM in one or two files, PKCS#12, with and without a
// passphrase, and what fails), and presenting it to a real Dovecot that asks for one and signs
// in by it with EXTERNAL.

using File = ClientCertificates::File;
using Status = ClientIdentity::Status;

Q_DECLARE_METATYPE(ClientCertificates::File)
Q_DECLARE_METATYPE(ClientIdentity::Status)
Q_DECLARE_METATYPE(Security)

namespace {

// Made up for the test; it reaches openssl in its environment only.
const QByteArray Passphrase = "correct horse, battery staple";

// Transcript bytes are in Windows-1251, so expected Russian text goes through here before it is
// compared with them. Reports are QString and need no encoding.
QByteArray cp(const QString &text) { return cp1251::encode(text); }

// "AB:CD:..." of the DER form of the PEM file's certificate.
QString fingerprintOf(const QString &pemPath)
{
    // Works from the file itself, without ClientIdentity, so that load() has an independent value
    // to compare with. A file that cannot be opened gives an empty string.
    QFile file(pemPath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray body = file.readAll();
    // The marker with its line feed is 28 characters long, so mid() starts at the first base64
    // character. The cut at the next end marker leaves one certificate.
    body = body.mid(body.indexOf("-----BEGIN CERTIFICATE-----\n") + 28);
    body.truncate(body.indexOf("-----END"));
    const QByteArray der = QByteArray::fromBase64(body.replace('\n', ""));
    return QString::fromLatin1(
        QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex(':').toUpper());
}

} // namespace

// Qt Test runs the private slots in the order declared, initTestCase() first, and takes a slot's
// rows from its _data partner. The server and the files are made once and shared, so a case may
// find logins of earlier rows in the server's record.
class tst_ClientCertificate : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void load_data();
    void load();
    void signIn_data();
    void signIn();
    void notAsked();

private:
    // One Dovecot for every case: it asks each TLS client for a certificate.
    DovecotServer m_dovecot;
    ClientCertificates m_files;
    QString m_failure; // why the fixtures could not be made, for every case to report
};

// When a check here fails, Qt Test runs none of the other cases, so they may take the server and
// the files for granted.
void tst_ClientCertificate::initTestCase()
{
    if (const QString reason = DovecotServer::unavailableReason(); !reason.isEmpty())
        SKIP_OR_FAIL(qPrintable(reason));
    // Certificate login is switched on before start(). The files are made after it, from the
    // server's TLS directory and user name; load() expects that name as the certificate's CN.
    m_dovecot.setClientCertificateLogin(true);
    QString failure = m_dovecot.start({ "From: bob@example.org\r\nSubject: one\r\n\r\nbody\r\n" },
        DovecotServer::Certificate::Trusted);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    failure = m_files.make(m_dovecot.tlsDirectory(), m_dovecot.user(), Passphrase);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

// A row names the files given to ClientIdentity::load and the outcome. Loaded rows leave why
// empty, and since any text starts with an empty string, their message is not checked.
void tst_ClientCertificate::load_data()
{
    QTest::addColumn<File>("certificate");
    QTest::addColumn<std::optional<File>>("key");
    QTest::addColumn<QString>("missing"); // a path that does not exist, used instead of both
    QTest::addColumn<QByteArray>("passphrase");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("why"); // part of the message the user sees

    // A typed empty optional: a bare std::nullopt in a row would not have the column's type.
    const std::optional<File> none;
    QTest::newRow("PEM, two files") << File::Certificate << std::optional(File::Key) << QString()
                                    << QByteArray() << Status::Loaded << QString();
    QTest::newRow("PEM, one file, key first")
        << File::Both << none << QString() << QByteArray() << Status::Loaded << QString();
    // A passphrase that is not needed is no error. signIn() relies on this when it passes one
    // along with PEM files.
    QTest::newRow("PEM, passphrase given for a key that needs none")
        << File::Certificate << std::optional(File::Key) << QString() << Passphrase
        << Status::Loaded << QString();
    QTest::newRow("PEM, encrypted key, passphrase")
        << File::Certificate << std::optional(File::EncryptedKey) << QString() << Passphrase
        << Status::Loaded << QString();
    QTest::newRow("PEM, encrypted key, no passphrase")
        << File::Certificate << std::optional(File::EncryptedKey) << QString() << QByteArray()
        << Status::PassphraseNeeded
        << QStringLiteral("Закрытый ключ в файле client-encrypted.key защищён паролем");
    QTest::newRow("PEM, encrypted key, wrong passphrase")
        << File::Certificate << std::optional(File::EncryptedKey) << QString()
        << QByteArray("wrong") << Status::WrongPassphrase
        << QStringLiteral("Пароль к закрытому ключу в файле client-encrypted.key не подходит");
    QTest::newRow("PKCS#12, passphrase")
        << File::Pkcs12 << none << QString() << Passphrase << Status::Loaded << QString();
    QTest::newRow("PKCS#12 as older programs encrypt it, passphrase")
        << File::LegacyPkcs12 << none << QString() << Passphrase << Status::Loaded << QString();
    QTest::newRow("PKCS#12, no passphrase")
        << File::Pkcs12 << none << QString() << QByteArray() << Status::PassphraseNeeded
        << QStringLiteral("Файл client.p12 защищён паролем");
    QTest::newRow("PKCS#12, wrong passphrase")
        << File::Pkcs12 << none << QString() << QByteArray("wrong") << Status::WrongPassphrase
        << QStringLiteral("Пароль к файлу client.p12 не подходит");
    // Giving a key file means that the certificate is read as PEM, so a PKCS#12 file is turned
    // down in that place even with its right passphrase.
    QTest::newRow("PKCS#12 with a separate key")
        << File::Pkcs12 << std::optional(File::Key) << QString() << Passphrase << Status::Failed
        << QStringLiteral("Файл client.p12 не в PEM");
    QTest::newRow("the key of another certificate")
        << File::Certificate << std::optional(File::OtherKey) << QString() << QByteArray()
        << Status::Failed
        << QStringLiteral("Закрытый ключ не подходит к сертификату из файла client.pem");
    QTest::newRow("a key file for the certificate")
        << File::Key << none << QString() << QByteArray() << Status::Failed
        << QStringLiteral("В файле client.key нет сертификата в PEM");
    // With no key file given, the key is looked for in the certificate's own file: File::Both
    // above has it there, this one does not.
    QTest::newRow("a certificate without its key")
        << File::Certificate << none << QString() << QByteArray() << Status::Failed
        << QStringLiteral("В файле client.pem нет закрытого ключа в PEM");
    // A round count past any honest file's is refused before the work: 2^31 - 1 rounds would
    // take minutes a try.
    QTest::newRow("PKCS#12, a MAC of 2^31 - 1 rounds")
        << File::HugeRoundsPkcs12 << none << QString() << Passphrase << Status::Failed
        << QStringLiteral("Файл huge-rounds.p12 не прочитан: пароль в нём нужно перебрать "
                          "2147483647 раз");
    // The round count is looked at before the missing passphrase: the status is Failed, not
    // PassphraseNeeded as for client.p12 above.
    QTest::newRow("PKCS#12, a MAC of 2^31 - 1 rounds, no passphrase")
        << File::HugeRoundsPkcs12 << none << QString() << QByteArray() << Status::Failed
        << QStringLiteral("Файл huge-rounds.p12 не прочитан");
    QTest::newRow("PEM, a key of 2^31 - 1 rounds")
        << File::Certificate << std::optional(File::HugeRoundsKey) << QString() << Passphrase
        << Status::Failed
        << QStringLiteral("Закрытый ключ в файле huge-rounds.key не прочитан: пароль в нём нужно "
                          "перебрать 2147483647 раз");
    QTest::newRow("a file that is not there")
        << File::Certificate << none << QStringLiteral("/nonexistent/client.pem") << QByteArray()
        << Status::Failed << QStringLiteral("Файл /nonexistent/client.pem не открывается");
}

void tst_ClientCertificate::load()
{
    QFETCH(File, certificate);
    QFETCH(std::optional<File>, key);
    QFETCH(QString, missing);
    QFETCH(QByteArray, passphrase);
    QFETCH(Status, status);
    QFETCH(QString, why);

    const QString certificatePath = missing.isEmpty() ? m_files.path(certificate) : missing;
    const ClientIdentity::Outcome outcome
        = ClientIdentity::load(certificatePath, key ? m_files.path(*key) : QString(), passphrase);
    QCOMPARE(outcome.status, status);
    QVERIFY2(outcome.why.startsWith(why), qPrintable(outcome.why));
    QCOMPARE(outcome.identity.isNull(), status != Status::Loaded);
    // Failures end here, as there is no identity to look into. The check on the message has to let
    // an empty passphrase through, because contains() is true for an empty string.
    if (status != Status::Loaded) {
        QVERIFY(!outcome.why.isEmpty());
        // Nothing of the passphrase is ever repeated back.
        QVERIFY(!outcome.why.contains(QString::fromUtf8(passphrase)) || passphrase.isEmpty());
        return;
    }
    QCOMPARE(
        outcome.identity.subject(), QStringLiteral("CN=%1,O=pop3desk tests").arg(m_dovecot.user()));
    // PEM and PKCS#12 rows expect the same value: their files are different wrappings of one
    // certificate.
    QCOMPARE(outcome.identity.fingerprint(), fingerprintOf(m_files.path(File::Certificate)));
}

// The rows cover TLS from the start and by STLS, both forms of the AUTH command, and two refusals.
// In the refused rows the TLS connection still comes up; the refusal is an -ERR reply to AUTH.
void tst_ClientCertificate::signIn_data()
{
    QTest::addColumn<Security>("security");
    QTest::addColumn<std::optional<File>>("certificate"); // none: no certificate chosen
    QTest::addColumn<bool>("oneLine"); // "Первый ответ сразу с AUTH"
    QTest::addColumn<bool>("accepted");

    const std::optional<File> none;
    QTest::newRow("POP3S, PEM, one line, accepted")
        << Security::Tls << std::optional(File::Both) << true << true;
    QTest::newRow("POP3S, PKCS#12, two steps, accepted")
        << Security::Tls << std::optional(File::Pkcs12) << false << true;
    QTest::newRow("STLS, PEM, accepted")
        << Security::StartTls << std::optional(File::Both) << true << true;
    QTest::newRow("POP3S, none presented, refused") << Security::Tls << none << true << false;
    QTest::newRow("POP3S, another CA's certificate, refused")
        << Security::Tls << std::optional(File::OtherCertificate) << true << false;
}

void tst_ClientCertificate::signIn()
{
    QFETCH(Security, security);
    QFETCH(std::optional<File>, certificate);
    QFETCH(bool, oneLine);
    QFETCH(bool, accepted);

    FakeView view;
    view.server = QStringLiteral("127.0.0.1");
    view.user = m_dovecot.user().toLatin1();
    view.choice.security = security;
    // With verification on, the server's certificate must chain to the CA passed in
    // extraCaCertificates below; the first wait after connecting looks for the line that says it
    // passed.
    view.choice.verifyCertificate = true;
    view.signIn.method = signin::Method::External;
    view.signIn.initialResponse = oneLine;
    Pop3Session::Options options;
    options.port = m_dovecot.port();
    options.tlsPort = m_dovecot.tlsPort();
    options.extraCaCertificates = { m_dovecot.caCertificate() };
    Pop3Session session(view, options);
    ClientIdentity identity;
    // Both and Pkcs12 hold their own key, so the key path stays empty for them; the other CA's
    // certificate has its key in a separate file. A row without a certificate leaves identity
    // null, and the session is given that null identity.
    if (certificate) {
        const QString key
            = *certificate == File::OtherCertificate ? m_files.path(File::OtherKey) : QString();
        const ClientIdentity::Outcome loaded
            = ClientIdentity::load(m_files.path(*certificate), key, Passphrase);
        QVERIFY2(loaded.status == Status::Loaded, qPrintable(loaded.why));
        identity = loaded.identity;
    }
    session.setClientIdentity(identity);
    auto record = [&] { return session.transcript().bytes(); };
    // Runs the event loop while it waits, which the session needs to read its socket, and gives up
    // after 10 seconds.
    auto waitFor = [&](const QByteArray &bytes) {
        return QTest::qWaitFor([&] { return record().contains(bytes); }, 10000);
    };

    // Keeps the transcript and the error reports beside the test binary, as UTF-8, for a person
    // to read.
    auto keep = [&] {
        QFile file(QCoreApplication::applicationDirPath() + QStringLiteral("/client-certificate-")
            + QLatin1String(QTest::currentDataTag()) + QStringLiteral(".txt"));
        if (file.open(QIODevice::WriteOnly))
            file.write((cp1251::decode(record()) + view.reports.join(u'\n')).toUtf8());
    };

    session.connectToServer();
    QVERIFY2(waitFor(cp(QStringLiteral("Проверка сертификата: пройдена"))), record().constData());
    // The greeting comes after the TLS lines, so once it is in, the lines examined below are
    // there.
    QVERIFY2(waitFor(" ready.\r\n"), record().constData());
    const QList<QByteArray> lines = Transcript::splitLines(record());
    const QByteArray presented = cp(QStringLiteral("Сертификат клиента предъявлен: %1, SHA-256: %2")
                                        .arg(identity.subject(), identity.fingerprint()));
    // The line right after the one that says TLS is up names the certificate presented; with
    // none chosen the server's certificate follows at once, as it always has.
    const auto up = std::find_if(lines.cbegin(), lines.cend(), [](const QByteArray &line) {
        return line.startsWith(cp(QStringLiteral("TLS установлен: ")));
    });
    // The TLS line may be missing or be the last one, so both are ruled out before the next line
    // is read.
    QVERIFY2(up != lines.cend() && up + 1 != lines.cend(), record().constData());
    if (certificate)
        QCOMPARE(*(up + 1), presented);
    else
        QVERIFY2((up + 1)->startsWith(cp(QStringLiteral("Сертификат сервера: "))),
            (up + 1)->constData());

    // Earlier rows have logged in to the same server, so a refusal is shown by this count staying
    // the same, not by its being zero.
    const qsizetype logins = m_dovecot.loginMethods().count(QStringLiteral("EXTERNAL"));
    // The password is empty: with EXTERNAL the certificate from the TLS handshake says who the
    // client is.
    session.login({});
    // The equals sign stands for an empty initial response; without it the response follows as a
    // second step. The CR LF in the wait below keeps the short form from matching the long one.
    const QByteArray opening = oneLine ? "AUTH EXTERNAL =" : "AUTH EXTERNAL";
    QVERIFY2(waitFor("\r\n" + opening + "\r\n"), record().constData());
    if (!accepted) {
        QTRY_VERIFY_WITH_TIMEOUT(!view.reports.isEmpty(), 10000);
        QVERIFY2(view.reports.constLast().startsWith(
                     QStringLiteral("Сервер отказал во входе (AUTH EXTERNAL): «-ERR ")),
            qPrintable(view.reports.constLast()));
        QVERIFY(!session.signingIn());
        QCOMPARE(m_dovecot.loginMethods().count(QStringLiteral("EXTERNAL")), logins);
        keep();
        return;
    }
    QVERIFY2(waitFor("+OK Logged in."), record().constData());
    keep(); // LIST starts the transcript afresh
    QVERIFY2(view.reports.isEmpty(), qPrintable(view.reports.join(u'\n')));
    QCOMPARE(m_dovecot.loginMethods().constLast(), QStringLiteral("EXTERNAL"));
    // The mailbox holds the one message given to start(), so the listing says 1 and goes on with
    // the line for message 1.
    session.list();
    QVERIFY2(waitFor("+OK 1 messages:\r\n1 "), record().constData());
    session.quit();
    QVERIFY(waitFor("+OK Logging out"));
}

// A server that asks for no certificate gets none, and the transcript says so.
void tst_ClientCertificate::notAsked()
{
    TlsPeer peer;
    QVERIFY(peer.listen());
    FakeView view;
    view.server = QStringLiteral("127.0.0.1");
    view.choice.security = Security::Tls;
    Pop3Session::Options options;
    options.tlsPort = peer.port();
    options.extraCaCertificates = { peer.certificate() };
    Pop3Session session(view, options);
    const ClientIdentity::Outcome loaded = ClientIdentity::load(m_files.path(File::Both), {}, {});
    QVERIFY2(loaded.status == Status::Loaded, qPrintable(loaded.why));
    session.setClientIdentity(loaded.identity);
    session.connectToServer();
    // The greeting is sent after the handshake is done, so waiting for it makes sure the TLS lines
    // have been written.
    QVERIFY(peer.waitForEstablished());
    peer.send("+OK ready\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(session.transcript().bytes().contains("+OK ready\r\n"), 10000);
    const QList<QByteArray> lines = Transcript::splitLines(session.transcript().bytes());
    // Index 3 is read below, so at least four lines are needed. The note on the client certificate
    // comes straight after the TLS line, where signIn() finds the certificate presented.
    QVERIFY2(lines.size() > 3, session.transcript().bytes().constData());
    QVERIFY(lines[2].startsWith(cp(QStringLiteral("TLS установлен: "))));
    QCOMPARE(
        lines[3], cp(QStringLiteral("Сертификат клиента не предъявлен: сервер его не запросил")));
    QVERIFY(view.reports.isEmpty());
}

QTEST_GUILESS_MAIN(tst_ClientCertificate)
#include "tst_client_certificate.moc"
