/*
 * Keeps the user's certificate exceptions in an INI file and reads it anew for each lookup or
 * change. load() is the single reader: it tests the file's size and entry count, then each field,
 * then looks for duplicates, and returns what passed along with messages about the rest. find()
 * searches that result, while trust() and remove() edit it and hand the whole list to save(),
 * which rewrites the file. The object holds only the path, so nothing is cached between calls.
 */
#include "certificate_trust.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <utility>

namespace {

const QString arrayName = QStringLiteral("exceptions");

// The one definition of "same server" for lookup, replacement, removal and the duplicate test in
// load(); they must agree, or trust() could write a pair that load() then rejects.
bool sameServer(const TrustedCertificate &entry, const QString &host, quint16 port)
{
    return entry.port == port && entry.host.compare(host, Qt::CaseInsensitive) == 0;
}

// In UTC the ISO text ends in "Z", so load() reads back the same moment whatever the local time
// zone is.
QString dateText(const QDateTime &time) { return time.toUTC().toString(Qt::ISODate); }

} // namespace

QString sha256Text(const QByteArray &sha256)
{
    if (sha256.isEmpty())
        return QStringLiteral("?");
    return QString::fromLatin1(sha256.toHex(':').toUpper());
}

QByteArray sha256FromText(const QString &text)
{
    QString hex = text.trimmed();
    hex.remove(QLatin1Char(':'));
    // 32 bytes are 64 hex digits once the colons are gone.
    if (hex.size() != 64)
        return {};
    // QByteArray::fromHex() skips characters that are not hex digits, so without this loop a
    // malformed text would give a shorter hash instead of an empty one.
    for (const QChar c : std::as_const(hex)) {
        const bool digit
            = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (!digit)
            return {};
    }
    return QByteArray::fromHex(hex.toLatin1());
}

CertificateTrust::CertificateTrust(QString file)
    : m_file(std::move(file))
{
}

QString CertificateTrust::defaultFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/pop3desk/trusted-certificates.ini");
}

QString CertificateTrust::file() const { return m_file.isEmpty() ? defaultFile() : m_file; }

CertificateTrust::Loaded CertificateTrust::load() const
{
    Loaded loaded;
    const QFileInfo info(file());
    // No file yet is the normal state before the first exception, so it is not reported as a
    // problem.
    if (!info.exists())
        return loaded;
    // Tested before QSettings opens the file, because QSettings would parse all of it.
    if (!info.isFile() || info.size() > MaxFileSize) {
        loaded.problems.append(
            QStringLiteral("Файл %1 не прочитан: это не файл или он больше %2 КиБ")
                .arg(file())
                .arg(MaxFileSize / 1024));
        return loaded;
    }
    QSettings settings(file(), QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        loaded.problems.append(QStringLiteral("Файл %1 повреждён и не прочитан").arg(file()));
        return loaded;
    }
    const int count = settings.beginReadArray(arrayName);
    // The count comes from the file, so it is limited before it drives the loop and the pairwise
    // comparison below.
    if (count < 0 || count > MaxEntries) {
        loaded.problems.append(
            QStringLiteral("Файл %1 повреждён и не прочитан: в нём %2 записей, а их бывает "
                           "от 0 до %3")
                .arg(file())
                .arg(count)
                .arg(MaxEntries));
        return loaded;
    }
    QList<TrustedCertificate> read;
    for (int i = 0; i < count; ++i) {
        settings.setArrayIndex(i);
        TrustedCertificate entry;
        entry.host = settings.value(QStringLiteral("host")).toString().trimmed();
        bool portOk = false;
        // Parsed wider than 16 bits so that the range test sees the real number: 70000 cast
        // straight to quint16 would become port 4464.
        const uint port = settings.value(QStringLiteral("port")).toString().toUInt(&portOk);
        entry.sha256 = sha256FromText(settings.value(QStringLiteral("sha256")).toString());
        entry.trustedAt = QDateTime::fromString(
            settings.value(QStringLiteral("trusted")).toString(), Qt::ISODate);
        entry.subject = settings.value(QStringLiteral("subject")).toString();
        // Only the first fault found in an entry is told; one is enough to drop it.
        QString fault;
        if (entry.host.isEmpty())
            fault = QStringLiteral("нет имени сервера");
        else if (!portOk || port == 0 || port > 65535)
            fault = QStringLiteral("неверный порт");
        else if (entry.sha256.isEmpty())
            fault = QStringLiteral("неверный отпечаток SHA-256");
        else if (!entry.trustedAt.isValid())
            fault = QStringLiteral("неверная дата");
        if (!fault.isEmpty()) {
            // Entries are counted from 1 in the message, which is also how QSettings numbers array
            // items in the file.
            loaded.problems.append(
                QStringLiteral("Запись %1 файла %2 пропущена: %3").arg(i + 1).arg(file(), fault));
            continue;
        }
        entry.port = quint16(port);
        // A date written without a zone is read as local time, so it is brought to UTC here.
        entry.trustedAt = entry.trustedAt.toUTC();
        read.append(entry);
    }
    settings.endArray();
    // Two entries for one server and port: which one the user meant cannot be told, so neither
    // is trusted.
    for (const TrustedCertificate &entry : std::as_const(read)) {
        // Each entry also matches itself, so 1 means unique. Two entries for one server both count
        // 2, and both are dropped.
        int same = 0;
        for (const TrustedCertificate &other : std::as_const(read))
            same += sameServer(other, entry.host, entry.port) ? 1 : 0;
        if (same == 1)
            loaded.entries.append(entry);
        else
            loaded.problems.append(
                QStringLiteral("Для сервера %1 (порт %2) в файле %3 несколько записей; ни одна не "
                               "действует")
                    .arg(entry.host)
                    .arg(entry.port)
                    .arg(file()));
    }
    // Duplicates with the same spelling of the host each produce the same message; one is kept.
    loaded.problems.removeDuplicates();
    return loaded;
}

