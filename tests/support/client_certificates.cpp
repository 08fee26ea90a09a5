/*
 * Makes a test user's certificate and key files in a temporary directory by running the openssl
 * command, then derives a few damaged or slow ones in process with OpenSSL's library. make() works
 * in stages, each reading what an earlier one left: keys and signed certificates, bundles and the
 * encrypted key, the joined PEM file, then copies with altered round counts. The first failure
 * ends it with a message. path() gives the fixed name of each file without looking at the disk, so
 * its names have to match the relative ones make() hands to openssl, and make() must have
 * succeeded before the files are used.
 */
#include "client_certificates.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <limits>

namespace {

// One name for both ends: make() sets it in the child's environment and passes it to openssl after
// "env:", so the two have to agree.
const QString PassphraseVariable = QStringLiteral("POP3DESK_TEST_PASSPHRASE");
// 2147483647 still fits a signed 32-bit integer, so a reader that keeps the count in an int gets
// it unchanged instead of failing on its range.
constexpr std::int64_t HugeRounds = std::numeric_limits<std::int32_t>::max();

// The PKCS#12 file with its MAC's round count changed, and nothing else.
bool macRounds(const QString &from, const QString &to, std::int64_t count)
{
    // A file that cannot be opened gives a null BIO, which is then not parsed; BIO_free() accepts
    // null, so both cases share one path.
    BIO *in = ::BIO_new_file(qPrintable(from), "rb");
    PKCS12 *bundle = in ? ::d2i_PKCS12_bio(in, nullptr) : nullptr;
    ::BIO_free(in);
    if (!bundle)
        return false;
    // Borrowed from the bundle and not to be freed here. It stays null when the bundle has no MAC
    // or does not spell out a count, and the function then returns false.
    const ASN1_INTEGER *rounds = nullptr;
    ::PKCS12_get0_mac(nullptr, nullptr, nullptr, &rounds, bundle);
    // The const is cast away to change the number inside the bundle, where the encoding below
    // picks it up. The MAC value is not computed again and still belongs to the old count.
    bool done = rounds && ::ASN1_INTEGER_set_int64(const_cast<ASN1_INTEGER *>(rounds), count) == 1;
    BIO *out = done ? ::BIO_new_file(qPrintable(to), "wb") : nullptr;
    done = out && ::i2d_PKCS12_bio(out, bundle) == 1;
    ::BIO_free(out);
    ::PKCS12_free(bundle);
    return done;
}

// The encrypted PKCS#8 key with its PBKDF2 round count changed, and nothing else.
bool hugeKeyRounds(const QString &from, const QString &to)
{
    BIO *in = ::BIO_new_file(qPrintable(from), "rb");
    // Reads the outer structure without decrypting it, so no passphrase is needed.
    X509_SIG *sealed = in ? ::PEM_read_bio_PKCS8(in, nullptr, nullptr, nullptr) : nullptr;
    ::BIO_free(in);
    if (!sealed)
        return false;
    // Points into `sealed`, which keeps ownership: what is packed into it below is written out
    // with the key.
    X509_ALGOR *algorithm = nullptr;
    ::X509_SIG_getm(sealed, &algorithm, nullptr);
    // The count sits two levels down: the algorithm's parameter holds a packed PBE2PARAM, whose
    // key function holds a packed PBKDF2PARAM. Unpacking makes separate objects, which is why they
    // are freed below and why a change to them has to be packed again.
    auto *pbe2 = static_cast<PBE2PARAM *>(
        ::ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter));
    auto *pbkdf2 = pbe2 ? static_cast<PBKDF2PARAM *>(::ASN1_TYPE_unpack_sequence(
                       ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter))
                        : nullptr;
    // Packed from the inside out: PBKDF2 into PBES2, then PBES2 into the key's algorithm. The
    // other way round the file would keep the old count.
    bool done = pbkdf2 && ::ASN1_INTEGER_set_int64(pbkdf2->iter, HugeRounds) == 1
        && ::ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbkdf2, &pbe2->keyfunc->parameter)
        && ::ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2, &algorithm->parameter);
    BIO *out = done ? ::BIO_new_file(qPrintable(to), "wb") : nullptr;
    done = out && ::PEM_write_bio_PKCS8(out, sealed) == 1;
    ::BIO_free(out);
    ::PBKDF2PARAM_free(pbkdf2);
    ::PBE2PARAM_free(pbe2);
    ::X509_SIG_free(sealed);
    return done;
}

} // namespace

ClientCertificates::ClientCertificates()
    : m_directory(std::make_unique<QTemporaryDir>())
{
}

// Defined here, where QTemporaryDir is complete: the header only declares it, and unique_ptr needs
// the whole type to delete it.
ClientCertificates::~ClientCertificates() = default;

QString ClientCertificates::path(File file) const
{
    switch (file) {
    case File::Certificate:
        return m_directory->filePath(QStringLiteral("client.pem"));
    case File::Key:
        return m_directory->filePath(QStringLiteral("client.key"));
    case File::Both:
        return m_directory->filePath(QStringLiteral("client-both.pem"));
    case File::EncryptedKey:
        return m_directory->filePath(QStringLiteral("client-encrypted.key"));
    case File::Pkcs12:
        return m_directory->filePath(QStringLiteral("client.p12"));
    case File::LegacyPkcs12:
        return m_directory->filePath(QStringLiteral("client-legacy.p12"));
    case File::OtherCertificate:
        return m_directory->filePath(QStringLiteral("other.pem"));
    case File::OtherKey:
        return m_directory->filePath(QStringLiteral("other.key"));
    case File::HugeRoundsPkcs12:
        return m_directory->filePath(QStringLiteral("huge-rounds.p12"));
    case File::HugeRoundsKey:
        return m_directory->filePath(QStringLiteral("huge-rounds.key"));
    case File::SlowPkcs12:
        return m_directory->filePath(QStringLiteral("slow.p12"));
    }
    // Reached only by a value that is no enumerator, since each one has its case above.
    return {};
}

