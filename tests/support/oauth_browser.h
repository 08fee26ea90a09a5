#pragma once

#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class QNetworkReply;

// Plays the person's browser in the sign-in tests: opens the authorization URL the program
// hands out, follows the provider's redirects with its cookies, signs in on the login page with
// the given user, allows or denies on the consent page, and follows the last redirect to the
// program's loopback listener. Only pages of OAuthProvider are understood: their forms post to
// .../login, .../confirm (allow) and .../abort (deny).
//
//     OAuthBrowser browser(provider.user(), provider.password());
//     account.setOpenBrowser([&](const QUrl &url) { browser.open(url); });
//     account.signIn();
//     QSignalSpy done(&browser, &OAuthBrowser::finished);
//     QVERIFY(done.wait());
class OAuthBrowser : public QObject {
    Q_OBJECT
public:
    enum class Consent { Allow, Deny };

    OAuthBrowser(QString user, QString password, QObject *parent = nullptr);

    void setConsent(Consent consent) { m_consent = consent; }
    // Replaces the `state` of the redirect to the program, as a forged redirect would carry.
    void setForgedState(const QString &state) { m_forgedState = state; }
    // Runs once the provider has answered with the redirect to the program, before the browser
    // follows it.
    void setBeforeRedirect(std::function<void()> hook) { m_beforeRedirect = std::move(hook); }

    // Starts the visit; finished() tells how it went.
    void open(const QUrl &authorizationUrl);

    int opened() const { return m_opened; }
    // What the program's listener answered (status and page), once the visit reached it.
    int listenerStatus() const { return m_listenerStatus; }
    QByteArray listenerPage() const { return m_listenerPage; }
    // The query of the redirect to the program, as the provider sent it (it holds the code).
    QUrl redirect() const { return m_redirect; }

Q_SIGNALS:
    // "" once the program's listener has answered, or why the visit stopped before.
    void finished(const QString &failure);

private:
    void get(const QUrl &url);
    void post(const QUrl &url, const QByteArray &form);
    void arrived(QNetworkReply *reply);
    void page(const QUrl &url, const QByteArray &html);
    void fail(const QString &why);

    QNetworkAccessManager m_network;
    QString m_user;
    QString m_password;
    Consent m_consent = Consent::Allow;
    QString m_forgedState;
    std::function<void()> m_beforeRedirect;
    QUrl m_provider; // scheme, host and port of the authorization URL
    int m_opened = 0;
    int m_steps = 0;
    bool m_atListener = false;
    int m_listenerStatus = 0;
    QByteArray m_listenerPage;
    QUrl m_redirect;
};
