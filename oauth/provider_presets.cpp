/*
 * Holds the fixed table of mail providers, which also decides the servers a preset's token may go
 * to.
 */
#include "provider_presets.h"

const QList<ProviderPreset> &providerPresets()
{
    // Names double as keys: OAuthSettings::isAccountServer() compares them with the saved
    // provider, so renaming one cuts existing accounts off from its mail servers.
    static const QList<ProviderPreset> presets {
        { QStringLiteral("Microsoft"),
            QUrl(QStringLiteral("https://login.microsoftonline.com/common/oauth2/v2.0/authorize")),
            QUrl(QStringLiteral("https://login.microsoftonline.com/common/oauth2/v2.0/token")),
            QStringLiteral("https://outlook.office.com/POP.AccessAsUser.All offline_access"), {},
            { QStringLiteral("outlook.office365.com") } },
        { QStringLiteral("Google"),
            QUrl(QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth")),
            QUrl(QStringLiteral("https://oauth2.googleapis.com/token")),
            QStringLiteral("https://mail.google.com/"),
            QUrl(QStringLiteral("https://oauth2.googleapis.com/revoke")),
            { QStringLiteral("pop.gmail.com") } },
        { QStringLiteral("Другой"), {}, {}, {}, {}, {} },
    };
    return presets;
}
