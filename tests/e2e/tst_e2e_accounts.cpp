// A saved account, end to end: saved with "Запомнить пароль в связке ключей" into a real
// keyring; then a fresh process (this binary again, as the program starts with --account)
// fills its window from the account, the password from the keyring, and Connect, Login and LIST
// go through against Dovecot. The password is in no file under the test's home.
#include "Main.h"
#include "account_menu.h"
#include "child_process.h"
#include "cp1251.h"
#include "dovecot_server.h"
#include "secret_service.h"
#include "skip.h"
#include "test_home.h"

#include <QApplication>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

namespace {

// Set in the fresh process's environment: the account it is to start with.
constexpr char ChildAccount[] = "POP3DESK_TEST_START_ACCOUNT";

const QString AccountName = QStringLiteral("Dovecot в тесте");

// What the window's error report said, caught instead of shown.
void catchReports(TForm1 &form, QStringList *reports)
{
    TForm1::FileDialogs files = TForm1::standardFileDialogs();
    files.showError
        = [reports](QWidget *, const QString &, const QString &text) { reports->append(text); };
    form.setFileDialogs(files);
}

} // namespace

// The fresh process: the program's start with --account, then the user's three buttons.
class FreshRun : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void accountSignsInAndLists()
    {
        TForm1 form;
        QStringList reports;
        catchReports(form, &reports);
        QSignalSpy looked(&form.accountMenu(), &AccountMenu::passwordLookedUp);
        form.startWith(qEnvironmentVariable(ChildAccount), QString());
        QVERIFY(looked.wait(20000));
        QVERIFY2(reports.isEmpty(), qPrintable(reports.join(u'\n')));
        QVERIFY(!form.edPassword->text().isEmpty());
        QCOMPARE(form.edPassword->echoMode(), QLineEdit::Password);
        // Nothing went out on choosing.
        QVERIFY(form.session().transcript().bytes().isEmpty());

        const auto record = [&form] { return form.session().transcript().bytes(); };
        form.btnConnect->click();
        QTRY_VERIFY_WITH_TIMEOUT(record().contains("ready.\r\n"), 10000);
        form.btnLogin->click();
        QTRY_VERIFY_WITH_TIMEOUT(record().contains("+OK Logged in.\r\n"), 20000);
        const QByteArray signedIn = record();
        // LIST leaves its reply alone in the transcript.
        form.btnList->click();
        QTRY_VERIFY_WITH_TIMEOUT(record().endsWith(".\r\n\r\n"), 10000);
        QVERIFY2(reports.isEmpty(), qPrintable(reports.join(u'\n')));
        QVERIFY2(record().startsWith("+OK 2 messages"), record().constData());
        // For the parent to read.
        std::fputs(cp1251::decode(signedIn + record()).toUtf8().constData(), stdout);
    }
};

class TestE2eAccounts : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void savedAccountInAFreshProcess();

private:
    QTemporaryDir m_home;
    SecretService m_keyring;
};

void TestE2eAccounts::initTestCase()
{
    if (const QString reason = DovecotServer::unavailableReason(); !reason.isEmpty())
        SKIP_OR_FAIL(qPrintable(reason));
    QVERIFY(m_home.isValid());
    useHome(m_home.path());
    const QString failure = m_keyring.start();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

void TestE2eAccounts::savedAccountInAFreshProcess()
{
    DovecotServer dovecot;
    const QString failure
        = dovecot.start({ "Subject: one\r\n\r\nHello\r\n", "Subject: two\r\n\r\nAgain\r\n" });
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    {
        TForm1 form;
        QStringList reports;
        catchReports(form, &reports);
        AccountMenu::Dialogs dialogs;
        dialogs.askSave = [](QWidget *, const QStringList &, QString *name, bool *remember) {
            *name = AccountName;
            *remember = true;
            return true;
        };
        form.accountMenu().setDialogs(dialogs);
        form.edPOPServer->setText(QStringLiteral("127.0.0.1"));
        form.edLogin->setText(dovecot.user());
        form.edPassword->setText(dovecot.password());
        form.chooseSignInMethod(signin::Method::ScramSha256);
        QSignalSpy stored(&form.accountMenu(), &AccountMenu::stored);
        form.actionSaveAccount->trigger();
        QVERIFY(stored.wait(20000));
        QVERIFY2(reports.isEmpty(), qPrintable(reports.join(u'\n')));
        QCOMPARE(form.accountMenu().accounts().size(), 1);
        QVERIFY(form.accountMenu().accounts()[0].passwordKept);
    }
    QVERIFY(QFile::exists(m_home.filePath(QStringLiteral("pop3desk/accounts.ini"))));
    QCOMPARE(filesHolding(m_home.path(), { dovecot.password().toUtf8() }), QStringList());

    QProcess fresh;
    dieWithTest(fresh);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(ChildAccount), AccountName);
    fresh.setProcessEnvironment(environment);
    fresh.setProcessChannelMode(QProcess::MergedChannels);
    fresh.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(fresh.waitForStarted());
    QSignalSpy finished(&fresh, &QProcess::finished);
    QVERIFY(finished.wait(120000));
    const QByteArray output = fresh.readAll();
    QVERIFY2(
        fresh.exitStatus() == QProcess::NormalExit && fresh.exitCode() == 0, output.constData());
    QVERIFY2(output.contains("+OK Logged in."), output.constData());
    QVERIFY2(output.contains("+OK 2 messages"), output.constData());
    QVERIFY(!output.contains(dovecot.password().toUtf8()));
    QCOMPARE(dovecot.loginMethods(), QStringList { QStringLiteral("SCRAM-SHA-256") });
    QCOMPARE(filesHolding(m_home.path(), { dovecot.password().toUtf8() }), QStringList());
    std::fputs(output.constData(), stdout);
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(ChildAccount)) {
        FreshRun run;
        return QTest::qExec(&run, argc, argv);
    }
    TestE2eAccounts test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_e2e_accounts.moc"
