/*
 * Exercises CertificateTrust first through files in temporary folders, then through Pop3Session
 * connecting to live servers. The server tests take the fingerprint of the server's own PEM text,
 * write an exception for it with a CertificateTrust object, and pass the path of that file to a
 * fresh Client. What links the two sides is the file, so an exception has to be written or removed
 * before the Client connects. Results are read back from the session's transcript and from the
 * reports collected by the FakeView, and compared with messages built from hexPairs and the fixed
 * date trustedAt.
 */
#include "certificate_trust.h"
#include "cp1251.h"
#include "dovecot_server.h"
#include "fake_view.h"
#include "pop3_session.h"
#include "skip.h"
#include "tls_peer.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Certificate exceptions: the store on its own, and the session against a real Dovecot whose
// certificate is self-signed (POP3S and STLS): refused, trusted and let in, replaced by another
// self-signed one and refused with both fingerprints, removed and refused again.

Q_DECLARE_METATYPE(Security)

namespace {

// The certificate's SHA-256 from its PEM text, worked out here rather than by the program.
QByteArray sha256Of(const QByteArray &pem)
{
    // The first line is the BEGIN marker, so the body starts after the first newline, and the cut
    // at the first END marker leaves only base64. From a chain, this would hash the first
    // certificate alone.
    QByteArray body = pem.mid(pem.indexOf('\n') + 1);
    body.truncate(body.indexOf("-----END"));
    // The newlines go before decoding, and the hash is taken over the decoded bytes, not over the
    // PEM text.
    return QCryptographicHash::hash(
        QByteArray::fromBase64(body.replace('\n', "")), QCryptographicHash::Sha256);
}

// 32 bytes become 95 characters: 64 upper-case digits and 31 colons, such as "61:61:...". The
// expected messages and the files written by hand use this form.
QString hexPairs(const QByteArray &sha256)
{
    return QString::fromLatin1(sha256.toHex(':').toUpper());
}

// The expected messages spell this moment out as "2026-12-17 10:00 UTC", so a change here must be
// made in those strings too. Fixing it to UTC keeps them independent of the machine's time zone.
const QDateTime trustedAt(QDate(2026, 12, 17), QTime(10, 0), Qt::UTC);

// The fingerprint is one byte repeated 32 times, so that entries are easy to tell apart: 'a' is
// 0x61 and reads "61:61:..." in the file.
TrustedCertificate entry(const QString &host, quint16 port, char fill)
{
    return { host, port, QByteArray(32, fill), trustedAt, QStringLiteral("CN=") + host };
}

// A session as the window wires it, checking certificates with exceptions from `trustFile`.
struct Client {
    // Declared before the session so that it is destroyed after it: the session works with this
    // view, and the constructors and tests go on changing it once the session exists.
    FakeView view;
    std::unique_ptr<Pop3Session> session;

