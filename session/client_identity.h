#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

struct ssl_st;

// The certificate and key the TLS handshake presents to a server that asks for one: read from
// PEM (one file holding both, or two files) or PKCS#12. The key lives only in memory, in the TLS
// library's own form; the passphrase that opened it is not kept.
class ClientIdentity {
public:
    // How reading the files went.
    enum class Status {
        Loaded,
        PassphraseNeeded, // the key or the PKCS#12 file is protected and no passphrase was given
        WrongPassphrase,
        Failed, // a file cannot be read, holds no certificate or key, or they do not match
    };
    struct Outcome;
    // The library's objects, opaque to every file but this room's.
    struct Keys;

    // `keyPath` empty: the key is in `certificatePath` too (PEM), or that file is PKCS#12.
    static Outcome load(
        const QString &certificatePath, const QString &keyPath, const QByteArray &passphrase);

    // No certificate chosen: the handshake presents none.
    bool isNull() const { return !m_keys; }
    // The certificate's subject (RFC 2253) and its SHA-256, hex pairs joined by ':'.
    QString subject() const;
    QString fingerprint() const;

    // Sets the certificate, its chain and its key on one connection; false when the library
    // refuses them.
    bool useIn(ssl_st *ssl) const;

private:
    std::shared_ptr<const Keys> m_keys;
    QString m_subject;
    QString m_fingerprint;
};

struct ClientIdentity::Outcome {
    Status status = Status::Failed;
    QString why; // in Russian, for the user; empty when loaded
    ClientIdentity identity;
};
