// The accounts file: what is saved comes back the same, and a damaged or hostile file gives a
// problem in words while the accounts that are fine are still read.
#include "saved_accounts.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using signin::Method;

namespace {

const QByteArray GoodAccount = "[accounts]\n"
                               "1\\name=good\n"
                               "1\\server=mail.example.org\n"
                               "1\\mode=stls\n"
                               "1\\port=2110\n"
                               "1\\method=SCRAM-SHA-256\n";

// The good account above and `bad` as account 2, in one file.
QByteArray withBad(const QByteArray &bad, int size = 2)
{
    QByteArray text = GoodAccount;
    for (const QByteArray &line : bad.split('\n')) {
        if (!line.isEmpty())
            text += "2\\" + line + '\n';
    }
    return text + "size=" + QByteArray::number(size) + '\n';
}

} // namespace

class TestSavedAccounts : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void roundTrip();
    void damagedFile_data();
    void damagedFile();
    void missingFileIsNoProblem();
};

void TestSavedAccounts::roundTrip()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const AccountFile file(dir.filePath(QStringLiteral("sub/accounts.ini")));
    const QList<SavedAccount> accounts {
        { .name = QStringLiteral("Работа & дом/1"),
            .server = QStringLiteral("pop.example.org"),
            .user = QStringLiteral("иван;AUTH=x"),
            .security = Security::Tls,
            .port = 2995,
            .verifyCertificate = false,
            .method = Method::ScramSha256,
            .initialResponse = false,
            .passwordKept = true,
            .oauth = OAuthSettings { .provider = QStringLiteral("tests"),
                .authorizationEndpoint = QUrl(QStringLiteral("https://id.example.org/auth")),
                .tokenEndpoint = QUrl(QStringLiteral("https://id.example.org/token")),
                .scope = QStringLiteral("mail"),
                .clientId = QStringLiteral("client"),
                .clientSecret = {},
                .user = QStringLiteral("ivan@example.org"),
                .revocationEndpoint = {},
                .confirmedServers = { QStringLiteral("pop.example.org") } } },
        { .name = QStringLiteral("defaults") },
        { .name = QStringLiteral("apop"), .method = Method::Apop },
        { .name = QStringLiteral("own certificates"),
            .server = QStringLiteral("Mail.Home.Example"),
            .security = Security::Tls,
            .method = Method::External,
            .trustedCertificate = TrustedCertificate { .host = QStringLiteral("mail.home.example"),
                .port = 995,
                .sha256 = QByteArray(32, '\xAB'),
                .trustedAt = QDateTime(QDate(2026, 12, 1), QTime(9, 30), Qt::UTC),
                .subject = QStringLiteral("CN=mail.home.example") },
            .clientCertificate = QStringLiteral("/home/ivan/Документы/ivan.p12"),
            .clientKey = {} },
        { .name = QStringLiteral("pem pair"),
            .clientCertificate = QStringLiteral("/etc/ivan.pem"),
            .clientKey = QStringLiteral("/etc/ivan.key") },
    };
    QCOMPARE(file.save(accounts), QString());
    const LoadedAccounts loaded = file.load();
    QCOMPARE(loaded.problems, QStringList());
    QCOMPARE(loaded.accounts.size(), accounts.size());
    for (qsizetype i = 0; i < accounts.size(); ++i)
        QVERIFY2(loaded.accounts[i] == accounts[i], qPrintable(accounts[i].name));

    // Saving again replaces the whole file: the removed account is gone.
    QCOMPARE(file.save(accounts.mid(1)), QString());
    QCOMPARE(file.load().accounts.size(), accounts.size() - 1);
    QCOMPARE(file.load().accounts.first().name, QStringLiteral("defaults"));
}

