#pragma once

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

// Points the test's home and its configuration, data, cache and state directories at `path`, so
// that what the program keeps there (its settings, the saved OAuth2 account) is the test's own.
inline void useHome(const QString &path)
{
    for (const char *variable :
        { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME" })
        qputenv(variable, path.toUtf8());
}

// No desktop session either: a runtime directory of the test's own and no session bus, so no
// keyring.
inline void useNoSession(const QString &path)
{
    qputenv("XDG_RUNTIME_DIR", path.toUtf8());
    qputenv(
        "DBUS_SESSION_BUS_ADDRESS", QStringLiteral("unix:path=%1/no-bus-here").arg(path).toUtf8());
}

// The files under `directory` that hold any of `secrets` as they are.
inline QStringList filesHolding(const QString &directory, const QList<QByteArray> &secrets)
{
    QStringList found;
    for (QDirIterator it(directory, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
         it.hasNext();) {
        QFile file(it.next());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray content = file.readAll();
        for (const QByteArray &secret : secrets) {
            if (!secret.isEmpty() && content.contains(secret))
                found.append(file.fileName());
        }
    }
    return found;
}
