#pragma once

#include <QObject>
#include <QString>

#include <functional>

class OAuthAccount;
class Pop3Session;
class SessionView;
struct OAuthSettings;

// Login as the window starts it: with the typed password, or with the OAuth2 account's access
// token where XOAUTH2 or OAUTHBEARER is chosen, the password field is empty and the account is
// the typed user's. The token is refreshed first when it has expired, and goes only to the
// account's servers over a checked TLS connection. Keeps the account for the next run once it
// holds a token.
class AccountLogin : public QObject {
    Q_OBJECT
public:
    // Whether the account's token may go to `server`, which is not one of its provider's known
    // servers; a yes is kept with the account.
    using ConfirmServer = std::function<bool(const QString &server, const OAuthSettings &account)>;

    AccountLogin(
        Pop3Session &session, SessionView &view, OAuthAccount &account, QObject *parent = nullptr);

    void setConfirmServer(ConfirmServer confirm) { m_confirmServer = std::move(confirm); }

    // Login with what the user typed into the user and password fields.
    void login(const QString &user, const QString &password);

private:
    bool signsInWithAccount(const QString &user, const QString &password) const;
    // Why the account's token may not go to this connection's server (in the error report's
    // words), or "" when it may: POP3S or STLS with TLS up and the certificate checked, to one
    // of the provider's servers. `ask`: a server not yet known may be confirmed by the user.
    QString tokenRefusal(bool ask);
    void accountFinished(bool ok);

    Pop3Session &m_session;
    SessionView &m_view;
    OAuthAccount &m_account;
    ConfirmServer m_confirmServer;
    bool m_awaitsToken = false; // Login waits for the account to refresh its token
    bool m_tlsChecked = false; // the last TLS handshake checked the certificate and passed
};
