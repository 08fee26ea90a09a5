#pragma once

#include "certificate_trust.h"
#include "oauth_settings.h"
#include "secure_transport.h"
#include "signin/sign_in.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// One saved account: what the window held when the user saved it, under a name of the user's.
// No secret is part of it; the password, when kept, is in the keyring (account_passwords.h).
// Kept things of other kinds (a trusted server certificate, a client certificate) are fields of
// their own, each written in a group of its own under the account.
struct SavedAccount {
    QString name {};
    QString server {};
    QString user {};
    Security security = Security::Plain;
    quint16 port = 0; // 0: the port that goes with the mode
    bool verifyCertificate = true;
    signin::Method method = signin::Method::UserPass;
    bool initialResponse = true;
    bool passwordKept = false; // the keyring holds its password
    // The OAuth2 account signed in when it was saved (no client secret, no token).
    std::optional<OAuthSettings> oauth {};
    // The user's exception for this server and port when it was saved (certificate_trust.h).
    std::optional<TrustedCertificate> trustedCertificate {};
    // The client certificate's file (PEM or PKCS#12) and its key's file when that is one of its
    // own; never the passphrase.
    QString clientCertificate {};
    QString clientKey {};

    bool operator==(const SavedAccount &) const;
};

// What was read from the accounts file: every account that passed the checks, and a sentence
// for each thing refused (a whole file, or one account and why).
struct LoadedAccounts {
    QList<SavedAccount> accounts;
    QStringList problems;
    bool fileRefused = false; // the file was not read at all: saving would lose what it holds
};

// The accounts file, $XDG_CONFIG_HOME/pop3desk/accounts.ini (QSettings' INI format). It is read
// with suspicion: a file too large, too many accounts, a mode, port or sign-in method the
// program does not know each give a problem in words, and the rest is still read.
class AccountFile {
public:
    static constexpr qint64 MaxBytes = qint64(1024) * 1024;
    static constexpr int MaxAccounts = 200;
    static constexpr int MaxProblemsShown = 10;

    AccountFile(); // the user's file
    explicit AccountFile(QString path);

    QString path() const { return m_path; }
    LoadedAccounts load() const;
    // Writes `accounts` as the whole file; "" when done, else why not.
    QString save(const QList<SavedAccount> &accounts) const;

    // The account's method as the file names it ("USER", "APOP", the SASL name), and back.
    static QString methodKey(signin::Method method);
    static std::optional<signin::Method> methodFromKey(const QString &key);

private:
    QString m_path;
};