    // Takes both ports from a running Dovecot and adds its user and password. The other
    // constructor has made the session by then, which is early enough because nothing connects
    // until refused or logsIn is called.
    Client(const DovecotServer &server, Security security, const QString &trustFile,
        const QString &host = QStringLiteral("127.0.0.1"))
        : Client(server.port(), server.tlsPort(), security, trustFile, host)
    {
        view.user = server.user().toLatin1();
        view.pass = server.password().toLatin1();
    }
    // Used directly for a server that needs no sign-in; user and password then stay as the view
    // has them.
    Client(quint16 port, quint16 tlsPort, Security security, const QString &trustFile,
        const QString &host = QStringLiteral("127.0.0.1"))
    {
        Pop3Session::Options options;
        options.port = port;
        options.tlsPort = tlsPort;
        options.loginWaitSteps = 2;
        options.loginWaitStepMs = 50;
        // The session gets only the path. Tests change the exceptions through their own
        // CertificateTrust on the same file, before connecting.
        options.trustedCertificatesFile = trustFile;
        session = std::make_unique<Pop3Session>(view, options);
        view.server = host;
        view.choice.security = security;
        // Checking is on unless a test turns it off before connecting; with it off, the exceptions
        // would have no effect.
        view.choice.verifyCertificate = true;
    }
    QString text() const { return cp1251::decode(session->transcript().bytes()); }
    // True when a report comes within 10 seconds and the socket is already inactive at that
    // moment; the closing is not waited for separately. Any report counts, so callers compare its
    // text to learn why the connection was refused.
    bool refused()
    {
        session->connectToServer();
        return QTest::qWaitFor([&] { return !view.reports.isEmpty(); }, 10000)
            && !session->socket().isActive();
    }
    // Both waits search the transcript from its beginning, so call this once for each Client: a
    // second call would be satisfied by the lines of the first.
    bool logsIn()
    {
        session->connectToServer();
        // Over STLS the greeting comes in clear: Login waits for TLS, as a user would.
        if (!QTest::qWaitFor(
                [&] {
                    return session->socket().isEncrypted()
                        && text().contains(QStringLiteral("ready.\r\n"));
                },
                10000))
            return false;
        session->login(view.pass);
        return QTest::qWaitFor(
            [&] { return text().contains(QStringLiteral("+OK Logged in.")); }, 10000);
    }
    // Keeps the transcript and the error reports beside the test binary, as UTF-8, for a person
    // to read.
    void keep(const QString &name) const
    {
        // The data tag becomes part of the name, for example "trust-POP3S, trusted.txt", so the
        // rows do not overwrite each other's files.
        QFile file(QCoreApplication::applicationDirPath() + QStringLiteral("/trust-") + name
            + QStringLiteral(".txt"));
        // A file that cannot be opened is passed over in silence, because these copies are for
        // reading only and must not decide a test.
        if (file.open(QIODevice::WriteOnly))
            file.write(
                (text() + QStringLiteral("\n--- error reports ---\n") + view.reports.join(u'\n'))
                    .toUtf8());
    }
};

} // namespace

// Qt Test runs the private slots in the order declared here, and calls each one once for every row
// of the slot with the same name and the suffix _data. Both names must therefore change together.
class tst_CertificateTrust : public QObject {
    Q_OBJECT
private slots:
    void roundTrip();
    void damagedFile_data();
    void damagedFile();
    void fingerprintText_data();
    void fingerprintText();
    void exceptionAgainstDovecot_data();
    void exceptionAgainstDovecot();
    void renegotiation_data();
    void renegotiation();
};

// Takes one file through adding, finding, replacing, removing and a refused entry. Each step
// counts on what the earlier ones left there, so their order matters.
void tst_CertificateTrust::roundTrip()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The folder does not exist yet: trusting makes it.
    const CertificateTrust trust(dir.filePath(QStringLiteral("pop3desk/trusted.ini")));
    // A missing file means no exceptions and is not a problem to report; otherwise a user who
    // never trusted anything would be warned.
    QVERIFY(trust.load().entries.isEmpty());
    QVERIFY(trust.load().problems.isEmpty());
    // trust and remove return an empty string on success and the text of the failure otherwise,
    // hence the comparison with QString().
    QCOMPARE(trust.trust(entry(QStringLiteral("Mail.Example.org"), 995, 'a')), QString());
    QCOMPARE(trust.trust(entry(QStringLiteral("127.0.0.1"), 110, 'b')), QString());

    // Names compare without regard to case; the port must be the same.
    const std::optional<TrustedCertificate> found
        = trust.find(QStringLiteral("mail.example.ORG"), 995);
    QVERIFY(found);
    // The search ignores case, but the name comes back spelled as it was when trusted.
    QCOMPARE(found->host, QStringLiteral("Mail.Example.org"));
    QCOMPARE(found->sha256, QByteArray(32, 'a'));
    QCOMPARE(found->trustedAt, trustedAt);
    QCOMPARE(found->subject, QStringLiteral("CN=Mail.Example.org"));
    // First the right name with another port, then another name with the right port: one match out
    // of two is not enough.
    QVERIFY(!trust.find(QStringLiteral("mail.example.org"), 110));
    QVERIFY(!trust.find(QStringLiteral("mail.example.net"), 995));

    // Another certificate for the same server and port takes the place of the first.
    QCOMPARE(trust.trust(entry(QStringLiteral("mail.example.org"), 995, 'c')), QString());
    QCOMPARE(trust.load().entries.size(), 2);
    QCOMPARE(trust.find(QStringLiteral("mail.example.org"), 995)->sha256, QByteArray(32, 'c'));

    QCOMPARE(trust.remove(QStringLiteral("MAIL.example.org"), 995), QString());
    QVERIFY(!trust.find(QStringLiteral("mail.example.org"), 995));
    // Removing one exception must leave the others as they were.
    QVERIFY(trust.find(QStringLiteral("127.0.0.1"), 110));

    // An entry without its fingerprint is not kept.
    TrustedCertificate incomplete = entry(QStringLiteral("x.example.org"), 995, 'd');
    // 31 bytes instead of 32. The refusal must come back as text, and nothing may be stored for
    // that host.
    incomplete.sha256.chop(1);
    QVERIFY(!trust.trust(incomplete).isEmpty());
    QVERIFY(!trust.find(QStringLiteral("x.example.org"), 995));

    // Nothing secret and nothing but what is shown.
    QFile file(trust.file());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    // The entry filled with 'b' is the one left, and its fingerprint stands in the file as
    // readable pairs, "62:62:...".
    QVERIFY(content.contains(hexPairs(QByteArray(32, 'b')).toLatin1()));
    QVERIFY(!content.contains("Mail.Example.org"));
}

