/*
 * Derives from the settings the names of the keyring entries, the list of required fields left
 * blank, the first endpoint that would expose secrets, and whether a mail server may receive the
 * access token.
 */
#include "oauth_settings.h"

#include "provider_presets.h"

#include <QHostAddress>

namespace {

// https://, or http:// to this machine only (RFC 8252 section 8.3): the request never leaves
// it. A name is not enough, since it can be made to point anywhere.
bool carriedSafely(const QUrl &endpoint)
{
    // An empty endpoint passes since it holds no address to send to; missingFields() reports the
    // required ones, and revocation is optional.
    if (endpoint.isEmpty() || endpoint.scheme() == u"https")
        return true;
    return endpoint.scheme() == u"http" && QHostAddress(endpoint.host()).isLoopback();
}

} // namespace

QString OAuthSettings::keyringKey() const
{
    return QStringLiteral("%1 %2").arg(tokenEndpoint.toString(), user);
}

QString OAuthSettings::secretKeyringKey() const
{
    return keyringKey() + QStringLiteral(" client_secret");
}

QStringList OAuthSettings::missingFields() const
{
    QStringList missing;
    if (authorizationEndpoint.isEmpty())
        missing.append(QStringLiteral("адрес авторизации"));
    if (tokenEndpoint.isEmpty())
        missing.append(QStringLiteral("адрес выдачи токенов"));
    if (clientId.isEmpty())
        missing.append(QStringLiteral("идентификатор клиента"));
    if (user.isEmpty())
        missing.append(QStringLiteral("пользователь"));
    return missing;
}

QString OAuthSettings::endpointInClear() const
{
    for (const QUrl &endpoint : { authorizationEndpoint, tokenEndpoint, revocationEndpoint })
        if (!carriedSafely(endpoint))
            return endpoint.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo);
    return {};
}

bool OAuthSettings::isAccountServer(const QString &host) const
{
    QString name = host.trimmed();
    if (name.endsWith(u'.'))
        name.chop(1);
    if (name.isEmpty())
        return false;
    // The provider's name alone is not enough: with "Google" kept but the token endpoint edited,
    // the preset's servers no longer count.
    for (const ProviderPreset &preset : providerPresets())
        if (preset.name == provider && preset.tokenEndpoint == tokenEndpoint
            && preset.mailServers.contains(name, Qt::CaseInsensitive))
            return true;
    return confirmedServers.contains(name, Qt::CaseInsensitive);
}