QString ClientCertificates::make(
    const QString &caDirectory, const QString &user, const QByteArray &passphrase)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (program.isEmpty())
        return QStringLiteral("the openssl command is not installed (Debian package openssl)");
    if (!m_directory->isValid())
        return QStringLiteral("cannot make a temporary directory");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(PassphraseVariable, QString::fromUtf8(passphrase));
    // Runs one command inside the temporary directory, so file names without a path land there.
    // Returns "" or the command line with its output.
    auto openssl = [&](const QStringList &arguments) -> QString {
        QProcess process;
        process.setWorkingDirectory(m_directory->path());
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        // waitForFinished() is also false when the program could not be started, so that case ends
        // here too.
        if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0)
            return QStringLiteral("openssl %1 failed: %2")
                .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAll()));
        return {};
    };
    QFile extensions(m_directory->filePath(QStringLiteral("client.ext")));
    if (!extensions.open(QIODevice::WriteOnly)
        || extensions.write("basicConstraints=CA:FALSE\n"
                            "keyUsage=critical,digitalSignature\n"
                            "extendedKeyUsage=clientAuth\n")
            < 0)
        return QStringLiteral("cannot write the certificate's extensions");
    // Closing flushes QFile's buffer; otherwise openssl could read an empty or partial file.
    extensions.close();
    const QString envPass = QStringLiteral("env:") + PassphraseVariable;
    // The client gets 8192 and the other 8193, apart from the 4096 the Dovecot fixture gives the
    // server's certificate: serials must not repeat under one CA.
    int serial = 8192;
    for (const auto &[name, ca] : { std::pair { QStringLiteral("client"), QStringLiteral("ca") },
             std::pair { QStringLiteral("other"), QStringLiteral("other-ca") } }) {
        const QString caPath = caDirectory + QLatin1Char('/') + ca;
        // The first command makes the key and the request, the second has the CA sign that
        // request, so their order matters.
        for (const QStringList &arguments :
            { QStringList { QStringLiteral("req"), QStringLiteral("-new"),
                  QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                  QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                  QStringLiteral("-keyout"), name + QStringLiteral(".key"), QStringLiteral("-out"),
                  name + QStringLiteral(".csr"), QStringLiteral("-subj"),
                  QStringLiteral("/O=pop3desk tests/CN=") + user },
                QStringList { QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                    name + QStringLiteral(".csr"), QStringLiteral("-CA"),
                    caPath + QStringLiteral(".pem"), QStringLiteral("-CAkey"),
                    caPath + QStringLiteral(".key"), QStringLiteral("-set_serial"),
                    QString::number(serial++), QStringLiteral("-days"), QStringLiteral("2"),
                    QStringLiteral("-sha256"), QStringLiteral("-extfile"),
                    QStringLiteral("client.ext"), QStringLiteral("-out"),
                    name + QStringLiteral(".pem") } }) {
            if (QString failed = openssl(arguments); !failed.isEmpty())
                return failed;
        }
    }
    // All three start from the client.pem and client.key made above. `-legacy` needs OpenSSL's
    // legacy provider to be installed; without it make() fails here.
    for (const QStringList &arguments :
        { QStringList { QStringLiteral("pkcs12"), QStringLiteral("-export"), QStringLiteral("-in"),
              QStringLiteral("client.pem"), QStringLiteral("-inkey"), QStringLiteral("client.key"),
              QStringLiteral("-out"), QStringLiteral("client.p12"), QStringLiteral("-passout"),
              envPass },
            QStringList { QStringLiteral("pkcs12"), QStringLiteral("-export"),
                QStringLiteral("-legacy"), QStringLiteral("-in"), QStringLiteral("client.pem"),
                QStringLiteral("-inkey"), QStringLiteral("client.key"), QStringLiteral("-out"),
                QStringLiteral("client-legacy.p12"), QStringLiteral("-passout"), envPass },
            QStringList { QStringLiteral("pkey"), QStringLiteral("-in"),
                QStringLiteral("client.key"), QStringLiteral("-aes256"), QStringLiteral("-out"),
                QStringLiteral("client-encrypted.key"), QStringLiteral("-passout"), envPass } }) {
        if (QString failed = openssl(arguments); !failed.isEmpty())
            return failed;
    }
    QFile certificate(path(File::Certificate));
    QFile key(path(File::Key));
    QFile both(path(File::Both));
    if (!certificate.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)
        || !both.open(QIODevice::WriteOnly)
        || both.write(key.readAll() + certificate.readAll()) < 0)
        return QStringLiteral("cannot write %1").arg(both.fileName());
    if (!macRounds(path(File::Pkcs12), path(File::HugeRoundsPkcs12), HugeRounds))
        return QStringLiteral("cannot write %1").arg(path(File::HugeRoundsPkcs12));
    if (!macRounds(path(File::Pkcs12), path(File::SlowPkcs12), 1000000))
        return QStringLiteral("cannot write %1").arg(path(File::SlowPkcs12));
    // Works on a key sealed with PBES2 and PBKDF2, as `openssl pkey` writes it; with another
    // scheme the unpacking fails and so does make().
    if (!hugeKeyRounds(path(File::EncryptedKey), path(File::HugeRoundsKey)))
        return QStringLiteral("cannot write %1").arg(path(File::HugeRoundsKey));
    return {};
}