// Each row is the whole content of a file, written by hand so that it can hold what trust would
// refuse to store. The two flags are independent: a file can give a trusted entry and a problem at
// once.
void tst_CertificateTrust::damagedFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("trusted"); // whether mail.example.org:995 is trusted after all
    QTest::addColumn<bool>("problems"); // whether the user is told of a problem

    const QByteArray fp = hexPairs(QByteArray(32, 'a')).toLatin1();
    auto file = [&](const QByteArray &host, const QByteArray &port, const QByteArray &sha,
                    const QByteArray &date) {
        // An INI array as QSettings writes it: keys numbered from 1 and a separate size, which can
        // therefore disagree with the entries present.
        return "[exceptions]\n1\\host=" + host + "\n1\\port=" + port + "\n1\\sha256=" + sha
            + "\n1\\trusted=" + date + "\n1\\subject=CN=x\nsize=1\n";
    };
    const QByteArray good = file("mail.example.org", "995", fp, "2026-12-17T10:00:00Z");
    QTest::newRow("sound") << good << true << false;
    QTest::newRow("empty file") << QByteArray() << false << false;
    QTest::newRow("no host") << file("", "995", fp, "2026-12-17T10:00:00Z") << false << true;
    // 65536 is one past the largest port, and cut to 16 bits it would turn into 0.
    QTest::newRow("port out of range")
        << file("mail.example.org", "65536", fp, "2026-12-17T10:00:00Z") << false << true;
    QTest::newRow("port zero") << file("mail.example.org", "0", fp, "2026-12-17T10:00:00Z") << false
                               << true;
    QTest::newRow("port not a number")
        << file("mail.example.org", "pop3s", fp, "2026-12-17T10:00:00Z") << false << true;
    // Dropping three characters takes away the last ":61", which leaves 31 well-formed pairs, so
    // only the length is wrong.
    QTest::newRow("fingerprint one byte short")
        << file("mail.example.org", "995", fp.left(fp.size() - 3), "2026-12-17T10:00:00Z") << false
        << true;
    // Every byte is 0x61, so the replacement turns each pair into "6Z".
    QTest::newRow("fingerprint not hex") << file(
        "mail.example.org", "995", QByteArray(fp).replace("61", "6Z"), "2026-12-17T10:00:00Z")
                                         << false << true;
    // QSettings reads a value with an unquoted comma as a list of strings, so the two fingerprints
    // do not arrive as one text.
    QTest::newRow("fingerprint as a list")
        << file("mail.example.org", "995", fp + ", " + fp, "2026-12-17T10:00:00Z") << false << true;
    QTest::newRow("date missing") << file("mail.example.org", "995", fp, "") << false << true;
    // The hosts differ only in case and the fingerprints disagree. Neither entry is trusted, since
    // picking the first or the last would be a guess.
    QTest::newRow("two entries for one server") << QByteArray(
        "[exceptions]\n1\\host=mail.example.org\n1\\port=995\n1\\sha256=" + fp
        + "\n1\\trusted=2026-12-17T10:00:00Z\n2\\host=MAIL.example.org\n2\\port=995\n"
          "2\\sha256="
        + hexPairs(QByteArray(32, 'b')).toLatin1() + "\n2\\trusted=2026-12-17T10:00:00Z\nsize=2\n")
                                                << false << true;
    // A broken entry costs only itself: the sound one beside it stays trusted, while the problem
    // is still reported.
    QTest::newRow("a bad entry beside a good one") << QByteArray(
        "[exceptions]\n1\\host=mail.example.org\n1\\port=995\n1\\sha256=" + fp
        + "\n1\\trusted=2026-12-17T10:00:00Z\n2\\host=other\n2\\port=99999\n"
          "2\\sha256=00\nsize=2\n") << true << true;
    // The length is passed explicitly because the first byte is zero and would otherwise end the
    // text at once.
    QTest::newRow("binary noise") << QByteArray("\x00\xff[\x01\n=\n\\\\\n", 9) << false << false;
    // The count alone claims two billion entries; the one written is not trusted either.
    QTest::newRow("huge entry count")
        << QByteArray(good).replace("size=1", "size=2000000000") << false << true;
    QTest::newRow("negative entry count")
        << QByteArray(good).replace("size=1", "size=-1") << false << true;
    QByteArray huge = good;
    // The padding alone is as long as the limit, so the file exceeds it by the length of the good
    // entry. A semicolon starts an INI comment, so the entry itself is still sound and the size is
    // the only reason to refuse it.
    huge.append(QByteArray(CertificateTrust::MaxFileSize, ';'));
    QTest::newRow("huge file") << huge << false << true;
}

