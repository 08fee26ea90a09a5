/*
 * Builds two Kerberos realms in a temporary directory and serves both with one krb5kdc process.
 * start() works in a fixed order: directory, configuration files, databases and principals,
 * keytab, then the daemon, because each step reads what the earlier ones wrote. run() executes the
 * one-shot tools and returns an empty string for success, which start(), kinit() and
 * hasValidTicket() pass on or test. File paths come from m_directory, which is null until start()
 * makes it, so start() has to come before any call that needs a path.
 */
#include "kerberos_kdc.h"

#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

namespace {

// Shared by the KDC's listen address, the clients' configuration and the readiness probe, which
// must agree.
constexpr quint16 KdcPort = 88;
constexpr int StartTimeoutMs = 10000;
constexpr int CommandTimeoutMs = 30000;

// Searches these directories instead of PATH, which often lacks the sbin ones for ordinary users.
// Returns an empty string when none of them has the program.
QString program(const QString &name)
{
    return QStandardPaths::findExecutable(name,
        { QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin"), QStringLiteral("/sbin"),
            QStringLiteral("/bin") });
}

// Succeeds only if the file opens, takes all the bytes and gets mode 0644, which lets processes of
// other users read it.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size()
        && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner
            | QFileDevice::ReadGroup | QFileDevice::ReadOther);
}

} // namespace

KerberosKdc::KerberosKdc() = default;

// The body runs before the members are destroyed, so the daemon is gone before its directory is
// removed.
KerberosKdc::~KerberosKdc() { stop(); }

QString KerberosKdc::path(const QString &name) const { return m_directory->filePath(name); }

QString KerberosKdc::configFile() const { return path(QStringLiteral("krb5.conf")); }

QString KerberosKdc::keytab() const { return path(QStringLiteral("pop.keytab")); }

QString KerberosKdc::run(
    const QString &name, const QStringList &arguments, const QByteArray &input) const
{
    const QString executable = program(name);
    if (executable.isEmpty())
        return QStringLiteral("%1 is not installed (scripts/deps.sh installs it)").arg(name);
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Set for the child alone; the test process's own environment stays unchanged.
    environment.insert(QStringLiteral("KRB5_CONFIG"), configFile());
    environment.insert(QStringLiteral("KRB5_KDC_PROFILE"), path(QStringLiteral("kdc.conf")));
    process.setProcessEnvironment(environment);
    // Errors join the ordinary output, so the single readAll() below puts both into the failure
    // text.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(executable, arguments);
    process.write(input);
    // End of input keeps a tool that prompts from waiting for more until the timeout.
    process.closeWriteChannel();
    // Also false when the program could not be started. A process still running here is killed
    // when the local QProcess is destroyed.
    if (!process.waitForFinished(CommandTimeoutMs))
        return QStringLiteral("%1 did not finish").arg(name);
    // The exit code means something only after a normal exit, so a crash is tested for first.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("%1 %2 failed: %3")
            .arg(name, arguments.join(u' '), QString::fromUtf8(process.readAll()));
    return {};
}

