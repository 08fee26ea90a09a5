#pragma once

#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

// Where refresh tokens are kept: the desktop keyring (the Secret Service, through QtKeychain),
// one entry per provider and user, never a plain file. Without a keyring it says so once and
// keeps them in memory for this run only.
class TokenStore : public QObject {
    Q_OBJECT
public:
    explicit TokenStore(
        QString service = QStringLiteral("pop3desk OAuth2"), QObject *parent = nullptr);

    // The token stored under `key`, or none; `done` runs later, from the event loop.
    void read(const QString &key, std::function<void(std::optional<QString>)> done);
    void write(const QString &key, const QString &token, std::function<void()> done);
    void remove(const QString &key, std::function<void()> done);

    // False once the keyring has failed: from then on this run keeps the tokens in memory.
    bool keyringWorks() const { return m_keyringWorks; }

signals:
    // The keyring could not be used (emitted once): the tokens last only until the program ends.
    void keyringUnavailable(const QString &reason);

private:
    void keyringFailed(const QString &reason);

    QString m_service;
    bool m_keyringWorks = true;
    QHash<QString, QString> m_memory;
};
