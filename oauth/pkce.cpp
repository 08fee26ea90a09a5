/*
 * Makes the random strings and the SHA-256 challenge of a PKCE exchange, all in the same unpadded
 * base64url form.
 */
#include "pkce.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <vector>

namespace {

constexpr auto UrlSafe = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

} // namespace

QByteArray randomUrlSafe(int bytes)
{
    // Rounds up to whole 32-bit words, as the generator fills those: 5 bytes take 2 words, and
    // only the first 5 bytes are encoded.
    std::vector<quint32> words((bytes + 3) / 4);
    QRandomGenerator::system()->fillRange(words.data(), qsizetype(words.size()));
    return QByteArray(reinterpret_cast<const char *>(words.data()), bytes).toBase64(UrlSafe);
}

Pkce Pkce::generate()
{
    // 32 random bytes make the 43 characters RFC 7636 section 4.1 recommends.
    Pkce pkce;
    pkce.verifier = randomUrlSafe(32);
    pkce.challenge = s256(pkce.verifier);
    return pkce;
}

QByteArray Pkce::s256(const QByteArray &verifier)
{
    return QCryptographicHash::hash(verifier, QCryptographicHash::Sha256).toBase64(UrlSafe);
}
