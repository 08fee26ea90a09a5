#pragma once

#include "oauth_failure.h"
#include "oauth_settings.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

class LoopbackReplyHandler;
class QOAuth2AuthorizationCodeFlow;
class TokenStore;

// One mailbox's OAuth2 sign-in for a native app (RFC 8252): the authorization-code flow through
// the system browser with PKCE and a loopback redirect, the access token and its expiry kept in
// memory, the refresh token in the keyring (TokenStore) under the provider and the user.
//
// Each operation (signIn, prepareToken, forget) ends with finished(); a new one cancels the one
// under way. progress() says what it is doing, in the dialog's words. Tokens never leave the
// object but through accessToken().
class OAuthAccount : public QObject {
    Q_OBJECT
public:
    // Opens the authorization URL in the person's browser (the program: QDesktopServices).
    using OpenBrowser = std::function<void(const QUrl &)>;

    OAuthAccount(TokenStore &store, OpenBrowser openBrowser, QObject *parent = nullptr);
    ~OAuthAccount() override;

    void setOpenBrowser(OpenBrowser openBrowser) { m_openBrowser = std::move(openBrowser); }
    void setSettings(const OAuthSettings &settings);
    const OAuthSettings &settings() const { return m_settings; }
    // A token with fewer seconds than this left counts as expired (the program: a minute).
    void setExpiryMargin(std::chrono::seconds margin) { m_expiryMargin = margin; }

    // Runs the whole flow: the browser, the answer on the loopback listener, the token request.
    void signIn();
    // Makes sure accessToken() is good for a login: refreshes an expired or missing one with the
    // refresh token (from this run or the keyring).
    void prepareToken();
    // Forgets what the account holds, here and in the keyring (the entries it was stored under,
    // whatever the settings say now), and revokes the refresh token at the provider where it
    // has a revocation endpoint (RFC 7009).
    void forget();
    // Stops the operation under way; it ends with the failure "cancelled".
    void cancel();

    bool isBusy() const { return m_busy; }
    QString accessToken() const { return m_accessToken; }
    // When the access token expires (invalid when the provider did not say).
    QDateTime expiry() const { return m_expiry; }
    bool hasUsableToken() const;
    // The redirect URI of the sign-in under way (http://127.0.0.1:<port>/), for the dialog.
    QString redirectUri() const;
    OAuthFailure lastFailure() const { return m_failure; }
    // The network the flow's requests go through (a proxy can be set on it).
    QNetworkAccessManager &network() { return m_network; }

signals:
    void progress(const QString &step);
    // The operation is over: ok, or lastFailure() says why not.
    void finished(bool ok);

private:
    void begin();
    // Ends the operation (later) when the settings are incomplete or would send secrets in
    // clear; true then.
    bool refuseSettings();
    void guarded(const std::function<void()> &handler);
    // Runs `step` from the event loop, unless another operation has begun by then.
    void later(const std::function<void()> &step);
    // `step`, to be run when the operation under way is still this one and the account is alive.
    std::function<void()> current(const std::function<void()> &step);
    void keyringRead(const std::optional<QString> &token);
    void fail(const OAuthFailure &failure);
    void succeed(const QString &step);
    QOAuth2AuthorizationCodeFlow *makeFlow();
    void browserAnswered(const QVariantMap &query);
    void refresh(const QString &refreshToken);
    void tokenRequestFailed(const OAuthFailure &failure);
    void granted();
    void dropFlow();
    // The client secret for token requests: the one typed in, else the one the keyring keeps.
    QString clientSecret() const;
    void revoke(const QString &refreshToken);
    void removeHeld();

    TokenStore &m_store;
    OpenBrowser m_openBrowser;
    OAuthSettings m_settings;
    std::chrono::seconds m_expiryMargin { 60 };
    QNetworkAccessManager m_network;
    QPointer<QOAuth2AuthorizationCodeFlow> m_flow;
    QPointer<LoopbackReplyHandler> m_handler;
    QByteArray m_state;
    QByteArray m_verifier;
    QString m_accessToken;
    QString m_refreshToken; // this run's copy of the keyring's
    QString m_storedSecret; // the client secret the keyring keeps beside the refresh token
    // The settings the keyring entries were stored under (or read from), which "Забыть"
    // removes even after the settings have changed.
    OAuthSettings m_held;
    QDateTime m_expiry;
    OAuthFailure m_failure;
    bool m_busy = false;
    bool m_refreshing = false;
    quint64 m_operation = 0; // bumps with each operation, so late answers of an old one are ignored
};
