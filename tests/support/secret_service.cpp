/*
 * Runs a private D-Bus bus and a keyring daemon as child processes and reports trouble as text.
 * start() works strictly in order: directories, bus, the address the bus prints, the keyring
 * daemon on that address, then waitForService(), which blocks until the secrets name has an owner
 * on the bus. A failure returns at once and leaves behind what was already started, for stop() or
 * the destructor to end. What both processes print is gathered in one buffer that outlives them.
 */
#include "secret_service.h"

#include "child_process.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>

namespace {

constexpr int StartTimeoutMs = 15000;
constexpr int StopTimeoutMs = 10000;
const QString SecretsService = QStringLiteral("org.freedesktop.secrets");
// Qt keeps connections in a process-wide table by name; a name of its own lets the probe be closed
// without touching the default session connection.
const QString ProbeConnection = QStringLiteral("pop3desk-secret-service-probe");

// Accepts null and processes that never ran or have finished, so stop() works after a start() that
// failed halfway. A process that ignores the polite request for 10 seconds is killed.
void end(QProcess *process)
{
    if (!process || process->state() == QProcess::NotRunning)
        return;
    process->terminate();
    if (!process->waitForFinished(StopTimeoutMs)) {
        process->kill();
        process->waitForFinished(StopTimeoutMs);
    }
}

} // namespace

SecretService::SecretService() = default;

SecretService::~SecretService() { stop(); }

QString SecretService::start()
{
    // stop() leaves m_directory set, so once the directory step is reached an object cannot be
    // started again, even after a failure. Only the check for installed programs, which comes
    // earlier, can be repeated.
    if (m_directory)
        return QStringLiteral("SecretService::start called twice");
    const QString busProgram = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    const QString keyringProgram
        = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
    if (busProgram.isEmpty() || keyringProgram.isEmpty())
        return QStringLiteral("dbus-daemon or gnome-keyring-daemon is not installed (Debian "
                              "packages dbus-daemon and gnome-keyring; scripts/deps.sh installs "
                              "them)");
    // The directory goes with the object, not with stop(), so the daemon's files can still be
    // examined after it has ended.
    m_directory = std::make_unique<QTemporaryDir>(
        QDir::tempPath() + QStringLiteral("/pop3desk-keyring-XXXXXX"));
    const QDir root(m_directory->path());
    for (const QString &folder : { QStringLiteral("home"), QStringLiteral("data"),
             QStringLiteral("config"), QStringLiteral("run") }) {
        // A QTemporaryDir that failed has an empty path, which QDir takes as the current
        // directory; testing isValid() first keeps mkpath() from making folders there.
        if (!m_directory->isValid() || !root.mkpath(folder))
            return QStringLiteral("cannot make %1 in a temporary directory").arg(folder);
    }
    // The runtime directory must be the user's alone, or the daemon refuses it.
    QFile::setPermissions(root.filePath(QStringLiteral("run")),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    m_bus = std::make_unique<QProcess>();
    dieWithTest(*m_bus, SIGTERM);
    // --nofork keeps the bus a direct child that m_bus can signal and wait for. The address goes
    // to standard output (descriptor 1), apart from the messages on standard error that output()
    // collects.
    m_bus->start(busProgram,
        { QStringLiteral("--session"), QStringLiteral("--nofork"),
            QStringLiteral("--print-address=1"),
            QStringLiteral("--address=unix:path=") + root.filePath(QStringLiteral("bus")) });
    if (!m_bus->waitForStarted() || !m_bus->waitForReadyRead(StartTimeoutMs))
        return QStringLiteral("dbus-daemon did not start: %1\n%2")
            .arg(m_bus->errorString(), QString::fromUtf8(output()));
    // One line: the address, then the daemon stays quiet.
    while (!m_bus->canReadLine() && m_bus->waitForReadyRead(StartTimeoutMs)) { }
    m_address = QString::fromUtf8(m_bus->readLine().trimmed());
    if (m_address.isEmpty())
        return QStringLiteral("dbus-daemon printed no address\n%1")
            .arg(QString::fromUtf8(output()));
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toUtf8());

    // These changes reach only the keyring daemon; the test process keeps its own home and XDG
    // directories.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    environment.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("run")));
    environment.remove(QStringLiteral("DISPLAY"));
    m_keyring = std::make_unique<QProcess>();
    m_keyring->setProcessEnvironment(environment);
    // Merged, so that readAll() in output() gets both channels. The bus is not merged, because its
    // standard output carries the address.
    m_keyring->setProcessChannelMode(QProcess::MergedChannels);
    dieWithTest(*m_keyring, SIGTERM);
    // --unlock reads the login keyring's password on standard input and, the keyring being
    // new, makes it with that password; it becomes the default collection.
    m_keyring->start(keyringProgram,
        { QStringLiteral("--foreground"), QStringLiteral("--components=secrets"),
            QStringLiteral("--unlock") });
    if (!m_keyring->waitForStarted())
        return QStringLiteral("cannot run gnome-keyring-daemon: %1").arg(m_keyring->errorString());
    m_keyring->write("keyring-password-for-tests");
    // End of input marks the end of the password; no newline is sent.
    m_keyring->closeWriteChannel();
    return waitForService();
}

// Returns an empty string on success. It connects by address and, if the name has no owner yet,
// runs a nested event loop until the name appears, the keyring daemon exits or 15 seconds pass.
QString SecretService::waitForService()
{
    QString failure;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(m_address, ProbeConnection);
        if (!bus.isConnected())
            failure = QStringLiteral("cannot connect to the private bus: %1")
                          .arg(bus.lastError().message());
        else if (!bus.interface()->isServiceRegistered(SecretsService)) {
            QDBusServiceWatcher watcher(
                SecretsService, bus, QDBusServiceWatcher::WatchForRegistration);
            QEventLoop loop;
            QTimer deadline;
            deadline.setSingleShot(true);
            QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
            // A daemon that dies early ends the wait at once instead of using up the whole
            // timeout.
            QObject::connect(m_keyring.get(), &QProcess::finished, &loop, &QEventLoop::quit);
            QObject::connect(
                &watcher, &QDBusServiceWatcher::serviceRegistered, &loop, &QEventLoop::quit);
            deadline.start(StartTimeoutMs);
            // It may have come between the question and the watcher.
            if (!bus.interface()->isServiceRegistered(SecretsService))
                loop.exec();
            // The loop ends the same way for all three causes, so only asking the bus again tells
            // success from failure.
            if (!bus.interface()->isServiceRegistered(SecretsService))
                failure = QStringLiteral("the Secret Service did not appear on the bus\n%1")
                              .arg(QString::fromUtf8(output()));
        }
    }
    // Comes after the inner scope, so that bus and the watcher have already let go of the
    // connection.
    QDBusConnection::disconnectFromBus(ProbeConnection);
    return failure;
}

// The keyring daemon is a client of the bus, so it ends first. output() has to run before the
// resets, since unread text is lost with the QProcess objects. A second call finds null pointers
// and does nothing more.
void SecretService::stop()
{
    end(m_keyring.get());
    end(m_bus.get());
    output();
    m_keyring.reset();
    m_bus.reset();
}

QString SecretService::directory() const { return m_directory ? m_directory->path() : QString(); }

// Each call drains the processes into m_output and returns everything gathered so far. Text is in
// order of collection, bus before keyring within one call, not in order of time.
QByteArray SecretService::output() const
{
    if (m_bus)
        m_output += m_bus->readAllStandardError();
    if (m_keyring)
        m_output += m_keyring->readAll();
    return m_output;
}
