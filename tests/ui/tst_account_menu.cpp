// "Соединение / Учётные записи" without a keyring: what is saved comes back into a new window's
// fields and menus with nothing sent; a damaged file is reported and the window stays as it
// was; the command line's account and POP URL; no password is kept where there is no keyring.
#include "Main.h"
#include "account_menu.h"
#include "client_certificate.h"
#include "test_home.h"

#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using signin::Method;

namespace {

const QByteArray Password = "Pa55-word-not-for-files";

// One run of the window, with its reports caught and the account dialogs answered.
struct Window {
    TForm1 form;
    QStringList reports;
    QString saveAs;
    bool remember = false;
    QString removeName;
    quint16 port = 0;

    Window()
    {
        TForm1::FileDialogs files = TForm1::standardFileDialogs();
        files.showError
            = [this](QWidget *, const QString &, const QString &text) { reports.append(text); };
        form.setFileDialogs(files);
        TForm1::ConnectionDialogs connection = TForm1::standardConnectionDialogs();
        connection.askPort = [this](QWidget *, int) { return int(port); };
        form.setConnectionDialogs(connection);
        AccountMenu::Dialogs dialogs;
        dialogs.askSave = [this](QWidget *, const QStringList &, QString *name, bool *keep) {
            *name = saveAs;
            *keep = remember;
            return true;
        };
        dialogs.askRemove = [this](QWidget *, const QStringList &) { return removeName; };
        form.accountMenu().setDialogs(dialogs);
    }
    QStringList entries() const
    {
        QStringList names;
        for (QAction *action : form.menuAccounts->actions()) {
            if (!action->isSeparator() && action != form.actionSaveAccount
                && action != form.actionRemoveAccount)
                names.append(action->text());
        }
        return names;
    }
    QAction *entry(const QString &name) const
    {
        for (QAction *action : form.menuAccounts->actions()) {
            if (action->text() == name)
                return action;
        }
        return nullptr;
    }
    bool save(const QString &name)
    {
        saveAs = name;
        QSignalSpy stored(&form.accountMenu(), &AccountMenu::stored);
        form.actionSaveAccount->trigger();
        return !stored.isEmpty() || stored.wait(20000);
    }
    // What the session would use at Connect and Login, as one line to compare.
    QString state()
    {
        const TForm1::ConnectionChoice c = form.connectionChoice();
        const TForm1::SignInChoice s = form.signInChoice();
        return QStringLiteral("%1|%2|%3|mode %4|port %5|verify %6|%7|ir %8")
            .arg(form.edPOPServer->text(), form.edLogin->text(), form.edPassword->text())
            .arg(int(c.security))
            .arg(c.port)
            .arg(int(c.verifyCertificate))
            .arg(signin::title(s.method))
            .arg(int(s.initialResponse));
    }
    // Fills the window as a user would, away from every default.
    void fillAwayFromDefaults()
    {
        form.edPOPServer->setText(QStringLiteral("pop.example.org"));
        form.edLogin->setText(QStringLiteral("иван"));
        form.edPassword->setText(QString::fromLatin1(Password));
        form.actionPop3s->trigger();
        port = 2995;
        form.actionPort->trigger();
        form.actionVerifyCertificate->trigger();
        form.chooseSignInMethod(Method::ScramSha256);
        form.actionInitialResponse->trigger();
    }
};

} // namespace

class TestAccountMenu : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void savedAccountFillsANewWindow();
    void noKeyringKeepsNoPassword();
    void removeAccount();
    void certificatesTravelWithTheAccount();
    void damagedFileLeavesTheWindowAsItWas();
    void hugeFileIsNotReplaced();
    void startArguments_data();
    void startArguments();

private:
    QString accountsFile() const
    {
        return m_home.filePath(QStringLiteral("pop3desk/accounts.ini"));
    }
    QTemporaryDir m_home;
};

void TestAccountMenu::initTestCase()
{
    QVERIFY(m_home.isValid());
    useHome(m_home.path());
    useNoSession(m_home.path());
}

void TestAccountMenu::init() { QFile::remove(accountsFile()); }

void TestAccountMenu::savedAccountFillsANewWindow()
{
    QString saved;
    {
        Window first;
        // With nothing saved the window starts as it always has, and writes nothing.
        QCOMPARE(first.entries(), QStringList());
        QCOMPARE(first.state(), QStringLiteral("|||mode 0|port 0|verify 1|USER/PASS|ir 1"));
        first.fillAwayFromDefaults();
        saved = first.state();
        QVERIFY(!QFile::exists(accountsFile()));
        QVERIFY(first.save(QStringLiteral("Работа & дом")));
        QCOMPARE(first.reports, QStringList());
        QCOMPARE(first.entries(), QStringList { QStringLiteral("Работа && дом") });
    }
    QCOMPARE(filesHolding(m_home.path(), { Password }), QStringList());

    Window next;
    QCOMPARE(next.state(), QStringLiteral("|||mode 0|port 0|verify 1|USER/PASS|ir 1"));
    QAction *entry = next.entry(QStringLiteral("Работа && дом"));
    QVERIFY(entry);
    QSignalSpy looked(&next.form.accountMenu(), &AccountMenu::passwordLookedUp);
    entry->trigger();
    QTRY_COMPARE(looked.size(), 1);
    // Everything but the password, which was not kept.
    QCOMPARE(next.state(), QString(saved).replace(QString::fromLatin1(Password), QString()));
    QCOMPARE(next.reports, QStringList());
    QVERIFY(next.form.session().transcript().bytes().isEmpty());
}

