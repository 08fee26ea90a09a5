#pragma once

#include <QByteArray>

// Proof Key for Code Exchange (RFC 7636) with the S256 method: a fresh secret verifier for one
// authorization request and the challenge sent in its place.
struct Pkce {
    QByteArray verifier;
    QByteArray challenge;

    static Pkce generate();
    // BASE64URL(SHA256(verifier)) without padding (RFC 7636 section 4.2).
    static QByteArray s256(const QByteArray &verifier);
};

// `bytes` bytes from the system's random source, base64url without padding: a PKCE verifier
// or an OAuth2 `state` nobody can guess.
QByteArray randomUrlSafe(int bytes);
