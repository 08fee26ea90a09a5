// Login with XOAUTH2 and OAUTHBEARER and the password field left empty: the window sends the
// access token of the account signed in through "Вход через OAuth2...", against Dovecot asking
// the real provider; in the next run the token is refreshed from the keyring before Login; after
// "Забыть" Login says why it has no token and sends nothing.
#include "Main.h"
#include "cp1251.h"
#include "dovecot_server.h"
#include "oauth_browser.h"
#include "oauth_dialog.h"
#include "oauth_provider.h"
#include "oauth_test_home.h"
#include "secret_service.h"
#include "skip.h"
#include "test_home.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using signin::Method;

namespace {

// One run of the program: its window, with the error reports caught and the browser played
// by the test.
struct Run {
    TForm1 form;
    OAuthBrowser browser;
    // Only the text of a report is kept, and the tests check that none came or that exactly one
    // did.
    QStringList reports;
    QStringList confirmations; // the servers the window asked about
    // The answer given to the next question about a server. It is read when the window asks, so a
    // test can set it after construction, as long as that is before Login.
    bool confirm = true;

    // Replaces the parts that would need a person: error boxes, the question about the server and
    // the browser. The callbacks capture this, so a Run must stay where it was built and not be
    // copied or moved.
    Run(const DovecotServer &dovecot, const OAuthProvider &provider)
        : form(options(dovecot))
        , browser(provider.user(), provider.password())
    {
        TForm1::FileDialogs files = TForm1::standardFileDialogs();
        files.showError
            = [this](QWidget *, const QString &, const QString &text) { reports.append(text); };
        form.setFileDialogs(files);
        TForm1::ConnectionDialogs dialogs = TForm1::standardConnectionDialogs();
        // The server is noted before the answer is given, so a refused question counts in
        // confirmations too.
        dialogs.confirmTokenServer
            = [this](QWidget *, const QString &server, const OAuthSettings &) {
                  confirmations.append(server);
                  return confirm;
              };
        form.setConnectionDialogs(dialogs);
        form.oauthAccount().setOpenBrowser([this](const QUrl &url) { browser.open(url); });
        // Every run starts in POP3S; a test that needs another mode triggers its action
        // afterwards, before Connect.
        form.actionPop3s->trigger();
        form.edPOPServer->setText(QStringLiteral("127.0.0.1"));
        form.edLogin->setText(dovecot.user());
    }
    // Static because it runs in the initialiser list, before any member exists. The extra CA lets
    // the window accept the test server with certificate checking on, and the account's token is
    // refused when checking is off.
    static Pop3Session::Options options(const DovecotServer &dovecot)
    {
        Pop3Session::Options o;
        o.port = dovecot.port();
        o.tlsPort = dovecot.tlsPort();
        o.extraCaCertificates = { dovecot.caCertificate() };
        return o;
    }
    QByteArray record() { return form.session().transcript().bytes(); }
    // The position in AllMethods is used as the index into signInActions, so both must keep the
    // same order. The method has to be in AllMethods: a miss would give the index one past the
    // last.
    void choose(Method method)
    {
        const auto *found
            = std::find(std::begin(signin::AllMethods), std::end(signin::AllMethods), method);
        form.signInActions[found - std::begin(signin::AllMethods)]->trigger();
    }
};

} // namespace

class TestOAuthWindow : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void accountTokenAtLogin_data();
    void accountTokenAtLogin();
    void accountTokenRefused_data();
    void accountTokenRefused();

private:
    // The home, the keyring and the provider serve all rows of both tests, so a saved account can
    // outlive a row. Each row starts its own Dovecot, which is why its list of logins begins
    // empty.
    QTemporaryDir m_home;
    SecretService m_keyring;
    OAuthProvider m_provider;
};

