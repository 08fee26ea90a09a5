#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

// The saved accounts' passwords in the desktop keyring (the Secret Service, through QtKeychain),
// one entry per account name. There is no stand-in: without a keyring a password is not kept
// anywhere, and the caller is told why.
class AccountPasswords : public QObject {
    Q_OBJECT
public:
    explicit AccountPasswords(
        QString service = QStringLiteral("pop3desk accounts"), QObject *parent = nullptr);

    // `done` runs later, from the event loop: the error in words, "" when the keyring did it.
    void write(const QString &account, const QString &password,
        std::function<void(const QString &error)> done);
    // The password, or none (no entry, or no keyring: then `error` says why).
    void read(const QString &account,
        std::function<void(const std::optional<QString> &password, const QString &error)> done);
    void remove(const QString &account, std::function<void(const QString &error)> done);

private:
    QString m_service;
};
