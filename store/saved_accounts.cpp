/*
 * Keeps the accounts in one INI file through QSettings, as an array with optional subgroups for
 * OAuth, a trusted certificate and a client certificate. Loading checks the file as a whole first,
 * then reads entry by entry; an entry comes back complete or not at all, with a reason, so a bad
 * one doesn't stop the others. Saving replaces the whole file with the list it is given. The
 * helpers work relative to the group the QSettings object is currently in, so every group opened
 * must be closed before control returns to the caller's loop.
 */
#include "saved_accounts.h"

#include "pop3_session.h"
#include "saved_account.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <algorithm>
#include <utility>

namespace {

const QString Group = QStringLiteral("accounts");
// Lengths are in UTF-16 units, as QString counts them. MaxText bounds name, server and user;
// MaxPath bounds the client certificate paths and the certificate subject.
constexpr qsizetype MaxText = 255;
constexpr qsizetype MaxPath = 4096;

// Space (0x20) is the first character accepted; tab, CR, LF and NUL are refused.
bool hasControl(const QString &text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x20; });
}

// The exception kept with the account; it must be for the account's own server and port
// (`port`: the account's, or its mode's own).
std::optional<TrustedCertificate> readTrust(
    QSettings &file, const QString &server, quint16 port, QString *why)
{
    TrustedCertificate trust;
    trust.host = file.value(QStringLiteral("host")).toString();
    bool portOk = false;
    // A missing port reads as empty text, which toInt() rejects, so portOk stays false and the
    // record is refused below.
    const int trustPort = file.value(QStringLiteral("port")).toString().toInt(&portOk);
    trust.sha256 = sha256FromText(file.value(QStringLiteral("sha256")).toString());
    trust.trustedAt
        = QDateTime::fromString(file.value(QStringLiteral("trustedAt")).toString(), Qt::ISODate);
    trust.subject = file.value(QStringLiteral("subject")).toString();
    // Host names don't depend on case, so "Mail.example" matches "mail.example".
    if (trust.host.compare(server, Qt::CaseInsensitive) != 0) {
        *why = QStringLiteral("доверенный сертификат не для сервера учётной записи");
        return std::nullopt;
    }
    if (!portOk || trustPort < 1 || trustPort > 65535 || trust.sha256.isEmpty()
        || !trust.trustedAt.isValid() || trust.subject.size() > MaxPath) {
        *why = QStringLiteral("доверенный сертификат записан неполно или неверно");
        return std::nullopt;
    }
    // Compared with the port really in use: an exception recorded for 995 is refused when the
    // account has 1995.
    if (trustPort != port) {
        *why = QStringLiteral("доверенный сертификат не для порта учётной записи");
        return std::nullopt;
    }
    // The range check above is what makes this narrowing lossless.
    trust.port = quint16(trustPort);
    trust.trustedAt = trust.trustedAt.toUTC();
    return trust;
}

void writeTrust(QSettings &file, const TrustedCertificate &trust)
{
    file.setValue(QStringLiteral("host"), trust.host);
    file.setValue(QStringLiteral("port"), trust.port);
    file.setValue(QStringLiteral("sha256"), sha256Text(trust.sha256));
    // Written in UTC and to the second: Qt::ISODate leaves out milliseconds.
    file.setValue(QStringLiteral("trustedAt"), trust.trustedAt.toUTC().toString(Qt::ISODate));
    file.setValue(QStringLiteral("subject"), trust.subject);
}

// These words are the file format. Changing one makes entries already saved with it fail as an
// unknown mode.
QString modeKey(Security security)
{
    switch (security) {
    case Security::Plain:
        return QStringLiteral("plain");
    case Security::Tls:
        return QStringLiteral("pop3s");
    case Security::StartTls:
        return QStringLiteral("stls");
    }
    return {};
}

// Searches through modeKey(), so the words are spelled in one place. The match is exact, case
// included, and a new mode must join this list as well as the switch, or it could be saved but not
// read back.
std::optional<Security> modeFromKey(const QString &key)
{
    for (const Security security : { Security::Plain, Security::Tls, Security::StartTls }) {
        if (key == modeKey(security))
            return security;
    }
    return std::nullopt;
}

// Three outcomes: the given default when the key is missing, the value for exactly "true" or
// "false", and none for any other text, such as "1" or "True", which the caller reports as an
// error.
std::optional<bool> flag(QSettings &file, const QString &key, bool absent)
{
    if (!file.contains(key))
        return absent;
    const QString text = file.value(key).toString();
    if (text == u"true")
        return true;
    if (text == u"false")
        return false;
    return std::nullopt;
}

