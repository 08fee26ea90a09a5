#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class QTemporaryDir;

// A TLS client's certificates for the tests, made with the `openssl` command in a temporary
// directory that goes away with the object: one signed by the test CA and one by a CA nobody
// trusts, both for the same user (the CN), each with its key; the first also as PKCS#12 and
// with its key encrypted, both under the passphrase given to make().
//
//     ClientCertificates files;
//     const QString failure = files.make(dovecot.tlsDirectory(), dovecot.user(), passphrase);
//     QVERIFY2(failure.isEmpty(), qPrintable(failure));
//     ClientIdentity::load(files.path(ClientCertificates::File::Certificate), ...);
class ClientCertificates {
public:
    enum class File {
        Certificate, // PEM, signed by the test CA
        Key, // PEM, not encrypted
        Both, // the certificate and its key in one PEM file
        EncryptedKey, // PEM, encrypted under the passphrase
        Pkcs12, // the certificate and its key, under the passphrase
        LegacyPkcs12, // the same, encrypted as older programs do (RC2, 3DES)
        OtherCertificate, // PEM, signed by the CA nobody trusts
        OtherKey,
        // Pkcs12 and EncryptedKey with one field changed: the MAC's and the key's round count
        // set to 2^31 - 1, which would take minutes a try.
        HugeRoundsPkcs12,
        HugeRoundsKey,
        // Pkcs12 with its MAC's round count set to a million, the most an honest file is allowed:
        // reading it takes a while (and its MAC no longer fits).
        SlowPkcs12,
    };

    ClientCertificates();
    ~ClientCertificates();
    ClientCertificates(const ClientCertificates &) = delete;
    ClientCertificates &operator=(const ClientCertificates &) = delete;

    // Makes every file from the CAs in `caDirectory` ("ca.*" and "other-ca.*", as the Dovecot
    // fixture leaves them). The passphrase reaches the openssl command in its environment, never
    // in a file or its arguments. Returns "" or why it failed.
    QString make(const QString &caDirectory, const QString &user, const QByteArray &passphrase);
    QString path(File file) const;

private:
    std::unique_ptr<QTemporaryDir> m_directory;
};
