#pragma once

#include <QList>
#include <QString>
#include <QUrl>

// What an OAuth2 sign-in needs to know of the provider and the user. The program ships no
// client ID: the user registers the program with the provider and types it in.
struct OAuthSettings {
    QString provider; // the preset's name, or what the user calls it
    QUrl authorizationEndpoint;
    QUrl tokenEndpoint;
    QString scope;
    QString clientId;
    QString clientSecret; // only where the provider issues one to desktop programs
    QString user; // the mailbox: the keyring entry's name and the login hint
    QUrl revocationEndpoint {}; // RFC 7009, where the provider has one
    // Mail servers the user confirmed once as this account's (no secret): its token may go
    // there besides the preset's own.
    QStringList confirmedServers {};

    // The keyring entry's name: the provider (its token endpoint) and the user.
    QString keyringKey() const;
    // The name of the keyring entry beside it that holds the client secret.
    QString secretKeyringKey() const;
    // The fields still empty, in the dialog's words; none when the sign-in can start.
    QStringList missingFields() const;
    // The first endpoint that would carry the code, the verifier, the client secret or a token
    // in clear (anything but https://, or http:// to a loopback address); empty when none does.
    QString endpointInClear() const;
    // Whether the account's access token may go to the mail server `host`: one of the preset's
    // (when the settings are the preset's) or one the user confirmed.
    bool isAccountServer(const QString &host) const;
};