std::optional<TrustedCertificate> CertificateTrust::find(const QString &host, quint16 port) const
{
    for (const TrustedCertificate &entry : load().entries) {
        if (sameServer(entry, host, port))
            return entry;
    }
    return std::nullopt;
}

QString CertificateTrust::trust(const TrustedCertificate &entry) const
{
    // load() would drop an entry like this on the next read, so it is refused here, where the
    // caller can still be told.
    if (entry.host.isEmpty() || entry.port == 0 || entry.sha256.size() != 32)
        return QStringLiteral("Исключение для сертификата не сохранено: неполные данные");
    QList<TrustedCertificate> entries = load().entries;
    // Removing the old entry first keeps one entry per server and port; a second would make load()
    // reject both.
    entries.removeIf(
        [&](const TrustedCertificate &e) { return sameServer(e, entry.host, entry.port); });
    entries.append(entry);
    return save(entries);
}

QString CertificateTrust::remove(const QString &host, quint16 port) const
{
    // The file is rewritten from what load() accepted, so entries it dropped are not written back.
    // Removing an exception that does not exist still saves and is no error.
    QList<TrustedCertificate> entries = load().entries;
    entries.removeIf([&](const TrustedCertificate &e) { return sameServer(e, host, port); });
    return save(entries);
}

QString CertificateTrust::save(const QList<TrustedCertificate> &entries) const
{
    if (!QDir().mkpath(QFileInfo(file()).absolutePath()))
        return QStringLiteral("Не удалось создать папку для файла %1").arg(file());
    QSettings settings(file(), QSettings::IniFormat);
    // Clears the old array first; otherwise a shorter list would leave the higher-numbered items
    // behind.
    settings.clear();
    settings.beginWriteArray(arrayName, int(entries.size()));
    for (int i = 0; i < entries.size(); ++i) {
        const TrustedCertificate &entry = entries.at(i);
        settings.setArrayIndex(i);
        settings.setValue(QStringLiteral("host"), entry.host);
        settings.setValue(QStringLiteral("port"), QString::number(entry.port));
        settings.setValue(QStringLiteral("sha256"), sha256Text(entry.sha256));
        settings.setValue(QStringLiteral("trusted"), dateText(entry.trustedAt));
        settings.setValue(QStringLiteral("subject"), entry.subject);
    }
    settings.endArray();
    // Writes now, so that status() below reflects the actual write; left to the destructor, a
    // failure could not be returned.
    settings.sync();
    if (settings.status() != QSettings::NoError)
        return QStringLiteral("Не удалось записать файл %1").arg(file());
    return {};
}
