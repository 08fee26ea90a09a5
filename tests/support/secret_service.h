#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class QProcess;
class QTemporaryDir;

// The desktop keyring for the sign-in tests: a private D-Bus session bus (dbus-daemon) and
// gnome-keyring-daemon's Secret Service on it, with a fresh login keyring unlocked with a known
// password. start() points this process's DBUS_SESSION_BUS_ADDRESS at the private bus, so it
// must come before anything in the process speaks to the session bus. The keyring's files live
// in a temporary directory (files()) that goes away with the object.
//
//     SecretService keyring;
//     const QString failure = keyring.start();
//     QVERIFY2(failure.isEmpty(), qPrintable(failure));
class SecretService {
public:
    SecretService();
    ~SecretService();
    SecretService(const SecretService &) = delete;
    SecretService &operator=(const SecretService &) = delete;

    // Returns "" once the Secret Service answers on the private bus, or why it did not.
    QString start();
    void stop();

    QString busAddress() const { return m_address; }
    // The folder the keyring daemon keeps its files in.
    QString directory() const;
    // What the bus and the keyring daemon printed.
    QByteArray output() const;

private:
    QString waitForService();

    std::unique_ptr<QTemporaryDir> m_directory;
    std::unique_ptr<QProcess> m_bus;
    std::unique_ptr<QProcess> m_keyring;
    QString m_address;
    mutable QByteArray m_output;
};