void TestSavedAccounts::damagedFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("names"); // the accounts still read
    QTest::addColumn<QString>("problem"); // what the message must say
    QTest::addColumn<bool>("refused"); // the whole file left unread

    const QStringList good { QStringLiteral("good") };
    QTest::newRow("unknown mode") << withBad("name=x\nmode=ssl3") << good
                                  << QStringLiteral("неизвестный режим «ssl3»") << false;
    QTest::newRow("port 0") << withBad("name=x\nport=0") << good
                            << QStringLiteral("порт «0» вне 1–65535") << false;
    QTest::newRow("port 65536") << withBad("name=x\nport=65536") << good
                                << QStringLiteral("порт «65536» вне 1–65535") << false;
    QTest::newRow("port not a number")
        << withBad("name=x\nport=pop3") << good << QStringLiteral("порт «pop3»") << false;
    QTest::newRow("unknown method")
        << withBad("name=x\nmethod=DIGEST-MD5") << good
        << QStringLiteral("неизвестный способ входа «DIGEST-MD5»") << false;
    QTest::newRow("flag neither true nor false")
        << withBad("name=x\nverifyCertificate=maybe") << good
        << QStringLiteral("verifyCertificate — не true и не false") << false;
    QTest::newRow("no name") << withBad("server=x") << good
                             << QStringLiteral("у учётной записи нет имени") << false;
    QTest::newRow("line break in the user") << withBad("name=x\nuser=\"me\\r\\nDELE 1\"") << good
                                            << QStringLiteral("в user управляющий символ") << false;
    QTest::newRow("server name too long")
        << withBad("name=x\nserver=" + QByteArray(256, 'a')) << good
        << QStringLiteral("server длиннее 255 знаков") << false;
    QTest::newRow("name taken twice")
        << withBad("name=good") << good << QStringLiteral("имя «good» уже занято") << false;
    QTest::newRow("OAuth2 account without its endpoints")
        << withBad("name=x\noauth\\user=someone") << good
        << QStringLiteral("учётная запись OAuth2 неполна") << false;
    const QByteArray trust = "name=x\nserver=mail.example.org\n"
                             "trust\\trustedAt=2026-12-01T09:30:00Z\ntrust\\subject=CN=x\n";
    const QByteArray host = "trust\\host=mail.example.org\n";
    const QByteArray sha256 = "trust\\sha256=" + QByteArray(32, 'A').toHex(':') + '\n';
    QTest::newRow("trusted certificate for another server")
        << withBad(trust + sha256 + "trust\\port=995\ntrust\\host=elsewhere.example.org") << good
        << QStringLiteral("доверенный сертификат не для сервера учётной записи") << false;
    // The account is plain, on port 110: an exception for 995 is not its own.
    QTest::newRow("trusted certificate for another port")
        << withBad(trust + host + sha256 + "trust\\port=995") << good
        << QStringLiteral("доверенный сертификат не для порта учётной записи") << false;
    QTest::newRow("trusted certificate's fingerprint too short")
        << withBad(trust + host + "trust\\port=995\ntrust\\sha256=AB:CD") << good
        << QStringLiteral("доверенный сертификат записан неполно или неверно") << false;
    QTest::newRow("trusted certificate without a port")
        << withBad(trust + host + sha256) << good
        << QStringLiteral("доверенный сертификат записан неполно или неверно") << false;
    QTest::newRow("client key without a certificate")
        << withBad("name=x\nclientCertificate\\key=/tmp/k.pem") << good
        << QStringLiteral("ключ клиента без сертификата") << false;
    QTest::newRow("line break in the client certificate's path")
        << withBad("name=x\nclientCertificate\\certificate=\"/tmp/a\\nb.pem\"") << good
        << QStringLiteral("неверный путь к сертификату клиента") << false;
    QTest::newRow("size larger than the accounts")
        << withBad("name=x", 1000000) << (good + QStringList { QStringLiteral("x") })
        << QStringLiteral("прочитаны первые %1").arg(AccountFile::MaxAccounts) << false;
    QTest::newRow("negative size") << withBad("name=x", -5) << QStringList()
                                   << QStringLiteral("неверное число учётных записей: -5") << false;
    QTest::newRow("huge file") << (GoodAccount + "size=1\n"
        + QByteArray(AccountFile::MaxBytes, ';'))
                               << QStringList()
                               << QStringLiteral("больше %1").arg(AccountFile::MaxBytes) << true;
}

void TestSavedAccounts::damagedFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, names);
    QFETCH(QString, problem);
    QFETCH(bool, refused);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("accounts.ini"));
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(content);
    out.close();

    const LoadedAccounts loaded = AccountFile(path).load();
    QStringList read;
    for (const SavedAccount &account : loaded.accounts)
        read.append(account.name);
    QCOMPARE(read, names);
    QCOMPARE(loaded.fileRefused, refused);
    if (problem.isEmpty()) {
        QCOMPARE(loaded.problems, QStringList());
    } else {
        QCOMPARE(loaded.problems.size(), 1);
        QVERIFY2(loaded.problems.first().contains(problem), qPrintable(loaded.problems.first()));
        // The message says which file, so the user can mend it.
        QVERIFY2(loaded.problems.first().contains(path), qPrintable(loaded.problems.first()));
    }
    if (!names.isEmpty() && names.first() == u"good") {
        const SavedAccount &good = loaded.accounts.first();
        QCOMPARE(good.security, Security::StartTls);
        QCOMPARE(good.port, quint16(2110));
        QCOMPARE(good.method, Method::ScramSha256);
    }
}

void TestSavedAccounts::missingFileIsNoProblem()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const LoadedAccounts loaded = AccountFile(dir.filePath(QStringLiteral("none.ini"))).load();
    QVERIFY(loaded.accounts.isEmpty());
    QVERIFY(loaded.problems.isEmpty());
    QVERIFY(!loaded.fileRefused);
}

QTEST_GUILESS_MAIN(TestSavedAccounts)
#include "tst_saved_accounts.moc"
