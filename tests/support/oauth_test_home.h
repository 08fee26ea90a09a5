#pragma once

#include "oauth_provider.h"
#include "secret_service.h"
#include "test_home.h"

#include <QString>
#include <QTemporaryDir>

// How the OAuth2 tests with a keyring begin: the program's own files in `home`, then the test
// keyring and the test provider running. Empty when all is ready; else what is not.
inline QString startOAuthWithKeyring(
    const QTemporaryDir &home, SecretService &keyring, OAuthProvider &provider)
{
    if (!home.isValid())
        return QStringLiteral("no temporary home: %1").arg(home.errorString());
    useHome(home.path());
    if (QString failure = keyring.start(); !failure.isEmpty())
        return failure;
    return provider.start();
}