void tst_CertificateTrust::damagedFile()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, trusted);
    QFETCH(bool, problems);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const CertificateTrust trust(dir.filePath(QStringLiteral("trusted.ini")));
    QFile file(trust.file());
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
    // Closing writes out what QFile still buffers; without it, load could see an incomplete file.
    file.close();

    const CertificateTrust::Loaded loaded = trust.load();
    // find and load are checked on the same file: a damaged entry must not be found, and the user
    // must be told exactly when the row says so.
    QCOMPARE(bool(trust.find(QStringLiteral("mail.example.org"), 995)), trusted);
    QCOMPARE(!loaded.problems.isEmpty(), problems);
    // Whatever survives loading must carry a whole fingerprint, even in rows where other entries
    // were dropped.
    for (const TrustedCertificate &e : loaded.entries)
        QCOMPARE(e.sha256.size(), 32);
}

// Reading is lenient about case and colons but strict about length and digits: 20 bytes, or 64
// digits and one more, give an empty result.
void tst_CertificateTrust::fingerprintText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes"); // empty: not a fingerprint

    const QByteArray bytes
        = QByteArray::fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    QTest::newRow("pairs") << hexPairs(bytes) << bytes;
    QTest::newRow("lower case, no colons") << QString::fromLatin1(bytes.toHex()) << bytes;
    QTest::newRow("SHA-1 length") << hexPairs(bytes.left(20)) << QByteArray();
    QTest::newRow("one digit more") << hexPairs(bytes) + QStringLiteral("0") << QByteArray();
    QTest::newRow("not hex") << hexPairs(bytes).replace(u'A', u'G') << QByteArray();
    QTest::newRow("empty") << QString() << QByteArray();
}

