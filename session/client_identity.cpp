/*
 * Loads a client certificate, its key and any chain from PEM or PKCS#12 files and sets them on a
 * TLS connection. load() reads the certificate file, picks the format by its content and lets
 * loadPem() or loadPkcs12() fill a Keys object, then checks that key and certificate belong
 * together before it builds the identity. Failures come back as an Outcome with a status and a
 * text, so the caller can ask for a passphrase and call load() again. Copies of an identity share
 * one read-only Keys, which useIn() applies to each connection.
 */
#include "client_identity.h"

#include "key_file_work.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <tuple>
#include <utility>

// The certificate, the chain that came with it and the key, as the TLS library holds them.
struct ClientIdentity::Keys {
    // All three pointers are owned here. They start null and the free functions accept null, so a
    // load that stops halfway can simply drop the object.
    X509 *certificate = nullptr;
    EVP_PKEY *key = nullptr;
    STACK_OF(X509) *chain = nullptr;

    Keys() = default;
    // A copy would free the same OpenSSL objects a second time.
    Keys(const Keys &) = delete;
    Keys &operator=(const Keys &) = delete;
    ~Keys()
    {
        ::X509_free(certificate);
        ::EVP_PKEY_free(key);
        // Frees the certificates in the stack as well as the stack itself.
        sk_X509_pop_free(chain, ::X509_free);
    }
};

namespace {

// Larger files are no certificate a person chose.
constexpr qint64 MaxFileSize = 1 << 20;

using Status = ClientIdentity::Status;

// Also empties OpenSSL's per-thread error queue; entries left by a failed load could be taken for
// errors of a later TLS call on the same thread.
ClientIdentity::Outcome refusal(Status status, QString why)
{
    ClientIdentity::Outcome outcome;
    outcome.status = status;
    outcome.why = std::move(why);
    ::ERR_clear_error();
    return outcome;
}

QString shown(const QString &path) { return QFileInfo(path).fileName(); }

// The file's bytes, or why it cannot be read.
std::pair<QByteArray, QString> readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return { {}, QStringLiteral("Файл %1 не открывается: %2").arg(path, file.errorString()) };
    // Tested before readAll(), so an oversized file is never brought into memory. The limit also
    // keeps the size well within the int that MemoryBio passes on.
    if (file.size() > MaxFileSize)
        return { {},
            QStringLiteral("Файл %1 слишком велик для сертификата (больше 1 МБ)").arg(path) };
    QByteArray bytes = file.readAll();
    if (bytes.isEmpty())
        return { {}, QStringLiteral("Файл %1 пуст или не читается").arg(path) };
    return { bytes, {} };
}

// A read-only view: BIO_new_mem_buf() does not copy, so the QByteArray must outlive this object
// and stay unchanged.
struct MemoryBio {
    BIO *bio;
    explicit MemoryBio(const QByteArray &bytes)
        : bio(::BIO_new_mem_buf(bytes.constData(), int(bytes.size())))
    {
    }
    MemoryBio(const MemoryBio &) = delete;
    MemoryBio &operator=(const MemoryBio &) = delete;
    ~MemoryBio() { ::BIO_free(bio); }
};

// What the key's passphrase callback was asked and given.
struct PassphraseAsk {
    const QByteArray *passphrase;
    bool asked = false;
};

// Called by OpenSSL only when the key is encrypted, so `asked` tells a protected key from a file
// without one. It returns the passphrase's length, with no terminator written, or -1 to give up
// when there is none or it does not fit in `size` bytes.
int givePassphrase(char *buffer, int size, int, void *data)
{
    auto *ask = static_cast<PassphraseAsk *>(data);
    ask->asked = true;
    const QByteArray &passphrase = *ask->passphrase;
    if (passphrase.isEmpty() || passphrase.size() > size)
        return -1;
    std::copy(passphrase.cbegin(), passphrase.cend(), buffer);
    return int(passphrase.size());
}

using KeysPtr = std::shared_ptr<ClientIdentity::Keys>;