// One account as the file holds it at the array index the caller chose; why it is refused.
std::optional<SavedAccount> readAccount(QSettings &file, QString *why)
{
    SavedAccount account;
    account.name = file.value(QStringLiteral("name")).toString();
    // A name of nothing but spaces is refused, but an accepted name keeps its outer spaces, so "a"
    // and " a" are two different names.
    if (account.name.trimmed().isEmpty()) {
        *why = QStringLiteral("у учётной записи нет имени");
        return std::nullopt;
    }
    account.server = file.value(QStringLiteral("server")).toString();
    account.user = file.value(QStringLiteral("user")).toString();
    // The user name goes out inside a command line, and every text here into a one-line field
    // or a menu entry: no control characters, and no text longer than a person would type.
    for (const auto &[key, text] : { std::pair { "name", &account.name },
             std::pair { "server", &account.server }, std::pair { "user", &account.user } }) {
        // 255 units pass and 256 don't. An empty server or user passes too.
        if (text->size() > MaxText) {
            *why = QStringLiteral("%1 длиннее %2 знаков").arg(QLatin1String(key)).arg(MaxText);
            return std::nullopt;
        }
        if (hasControl(*text)) {
            *why = QStringLiteral("в %1 управляющий символ").arg(QLatin1String(key));
            return std::nullopt;
        }
    }

    // A missing key means plain; a key that is present but empty is refused like any unknown word.
    const QString mode = file.value(QStringLiteral("mode"), QStringLiteral("plain")).toString();
    const std::optional<Security> security = modeFromKey(mode);
    if (!security) {
        *why = QStringLiteral("неизвестный режим «%1» (plain, pop3s или stls)").arg(mode);
        return std::nullopt;
    }
    account.security = *security;

    // Without the key the port keeps the struct's default. Zero stands for the mode's own port and
    // is left out when writing, so a "0" found in the file is refused.
    if (file.contains(QStringLiteral("port"))) {
        const QString text = file.value(QStringLiteral("port")).toString();
        bool ok = false;
        const int port = text.toInt(&ok);
        if (!ok || port < 1 || port > 65535) {
            *why = QStringLiteral("порт «%1» вне 1–65535").arg(text);
            return std::nullopt;
        }
        account.port = quint16(port);
    }

    // The fallback is the struct's own default method turned into its key, so that default isn't
    // repeated here.
    const QString method
        = file.value(QStringLiteral("method"), AccountFile::methodKey(account.method)).toString();
    const std::optional<signin::Method> known = AccountFile::methodFromKey(method);
    if (!known) {
        *why = QStringLiteral("неизвестный способ входа «%1»").arg(method);
        return std::nullopt;
    }
    account.method = *known;

    // Certificate checking stays on unless the file says "false", while a password counts as kept
    // in the keyring just when the file says "true".
    const std::optional<bool> verify = flag(file, QStringLiteral("verifyCertificate"), true);
    const std::optional<bool> initial = flag(file, QStringLiteral("initialResponse"), true);
    const std::optional<bool> kept = flag(file, QStringLiteral("passwordInKeyring"), false);
    // These test whether a value was read, not whether it is true: a flag set to "false" passes.
    // The message names the first unreadable one.
    if (!verify || !initial || !kept) {
        *why = QStringLiteral("%1 — не true и не false")
                   .arg(!verify       ? QStringLiteral("verifyCertificate")
                           : !initial ? QStringLiteral("initialResponse")
                                      : QStringLiteral("passwordInKeyring"));
        return std::nullopt;
    }
    account.verifyCertificate = *verify;
    account.initialResponse = *initial;
    account.passwordKept = *kept;

    if (file.childGroups().contains(QStringLiteral("oauth"))) {
        file.beginGroup(QStringLiteral("oauth"));
        account.oauth = readOAuthSettings(file);
        // Left before the result is tested. Returning with the group open would break the caller's
        // next setArrayIndex(), which needs the array to be the innermost group.
        file.endGroup();
        if (!account.oauth) {
            *why = QStringLiteral("учётная запись OAuth2 неполна");
            return std::nullopt;
        }
    }

    if (file.childGroups().contains(QStringLiteral("trust"))) {
        file.beginGroup(QStringLiteral("trust"));
        const Pop3Session::Options defaults;
        // The account's own port wins; without one, pop3s takes the session's default TLS port and
        // both plain and stls the ordinary one. Server, mode and port must therefore have been
        // read before this block.
        const quint16 port = account.port != 0  ? account.port
            : account.security == Security::Tls ? defaults.tlsPort
                                                : defaults.port;
        account.trustedCertificate = readTrust(file, account.server, port, why);
        file.endGroup();
        // readTrust() has already filled in the reason.
        if (!account.trustedCertificate)
            return std::nullopt;
    }

    if (file.childGroups().contains(QStringLiteral("clientCertificate"))) {
        file.beginGroup(QStringLiteral("clientCertificate"));
        account.clientCertificate = file.value(QStringLiteral("certificate")).toString();
        account.clientKey = file.value(QStringLiteral("key")).toString();
        file.endGroup();
        for (const QString &path : { account.clientCertificate, account.clientKey }) {
            if (path.size() > MaxPath || hasControl(path)) {
                *why = QStringLiteral("неверный путь к сертификату клиента");
                return std::nullopt;
            }
        }
        // A certificate without a key is accepted, and so is a group with neither, which leaves
        // both paths empty.
        if (account.clientCertificate.isEmpty() && !account.clientKey.isEmpty()) {
            *why = QStringLiteral("ключ клиента без сертификата");
            return std::nullopt;
        }
    }
    return account;
}

