#pragma once

#include "secure_transport.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// What a TLS handshake showed of the server, as plain data read out by the TLS engine, and the
// texts made of it for the transcript.

// The server's own certificate.
struct CertificateFacts {
    struct AlternativeName {
        enum class Kind { Dns, Email, Uri, Ip };
        Kind kind = Kind::Dns;
        QByteArray value; // the text of a name; the 4 or 16 bytes of an address
    };

    QString subject; // the distinguished name in RFC 2253 form
    QString issuer;
    QList<AlternativeName> alternativeNames; // in the certificate's order
    QDateTime notBefore; // UTC; invalid when the certificate's time could not be read
    QDateTime notAfter;
    QByteArray der; // the certificate as the server sent it, for its fingerprint
};

// Why the certificate check failed, in the kinds the user is told apart.
enum class CheckProblem {
    None, // the check passed
    UnknownIssuer,
    Expired,
    NotYetValid,
    NameMismatch,
    Revoked,
    Other, // told only in the TLS library's own words
};

struct CheckOutcome {
    CheckProblem problem = CheckProblem::None;
    QString libraryText; // the TLS library's words for it, in English
};

struct HandshakeFacts {
    bool established = false;
    QString protocol; // "TLSv1.3"
    QString cipher;
    std::optional<CertificateFacts> certificate;
    CheckOutcome check;
    bool clientCertificateAsked = false; // the server asked for a client certificate
};

namespace certificateText {

// The handshake as the transcript shows it. `checked`: a failed check refuses the server;
// `host`: the name the user typed, which the certificate had to match.
TlsDetails describe(const HandshakeFacts &facts, bool checked, const QString &host);

} // namespace certificateText