void TestAccountMenu::noKeyringKeepsNoPassword()
{
    Window window;
    window.fillAwayFromDefaults();
    window.remember = true;
    QVERIFY(window.save(QStringLiteral("work")));
    QCOMPARE(window.reports.size(), 1);
    QVERIFY2(
        window.reports[0].startsWith(u"Связка ключей недоступна"), qPrintable(window.reports[0]));
    QVERIFY(window.reports[0].contains(u"сохранена без пароля"));
    QVERIFY(!window.reports[0].contains(QString::fromLatin1(Password)));
    QCOMPARE(window.form.accountMenu().accounts().size(), 1);
    QCOMPARE(window.form.accountMenu().accounts()[0].passwordKept, false);
    QCOMPARE(filesHolding(m_home.path(), { Password }), QStringList());
}

void TestAccountMenu::removeAccount()
{
    Window window;
    QVERIFY(window.save(QStringLiteral("one")));
    QVERIFY(window.save(QStringLiteral("two")));
    // Saving under a name taken replaces that account.
    window.form.edPOPServer->setText(QStringLiteral("other.example.org"));
    QVERIFY(window.save(QStringLiteral("one")));
    QCOMPARE(window.entries(), (QStringList { QStringLiteral("two"), QStringLiteral("one") }));
    QCOMPARE(window.form.accountMenu().accounts()[1].server, QStringLiteral("other.example.org"));

    window.removeName = QStringLiteral("two");
    QSignalSpy stored(&window.form.accountMenu(), &AccountMenu::stored);
    window.form.actionRemoveAccount->trigger();
    QVERIFY(stored.wait(20000));
    QCOMPARE(window.entries(), QStringList { QStringLiteral("one") });
    QCOMPARE(Window().entries(), QStringList { QStringLiteral("one") });
    QCOMPARE(window.reports, QStringList());
}

