#pragma once

#include <QByteArray>
#include <QString>

// How a connection is secured, and what the TLS handshake showed of the server.

enum class Security {
    Plain, // POP3 in clear: what the program has always done
    Tls, // the TLS handshake starts as soon as TCP connects (POP3S)
    StartTls, // clear until the server has accepted STLS, then TLS
};

// The outcome of one TLS handshake, as the transcript shows it.
struct TlsDetails {
    bool established = false; // TLS is up and the session may go on
    QString protocol; // "TLSv1.3"
    QString cipher;
    bool haveCertificate = false;
    QString subject;
    QString alternativeNames; // "DNS:mail.example.org, IP:192.0.2.1", empty when there are none
    QString issuer;
    QString notBefore; // "2026-12-16 06:50:00 UTC"
    QString notAfter;
    QString fingerprint; // SHA-256 of the certificate, hex pairs joined by ':'
    bool checked = true; // the certificate was checked, and a failure refuses the server
    QString checkFailure; // why the check failed (or would have), empty when it passed
    // The user's exception for this server and port, shown only when the check failed (with
    // checking on): the fingerprint it trusts and when it was made. The certificate was let in
    // when that fingerprint is its own (trustedByUser); otherwise the server's certificate has
    // changed since it was trusted.
    QString trustedFingerprint;
    QString trustedOn; // "2026-12-17 22:30 UTC"
    bool clientCertificateAsked = false; // the server asked for a client certificate
    bool renewed = false; // from a new handshake the server asked for on the same connection
    bool trustedByUser = false;
};

// What ties a sign-in to one TLS connection, for SCRAM's -PLUS mechanisms: the binding's type
// ("tls-exporter" on TLS 1.3, RFC 9266; "tls-unique" on TLS 1.2, RFC 5929) and its data. Empty
// without an established TLS connection.
struct ChannelBinding {
    QByteArray type;
    QByteArray data;
    QString protocol; // "TLSv1.3": the version that chose the type
    bool isNull() const { return type.isEmpty(); }
};
