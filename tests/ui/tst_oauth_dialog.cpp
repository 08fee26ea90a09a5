// "Соединение / Вход через OAuth2...": the presets, a sign-in through the window's dialog with
// the real provider and keyring (its steps, the expiry, "Забыть"), and a refusal shown in words.
#include "Main.h"
#include "oauth_browser.h"
#include "oauth_dialog.h"
#include "oauth_provider.h"
#include "oauth_test_home.h"
#include "qt_texts.h"
#include "secret_service.h"
#include "test_home.h"
#include "token_store.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// Qt Test calls the slots in declaration order, initTestCase() first, and calls a data-driven test
// once per row of its _data() partner. Each run builds its own TForm1, but the keyring and the
// provider are shared, so what one sign-in stores outlives its form.
class TestOAuthDialog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void presets_data();
    void presets();
    void signInAndForget_data();
    void signInAndForget();
    void forgetAfterEdit();

private:
    // Opens the dialog from the window's menu and fills it in for the test provider.
    OAuthDialog *openDialog(TForm1 &form, OAuthBrowser &browser);

    // Members are destroyed in reverse order, so the directory is removed only after the provider
    // and the keyring set up with it are gone.
    QTemporaryDir m_home;
    SecretService m_keyring;
    OAuthProvider m_provider;
};

