#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <memory>

class QProcess;
class QTemporaryDir;

// A real OAuth2 authorization server for the sign-in tests, started and stopped by the test:
// tests/support/oauth-provider/provider.mjs on Node.js, over a certified OpenID provider library
// that scripts/deps.sh installs from the npm registry (npm ci).
//
// It listens on 127.0.0.1 on a free port and knows one public native client (clientId(), no
// secret) that must use PKCE with S256 and a loopback redirect (http://127.0.0.1/ on any port,
// RFC 8252 section 7.3), one user (user(), password()) and one mail server that may introspect
// tokens (introspectionUrl(), RFC 7662). Asked for scope() it issues an access token of the
// chosen lifetime and, for offline_access with prompt=consent, a refresh token that is replaced
// at each use. Its login and consent pages are what OAuthBrowser fills in.
//
//     OAuthProvider provider;
//     const QString failure = provider.start();
//     QVERIFY2(failure.isEmpty(), qPrintable(failure));
//     ... sign in at provider.authorizationEndpoint() / provider.tokenEndpoint() ...
class OAuthProvider {
public:
    struct Options {
        int accessTokenLifetime = 3600; // seconds
        int refreshTokenLifetime = 86400;
        // The client's secret, when it is to be a desktop client with one (as Google's are):
        // then every token request, a refresh and a revocation included, must carry it.
        QString clientSecret {};
        // The Content-Type of the token endpoint's answers, whatever they hold; empty: JSON's.
        QString tokenContentType {};
    };

    OAuthProvider();
    ~OAuthProvider();
    OAuthProvider(const OAuthProvider &) = delete;
    OAuthProvider &operator=(const OAuthProvider &) = delete;

    // Writes the configuration, starts the provider and waits until it serves. Returns "" then,
    // or why it failed, with what it printed. A missing Node.js or npm package is a failure.
    QString start(const Options &options);
    QString start() { return start(Options {}); }
    // Ends the provider; what it issued is forgotten. Its address stays known (refusing
    // connections now), for the cases of a provider that is down.
    void stop();
    bool isRunning() const;

    QUrl issuer() const;
    QUrl authorizationEndpoint() const;
    QUrl tokenEndpoint() const;
    QUrl revocationEndpoint() const;
    // The introspection endpoint with the mail server's credentials in it, as Dovecot takes it.
    QUrl introspectionUrl() const;

    QString clientId() const;
    QString scope() const;
    QString user() const;
    QString password() const;

    // Asks the introspection endpoint whether `token` is active (true/false), or fails with why.
    QString introspect(const QByteArray &token, bool *active) const;
    // Revokes `token` at the revocation endpoint (RFC 7009) as the native client (with its
    // secret, when it has one).
    QString revoke(const QByteArray &token) const;

    // What the provider printed so far (never a token).
    QByteArray output() const;

private:
    Options m_options;
    std::unique_ptr<QTemporaryDir> m_directory;
    std::unique_ptr<QProcess> m_process;
    mutable QByteArray m_output;
    quint16 m_port = 0;
};