// The exception for the account's server and port and the client certificate's files go into the
// account; choosing it brings the exception back where the user has none now (a newer one stays)
// and reads the client certificate again.
void TestAccountMenu::certificatesTravelWithTheAccount()
{
    QTemporaryDir files;
    QVERIFY(files.isValid());
    const QString certificate = files.filePath(QStringLiteral("ivan.pem"));
    const QString key = files.filePath(QStringLiteral("ivan.key"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
        { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
            QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
            QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
            QStringLiteral("-keyout"), key, QStringLiteral("-out"), certificate,
            QStringLiteral("-subj"), QStringLiteral("/CN=ivan"), QStringLiteral("-days"),
            QStringLiteral("1") });
    QVERIFY(openssl.waitForFinished(30000));
    QVERIFY2(openssl.exitCode() == 0, openssl.readAllStandardError().constData());

    const TrustedCertificate exception { .host = QStringLiteral("pop.example.org"),
        .port = 2995,
        .sha256 = QByteArray(32, '\x5A'),
        .trustedAt = QDateTime(QDate(2026, 12, 1), QTime(9, 30), Qt::UTC),
        .subject = QStringLiteral("CN=pop.example.org") };
    {
        Window first;
        first.fillAwayFromDefaults();
        const CertificateTrust &trust = first.form.session().certificateTrust();
        QCOMPARE(trust.trust(exception), QString());
        // One for another port is not the account's.
        TrustedCertificate otherPort = exception;
        otherPort.port = 995;
        otherPort.sha256 = QByteArray(32, '\x11');
        QCOMPARE(trust.trust(otherPort), QString());
        first.form.clientCertificate().use(&first.form, certificate, key);
        QVERIFY(!first.form.clientCertificate().identity().isNull());
        QVERIFY(first.save(QStringLiteral("home")));
        QCOMPARE(first.reports, QStringList());
        const SavedAccount saved = first.form.accountMenu().accounts().constFirst();
        QVERIFY(saved.trustedCertificate);
        QCOMPARE(saved.trustedCertificate->sha256, exception.sha256);
        QCOMPARE(saved.trustedCertificate->port, quint16(2995));
        QCOMPARE(saved.clientCertificate, certificate);
        QCOMPARE(saved.clientKey, key);
        QCOMPARE(trust.remove(exception.host, exception.port), QString());
    }

    Window next;
    const CertificateTrust &trust = next.form.session().certificateTrust();
    QVERIFY(!trust.find(exception.host, exception.port));
    QVERIFY(next.form.clientCertificate().identity().isNull());
    next.entry(QStringLiteral("home"))->trigger();
    QCOMPARE(next.reports, QStringList());
    // The exception removed from the list stays removed: choosing the account does not bring it
    // back.
    QVERIFY(!trust.find(exception.host, exception.port));
    QCOMPARE(next.form.clientCertificate().certificatePath(), certificate);
    QCOMPARE(next.form.clientCertificate().identity().subject(), QStringLiteral("CN=ivan"));

    // A newer exception the user made since is not replaced by the account's older one.
    TrustedCertificate newer = exception;
    newer.sha256 = QByteArray(32, '\x77');
    QCOMPARE(trust.trust(newer), QString());
    next.entry(QStringLiteral("home"))->trigger();
    QCOMPARE(trust.find(exception.host, exception.port)->sha256, newer.sha256);
    QCOMPARE(next.reports, QStringList());
}

void TestAccountMenu::damagedFileLeavesTheWindowAsItWas()
{
    QVERIFY(QDir().mkpath(m_home.filePath(QStringLiteral("pop3desk"))));
    QFile file(accountsFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[accounts]\n1\\name=bad\n1\\server=evil.example.org\n1\\mode=ssl2\n"
               "2\\name=good\n2\\server=good.example.org\nsize=2\n");
    file.close();

    Window window;
    window.fillAwayFromDefaults();
    const QString before = window.state();
    window.form.startWith(QStringLiteral("bad"), QString());
    QCOMPARE(window.reports.size(), 2);
    QVERIFY2(
        window.reports[0].contains(u"неизвестный режим «ssl2»"), qPrintable(window.reports[0]));
    QCOMPARE(
        window.reports[1], QStringLiteral("Учётной записи «bad» нет в %1.").arg(accountsFile()));
    QCOMPARE(window.state(), before);
    // The rest of the file is there, and the window works on.
    QCOMPARE(window.entries(), QStringList { QStringLiteral("good") });
    window.entry(QStringLiteral("good"))->trigger();
    QCOMPARE(window.form.edPOPServer->text(), QStringLiteral("good.example.org"));
}

void TestAccountMenu::hugeFileIsNotReplaced()
{
    QVERIFY(QDir().mkpath(m_home.filePath(QStringLiteral("pop3desk"))));
    QFile file(accountsFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    const QByteArray huge
        = "[accounts]\nsize=1\n1\\name=x\n" + QByteArray(qsizetype(2) * 1024 * 1024, '#');
    file.write(huge);
    file.close();

    Window window;
    window.form.startWith(QString(), QString());
    QCOMPARE(window.reports.size(), 1);
    QVERIFY2(window.reports[0].contains(u"не прочитан"), qPrintable(window.reports[0]));
    window.saveAs = QStringLiteral("new");
    window.form.actionSaveAccount->trigger();
    QCOMPARE(window.reports.size(), 2);
    QVERIFY2(
        window.reports[1].contains(u"Учётная запись не сохранена"), qPrintable(window.reports[1]));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), huge);
}

void TestAccountMenu::startArguments_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("report");

    const QString untouched = QStringLiteral("|||mode 0|port 0|verify 1|USER/PASS|ir 1");
    QTest::newRow("account") << "saved"
                             << ""
                             << "saved.example.org|saved-user||mode 2|port 0|verify 1|APOP|ir 1"
                             << "";
    QTest::newRow("URL") << ""
                         << "pops://ivan%40example.org;AUTH=SCRAM-SHA-256@127.0.0.1:2995"
                         << "127.0.0.1|ivan@example.org||mode 1|port 2995|verify 1|AUTH "
                            "SCRAM-SHA-256|ir 1"
                         << "";
    QTest::newRow("account, then the URL over it")
        << "saved"
        << "pop://other@url.example.org"
        << "url.example.org|other||mode 0|port 0|verify 1|APOP|ir 1"
        << "";
    QTest::newRow("bad URL") << ""
                             << "pop://u:secret@host" << untouched
                             << "Адрес POP не понят: пароль в адресе не принимается.";
    QTest::newRow("unknown account") << "nobody"
                                     << "" << untouched << "Учётной записи «nobody» нет в %1.";
}

void TestAccountMenu::startArguments()
{
    QFETCH(QString, account);
    QFETCH(QString, url);
    QFETCH(QString, state);
    QFETCH(QString, report);

    {
        Window setUp;
        setUp.form.edPOPServer->setText(QStringLiteral("saved.example.org"));
        setUp.form.edLogin->setText(QStringLiteral("saved-user"));
        setUp.form.actionStls->trigger();
        setUp.form.chooseSignInMethod(Method::Apop);
        QVERIFY(setUp.save(QStringLiteral("saved")));
    }
    Window window;
    window.form.startWith(account, url);
    QCOMPARE(window.state(), state);
    if (report.contains(u"%1"))
        report = report.arg(accountsFile());
    QCOMPARE(window.reports, report.isEmpty() ? QStringList() : QStringList { report });
    QVERIFY(window.form.session().transcript().bytes().isEmpty());
}

QTEST_MAIN(TestAccountMenu)
#include "tst_account_menu.moc"