// The order matters: decode the bundle, check its cost, verify the passphrase against the MAC,
// check the contents, and only then parse. Because the MAC is tested separately, a wrong
// passphrase can be told from a damaged or unsupported file. Each return after decoding must free
// `bundle`, which has no owner object.
ClientIdentity::Outcome loadPkcs12(
    const QString &path, const QByteArray &bytes, const QByteArray &passphrase, KeysPtr &keys)
{
    const MemoryBio bio(bytes);
    PKCS12 *bundle = ::d2i_PKCS12_bio(bio.bio, nullptr);
    if (!bundle)
        return refusal(Status::Failed,
            QStringLiteral("В файле %1 нет сертификата: это не PEM и не PKCS#12").arg(shown(path)));
    // A bundle that asks for more work than an honest one.
    auto tooCostly = [&](const QString &why) {
        ::PKCS12_free(bundle);
        return refusal(
            Status::Failed, QStringLiteral("Файл %1 не прочитан: %2").arg(shown(path), why));
    };
    // Must come before the first PKCS12_verify_mac(), which derives a key with the iteration count
    // the file itself gives.
    if (const QString why = key_file_work::checkPkcs12(bundle); !why.isEmpty())
        return tooCostly(why);
    // An unprotected bundle opens with no passphrase or the empty one.
    const char *pass = nullptr;
    // PKCS#12 derives different keys from a null and from an empty passphrase, and exporters use
    // either. The form that verifies stays in `pass` for the steps below.
    if (passphrase.isEmpty()) {
        if (::PKCS12_verify_mac(bundle, nullptr, 0) == 1)
            pass = nullptr;
        else if (::PKCS12_verify_mac(bundle, "", 0) == 1)
            pass = "";
        else {
            ::PKCS12_free(bundle);
            return refusal(Status::PassphraseNeeded,
                QStringLiteral("Файл %1 защищён паролем").arg(shown(path)));
        }
    } else {
        pass = passphrase.constData();
        if (::PKCS12_verify_mac(bundle, pass, int(passphrase.size())) != 1) {
            ::PKCS12_free(bundle);
            return refusal(Status::WrongPassphrase,
                QStringLiteral("Пароль к файлу %1 не подходит").arg(shown(path)));
        }
    }
    // Comes after the MAC test because it takes the passphrase that test settled on, and before
    // PKCS12_parse(), which does the decryption.
    if (const QString why
        = key_file_work::checkPkcs12Inside(bundle, pass, pass ? int(qstrlen(pass)) : 0);
        !why.isEmpty())
        return tooCostly(why);
    keys = std::make_shared<ClientIdentity::Keys>();
    int parsed = ::PKCS12_parse(bundle, pass, &keys->key, &keys->certificate, &keys->chain);
    if (parsed != 1) {
        // Files exported by older programs are encrypted with RC2 or the like, which the library
        // keeps apart in its "legacy" provider: loaded once, beside the default one, and only
        // when such a file comes.
        static OSSL_PROVIDER *const legacy = ::OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
        if (legacy) {
            // The second attempt starts from null pointers, since PKCS12_parse() appends to a
            // chain it is given.
            keys = std::make_shared<ClientIdentity::Keys>();
            parsed = ::PKCS12_parse(bundle, pass, &keys->key, &keys->certificate, &keys->chain);
        }
    }
    ::PKCS12_free(bundle);
    // Parsing can succeed on a bundle that holds only certificates or only a key, so both pointers
    // are tested too.
    if (parsed != 1 || !keys->certificate || !keys->key)
        return refusal(Status::Failed,
            QStringLiteral("Файл %1 не прочитан: в нём нет сертификата с ключом, или он защищён "
                           "устаревшим шифром")
                .arg(shown(path)));
    return { Status::Loaded, {}, {} };
}

// Reads the certificates first, then the key from `keyPath` or, when that is empty, from the same
// bytes. On failure `keys` may be partly filled; load() drops it.
ClientIdentity::Outcome loadPem(const QString &certificatePath, const QByteArray &certificateBytes,
    const QString &keyPath, const QByteArray &passphrase, KeysPtr &keys)
{
    keys = std::make_shared<ClientIdentity::Keys>();
    {
        // The first certificate is the client's own; any after it, the chain to its CA.
        const MemoryBio bio(certificateBytes);
        keys->certificate = ::PEM_read_bio_X509(bio.bio, nullptr, nullptr, nullptr);
        if (!keys->certificate)
            return refusal(Status::Failed,
                QStringLiteral("В файле %1 нет сертификата в PEM").arg(shown(certificatePath)));
        keys->chain = sk_X509_new_null();
        // The stack takes over each certificate. The loop ends at the first read that yields none,
        // normally the end of the text.
        while (X509 *next = ::PEM_read_bio_X509(bio.bio, nullptr, nullptr, nullptr))
            sk_X509_push(keys->chain, next);
        ::ERR_clear_error(); // the end of the PEM text reads as an error
    }
    QByteArray keyBytes = certificateBytes;
    const QString keyFile = keyPath.isEmpty() ? certificatePath : keyPath;
    if (!keyPath.isEmpty()) {
        QString why;
        std::tie(keyBytes, why) = readAll(keyPath);
        if (!why.isEmpty())
            return refusal(Status::Failed, why);
    }
    // Comes before the read below, which for an encrypted key runs the key derivation the file
    // asks for.
    if (const QString why = key_file_work::checkPemKey(keyBytes); !why.isEmpty())
        return refusal(Status::Failed,
            QStringLiteral("Закрытый ключ в файле %1 не прочитан: %2").arg(shown(keyFile), why));
    // A fresh BIO starts again at the first byte; the PEM reader then skips blocks that are not
    // private keys, so a certificate ahead of the key does no harm.
    const MemoryBio bio(keyBytes);
    PassphraseAsk ask { &passphrase };
    keys->key = ::PEM_read_bio_PrivateKey(bio.bio, nullptr, givePassphrase, &ask);
    // Three failures are told apart here: asked with no passphrase given means one is needed,
    // asked with one given means it did not open the key, and never asked means no readable key
    // was found.
    if (!keys->key && ask.asked && passphrase.isEmpty())
        return refusal(Status::PassphraseNeeded,
            QStringLiteral("Закрытый ключ в файле %1 защищён паролем").arg(shown(keyFile)));
    if (!keys->key && ask.asked)
        return refusal(Status::WrongPassphrase,
            QStringLiteral("Пароль к закрытому ключу в файле %1 не подходит").arg(shown(keyFile)));
    if (!keys->key)
        return refusal(Status::Failed,
            QStringLiteral("В файле %1 нет закрытого ключа в PEM").arg(shown(keyFile)));
    ::ERR_clear_error();
    return { Status::Loaded, {}, {} };
}