void tst_CertificateTrust::fingerprintText()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QCOMPARE(sha256FromText(text), bytes);
    // Either accepted spelling must be written back in one form, the upper-case pairs, so that
    // fingerprints can be compared by eye.
    if (!bytes.isEmpty())
        QCOMPARE(sha256Text(sha256FromText(text)), hexPairs(bytes));
}

void tst_CertificateTrust::exceptionAgainstDovecot_data()
{
    QTest::addColumn<Security>("security");
    QTest::newRow("POP3S") << Security::Tls;
    QTest::newRow("STLS") << Security::StartTls;
}

// The steps form one story on one trust file: refused, trusted, tried under another name and port,
// certificate replaced, checking off, exception removed. The text in reason is captured in the
// first step and used in the later ones, so the steps cannot be reordered freely.
void tst_CertificateTrust::exceptionAgainstDovecot()
{
    QFETCH(Security, security);
    if (const QString why = DovecotServer::unavailableReason(); !why.isEmpty())
        SKIP_OR_FAIL(qPrintable(why));
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString trustFile = home.filePath(QStringLiteral("trusted-certificates.ini"));
    const CertificateTrust trust(trustFile);
    const QString tag = QLatin1String(QTest::currentDataTag());

    auto server = std::make_unique<DovecotServer>();
    QString failure = server->start(
        { "Subject: one\r\n\r\nHello\r\n" }, DovecotServer::Certificate::SelfSigned);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // The exception belongs to the port the client connects to: the TLS port for POP3S, the
    // ordinary one for STLS, where encryption begins on the open connection.
    const quint16 port = security == Security::Tls ? server->tlsPort() : server->port();
    const QByteArray first = sha256Of(server->serverCertificate());

    // No exception: refused as always, and offered for trust.
    QString reason;
    {
        Client c(*server, security, trustFile);
        QVERIFY(c.refused());
        const std::optional<Pop3Session::RefusedCertificate> &refused
            = c.session->refusedCertificate();
        // The details of the refused certificate must outlast the closed connection, as they are
        // what the user would be asked to trust.
        QVERIFY(refused);
        QCOMPARE(refused->host, QStringLiteral("127.0.0.1"));
        QCOMPARE(refused->port, port);
        QCOMPARE(refused->details.fingerprint, hexPairs(first));
        // The reason is taken from the session, and only its beginning is fixed here, so the later
        // messages can be compared whole without repeating its exact wording.
        reason = refused->details.checkFailure;
        QVERIFY2(reason.startsWith(QStringLiteral("издатель неизвестен")), qPrintable(reason));
        QCOMPARE(c.view.reports,
            QStringList { QStringLiteral(
                "Сертификат сервера 127.0.0.1 не прошёл проверку: %1. Соединение закрыто.")
                              .arg(reason) });
        QVERIFY(!c.text().contains(QStringLiteral("доверились")));
    }

    // Trusted: the same certificate is let in, and the check line says why.
    QCOMPARE(trust.trust({ QStringLiteral("127.0.0.1"), port, first, trustedAt,
                 QStringLiteral("CN=localhost") }),
        QString());
    // The line still says that the check failed: an exception lets the certificate in but does not
    // make it valid. Passing both values to one arg call fills them in a single pass, so a percent
    // sign in the reason is not taken for a placeholder.
    const QString trustedLine
        = QStringLiteral("Проверка сертификата: НЕ пройдена: %1. Сертификат принят: вы доверились "
                         "ему для этого сервера и порта 2026-12-17 10:00 UTC, SHA-256: %2\r\n")
              .arg(reason, hexPairs(first));
    {
        Client c(*server, security, trustFile);
        QVERIFY2(c.logsIn(), qPrintable(c.text() + c.view.reports.join(u'\n')));
        QVERIFY2(c.text().contains(trustedLine), qPrintable(c.text()));
        QVERIFY(c.view.reports.isEmpty());
        QVERIFY(!c.session->refusedCertificate());
        // The server may record the sign-in a little after the client has read its reply, so this
        // is polled.
        QTRY_VERIFY(server->loginMethods().contains(QStringLiteral("PLAIN")));
        c.keep(tag + QStringLiteral(", trusted"));
    }

    // The exception is for that name and port only: the same certificate by another name is
    // refused as if there were none.
    {
        Client c(*server, security, trustFile, QStringLiteral("localhost"));
        QVERIFY(c.refused());
        // The wording is that of an unknown certificate, not of a changed one, because no
        // exception exists under the name localhost.
        QCOMPARE(c.view.reports,
            QStringList { QStringLiteral(
                "Сертификат сервера localhost не прошёл проверку: %1. Соединение закрыто.")
                              .arg(reason) });
    }
    {
        CertificateTrust other(home.filePath(QStringLiteral("other.ini")));
        // Deliberately the wrong one of the two ports: for POP3S the exception is stored under the
        // clear port, for STLS under the TLS port.
        const quint16 otherPort = security == Security::Tls ? server->port() : server->tlsPort();
        QCOMPARE(other.trust({ QStringLiteral("127.0.0.1"), otherPort, first, trustedAt, {} }),
            QString());
        Client c(*server, security, other.file());
        QVERIFY(c.refused());
        QVERIFY2(c.view.reports[0].contains(QStringLiteral("не прошёл проверку")),
            qPrintable(c.view.reports[0]));
    }

    // Another self-signed certificate on the same server and port: refused, with both
    // fingerprints.
    server->stop();
    // The new server has to come up on the same ports. On another port the client would find no
    // exception, and the message about a changed certificate would not appear.
    server = std::make_unique<DovecotServer>();
    failure = server->start(
        { "Subject: one\r\n\r\nHello\r\n" }, DovecotServer::Certificate::SelfSigned);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    const QByteArray second = sha256Of(server->serverCertificate());
    // Makes sure that the replacement really differs; with the same certificate the client would
    // be let in and the next step would test nothing.
    QVERIFY(second != first);
    {
        Client c(*server, security, trustFile);
        QVERIFY(c.refused());
        QCOMPARE(c.view.reports,
            QStringList {
                QStringLiteral(
                    "Сертификат сервера 127.0.0.1 (порт %1) изменился с тех пор, как вы ему "
                    "доверились (2026-12-17 10:00 UTC): доверенный SHA-256: %2, предъявленный "
                    "SHA-256: %3. Новый сертификат не прошёл проверку: %4. Соединение закрыто.")
                    .arg(QString::number(port), hexPairs(first), hexPairs(second), reason) });
        QVERIFY2(c.text().contains(QStringLiteral(
                     "Проверка сертификата: НЕ пройдена: %1. Сертификат сервера изменился с тех "
                     "пор, как вы ему доверились (2026-12-17 10:00 UTC): доверенный SHA-256: %2, "
                     "предъявленный SHA-256: %3. Соединение закрыто\r\n")
                                       .arg(reason, hexPairs(first), hexPairs(second))),
            qPrintable(c.text()));
        QVERIFY(c.session->refusedCertificate());
        // What is offered for trust now is the certificate just shown, not the one already in the
        // file.
        QCOMPARE(c.session->refusedCertificate()->details.fingerprint, hexPairs(second));
        // Dovecot logs this when a connection ends without a sign-in, which shows that no password
        // was sent. The log belongs to the new server, so the earlier sign-in is not in it.
        QTRY_VERIFY2(server->log().contains("no auth attempts"), server->log().constData());
        c.keep(tag + QStringLiteral(", changed"));
    }

    // With checking off the exception plays no part: the lines are those of any unchecked
    // certificate.
    {
        // The file still holds the first certificate while the server shows the second, so a
        // mismatch that was fatal a step ago must not matter here.
        Client c(*server, security, trustFile);
        c.view.choice.verifyCertificate = false;
        QVERIFY(c.logsIn());
        QVERIFY(c.text().contains(QStringLiteral("ВНИМАНИЕ: сертификат НЕ проверялся (проверка "
                                                 "выключена); проверку он не прошёл бы: %1\r\n")
                                      .arg(reason)));
        QVERIFY(!c.text().contains(QStringLiteral("доверились")));
    }

    // Removed: refused as with no exception.
    QCOMPARE(trust.remove(QStringLiteral("127.0.0.1"), port), QString());
    {
        Client c(*server, security, trustFile);
        QVERIFY(c.refused());
        // Back to the plain message: with the entry gone there is no old fingerprint left to
        // compare with, so the certificate no longer counts as changed.
        QCOMPARE(c.view.reports,
            QStringList { QStringLiteral(
                "Сертификат сервера 127.0.0.1 не прошёл проверку: %1. Соединение закрыто.")
                              .arg(reason) });
    }
}