void TestOAuthDialog::initTestCase()
{
    // As the program shows it (app/main.cpp): Qt's own buttons in Russian.
    QVERIFY2(installRussianQtTexts(*qApp), "Qt's Russian translations are not installed");
    // An empty string means success. A failed check in initTestCase() makes Qt Test skip the
    // tests, so none runs without its keyring and provider.
    const QString failure = startOAuthWithKeyring(m_home, m_keyring, m_provider);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

void TestOAuthDialog::presets_data()
{
    // The column names must match the QFETCH names in presets(), and the values in each row must
    // follow this order.
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("authorization");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QString>("revocation");

    QTest::newRow("Microsoft") << "Microsoft"
                               << "https://login.microsoftonline.com/common/oauth2/v2.0/authorize"
                               << "https://login.microsoftonline.com/common/oauth2/v2.0/token"
                               << "https://outlook.office.com/POP.AccessAsUser.All offline_access"
                               << "";
    QTest::newRow("Google") << "Google"
                            << "https://accounts.google.com/o/oauth2/v2/auth"
                            << "https://oauth2.googleapis.com/token"
                            << "https://mail.google.com/"
                            << "https://oauth2.googleapis.com/revoke";
    // Choosing this preset has to clear the four fields, not just leave them alone: presets() has
    // already passed through other presets by then.
    QTest::newRow("another provider") << "Другой"
                                      << ""
                                      << ""
                                      << ""
                                      << "";
}

void TestOAuthDialog::presets()
{
    QFETCH(QString, provider);
    QFETCH(QString, authorization);
    QFETCH(QString, token);
    QFETCH(QString, scope);
    QFETCH(QString, revocation);

    TForm1 form;
    form.actionOAuth->trigger();
    OAuthDialog *dialog = form.oauthDialog();
    QVERIFY(dialog && dialog->isVisible());
    // Another preset first, so that choosing this one is a change.
    dialog->providerField()->setCurrentIndex(1);
    dialog->clientIdField()->setText(QStringLiteral("typed-by-the-user"));
    // With the provider at index 0, the step from 1 to 0 is the change and the next call does
    // nothing; with it at any other index, the next call is the change. Either way the preset is
    // applied after the client ID was typed.
    dialog->providerField()->setCurrentIndex(0);
    dialog->providerField()->setCurrentText(provider);
    QCOMPARE(dialog->authorizationField()->text(), authorization);
    QCOMPARE(dialog->tokenField()->text(), token);
    QCOMPARE(dialog->scopeField()->text(), scope);
    QCOMPARE(dialog->revocationField()->text(), revocation);
    // We ship no client ID: what the user typed stays, and nothing else is filled in.
    QCOMPARE(dialog->clientIdField()->text(), QStringLiteral("typed-by-the-user"));
    QVERIFY(dialog->clientSecretField()->text().isEmpty());
    QCOMPARE(dialog->clientSecretField()->echoMode(), QLineEdit::Password);
    QCOMPARE(dialog->expiryLabel()->text(), QStringLiteral("нет"));
}

// The login is set before the dialog opens, because signInAndForget() expects the dialog to take
// its user from the window. The callback holds the browser by reference, so the browser must stay
// alive while a sign-in can run. QVERIFY contains a bare return and does not fit here, so a
// missing dialog is returned as null for the caller to check.
OAuthDialog *TestOAuthDialog::openDialog(TForm1 &form, OAuthBrowser &browser)
{
    form.edLogin->setText(m_provider.user());
    form.oauthAccount().setOpenBrowser([&browser](const QUrl &url) { browser.open(url); });
    form.actionOAuth->trigger();
    OAuthDialog *dialog = form.oauthDialog();
    if (!dialog)
        return nullptr;
    // The preset comes first because choosing it rewrites the endpoint and scope fields; done
    // later, it would wipe the provider's values.
    dialog->providerField()->setCurrentText(QStringLiteral("Другой"));
    dialog->authorizationField()->setText(m_provider.authorizationEndpoint().toString());
    dialog->tokenField()->setText(m_provider.tokenEndpoint().toString());
    dialog->scopeField()->setText(m_provider.scope());
    dialog->clientIdField()->setText(m_provider.clientId());
    return dialog;
}

void TestOAuthDialog::signInAndForget_data()
{
    QTest::addColumn<OAuthBrowser::Consent>("consent");
    // Only the start of the last step is compared, so the "allowed" text stops where the varying
    // time begins.
    QTest::addColumn<QString>("lastStep");

    QTest::newRow("allowed") << OAuthBrowser::Consent::Allow
                             << "Вход выполнен, токен доступа действителен до ";
    QTest::newRow("denied") << OAuthBrowser::Consent::Deny
                            << "Доступ не разрешён (access_denied: End-User aborted interaction)";
}

void TestOAuthDialog::signInAndForget()
{
    QFETCH(OAuthBrowser::Consent, consent);
    QFETCH(QString, lastStep);

    TForm1 form;
    OAuthBrowser browser(m_provider.user(), m_provider.password());
    browser.setConsent(consent);
    OAuthDialog *dialog = openDialog(form, browser);
    QVERIFY(dialog);
    QCOMPARE(dialog->userField()->text(), m_provider.user());

    QTest::mouseClick(dialog->signInButton(), Qt::LeftButton);
    // The click only starts the sign-in, which goes on in the event loop, so the locked state can
    // be checked before the wait below lets it finish.
    QVERIFY(!dialog->signInButton()->isEnabled());
    QVERIFY(dialog->cancelButton()->isEnabled());
    QVERIFY(!dialog->clientIdField()->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(dialog->signInButton()->isEnabled(), 30000);
    QVERIFY(!dialog->cancelButton()->isEnabled());

    const QStringList steps = dialog->stepsView()->toPlainText().split(u'\n', Qt::SkipEmptyParts);
    QVERIFY2(steps.first().contains(QStringLiteral("Открываю браузер")), qPrintable(steps.first()));
    // Each line: the time, then the step.
    QVERIFY2(steps.last().mid(10).startsWith(lastStep), qPrintable(steps.last()));
    const QString token = form.oauthAccount().accessToken();
    // On the "denied" row the token is empty, and contains() is true for an empty string, so the
    // second condition is what passes there.
    QVERIFY(!dialog->stepsView()->toPlainText().contains(token) || token.isEmpty());
    if (consent == OAuthBrowser::Consent::Deny) {
        QVERIFY(token.isEmpty());
        QCOMPARE(dialog->expiryLabel()->text(), QStringLiteral("нет"));
        return;
    }
    QVERIFY(!token.isEmpty());
    const QString expiry = form.oauthAccount().expiry().toLocalTime().toString(
        QStringLiteral("dd.MM.yyyy HH:mm:ss"));
    QCOMPARE(dialog->expiryLabel()->text(), QStringLiteral("действителен до ") + expiry);
    // The picture in doc/, as the program shows the dialog.
    const auto *buttons = dialog->findChild<QDialogButtonBox *>();
    QVERIFY(buttons);
    QCOMPARE(buttons->button(QDialogButtonBox::Close)->text(), QStringLiteral("Закрыть"));
    // Taken before "Забыть", while the dialog still shows the steps and the expiry. The relative
    // name puts the picture in the run's working directory.
    dialog->grab().save(QStringLiteral("oauth-dialog.png"));

    QTest::mouseClick(dialog->forgetButton(), Qt::LeftButton);
    // Forgetting also ends in the event loop, so the label and the button are waited for before
    // the token is checked.
    QTRY_COMPARE_WITH_TIMEOUT(dialog->expiryLabel()->text(), QStringLiteral("нет"), 10000);
    QTRY_VERIFY(dialog->signInButton()->isEnabled());
    QVERIFY(form.oauthAccount().accessToken().isEmpty());
    QVERIFY(dialog->stepsView()->toPlainText().contains(QStringLiteral("Вход забыт")));
}

void TestOAuthDialog::forgetAfterEdit()
{
    TForm1 form;
    OAuthBrowser browser(m_provider.user(), m_provider.password());
    OAuthDialog *dialog = openDialog(form, browser);
    QVERIFY(dialog);
    QTest::mouseClick(dialog->signInButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->signInButton()->isEnabled(), 30000);
    // The button comes back after a refusal too, so this check is what proves the sign-in worked.
    // It relies on the browser allowing access when setConsent() is not called.
    QVERIFY(form.oauthAccount().hasUsableToken());
    // Copied before the edits below, to keep the user and token endpoint that were really used.
    const OAuthSettings signedIn = form.oauthAccount().settings();

    // The fields edited towards another account, then "Забыть": what was signed in goes.
    dialog->userField()->setText(QStringLiteral("bob"));
    // User and token endpoint now both differ from the signed-in ones, so a forget that went by
    // the fields would miss the stored sign-in.
    dialog->tokenField()->setText(m_provider.tokenEndpoint().toString() + QStringLiteral("2"));
    QTest::mouseClick(dialog->forgetButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(
        dialog->stepsView()->toPlainText().contains(QStringLiteral("Вход забыт")), 10000);
    QVERIFY(form.oauthAccount().accessToken().isEmpty());

    // A later run with the account signed in with finds nothing in the keyring to refresh.
    TokenStore store;
    // This account shares no memory with the form's, so a sign-in could reach it only through the
    // keyring. Its browser callback does nothing, so no new sign-in can be completed.
    OAuthAccount later(store, [](const QUrl &) {});
    later.setSettings(signedIn);
    QSignalSpy finished(&later, &OAuthAccount::finished);
    later.prepareToken();
    // wait() counts only a signal that arrives while it waits, so prepareToken() has to report
    // through the event loop and not within the call.
    QVERIFY(finished.wait(10000));
    // The exact code matters: a refresh that was tried and failed would also leave no token, but
    // would mean the keyring still held something.
    QCOMPARE(later.lastFailure().error, QStringLiteral("not_signed_in"));
}

// QTEST_MAIN creates the application object that qApp and the widgets need. The .moc include is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestOAuthDialog)
#include "tst_oauth_dialog.moc"
