#pragma once

#include <QDialog>

class OAuthAccount;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class TokenStore;
struct OAuthSettings;

// "Соединение / Вход через OAuth2...": the provider (a preset fills the endpoints and the scope),
// the client ID and secret the user registered, the user; "Войти" runs the sign-in in the
// browser, "Забыть" removes what the account holds (and revokes it where the provider can). It
// shows the flow's steps, the provider's errors and the access token's expiry. The sign-in itself
// is OAuthAccount's; the dialog only shows it.
class OAuthDialog : public QDialog {
    Q_OBJECT
public:
    OAuthDialog(OAuthAccount &account, TokenStore &store, QWidget *parent = nullptr);

    // The user's name from the main window, when the field is still empty.
    void offerUser(const QString &user);
    OAuthSettings settings() const;

    QComboBox *providerField() const { return m_provider; }
    QLineEdit *authorizationField() const { return m_authorization; }
    QLineEdit *tokenField() const { return m_token; }
    QLineEdit *revocationField() const { return m_revocation; }
    QLineEdit *scopeField() const { return m_scope; }
    QLineEdit *clientIdField() const { return m_clientId; }
    QLineEdit *clientSecretField() const { return m_clientSecret; }
    QLineEdit *userField() const { return m_user; }
    QPushButton *signInButton() const { return m_signIn; }
    QPushButton *forgetButton() const { return m_forget; }
    QPushButton *cancelButton() const { return m_cancel; }
    QLabel *expiryLabel() const { return m_expiry; }
    QPlainTextEdit *stepsView() const { return m_steps; }

private:
    void presetChosen(int index);
    void signIn();
    void forget();
    void showStep(const QString &step);
    void updateControls();

    OAuthAccount &m_account;
    QComboBox *m_provider = nullptr;
    QLineEdit *m_authorization = nullptr;
    QLineEdit *m_token = nullptr;
    QLineEdit *m_revocation = nullptr;
    QLineEdit *m_scope = nullptr;
    QLineEdit *m_clientId = nullptr;
    QLineEdit *m_clientSecret = nullptr;
    QLineEdit *m_user = nullptr;
    QPushButton *m_signIn = nullptr;
    QPushButton *m_forget = nullptr;
    QPushButton *m_cancel = nullptr;
    QLabel *m_expiry = nullptr;
    QPlainTextEdit *m_steps = nullptr;
};