void tst_CertificateTrust::renegotiation_data()
{
    QTest::addColumn<bool>("renewed"); // the new handshake shows another certificate
    QTest::addColumn<bool>("refused");
    QTest::newRow("same certificate again") << false << false;
    QTest::newRow("another certificate") << true << true;
}

// A TLS 1.2 server whose own certificate the user trusts asks for a new handshake: the exception
// holds for that certificate only, and another one shown there is refused as a changed one.
void tst_CertificateTrust::renegotiation()
{
    QFETCH(bool, renewed);
    QFETCH(bool, refused);
    // TLS 1.3 has no renegotiation, so the peer is held to 1.2.
    TlsPeer peer(TlsPeer::Versions::Tls12Only);
    QVERIFY(peer.listen());
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const CertificateTrust trust(home.filePath(QStringLiteral("trusted-certificates.ini")));
    const QByteArray first = sha256Of(peer.certificate());
    QCOMPARE(
        trust.trust({ QStringLiteral("127.0.0.1"), peer.port(), first, trustedAt, {} }), QString());
    // The peer listens on one port, which is passed for both; the exception above is stored under
    // it as well.
    Client c(peer.port(), peer.port(), Security::Tls, trust.file());
    c.session->connectToServer();
    // Each end finishes the handshake in its own time, so both are awaited before a new one is
    // started.
    QVERIFY(peer.waitForEstablished());
    QVERIFY(QTest::qWaitFor([&] { return c.session->socket().isEncrypted(); }));
    QVERIFY2(c.text().contains(QStringLiteral("Сертификат принят: вы доверились ему для этого "
                                              "сервера и порта 2026-12-17 10:00 UTC, SHA-256: %1")
                                   .arg(hexPairs(first))),
        qPrintable(c.text()));

    peer.renegotiate(renewed);
    QVERIFY(peer.waitForHeld());
    // The command is given after waitForHeld and before release, so it is already waiting when the
    // new certificate is judged. It may reach the peer only if that certificate is accepted.
    c.session->sendCommand("NOOP", false);
    peer.release();
    if (refused) {
        QTRY_COMPARE(c.view.reports.size(), 1);
        const QByteArray second = sha256Of(peer.renewedCertificate());
        QVERIFY2(c.view.reports[0].contains(
                     QStringLiteral("изменился с тех пор, как вы ему доверились (2026-12-17 10:00 "
                                    "UTC): доверенный SHA-256: %1, предъявленный SHA-256: %2.")
                         .arg(hexPairs(first), hexPairs(second))),
            qPrintable(c.view.reports[0]));
        QVERIFY(!c.session->socket().isActive());
        // The refusal must come before the waiting command goes out, so the peer may never see it,
        // not even over the encrypted connection.
        QVERIFY(!peer.received().contains("NOOP"));
    } else {
        // The same certificate shown again is still covered by the exception: the command arrives
        // and the user is told nothing.
        QVERIFY(peer.waitForReceived("NOOP\r\n"));
        QVERIFY2(c.view.reports.isEmpty(), qPrintable(c.view.reports.join(u'\n')));
    }
}

// Creates a QCoreApplication without a GUI, which the waits need for their event loop and keep
// needs for the folder of the binary. The moc file is included below because the class with
// Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_CertificateTrust)
#include "tst_certificate_trust.moc"
