/*
 * Gets an OAuth2 access token by browser sign-in or by refresh, and revokes and forgets it again,
 * one operation at a time. Each entry point calls begin(), works through asynchronous steps and
 * ends in succeed() or fail(), which emit finished(). The operation number and m_busy decide
 * whether a late answer from the keyring or network still counts. makeFlow() builds a new Qt flow
 * and reply handler for each sign-in or refresh, and dropFlow() takes them down. m_settings
 * describes the account asked for now, while m_held remembers the one whose stored tokens forget()
 * must remove.
 */
#include "oauth_account.h"

#include "handler_guard.h"
#include "loopback_reply_handler.h"
#include "pkce.h"
#include "token_store.h"

#include <QNetworkReply>
#include <QOAuth2AuthorizationCodeFlow>
#include <QTimer>
#include <QUrlQuery>

namespace {

// A token request that gets no answer ends after this long.
constexpr int TransferTimeoutMs = 30000;

QString time(const QDateTime &moment)
{
    // Expiry is kept in UTC and shown in local time: 12:00 UTC reads 15:00:00 at UTC+3. An invalid
    // moment means the provider named no lifetime.
    return moment.isValid() ? moment.toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"))
                            : QStringLiteral("неизвестно");
}

} // namespace

OAuthAccount::OAuthAccount(TokenStore &store, OpenBrowser openBrowser, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_openBrowser(std::move(openBrowser))
{
    // Set on the manager, so it covers the revocation request as well as the flow's token
    // requests.
    m_network.setTransferTimeout(TransferTimeoutMs);
}

OAuthAccount::~OAuthAccount()
{
    // dropFlow() only schedules deletion, which would come after m_network is gone; the direct
    // deletion below brings it forward. Qt discards the pending deleteLater() of an object deleted
    // earlier.
    dropFlow();
    // The flows and handlers go before the network they used.
    qDeleteAll(findChildren<QObject *>(Qt::FindDirectChildrenOnly));
}

// Replaces the settings and drops the tokens in memory when they belong to another account; the
// keyring is not touched. A change of scope alone, for instance, keeps the tokens.
void OAuthAccount::setSettings(const OAuthSettings &settings)
{
    // Tokens belong to one provider, client and user.
    if (settings.keyringKey() != m_settings.keyringKey()
        || settings.clientId != m_settings.clientId) {
        m_accessToken.clear();
        m_refreshToken.clear();
        m_storedSecret.clear();
        m_expiry = {};
    }
    m_settings = settings;
    // Filled only the first time. Later changes leave m_held on the earlier account, so that
    // forget() can still find what was stored for it.
    if (m_held.tokenEndpoint.isEmpty())
        m_held = settings;
}

bool OAuthAccount::hasUsableToken() const
{
    if (m_accessToken.isEmpty())
        return false;
    if (!m_expiry.isValid()) // the provider gave no lifetime: the server will say
        return true;
    // The margin makes a token count as expired early, so that it does not run out while being
    // used. With a margin of 60 s, a token valid until 12:00:00 is last usable just before
    // 11:59:00.
    return QDateTime::currentDateTimeUtc().addSecs(m_expiryMargin.count()) < m_expiry;
}

QString OAuthAccount::redirectUri() const { return m_handler ? m_handler->callback() : QString(); }

// Must come first in every operation: later() and current() capture the number set here and run
// their step only while m_busy holds. An operation still running is ended first, under its own
// number, so its listeners get finished(false) before the new one starts.
void OAuthAccount::begin()
{
    if (m_busy)
        fail({ QStringLiteral("cancelled"), {} });
    ++m_operation;
    m_busy = true;
    m_failure = {};
}

// Turns an exception from a handler into a failed operation, so the caller still gets
// finished(false) instead of waiting for good.
void OAuthAccount::guarded(const std::function<void()> &handler)
{
    runGuarded(handler, [this](const std::exception *error) {
        fail({ QStringLiteral("internal_error"),
            error ? QString::fromLocal8Bit(error->what()) : QString() });
    });
}

// Runs the step from the event loop, so that finished() cannot arrive before the public method
// that started the operation has returned. The step is dropped if the operation ends first.
void OAuthAccount::later(const std::function<void()> &step)
{
    QTimer::singleShot(0, this, current(step));
}

// Wraps a step so that it runs only if the account still exists and the same operation is still
// busy. If operation 4 asked the keyring and 5 has begun since, the answer to 4 does nothing. It
// fits callbacks without arguments; those that receive a value repeat the three checks themselves.
std::function<void()> OAuthAccount::current(const std::function<void()> &step)
{
    // The keyring answers through the store, which may outlive this account.
    return [self = QPointer(this), step, operation = m_operation] {
        if (self && operation == self->m_operation && self->m_busy)
            self->guarded(step);
    };
}

void OAuthAccount::fail(const OAuthFailure &failure)
{
    dropFlow();
    m_failure = failure;
    // Cleared before the signals, so that a slot of finished() can start a new operation without
    // begin() cancelling this one a second time.
    m_busy = false;
    emit progress(failure.text());
    emit finished(false);
}

void OAuthAccount::succeed(const QString &step)
{
    dropFlow();
    m_busy = false;
    emit progress(step);
    emit finished(true);
}

// Can be called with no flow at all, and repeatedly. It also resets m_refreshing, so whoever needs
// that flag must read it before or set it after.
void OAuthAccount::dropFlow()
{
    m_refreshing = false;
    // Disconnected before anything is aborted, so that the teardown does not come back to the
    // account as a failure or a grant.
    if (m_flow)
        m_flow->disconnect(this);
    if (m_handler) {
        m_handler->disconnect(this);
        m_handler->close();
    }
    // A token request still under way ends here, while the handler it reports to is alive.
    const auto replies = m_network.findChildren<QNetworkReply *>();
    for (QNetworkReply *reply : replies)
        reply->abort();
    // Deleted later, not now: this often runs inside a slot called by the flow or the handler
    // itself, which must survive until its signal returns.
    if (m_flow)
        m_flow->deleteLater();
    if (m_handler)
        m_handler->deleteLater();
    m_flow = nullptr;
    m_handler = nullptr;
}

// Builds the flow for both sign-in and refresh; the listener stays closed until signIn() opens it.
// The parameter hook reads m_verifier when Qt calls it, so the verifier may be set after this
// returns, but before grant().
QOAuth2AuthorizationCodeFlow *OAuthAccount::makeFlow()
{
    dropFlow();
    auto *handler = new LoopbackReplyHandler(this);
    auto *flow = new QOAuth2AuthorizationCodeFlow(&m_network, this);
    flow->setAuthorizationUrl(m_settings.authorizationEndpoint);
    flow->setAccessTokenUrl(m_settings.tokenEndpoint);
    flow->setClientIdentifier(m_settings.clientId);
    flow->setClientIdentifierSharedKey(clientSecret());
    flow->setScope(m_settings.scope);
    flow->setReplyHandler(handler);
    // Qt 6.4 has no PKCE of its own: its parameter hook adds it (RFC 7636 section 4.3, 4.5).
    flow->setModifyParametersFunction([this](QAbstractOAuth::Stage stage,
                                          QMultiMap<QString, QVariant> *parameters) {
        const QString secret = QStringLiteral("client_secret");
        if (parameters->value(secret).toString().isEmpty())
            parameters->remove(secret); // a public client sends none (RFC 6749 section 2.3)
        switch (stage) {
        case QAbstractOAuth::Stage::RequestingAuthorization:
            parameters->replace(
                QStringLiteral("code_challenge"), QString::fromLatin1(Pkce::s256(m_verifier)));
            parameters->replace(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
            // OpenID Connect Core section 11: offline_access, the refresh token, is granted
            // on the consent prompt.
            parameters->replace(QStringLiteral("prompt"), QStringLiteral("consent"));
            if (!m_settings.user.isEmpty())
                parameters->replace(QStringLiteral("login_hint"), m_settings.user);
            break;
        case QAbstractOAuth::Stage::RequestingAccessToken:
            parameters->replace(QStringLiteral("code_verifier"), QString::fromLatin1(m_verifier));
            break;
        case QAbstractOAuth::Stage::RefreshingAccessToken: {
            // No redirect in a refresh (RFC 6749 section 6); the token goes out encoded. A
            // client with a secret authenticates here too (section 6, 2.3.1): Google's desktop
            // clients must.
            parameters->remove(QStringLiteral("redirect_uri"));
            // Values are percent-encoded here, so "1//a+b" goes out as "1%2F%2Fa%2Bb" and its plus
            // is not read as a space. replace() also inserts a missing key, which adds the secret
            // if Qt has not. An empty value adds no field.
            for (const QString &key : { QStringLiteral("refresh_token"), secret }) {
                const QString value
                    = key == secret ? clientSecret() : parameters->value(key).toString();
                if (!value.isEmpty())
                    parameters->replace(key, QString::fromLatin1(QUrl::toPercentEncoding(value)));
            }
            break;
        }
        case QAbstractOAuth::Stage::RequestingTemporaryCredentials:
            break;
        }
    });
    connect(handler, &LoopbackReplyHandler::tokenRequestFailed, this,
        [this](const OAuthFailure &failure) { guarded([&] { tokenRequestFailed(failure); }); });
    // Granted is reported after a sign-in and after a refresh alike; granted() tells them apart by
    // m_refreshing.
    connect(flow, &QAbstractOAuth::statusChanged, this, [this](QAbstractOAuth::Status status) {
        guarded([&] {
            if (status == QAbstractOAuth::Status::Granted)
                granted();
        });
    });
    m_flow = flow;
    m_handler = handler;
    return flow;
}

// Returns true when it has refused, with the failure already scheduled: the caller then has only
// to return. Call it after begin(), or the scheduled step would not count as current.
bool OAuthAccount::refuseSettings()
{
    if (const QStringList missing = m_settings.missingFields(); !missing.isEmpty()) {
        later([this, missing] {
            fail({ QStringLiteral("incomplete_settings"), missing.join(QStringLiteral(", ")) });
        });
        return true;
    }
    if (const QString inClear = m_settings.endpointInClear(); !inClear.isEmpty()) {
        later([this, inClear] { fail({ QStringLiteral("endpoint_in_clear"), inClear }); });
        return true;
    }
    return false;
}

// The order matters: the listener must have its port before the redirect URI is used, and the
// state and verifier must be in place before grant() builds the browser's address.
void OAuthAccount::signIn()
{
    begin();
    if (refuseSettings())
        return;
    QOAuth2AuthorizationCodeFlow *flow = makeFlow();
    if (!m_handler->open())
        return later([this] { fail({ QStringLiteral("listen_failed"), {} }); });
    m_state = randomUrlSafe(32);
    m_handler->setExpectedState(m_state);
    m_verifier = Pkce::generate().verifier;
    flow->setState(QString::fromLatin1(m_state));
    connect(flow, &QAbstractOAuth::authorizeWithBrowser, this, [this, flow](const QUrl &url) {
        guarded([&] {
            connect(flow, &QAbstractOAuth2::authorizationCallbackReceived, this,
                [this](const QVariantMap &query) {
                    // Qt checks the answer first (state, error, code) and, when it takes it,
                    // asks for the token; look once it has decided.
                    later([this, query] { browserAnswered(query); });
                });
            emit progress(QStringLiteral("Открываю браузер: войдите у провайдера и разрешите "
                                         "доступ. Жду ответа на %1")
                              .arg(redirectUri()));
            m_openBrowser(url);
        });
    });
    flow->grant();
}

void OAuthAccount::browserAnswered(const QVariantMap &query)
{
    // The listener hands over only the answer with this sign-in's state; checked again here,
    // before anything the answer says is believed.
    const bool taken = m_flow && m_flow->status() != QAbstractOAuth::Status::NotAuthenticated;
    if (query.value(QStringLiteral("state")).toString().toLatin1() != m_state)
        return fail({ QStringLiteral("state_mismatch"),
            taken ? QStringLiteral("the flow had taken the code; its token request is stopped")
                  : QString() });
    const QString error = query.value(QStringLiteral("error")).toString();
    if (!error.isEmpty()) {
        // The redirect's query is form-encoded (RFC 6749 appendix B): '+' is a space.
        QString description = query.value(QStringLiteral("error_description")).toString();
        return fail({ error, description.replace(u'+', u' ') });
    }
    if (query.value(QStringLiteral("code")).toString().isEmpty())
        return fail({ QStringLiteral("no_code"), {} });
    if (!taken)
        return fail({ QStringLiteral("bad_response"), QStringLiteral("the code was not taken") });
    // Nothing ends here: the operation stays busy until granted() or tokenRequestFailed() hears
    // from the token endpoint.
    emit progress(QStringLiteral("Ответ браузера получен, получаю токен у %1")
                      .arg(m_settings.tokenEndpoint.host()));
}

// Tries the cheapest source first: the access token in memory, then the refresh token in memory,
// then the keyring. It never opens the browser; with nothing stored it ends in "not_signed_in". A
// token that is still usable is accepted before the settings are checked.
void OAuthAccount::prepareToken()
{
    begin();
    if (hasUsableToken())
        return later([this] {
            succeed(QStringLiteral("Токен доступа действителен до %1").arg(time(m_expiry)));
        });
    if (refuseSettings())
        return;
    if (!m_refreshToken.isEmpty())
        return refresh(m_refreshToken);
    emit progress(QStringLiteral("Ищу сохранённый вход в связке ключей"));
    m_store.read(m_settings.keyringKey(),
        [self = QPointer(this), operation = m_operation](const std::optional<QString> &token) {
            if (!self || operation != self->m_operation || !self->m_busy)
                return;
            self->keyringRead(token);
        });
}

void OAuthAccount::keyringRead(const std::optional<QString> &token)
{
    guarded([&] {
        if (!token || token->isEmpty())
            return fail({ QStringLiteral("not_signed_in"), {} });
        m_refreshToken = *token;
        // What was just read is stored under the current settings, so from now on forget() must
        // act on these.
        m_held = m_settings;
        if (!m_settings.clientSecret.isEmpty())
            return refresh(m_refreshToken);
        // A later run: the secret was kept beside the token, never in the settings file.
        m_store.read(m_settings.secretKeyringKey(),
            [self = QPointer(this), operation = m_operation](const std::optional<QString> &secret) {
                if (!self || operation != self->m_operation || !self->m_busy)
                    return;
                self->guarded([&] {
                    // No stored secret is no error: the refresh then goes out without one, as for
                    // a public client.
                    self->m_storedSecret = secret.value_or(QString());
                    self->refresh(self->m_refreshToken);
                });
            });
    });
}

// A secret in the settings wins over the one read from the keyring.
QString OAuthAccount::clientSecret() const
{
    return m_settings.clientSecret.isEmpty() ? m_storedSecret : m_settings.clientSecret;
}

void OAuthAccount::refresh(const QString &refreshToken)
{
    QOAuth2AuthorizationCodeFlow *flow = makeFlow();
    // Set after makeFlow(), whose dropFlow() clears it.
    m_refreshing = true;
    flow->setRefreshToken(refreshToken);
    emit progress(
        QStringLiteral("Обновляю токен доступа у %1").arg(m_settings.tokenEndpoint.host()));
    flow->refreshAccessToken();
}

// Only "invalid_grant" during a refresh costs the stored sign-in. After any other failure, such as
// an unreachable provider, the refresh token stays and the next prepareToken() can try again.
void OAuthAccount::tokenRequestFailed(const OAuthFailure &failure)
{
    if (!(m_refreshing && failure.error == u"invalid_grant"))
        return fail(failure);
    // The refresh token is dead (expired, revoked or used up): keep nothing that needs it.
    dropFlow();
    m_accessToken.clear();
    m_refreshToken.clear();
    m_expiry = {};
    // The failure is reported once the store has answered, so a caller who reacts with a new
    // sign-in does not have this removal still to come.
    m_store.remove(m_settings.keyringKey(), current([this, failure] { fail(failure); }));
}

// Copies everything out of the flow before succeed() or dropFlow() lets it go. An invalid expiry
// stays invalid through toUTC(), and hasUsableToken() treats it as no known limit.
void OAuthAccount::granted()
{
    const bool refreshed = m_refreshing;
    m_accessToken = m_flow->token();
    m_expiry = m_flow->expirationAt().toUTC();
    const QString newRefreshToken = m_flow->refreshToken();
    const QString done
        = (refreshed ? QStringLiteral("Токен доступа обновлён, действителен до %1")
                     : QStringLiteral("Вход выполнен, токен доступа действителен до %1"))
              .arg(time(m_expiry));
    // Nothing new to store. If the provider rotates tokens and answers A with B, B is written
    // below; if it returns A again or none, the keyring entry stays as it is.
    if (newRefreshToken.isEmpty() || newRefreshToken == m_refreshToken)
        return succeed(done);
    m_refreshToken = newRefreshToken;
    dropFlow();
    emit progress(QStringLiteral("Сохраняю токен обновления в связке ключей"));
    m_held = m_settings;
    const QString secretKey = m_settings.secretKeyringKey();
    m_store.write(m_settings.keyringKey(), newRefreshToken, current([this, done, secretKey] {
        // The client secret goes beside the token, so that a later run can refresh with it.
        const QString secret = clientSecret();
        // Without a secret, an entry left from an earlier sign-in is removed, or keyringRead()
        // would pick it up in a later run. Success is reported only after this second step.
        if (secret.isEmpty())
            return m_store.remove(secretKey, current([this, done] { succeed(done); }));
        m_store.write(secretKey, secret, current([this, done] { succeed(done); }));
    }));
}

// Works on m_held, not m_settings. After a sign-in at A and a switch of the settings to B, memory
// holds no refresh token, so A's is read from the keyring, revoked at A and removed.
void OAuthAccount::forget()
{
    begin();
    m_accessToken.clear();
    m_expiry = {};
    const QString known = std::exchange(m_refreshToken, QString());
    if (m_held.revocationEndpoint.isEmpty())
        return removeHeld();
    if (!known.isEmpty())
        return later([this, known] { revoke(known); });
    m_store.read(m_held.keyringKey(),
        [self = QPointer(this), operation = m_operation](const std::optional<QString> &token) {
            if (!self || operation != self->m_operation || !self->m_busy)
                return;
            self->guarded([&] {
                if (token && !token->isEmpty())
                    self->revoke(*token);
                else
                    self->removeHeld();
            });
        });
}

// Revocation is a courtesy to the provider: whether it succeeds, fails or is skipped for an
// unencrypted address, removeHeld() follows and the local sign-in goes.
void OAuthAccount::revoke(const QString &refreshToken)
{
    const QUrl endpoint = m_held.revocationEndpoint;
    // An otherwise blank object, so that only the revocation address is put to the check.
    OAuthSettings check;
    check.revocationEndpoint = endpoint;
    if (!check.endpointInClear().isEmpty()) {
        emit progress(QStringLiteral("Токен не отозван у провайдера: адрес %1 без шифрования")
                          .arg(endpoint.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo)));
        return removeHeld();
    }
    emit progress(QStringLiteral("Отзываю токен у %1").arg(endpoint.host()));
    // RFC 7009 section 2.1: the token, a hint of its kind, and the client's credentials.
    QUrlQuery form;
    // Encoded by hand because QUrlQuery leaves a plus as it is, and a form decoder would read
    // "a+b" as "a b". Empty values are left out, so a public client sends no client_secret field.
    auto add = [&form](const QString &key, const QString &value) {
        if (!value.isEmpty())
            form.addQueryItem(key, QString::fromLatin1(QUrl::toPercentEncoding(value)));
    };
    add(QStringLiteral("token"), refreshToken);
    add(QStringLiteral("token_type_hint"), QStringLiteral("refresh_token"));
    add(QStringLiteral("client_id"), m_held.clientId);
    add(QStringLiteral("client_secret"),
        m_held.clientSecret.isEmpty() ? clientSecret() : m_held.clientSecret);
    QNetworkRequest request(endpoint);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    QNetworkReply *reply = m_network.post(request, form.toString(QUrl::FullyEncoded).toLatin1());
    connect(reply, &QNetworkReply::finished, this, [this, reply, operation = m_operation] {
        // Before the check, so that a reply to an operation already over is freed too.
        reply->deleteLater();
        if (operation != m_operation || !m_busy)
            return;
        guarded([&] {
            // Stays 0 when no HTTP answer came, as with a refused connection; the message then
            // shows Qt's error text.
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (reply->error() == QNetworkReply::NoError)
                emit progress(QStringLiteral("Токен отозван у провайдера"));
            else
                emit progress(QStringLiteral("Отозвать токен у провайдера не удалось (%1); "
                                             "здесь он всё равно забыт")
                                  .arg(status != 0 ? QStringLiteral("HTTP %1").arg(status)
                                                   : reply->errorString()));
            removeHeld();
        });
    });
}

void OAuthAccount::removeHeld()
{
    // From here m_held names the current settings, so the callbacks carry the old ones as a copy
    // to find both keyring entries, the token and the client secret.
    const OAuthSettings held = std::exchange(m_held, m_settings);
    m_storedSecret.clear();
    m_store.remove(held.keyringKey(), current([this, held] {
        m_store.remove(held.secretKeyringKey(), current([this] {
            succeed(QStringLiteral("Вход забыт: токенов нет ни здесь, ни в связке ключей"));
        }));
    }));
}

// Does nothing when idle. Otherwise finished(false) is emitted before this returns.
void OAuthAccount::cancel()
{
    if (m_busy)
        fail({ QStringLiteral("cancelled"), {} });
}