// Writes at the array index the caller set. Values that are unset are left out rather than written
// empty, and readAccount() takes a missing key or group as unset; this relies on save() having
// cleared the old keys first.
void writeAccount(QSettings &file, const SavedAccount &account)
{
    file.setValue(QStringLiteral("name"), account.name);
    file.setValue(QStringLiteral("server"), account.server);
    file.setValue(QStringLiteral("user"), account.user);
    file.setValue(QStringLiteral("mode"), modeKey(account.security));
    if (account.port != 0)
        file.setValue(QStringLiteral("port"), account.port);
    file.setValue(QStringLiteral("verifyCertificate"), account.verifyCertificate);
    file.setValue(QStringLiteral("method"), AccountFile::methodKey(account.method));
    file.setValue(QStringLiteral("initialResponse"), account.initialResponse);
    file.setValue(QStringLiteral("passwordInKeyring"), account.passwordKept);
    if (account.oauth) {
        file.beginGroup(QStringLiteral("oauth"));
        writeOAuthSettings(file, *account.oauth);
        file.endGroup();
    }
    if (account.trustedCertificate) {
        file.beginGroup(QStringLiteral("trust"));
        writeTrust(file, *account.trustedCertificate);
        file.endGroup();
    }
    if (!account.clientCertificate.isEmpty()) {
        file.beginGroup(QStringLiteral("clientCertificate"));
        file.setValue(QStringLiteral("certificate"), account.clientCertificate);
        if (!account.clientKey.isEmpty())
            file.setValue(QStringLiteral("key"), account.clientKey);
        file.endGroup();
    }
}

} // namespace

// The OAuth settings and the certificate exception are compared as lists of strings. A new field
// of the account has to be added here, or two accounts that differ in it alone would compare
// equal.
bool SavedAccount::operator==(const SavedAccount &other) const
{
    // An unset value gives an empty list and a set one eight strings, so unset differs from set
    // with empty fields. The order of confirmedServers counts.
    const auto oauthKey = [](const std::optional<OAuthSettings> &o) {
        return o ? QStringList { o->provider, o->authorizationEndpoint.toString(),
            o->tokenEndpoint.toString(), o->scope, o->clientId, o->user,
            o->revocationEndpoint.toString(), o->confirmedServers.join(u' ') }
                 : QStringList {};
    };
    // The time is compared to the second, the precision the file keeps.
    const auto trustKey = [](const std::optional<TrustedCertificate> &t) {
        return t ? QStringList { t->host, QString::number(t->port), sha256Text(t->sha256),
            t->trustedAt.toString(Qt::ISODate), t->subject }
                 : QStringList {};
    };
    return name == other.name && server == other.server && user == other.user
        && security == other.security && port == other.port
        && verifyCertificate == other.verifyCertificate && method == other.method
        && initialResponse == other.initialResponse && passwordKept == other.passwordKept
        && oauthKey(oauth) == oauthKey(other.oauth)
        && trustKey(trustedCertificate) == trustKey(other.trustedCertificate)
        && clientCertificate == other.clientCertificate && clientKey == other.clientKey;
}

