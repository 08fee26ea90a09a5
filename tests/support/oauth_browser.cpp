/*
 * Walks through a sign-in as a chain of asynchronous HTTP requests. open() resets the progress of
 * the visit and sends the first GET; each reply comes back to arrived(), which sends the next
 * request or ends the visit by emitting finished(). Redirects are handled by hand, so that one
 * leaving the provider's origin can be recorded, altered and announced before it is requested.
 * Pages go to page(), which chooses a form by the ending of its action. Once m_atListener is set,
 * the next reply is taken as the listener's answer.
 */
#include "oauth_browser.h"

#include <QNetworkReply>
#include <QRegularExpression>
#include <QUrlQuery>

namespace {

// Enough for login, consent and the redirects between; more is a loop.
constexpr int MaxSteps = 20;

// The port stays in the result, so a provider and a listener on the same host still compare as
// different.
QUrl origin(const QUrl &url) { return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery); }

// The text of a page, without its markup, for a failure message.
QString pageText(const QByteArray &html)
{
    QString text = QString::fromUtf8(html);
    text.remove(QRegularExpression(QStringLiteral("<[^>]*>")));
    return text.simplified().left(300);
}

} // namespace

OAuthBrowser::OAuthBrowser(QString user, QString password, QObject *parent)
    : QObject(parent)
    , m_user(std::move(user))
    , m_password(std::move(password))
{
    // Were Qt to follow redirects itself, arrived() would not see the 3xx answers it decides on.
    m_network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

void OAuthBrowser::open(const QUrl &authorizationUrl)
{
    ++m_opened;
    m_steps = 0;
    m_atListener = false;
    m_provider = origin(authorizationUrl);
    get(authorizationUrl);
}

void OAuthBrowser::get(const QUrl &url)
{
    QNetworkReply *reply = m_network.get(QNetworkRequest(url));
    connect(reply, &QNetworkReply::finished, this, [this, reply] { arrived(reply); });
}

void OAuthBrowser::post(const QUrl &url, const QByteArray &form)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    QNetworkReply *reply = m_network.post(request, form);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { arrived(reply); });
}

void OAuthBrowser::arrived(QNetworkReply *reply)
{
    // This runs inside the reply's own signal, so deletion waits for the event loop and the reply
    // stays usable below.
    reply->deleteLater();
    // Without an HTTP answer the attribute is invalid and toInt() gives 0, which stands for a
    // network failure below.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    if (m_atListener) {
        if (status == 0)
            return fail(QStringLiteral("the program's listener did not answer: %1")
                            .arg(reply->errorString()));
        m_listenerStatus = status;
        m_listenerPage = body;
        emit finished({});
        return;
    }
    if (status == 0)
        return fail(
            QStringLiteral("cannot reach %1: %2")
                .arg(reply->url().adjusted(QUrl::RemoveQuery).toString(), reply->errorString()));
    // The listener's answer has returned above and is not counted. The 21st answer of the provider
    // fails the visit.
    if (++m_steps > MaxSteps)
        return fail(QStringLiteral("more than %1 pages at the provider").arg(MaxSteps));
    if (status >= 300 && status < 400) {
        // The target may be relative, so it is resolved against the URL that answered.
        const QUrl location = reply->url().resolved(
            reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl());
        if (origin(location) == m_provider)
            return get(location);
        // Leaving the provider: this is the redirect to the program.
        m_redirect = location;
        // A forged state goes into this copy; m_redirect keeps what the provider sent.
        QUrl target = location;
        if (!m_forgedState.isEmpty()) {
            QUrlQuery query(target);
            query.removeAllQueryItems(QStringLiteral("state"));
            query.addQueryItem(QStringLiteral("state"), m_forgedState);
            target.setQuery(query);
        }
        if (m_beforeRedirect)
            m_beforeRedirect();
        m_atListener = true;
        return get(target);
    }
    if (status != 200)
        return fail(QStringLiteral("the provider answered %1: %2").arg(status).arg(pageText(body)));
    page(reply->url(), body);
}

void OAuthBrowser::page(const QUrl &url, const QByteArray &html)
{
    QStringList actions;
    static const QRegularExpression form(QStringLiteral("<form[^>]*action=\"([^\"]+)\""));
    for (auto it = form.globalMatch(QString::fromUtf8(html)); it.hasNext();)
        actions.append(it.next().captured(1));
    // Login is looked for before consent, so a page offering both forms is signed in on first.
    for (const QString &action : std::as_const(actions)) {
        if (action.endsWith(QStringLiteral("/login"))) {
            QUrlQuery fields;
            // QUrlQuery leaves a literal plus sign alone, and a form decoder reads it as a space.
            // Encoded beforehand, "a+b" travels as "a%2Bb".
            fields.addQueryItem(
                QStringLiteral("login"), QString::fromLatin1(QUrl::toPercentEncoding(m_user)));
            fields.addQueryItem(QStringLiteral("password"),
                QString::fromLatin1(QUrl::toPercentEncoding(m_password)));
            return post(url.resolved(QUrl(action)), fields.toString(QUrl::FullyEncoded).toUtf8());
        }
    }
    const QString wanted
        = m_consent == Consent::Allow ? QStringLiteral("/confirm") : QStringLiteral("/abort");
    for (const QString &action : std::as_const(actions)) {
        if (action.endsWith(wanted))
            return post(url.resolved(QUrl(action)), {});
    }
    fail(QStringLiteral("a page with no form to fill in: %1").arg(pageText(html)));
}

void OAuthBrowser::fail(const QString &why) { emit finished(why); }
