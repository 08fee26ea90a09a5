// Fuzzes what the program reads from the user's folder and from links: the accounts file, the
// certificate exceptions, the OAuth2 account's file and POP URLs. Anyone who can write to the
// folder, or send a link, controls these bytes.
//
// The input: a byte that picks the reader, then the file's bytes (or the URL as UTF-8).
//   byte 0   0: accounts.ini   1: trusted-certificates.ini   2: oauth.ini   3: a POP URL
//
// Checked, besides AddressSanitizer's and UndefinedBehaviorSanitizer's findings:
// - accounts.ini: at most MaxAccounts accounts, each with a name; a refused file holds none;
// - trusted-certificates.ini: at most MaxEntries exceptions, each with a host, a port and a
//   SHA-256 of 32 bytes, and no two for one server and port;
// - POP URLs: either a URL with a host, or a reason in words.
// The file's size bounds the work: a count in the file never does.

#include "certificate_trust.h"
#include "pop_url.h"
#include "saved_account.h"
#include "saved_accounts.h"

#include <QDateTime>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_saved_files: %s\n", what);
    __builtin_trap();
}

// Each input in the same file, its time stepped on: QSettings keeps the files it has read and
// reads one again only when its size or time changed. One name keeps that cache from growing,
// which libFuzzer would take for a leak and scan for at every input.
QString written(const QByteArray &bytes)
{
    static QTemporaryDir dir;
    static qint64 count = 0;
    if (!dir.isValid())
        fail("no temporary folder");
    QString path = dir.filePath(QStringLiteral("input.ini"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()
        || !file.setFileTime(
            QDateTime::fromSecsSinceEpoch(1000000000 + ++count), QFileDevice::FileModificationTime))
        fail("the input could not be written");
    return path;
}

void accounts(const QByteArray &bytes)
{
    const QString path = written(bytes);
    const LoadedAccounts loaded = AccountFile(path).load();
    if (loaded.accounts.size() > AccountFile::MaxAccounts)
        fail("more accounts than MaxAccounts");
    if (loaded.fileRefused && !loaded.accounts.isEmpty())
        fail("a refused file gave accounts");
    for (const SavedAccount &account : loaded.accounts) {
        if (account.name.trimmed().isEmpty())
            fail("an account without a name");
    }
}

void exceptions(const QByteArray &bytes)
{
    const QString path = written(bytes);
    const CertificateTrust::Loaded loaded = CertificateTrust(path).load();
    if (loaded.entries.size() > CertificateTrust::MaxEntries)
        fail("more exceptions than MaxEntries");
    for (qsizetype i = 0; i < loaded.entries.size(); ++i) {
        const TrustedCertificate &entry = loaded.entries.at(i);
        if (entry.host.isEmpty() || entry.port == 0 || entry.sha256.size() != 32)
            fail("an exception without a host, a port or a whole SHA-256");
        for (qsizetype j = i + 1; j < loaded.entries.size(); ++j) {
            const TrustedCertificate &other = loaded.entries.at(j);
            if (other.port == entry.port
                && other.host.compare(entry.host, Qt::CaseInsensitive) == 0)
                fail("two exceptions for one server and port");
        }
    }
}

void oauthAccount(const QByteArray &bytes)
{
    QSettings file(written(bytes), QSettings::IniFormat);
    file.beginGroup(QStringLiteral("account"));
    (void)readOAuthSettings(file);
}

void popUrl(const QByteArray &bytes)
{
    QString error;
    const std::optional<PopUrl> url = parsePopUrl(QString::fromUtf8(bytes), &error);
    if (url && url->host.isEmpty())
        fail("a URL without a host");
    if (!url && error.isEmpty())
        fail("a URL refused without a reason");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    switch (data[0] % 4) {
    case 0:
        accounts(bytes);
        break;
    case 1:
        exceptions(bytes);
        break;
    case 2:
        oauthAccount(bytes);
        break;
    default:
        popUrl(bytes);
        break;
    }
    return 0;
}