AccountFile::AccountFile()
    : AccountFile(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/pop3desk/accounts.ini"))
{
}

AccountFile::AccountFile(QString path)
    : m_path(std::move(path))
{
}

// The name a method has in the file: USER and APOP are spelled here, the others use their SASL
// name. As with the modes, a changed name makes saved entries unreadable.
QString AccountFile::methodKey(signin::Method method)
{
    switch (method) {
    case signin::Method::UserPass:
        return QStringLiteral("USER");
    case signin::Method::Apop:
        return QStringLiteral("APOP");
    default:
        return QString::fromLatin1(signin::saslName(method));
    }
}

// The inverse of methodKey(), found by trying each method, so the two can't drift apart. Case is
// ignored: "apop" reads as APOP.
std::optional<signin::Method> AccountFile::methodFromKey(const QString &key)
{
    for (const signin::Method method : signin::AllMethods) {
        if (key.compare(methodKey(method), Qt::CaseInsensitive) == 0)
            return method;
    }
    return std::nullopt;
}

LoadedAccounts AccountFile::load() const
{
    LoadedAccounts loaded;
    const QFileInfo info(m_path);
    // No file yet is an ordinary state: an empty list, no problem reported and fileRefused not set
    // by this path.
    if (!info.exists())
        return loaded;
    // QSettings reads a whole file into memory before anything can be checked.
    if (info.size() > MaxBytes) {
        // Marks a file that was not read at all, as opposed to single entries skipped, which add
        // just a message.
        loaded.fileRefused = true;
        loaded.problems.append(
            QStringLiteral("Файл учётных записей %1 не прочитан: %2 байт, больше %3.")
                .arg(m_path)
                .arg(info.size())
                .arg(MaxBytes));
        return loaded;
    }
    QSettings file(m_path, QSettings::IniFormat);
    // QSettings has read the file by now, so the status tells whether it could be opened and
    // parsed.
    if (file.status() != QSettings::NoError) {
        loaded.fileRefused = true;
        loaded.problems.append(
            QStringLiteral("Файл учётных записей %1 не прочитан: %2.")
                .arg(m_path,
                    file.status() == QSettings::AccessError ? QStringLiteral("нет доступа")
                                                            : QStringLiteral("он повреждён")));
        return loaded;
    }
    const int size = file.beginReadArray(Group);
    // A negative size is reported here, and the loop below then doesn't run, so no accounts come
    // back.
    if (size < 0) {
        loaded.problems.append(
            QStringLiteral("В файле %1 неверное число учётных записей: %2.").arg(m_path).arg(size));
    } else if (size > MaxAccounts) {
        loaded.problems.append(
            QStringLiteral("В файле %1 учётных записей: %2, прочитаны первые %3.")
                .arg(m_path)
                .arg(size)
                .arg(MaxAccounts));
    }
    QStringList names;
    int skipped = 0;
    for (int i = 0; i < std::min(size, MaxAccounts); ++i) {
        file.setArrayIndex(i);
        // A size larger than the entries written: nothing there to complain about.
        if (file.childKeys().isEmpty() && file.childGroups().isEmpty())
            continue;
        QString why;
        std::optional<SavedAccount> account = readAccount(file, &why);
        // The first entry with a name wins. The comparison is exact, so "Work" and "work" may both
        // exist. A name is recorded once its entry is accepted, so a broken entry doesn't reserve
        // its name for a later good one.
        if (account && names.contains(account->name)) {
            why = QStringLiteral("имя «%1» уже занято").arg(account->name);
            account.reset();
        }
        if (!account) {
            // A file can hold many broken entries: the message names the first few.
            if (++skipped <= MaxProblemsShown) {
                // i + 1 is also the number the entry carries in the file, since QSettings numbers
                // array entries from 1.
                loaded.problems.append(QStringLiteral("Учётная запись %1 в файле %2 пропущена: %3.")
                                           .arg(i + 1)
                                           .arg(m_path, why));
            }
            continue;
        }
        names.append(account->name);
        loaded.accounts.append(*account);
    }
    // Counts what was left unnamed: three skipped entries past the limit give one line saying 3.
    if (skipped > MaxProblemsShown) {
        loaded.problems.append(
            QStringLiteral("И ещё пропущено учётных записей: %1.").arg(skipped - MaxProblemsShown));
    }
    file.endArray();
    return loaded;
}

// Returns an empty string on success, else the reason in words. mkpath() also succeeds when the
// folder already exists.
QString AccountFile::save(const QList<SavedAccount> &accounts) const
{
    if (!QDir().mkpath(QFileInfo(m_path).absolutePath()))
        return QStringLiteral("Не создать папку для %1.").arg(m_path);
    QSettings file(m_path, QSettings::IniFormat);
    // Without this, old keys would survive: an account whose trust group was dropped would get it
    // back at the next load.
    file.clear();
    // Giving the size up front records it for an empty list too.
    file.beginWriteArray(Group, int(accounts.size()));
    for (int i = 0; i < accounts.size(); ++i) {
        file.setArrayIndex(i);
        writeAccount(file, accounts[i]);
    }
    file.endArray();
    // Writes the file now, so that the status below covers the write itself; left to the
    // destructor, a failure would come after the result was returned.
    file.sync();
    if (file.status() != QSettings::NoError)
        return QStringLiteral("Не записать файл учётных записей %1.").arg(m_path);
    return {};
}
