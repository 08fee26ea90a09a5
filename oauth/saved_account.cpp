/*
 * Keeps one account's settings in an INI file between runs. Loading, saving and removing all go
 * through withFile(), which opens the file and selects the group, so the read and write functions
 * work with bare key names on whatever QSettings they are given. The client secret is left out of
 * the file in both directions.
 */
#include "saved_account.h"

#include <QSettings>

namespace {

// Runs `use` on $XDG_CONFIG_HOME/pop3desk/oauth.ini, in its group [account].
template <typename Use> auto withFile(Use use)
{
    QSettings file(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("pop3desk"),
        QStringLiteral("oauth"));
    file.beginGroup(QStringLiteral("account"));
    // The result is returned by value, since `file` is destroyed here, which also writes pending
    // changes to disk.
    return use(file);
}

} // namespace

std::optional<OAuthSettings> readOAuthSettings(QSettings &file)
{
    OAuthSettings account { .provider = file.value(QStringLiteral("provider")).toString(),
        .authorizationEndpoint = QUrl(file.value(QStringLiteral("authorization")).toString()),
        .tokenEndpoint = QUrl(file.value(QStringLiteral("token")).toString()),
        .scope = file.value(QStringLiteral("scope")).toString(),
        .clientId = file.value(QStringLiteral("clientId")).toString(),
        .clientSecret = {},
        .user = file.value(QStringLiteral("user")).toString(),
        .revocationEndpoint = QUrl(file.value(QStringLiteral("revocation")).toString()),
        .confirmedServers = file.value(QStringLiteral("servers")).toStringList() };
    // A missing file or a partly filled one gives no account, so callers never get settings that
    // lack a required field.
    if (!account.missingFields().isEmpty())
        return std::nullopt;
    return account;
}

void writeOAuthSettings(QSettings &file, const OAuthSettings &settings)
{
    // The keys must match those in readOAuthSettings(); a field added to one function needs its
    // line in the other.
    file.setValue(QStringLiteral("provider"), settings.provider);
    file.setValue(QStringLiteral("authorization"), settings.authorizationEndpoint.toString());
    file.setValue(QStringLiteral("token"), settings.tokenEndpoint.toString());
    file.setValue(QStringLiteral("scope"), settings.scope);
    file.setValue(QStringLiteral("clientId"), settings.clientId);
    file.setValue(QStringLiteral("user"), settings.user);
    file.setValue(QStringLiteral("revocation"), settings.revocationEndpoint.toString());
    file.setValue(QStringLiteral("servers"), settings.confirmedServers);
}

std::optional<OAuthSettings> loadSavedAccount() { return withFile(readOAuthSettings); }

void saveAccount(const OAuthSettings &settings)
{
    withFile([&](QSettings &file) { writeOAuthSettings(file, settings); });
}

void removeSavedAccount()
{
    // An empty key removes everything in the current group, here [account], and leaves other
    // groups alone.
    withFile([](QSettings &file) { file.remove(QString()); });
}
