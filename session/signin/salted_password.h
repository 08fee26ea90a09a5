#pragma once

#include <QByteArray>
#include <QCryptographicHash>

#include <stop_token>

// SCRAM's SaltedPassword (RFC 5802 §3): PBKDF2 with HMAC over the mechanism's hash, one block
// of the hash's length. Long counts take seconds, so it runs on a thread of its own and stops
// when asked.
namespace signin {

// The most iterations a server may ask for. RFC 7677 asks for at least 4096 and servers ship
// with 4096 to 15,000; the strongest advice for stored PBKDF2 hashes (about 1.3 million
// rounds of HMAC-SHA-1, 600,000 of HMAC-SHA-256) still fits under two million, a few seconds'
// work here. Anything above is no honest server's choice but a way to keep the client busy.
inline constexpr quint32 MaxScramIterations = 2'000'000;

// PBKDF2(password, salt, iterations) with one output block. Returns an empty array when `stop`
// was requested before it finished.
QByteArray saltedPassword(QCryptographicHash::Algorithm hash, const QByteArray &password,
    const QByteArray &salt, quint32 iterations, const std::stop_token &stop = {});

} // namespace signin
