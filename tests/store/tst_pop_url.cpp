// POP URLs as RFC 2384 writes them, and pops:// for POP3S: what each fills in, and why a bad one
// is refused.
#include "pop_url.h"

#include <QTest>

using signin::Method;

Q_DECLARE_METATYPE(std::optional<Method>)

class TestPopUrl : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void read_data();
    void read();
    void refused_data();
    void refused();
};

void TestPopUrl::read_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("user");
    QTest::addColumn<Security>("security");
    QTest::addColumn<int>("port");
    QTest::addColumn<std::optional<Method>>("method");

    const std::optional<Method> none;
    QTest::newRow("host only") << "pop://mail.example.org"
                               << "mail.example.org"
                               << "" << Security::Plain << 0 << none;
    QTest::newRow("trailing slash") << "pop://mail.example.org/"
                                    << "mail.example.org"
                                    << "" << Security::Plain << 0 << none;
    QTest::newRow("user and port") << "pop://rg@mailsrv.qualcomm.com:8110"
                                   << "mailsrv.qualcomm.com"
                                   << "rg" << Security::Plain << 8110 << none;
    QTest::newRow("AUTH SCRAM-SHA-256")
        << "pop://user;AUTH=SCRAM-SHA-256@host:2110"
        << "host"
        << "user" << Security::Plain << 2110 << std::optional(Method::ScramSha256);
    QTest::newRow("AUTH in lower case")
        << "pop://user;auth=cram-md5@host"
        << "host"
        << "user" << Security::Plain << 0 << std::optional(Method::CramMd5);
    QTest::newRow("AUTH=+APOP") << "pop://baz;AUTH=+APOP@mail.eudora.com:8110"
                                << "mail.eudora.com"
                                << "baz" << Security::Plain << 8110 << std::optional(Method::Apop);
    QTest::newRow("AUTH=* leaves the method") << "pop://u;AUTH=*@host"
                                              << "host"
                                              << "u" << Security::Plain << 0 << none;
    QTest::newRow("pops is POP3S") << "pops://u@host"
                                   << "host"
                                   << "u" << Security::Tls << 0 << none;
    QTest::newRow("pops with a port") << "POPS://u@host:2995"
                                      << "host"
                                      << "u" << Security::Tls << 2995 << none;
    QTest::newRow("percent-encoded user")
        << "pop://ivan%40example.org%3Bx;AUTH=PLAIN@host"
        << "host"
        << "ivan@example.org;x" << Security::Plain << 0 << std::optional(Method::Plain);
    QTest::newRow("UTF-8 user") << "pop://%D0%B8%D0%B2%D0%B0%D0%BD@host"
                                << "host" << QString::fromUtf8("иван") << Security::Plain << 0
                                << none;
    QTest::newRow("IPv6 address") << "pop://u@[::1]:110"
                                  << "::1"
                                  << "u" << Security::Plain << 110 << none;
    QTest::newRow("spaces around") << "  pop://host  "
                                   << "host"
                                   << "" << Security::Plain << 0 << none;
}

void TestPopUrl::read()
{
    QFETCH(QString, url);
    QFETCH(QString, host);
    QFETCH(QString, user);
    QFETCH(Security, security);
    QFETCH(int, port);
    QFETCH(std::optional<Method>, method);

    QString error;
    const std::optional<PopUrl> pop = parsePopUrl(url, &error);
    QVERIFY2(pop, qPrintable(error));
    QCOMPARE(pop->host, host);
    QCOMPARE(pop->user, user);
    QCOMPARE(pop->security, security);
    QCOMPARE(int(pop->port), port);
    QCOMPARE(pop->method, method);
}

void TestPopUrl::refused_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("why");

    QTest::newRow("other scheme") << "imap://host"
                                  << "схема «imap» — не pop и не pops";
    QTest::newRow("no scheme") << "mail.example.org"
                               << "ожидается pop://";
    QTest::newRow("no host") << "pop://"
                             << "ожидается pop://";
    QTest::newRow("empty user") << "pop://@host"
                                << "нет имени пользователя";
    QTest::newRow("AUTH without a user") << "pop://;AUTH=PLAIN@host"
                                         << "нет имени пользователя";
    QTest::newRow("unknown mechanism") << "pop://u;AUTH=DIGEST-MD5@host"
                                       << "способ входа «DIGEST-MD5» программа не знает";
    QTest::newRow("other parameter") << "pop://u;X=1@host"
                                     << "ожидается AUTH=";
    QTest::newRow("password") << "pop://u:hunter2@host"
                              << "пароль в адресе не принимается";
    QTest::newRow("port 0") << "pop://host:0"
                            << "порт 0";
    QTest::newRow("port too large") << "pop://host:65536"
                                    << "ожидается pop://";
    QTest::newRow("port not a number") << "pop://host:pop"
                                       << "ожидается pop://";
    QTest::newRow("path") << "pop://host/INBOX"
                          << "путь «/INBOX» лишний";
    QTest::newRow("query") << "pop://host?x=1"
                           << "ничего не ожидается";
    QTest::newRow("line break in the user") << "pop://a%0D%0AQUIT@host"
                                            << "управляющий символ";
    QTest::newRow("bad percent-encoding") << "pop://a%zz@host"
                                          << "ожидается pop://";
}

void TestPopUrl::refused()
{
    QFETCH(QString, url);
    QFETCH(QString, why);

    QString error;
    QVERIFY(!parsePopUrl(url, &error));
    QVERIFY2(error.startsWith(u"Адрес POP не понят: "), qPrintable(error));
    QVERIFY2(error.contains(why), qPrintable(error));
    QVERIFY2(!error.contains(u"hunter2"), "the password was repeated");
}

QTEST_GUILESS_MAIN(TestPopUrl)
#include "tst_pop_url.moc"