QString KerberosKdc::start()
{
    m_directory = std::make_unique<QTemporaryDir>();
    if (!m_directory->isValid())
        return QStringLiteral("no temporary directory");
    // Dovecot's auth process reads the keytab as its own user.
    QFile::setPermissions(m_directory->path(),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
            | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
            | QFileDevice::ExeOther);
    // Both realms name this one address, since a single krb5kdc serves them. The
    // udp_preference_limit of 1 makes clients try TCP first, the protocol that
    // waitUntilListening() probes.
    const QString kdc = QStringLiteral("127.0.0.1:%1").arg(KdcPort);
    // No DNS, no reverse lookups: "localhost" is the service's host as typed.
    const QByteArray clients = QStringLiteral(R"([libdefaults]
    default_realm = %1
    dns_lookup_kdc = false
    dns_lookup_realm = false
    dns_canonicalize_hostname = false
    rdns = false
    udp_preference_limit = 1
[realms]
    %1 = {
        kdc = %3
    }
    %2 = {
        kdc = %3
    }
[domain_realm]
    %4 = %1
)")
                                   .arg(realm(), otherRealm(), kdc, serviceHost())
                                   .toUtf8();
    // One section for each realm, with its own database and stash file named after the realm in
    // lower case: OTHER.TEST gives "other.test" and "other.test.stash". The ACL file is shared.
    QString realms;
    for (const QString &name : { realm(), otherRealm() })
        realms += QStringLiteral(R"(    %1 = {
        database_name = %2
        key_stash_file = %2.stash
        acl_file = %3
        max_life = 1h
    }
)")
                      .arg(name, path(name.toLower()), path(QStringLiteral("kadm5.acl")));
    const QByteArray server = QStringLiteral(R"([kdcdefaults]
    kdc_listen = %1
    kdc_tcp_listen = %1
[realms]
%2[logging]
    kdc = FILE:%3
)")
                                  .arg(kdc, realms, path(QStringLiteral("kdc.log")))
                                  .toUtf8();
    // The ACL file can be empty because kadmin.local opens the database directly and needs no
    // rights from it.
    if (!writeFile(configFile(), clients) || !writeFile(path(QStringLiteral("kdc.conf")), server)
        || !writeFile(path(QStringLiteral("kadm5.acl")), {}))
        return QStringLiteral("cannot write the Kerberos configuration");

    const QString principal = QStringLiteral("pop/%1").arg(serviceHost());
    // The database must exist before kadmin.local can add the user to it. The -s option writes the
    // stash file, from which krb5kdc later takes the master key without a prompt.
    for (const QString &name : { realm(), otherRealm() }) {
        QString failed = run(QStringLiteral("kdb5_util"),
            { QStringLiteral("-r"), name, QStringLiteral("create"), QStringLiteral("-s"),
                QStringLiteral("-P"), QStringLiteral("master-key-of-a-throwaway-realm") });
        if (failed.isEmpty())
            failed = run(QStringLiteral("kadmin.local"),
                { QStringLiteral("-r"), name, QStringLiteral("-q"),
                    QStringLiteral("addprinc -pw %1 %2").arg(password(), user()) });
        if (!failed.isEmpty())
            return failed;
    }
    // The order matters: ktadd works on a principal that already exists, giving it a new random
    // key and storing that in the keytab. The service is made in realm() only.
    for (const QString &command : { QStringLiteral("addprinc -randkey %1").arg(principal),
             QStringLiteral("ktadd -k %1 %2").arg(keytab(), principal) }) {
        if (QString failed = run(QStringLiteral("kadmin.local"),
                { QStringLiteral("-r"), realm(), QStringLiteral("-q"), command });
            !failed.isEmpty())
            return failed;
    }
    // Has to follow ktadd, which creates the file.
    QFile::setPermissions(keytab(), QFileDevice::ReadOwner | QFileDevice::ReadOther);

    const QString executable = program(QStringLiteral("krb5kdc"));
    if (executable.isEmpty())
        return QStringLiteral("krb5kdc is not installed (scripts/deps.sh installs it)");
    // The daemon must outlive this call, so it is a member with the same environment as in run(),
    // which waits for its program to end.
    m_kdc = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KRB5_CONFIG"), configFile());
    environment.insert(QStringLiteral("KRB5_KDC_PROFILE"), path(QStringLiteral("kdc.conf")));
    m_kdc->setProcessEnvironment(environment);
    m_kdc->setProcessChannelMode(QProcess::MergedChannels);
    // -n: in the foreground, so that it ends with the test.
    m_kdc->start(executable,
        { QStringLiteral("-n"), QStringLiteral("-r"), realm(), QStringLiteral("-r"),
            otherRealm() });
    // The report joins the log file with the daemon's output, where an error met before the log is
    // opened would appear. A log that cannot be opened counts as empty.
    if (QString failed = waitUntilListening(); !failed.isEmpty()) {
        QFile log(path(QStringLiteral("kdc.log")));
        const QByteArray logged
            = (log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray()) + m_kdc->readAll();
        stop();
        return failed + QStringLiteral("\n--- the KDC's log ---\n") + QString::fromUtf8(logged);
    }
    return {};
}

// Runs a local event loop that ends on a connection, on the daemon's exit or at the deadline. A
// refused attempt starts the 20 ms retry timer, whose timeout connects again, and so on. The
// result is then read from the socket and the process, not from the signal that ended the loop.
QString KerberosKdc::waitUntilListening()
{
    QEventLoop loop;
    QTcpSocket probe;
    QTimer retry;
    QTimer deadline;
    retry.setSingleShot(true);
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(m_kdc.get(), &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&probe, &QTcpSocket::connected, &loop, &QEventLoop::quit);
    QObject::connect(&retry, &QTimer::timeout, &probe, [&probe] {
        // Puts the socket back into the unconnected state that connectToHost() needs.
        probe.abort();
        probe.connectToHost(QHostAddress::LocalHost, KdcPort);
    });
    // Refused while the KDC is still starting: try again shortly.
    QObject::connect(
        &probe, &QAbstractSocket::errorOccurred, &retry, [&retry] { retry.start(20); });
    deadline.start(StartTimeoutMs);
    probe.connectToHost(QHostAddress::LocalHost, KdcPort);
    loop.exec();
    // Read before abort(), which drops the connection and with it the answer.
    const bool listening = probe.state() == QAbstractSocket::ConnectedState;
    probe.abort();
    if (listening)
        return {};
    // Tells an early exit, with its code, from a daemon that runs on without listening.
    if (m_kdc->state() == QProcess::NotRunning)
        return QStringLiteral("krb5kdc ended with exit code %1").arg(m_kdc->exitCode());
    return QStringLiteral("krb5kdc did not listen on 127.0.0.1:%1 within %2 ms")
        .arg(KdcPort)
        .arg(StartTimeoutMs);
}

// Does nothing before the daemon exists or once it has ended, so the destructor can call it after
// an explicit stop(). The daemon gets 10 seconds to end by itself before it is killed.
void KerberosKdc::stop()
{
    if (!m_kdc || m_kdc->state() == QProcess::NotRunning)
        return;
    m_kdc->terminate();
    if (!m_kdc->waitForFinished(StartTimeoutMs)) {
        m_kdc->kill();
        m_kdc->waitForFinished(StartTimeoutMs);
    }
}

QString KerberosKdc::kinit(const QString &principal, const QString &password, const QString &cache,
    const QStringList &options) const
{
    // kinit reads the password from its standard input when that is no terminal.
    return run(QStringLiteral("kinit"),
        QStringList { QStringLiteral("-c"), cache } + options + QStringList { principal },
        password.toUtf8() + '\n');
}

// klist -s prints nothing and answers by its exit status, which run() turns into an empty or
// filled string. A missing cache, an expired ticket and an absent klist therefore all give false.
bool KerberosKdc::hasValidTicket(const QString &cache) const
{
    return run(QStringLiteral("klist"), { QStringLiteral("-s"), QStringLiteral("-c"), cache })
        .isEmpty();
}