// Runs once before the rows. When it fails, Qt Test runs none of the test functions, so they can
// count on a working provider and keyring.
void TestOAuthWindow::initTestCase()
{
    if (const QString reason = DovecotServer::unavailableReason(); !reason.isEmpty())
        SKIP_OR_FAIL(qPrintable(reason));
    const QString failure = startOAuthWithKeyring(m_home, m_keyring, m_provider);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

void TestOAuthWindow::accountTokenAtLogin_data()
{
    QTest::addColumn<Method>("method");
    QTest::newRow("XOAUTH2") << Method::XOAuth2;
    QTest::newRow("OAUTHBEARER") << Method::OAuthBearer;
}

// Two Run objects in turn stand for two starts of the program against one server and one home.
// What the second one knows can only come from the file and the keyring.
void TestOAuthWindow::accountTokenAtLogin()
{
    QFETCH(Method, method);

    DovecotServer dovecot;
    dovecot.setOAuth2Introspection(m_provider.introspectionUrl());
    QString failure
        = dovecot.start({ "Subject: one\r\n\r\nHello\r\n" }, DovecotServer::Certificate::Trusted);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // One entry per login. The server lives through both runs, so after the second the list is
    // this one doubled, for example XOAUTH2, XOAUTH2.
    const QStringList expected { QString::fromLatin1(signin::saslName(method)) };

    // First run: sign in through the dialog, then Login.
    QString firstToken;
    {
        // The inner block destroys the first window before the second is made, so no token is
        // carried over in memory.
        Run run(dovecot, m_provider);
        run.choose(method);
        run.form.actionOAuth->trigger();
        OAuthDialog *dialog = run.form.oauthDialog();
        QVERIFY(dialog);
        // The dialog takes the user from the login field, which Run filled in.
        QCOMPARE(dialog->userField()->text(), dovecot.user());
        dialog->providerField()->setCurrentText(QStringLiteral("Другой"));
        dialog->authorizationField()->setText(m_provider.authorizationEndpoint().toString());
        dialog->tokenField()->setText(m_provider.tokenEndpoint().toString());
        dialog->scopeField()->setText(m_provider.scope());
        dialog->clientIdField()->setText(m_provider.clientId());
        QTest::mouseClick(dialog->signInButton(), Qt::LeftButton);
        // The button is enabled again when the attempt ends, well or badly. The token check after
        // it tells the two apart and prints the dialog's steps on failure.
        QTRY_VERIFY_WITH_TIMEOUT(dialog->signInButton()->isEnabled(), 30000);
        firstToken = run.form.oauthAccount().accessToken();
        QVERIFY2(!firstToken.isEmpty(), qPrintable(dialog->stepsView()->toPlainText()));
        dialog->close();

        run.form.btnConnect->click();
        QTRY_VERIFY_WITH_TIMEOUT(run.record().contains("ready.\r\n"), 10000);
        run.form.btnLogin->click();
        QTRY_VERIFY_WITH_TIMEOUT(run.record().contains("+OK Logged in.\r\n"), 20000);
        QVERIFY2(run.reports.isEmpty(), qPrintable(run.reports.join(u'\n')));
        // The test provider has no servers of its own: the user confirmed this one once.
        QCOMPARE(run.confirmations, QStringList { QStringLiteral("127.0.0.1") });
        QTRY_COMPARE(dovecot.loginMethods(), expected);
        // The token must not pass through the password field, where it would look like one typed
        // by the user.
        QVERIFY(run.form.edPassword->text().isEmpty());
        QVERIFY(!run.record().contains(firstToken.toLatin1()));
        // Forty Base64 characters encode the first 30 bytes of the token. The tail is left out
        // because it depends on the bytes that follow.
        QVERIFY(!run.record().contains(firstToken.toLatin1().toBase64().left(40)));
        QVERIFY(QFile::exists(m_home.filePath(QStringLiteral("pop3desk/oauth.ini"))));
        // Beside the test binary, as UTF-8, for a person to read.
        QFile kept(QCoreApplication::applicationDirPath() + QStringLiteral("/oauth-window-")
            + QLatin1String(QTest::currentDataTag()) + QStringLiteral(".txt"));
        // A file that can't be opened is passed over: it is only for reading and decides nothing
        // in the test.
        if (kept.open(QIODevice::WriteOnly))
            kept.write(cp1251::decode(run.record()).toUtf8());
    }
    // Looked for after the window is gone, so that anything written on closing is searched as
    // well.
    QCOMPARE(filesHolding(m_home.path(), { firstToken.toLatin1() }), QStringList());

    // The next run: nothing in memory, the account from the file, the refresh token from the
    // keyring, a new access token before Login.
    Run run(dovecot, m_provider);
    run.choose(method);
    QCOMPARE(run.form.oauthAccount().settings().user, dovecot.user());
    // The access token is not saved, so Login has to get a new one; the comparison with firstToken
    // below shows that it did.
    QVERIFY(run.form.oauthAccount().accessToken().isEmpty());
    run.form.btnConnect->click();
    QTRY_VERIFY_WITH_TIMEOUT(run.record().contains("ready.\r\n"), 10000);
    run.form.btnLogin->click();
    QTRY_VERIFY_WITH_TIMEOUT(run.record().contains("+OK Logged in.\r\n"), 20000);
    QVERIFY2(run.reports.isEmpty(), qPrintable(run.reports.join(u'\n')));
    QTRY_COMPARE(dovecot.loginMethods(), expected + expected);
    QCOMPARE(run.confirmations, QStringList()); // kept with the account
    const QString secondToken = run.form.oauthAccount().accessToken();
    QVERIFY(!secondToken.isEmpty());
    QVERIFY(secondToken != firstToken);
    QVERIFY(!run.record().contains(secondToken.toLatin1()));
    QCOMPARE(filesHolding(m_home.path(), { secondToken.toLatin1() }), QStringList());

    // "Забыть": the keyring entry and the saved account go; Login says why and sends nothing.
    run.form.actionOAuth->trigger();
    OAuthDialog *dialog = run.form.oauthDialog();
    QVERIFY(dialog);
    QTest::mouseClick(dialog->forgetButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->signInButton()->isEnabled(), 10000);
    QVERIFY(run.form.oauthAccount().accessToken().isEmpty());
    // Taken with the second run's session behind it, so the record is not empty; comparing it
    // whole shows that Login added nothing.
    const QByteArray before = run.record();
    run.form.btnLogin->click();
    QTRY_COMPARE_WITH_TIMEOUT(run.reports.size(), 1, 10000);
    QCOMPARE(run.reports[0],
        QStringLiteral("Нет токена OAuth2 для входа: Вход через OAuth2 не выполнен: нажмите "
                       "«Войти» (not_signed_in)"));
    QCOMPARE(run.record(), before);
    QCOMPARE(dovecot.loginMethods(), expected + expected);
}

namespace {

// What is set up before Login in each row. TypedTokenInClear is the exception among them: there
// the token is sent.
enum class Refused {
    Clear,
    CheckingOff,
    CheckingOffAtConnect,
    NotConfirmed,
    ClearWhileRefreshing,
    TypedTokenInClear
};

} // namespace

void TestOAuthWindow::accountTokenRefused_data()
{
    QTest::addColumn<Refused>("what");
    QTest::addColumn<QString>("report"); // "" when the token goes out

    QTest::newRow("clear mode")
        << Refused::Clear
        << "Токен OAuth2 не отправлен: соединение без шифрования; выберите POP3S или STLS в "
           "меню «Соединение».";
    // Shared by two rows, because what counts is whether checking was on when the connection was
    // made. Switching it on later does not change how the server was accepted.
    const QString checkingOff = QStringLiteral(
        "Токен OAuth2 не отправлен: проверка сертификата сервера выключена; включите её в меню "
        "«Соединение» и соединитесь заново.");
    QTest::newRow("certificate checking off") << Refused::CheckingOff << checkingOff;
    QTest::newRow("checking off at Connect, on again at Login")
        << Refused::CheckingOffAtConnect << checkingOff;
    QTest::newRow("server not confirmed")
        << Refused::NotConfirmed
        << "Токен OAuth2 не отправлен: сервер 127.0.0.1 не подтверждён как сервер провайдера "
           "Другой.";
    // Checked again when the refreshed token arrives: the mode was changed meanwhile.
    QTest::newRow("clear mode chosen while the token is refreshed")
        << Refused::ClearWhileRefreshing
        << "Токен OAuth2 не отправлен: соединение без шифрования; выберите POP3S или STLS в "
           "меню «Соединение».";
    QTest::newRow("a token typed into the password field: the user's own choice")
        << Refused::TypedTokenInClear << "";
}

// Signs in without the dialog, spoils one condition, and expects Login to give one report and
// leave the record as it was. An empty report marks the row where sending is expected.
void TestOAuthWindow::accountTokenRefused()
{
    QFETCH(Refused, what);
    QFETCH(QString, report);

    DovecotServer dovecot;
    dovecot.setOAuth2Introspection(m_provider.introspectionUrl());
    QString failure
        = dovecot.start({ "Subject: one\r\n\r\nHello\r\n" }, DovecotServer::Certificate::Trusted);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    // Signed in, with a fresh token: nothing to refresh.
    Run run(dovecot, m_provider);
    run.choose(Method::XOAuth2);
    run.form.oauthAccount().setSettings({ .provider = QStringLiteral("Другой"),
        .authorizationEndpoint = m_provider.authorizationEndpoint(),
        .tokenEndpoint = m_provider.tokenEndpoint(),
        .scope = m_provider.scope(),
        .clientId = m_provider.clientId(),
        .clientSecret = {},
        .user = dovecot.user() });
    // Made before signIn() so that the signal can't come unseen; wait() then runs the event loop
    // in which the browser and provider answer.
    QSignalSpy signedIn(&run.form.oauthAccount(), &OAuthAccount::finished);
    run.form.oauthAccount().signIn();
    QVERIFY(signedIn.wait(30000));
    QVERIFY(run.form.oauthAccount().hasUsableToken());

    switch (what) {
    case Refused::Clear:
    case Refused::TypedTokenInClear:
        run.form.actionPlain->trigger();
        break;
    case Refused::CheckingOff:
    case Refused::CheckingOffAtConnect:
        run.form.actionVerifyCertificate->setChecked(false);
        break;
    case Refused::NotConfirmed:
        run.confirm = false;
        break;
    case Refused::ClearWhileRefreshing:
        // However fresh, the token counts as expired: Login refreshes it first.
        run.form.oauthAccount().setExpiryMargin(std::chrono::hours(24 * 365 * 10));
        break;
    }
    if (what == Refused::TypedTokenInClear)
        run.form.edPassword->setText(QStringLiteral("typed-token"));
    run.form.btnConnect->click();
    // The greeting comes in every row: the conditions stop the token at Login, not the connection.
    QTRY_VERIFY_WITH_TIMEOUT(run.record().contains("ready.\r\n"), 10000);
    if (what == Refused::CheckingOffAtConnect)
        run.form.actionVerifyCertificate->setChecked(true);
    const QByteArray before = run.record();
    const QString tokenBefore = run.form.oauthAccount().accessToken();
    run.form.btnLogin->click();
    // Login returns with the refresh under way. No event loop runs between the click and the
    // change of mode, so the new token can't arrive first.
    if (what == Refused::ClearWhileRefreshing) {
        QVERIFY(run.form.oauthAccount().isBusy());
        QVERIFY(run.reports.isEmpty());
        run.form.actionPlain->trigger();
    }
    // Seeing AUTH go out is enough. The typed text is not a token from the provider, so the
    // outcome of the login is not awaited, and no server is asked about.
    if (report.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(run.record().contains("AUTH "), 10000);
        QVERIFY(run.confirmations.isEmpty());
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(run.reports.size(), 1, 10000);
    QCOMPARE(run.reports[0], report);
    QCOMPARE(run.record(), before);
    QCOMPARE(dovecot.loginMethods(), QStringList());
    if (what == Refused::ClearWhileRefreshing) {
        // The refreshed token came, and stayed here.
        QVERIFY(run.form.oauthAccount().accessToken() != tokenBefore);
        // The server was asked about and confirmed while the mode was still POP3S. The two checks
        // at the end are for rows without a yes, so this one leaves before them.
        QCOMPARE(run.confirmations, QStringList { QStringLiteral("127.0.0.1") });
        return;
    }
    // Clear mode and switched-off checking are refused before the question is put, so only the
    // unconfirmed row has asked.
    QCOMPARE(run.confirmations.size(), what == Refused::NotConfirmed ? 1 : 0);
    // A no is not kept: the account knows no more servers than before.
    QVERIFY(run.form.oauthAccount().settings().confirmedServers.isEmpty());
}

QTEST_MAIN(TestOAuthWindow)
#include "tst_oauth_window.moc"