// Clearing ASN1_STRFLGS_ESC_MSB leaves non-ASCII letters as UTF-8: a Cyrillic "И" stays a letter
// instead of turning into \D0\98.
QString subjectText(X509 *certificate)
{
    BIO *bio = ::BIO_new(::BIO_s_mem());
    ::X509_NAME_print_ex(
        bio, ::X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // Copied before BIO_free(), because `data` points into the BIO's own memory.
    QString text = QString::fromUtf8(data, qsizetype(size));
    ::BIO_free(bio);
    return text;
}

QString fingerprintText(X509 *certificate)
{
    // With a null pointer i2d_X509() allocates the buffer itself, and OPENSSL_free() must release
    // it.
    unsigned char *der = nullptr;
    const int size = ::i2d_X509(certificate, &der);
    QByteArray bytes;
    if (size > 0)
        bytes = QByteArray(reinterpret_cast<const char *>(der), size);
    ::OPENSSL_free(der);
    return QString::fromLatin1(
        QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex(':').toUpper());
}

} // namespace

ClientIdentity::Outcome ClientIdentity::load(
    const QString &certificatePath, const QString &keyPath, const QByteArray &passphrase)
{
    const auto [bytes, why] = readAll(certificatePath);
    if (!why.isEmpty())
        return refusal(Status::Failed, why);
    KeysPtr keys;
    // PEM is text with its "-----BEGIN" lines; anything else is tried as PKCS#12.
    const bool pem = bytes.contains("-----BEGIN ");
    if (!pem && !keyPath.isEmpty())
        return refusal(Status::Failed,
            QStringLiteral("Файл %1 не в PEM: ключ отдельным файлом бывает только к сертификату "
                           "в PEM")
                .arg(shown(certificatePath)));
    Outcome outcome = pem ? loadPem(certificatePath, bytes, keyPath, passphrase, keys)
                          : loadPkcs12(certificatePath, bytes, passphrase, keys);
    // The identity in a failed outcome is still null, and whatever the loader put in `keys` is
    // freed on return.
    if (outcome.status != Status::Loaded)
        return outcome;
    // Neither loader compares the two, and with separate PEM files the user can easily pick a key
    // for another certificate.
    if (::X509_check_private_key(keys->certificate, keys->key) != 1)
        return refusal(Status::Failed,
            QStringLiteral("Закрытый ключ не подходит к сертификату из файла %1")
                .arg(shown(certificatePath)));
    outcome.identity.m_subject = subjectText(keys->certificate);
    outcome.identity.m_fingerprint = fingerprintText(keys->certificate);
    // Moved last, since the two texts above still read the certificate through `keys`.
    outcome.identity.m_keys = std::move(keys);
    return outcome;
}

QString ClientIdentity::subject() const { return m_subject; }

QString ClientIdentity::fingerprint() const { return m_fingerprint; }

bool ClientIdentity::useIn(ssl_st *ssl) const
{
    // No identity is a valid choice, so nothing is set and the call succeeds.
    if (!m_keys)
        return true;
    // The certificate goes first, so that OpenSSL can match the key against it. Both calls take
    // their own references, so the connection may outlive this identity.
    if (::SSL_use_certificate(ssl, m_keys->certificate) != 1
        || ::SSL_use_PrivateKey(ssl, m_keys->key) != 1)
        return false;
    // Runs after the certificate is set, because chain certificates attach to the connection's
    // current one. `chain` may be null, as when a bundle carries no extra certificates, and "add1"
    // adds a reference, leaving ours with Keys.
    for (int i = 0; m_keys->chain && i < sk_X509_num(m_keys->chain); ++i) {
        // OpenSSL's macro casts the certificate to char * the C way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
        if (SSL_add1_chain_cert(ssl, sk_X509_value(m_keys->chain, i)) != 1)
            return false;
#pragma GCC diagnostic pop
    }
    return true;
}
