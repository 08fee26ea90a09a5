#pragma once

#include <QString>

// Why a sign-in or a token refresh failed: the provider's own `error` and `error_description`
// (RFC 6749 sections 4.1.2.1 and 5.2, OpenID Connect's prompt errors), or the program's code for
// what went wrong on its side (a state that did not match, a provider that could not be reached).
struct OAuthFailure {
    QString error;
    QString description;

    bool isEmpty() const { return error.isEmpty(); }
    // Russian words for the error, then the original: "Доступ не разрешён (access_denied: ...)".
    QString text() const;
};

// Russian words for an error code; for a code nobody listed, a general phrase.
QString oauthErrorWords(const QString &error);
