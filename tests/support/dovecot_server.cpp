/*
 * Runs Dovecot as a POP3 server for a test on fixed loopback ports, with its mailbox,
 * certificates, configuration and log in a temporary directory. start() checks the surroundings,
 * has prepare() write the tree, launches the program and returns once a greeting has come; from
 * prepare() on, a failure stops the server and adds its log to the reason. The configuration is a
 * common part plus pieces that are empty when their option is unset, so options have to be set
 * before start(). The directory outlives stop(), so log() and messageFiles() still answer
 * afterwards.
 */
#include "dovecot_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace {

// Both ports are below 1024, which normally takes root to bind, and both are fixed, so two of
// these servers cannot run at once in one network namespace.
constexpr quint16 Pop3Port = 110;
constexpr quint16 Pop3sPort = 995;
constexpr int StartTimeoutMs = 10000;
// Applies to each wait in stop() separately: after terminate(), after kill() and for the children.
// A stubborn server can thus take up to 30 seconds.
constexpr int StopTimeoutMs = 10000;
// 0644 in octal.
constexpr QFileDevice::Permissions ReadableByAll = QFileDevice::ReadOwner | QFileDevice::WriteOwner
    | QFileDevice::ReadGroup | QFileDevice::ReadOther;
// 0755 in octal: on a directory the execute bits are the right to pass through it.
constexpr QFileDevice::Permissions OpenToAll
    = ReadableByAll | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;

// Looks in PATH first, then in the system directories that an ordinary user's PATH often leaves
// out. Empty when it is in neither.
QString dovecotProgram()
{
    QString program = QStandardPaths::findExecutable(QStringLiteral("dovecot"));
    if (program.isEmpty())
        program = QStandardPaths::findExecutable(QStringLiteral("dovecot"),
            { QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin"),
                QStringLiteral("/sbin") });
    return program;
}

// The unprivileged owner of the mailbox.
struct MailUser {
    uid_t uid = 65534;
    gid_t gid = 65534;
};

// The numbers differ between systems, so the account is looked up by name; without a "nobody" the
// defaults above stand. prepare() uses the same pair for the files' owner, the user list and the
// range of ids Dovecot accepts, and these have to agree.
MailUser mailUser()
{
    MailUser user;
    if (const passwd *entry = ::getpwnam("nobody")) {
        user.uid = entry->pw_uid;
        user.gid = entry->pw_gid;
    }
    return user;
}

// Sets the mode explicitly because the one a file is created with depends on the umask. A partial
// write counts as a failure.
bool writeFile(const QString &path, const QByteArray &content, QFileDevice::Permissions mode)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size()
        && file.setPermissions(mode);
}

// Writes each message straight into `cur` with its sizes in its name (S= on disk, W= with CR LF),
// as Dovecot keeps messages it has seen: it lists a million such messages without opening one.
// Plain system calls, each file given to `owner` as it is made: a million files through QFile
// and a second pass of chown() took minutes.
QString writeManyMessages(const QString &cur, const QList<QByteArray> &messages, MailUser owner)
{
    const QByteArray folder = QFile::encodeName(cur);
    const auto pid = QCoreApplication::applicationPid();
    for (qsizetype i = 0; i < messages.size(); ++i) {
        QByteArray text = messages[i];
        text.replace("\r\n", "\n");
        // Both sizes come from the text with LF ends: "A\r\nB\r\n" becomes "A\nB\n", so S=4, and
        // W=6 adds one CR for each of the two lines. The name of a first message like that ends in
        // "Q1.pop3desk,S=4,W=6:2,", with no flags after the last comma.
        const QByteArray file = folder + '/' + QByteArray::number(1700000000 + i) + ".P"
            + QByteArray::number(pid) + 'Q' + QByteArray::number(i + 1)
            + ".pop3desk,S=" + QByteArray::number(text.size())
            + ",W=" + QByteArray::number(text.size() + text.count('\n')) + ":2,";
        // O_EXCL makes a name that is already there an error instead of overwriting another
        // message.
        const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return QStringLiteral("cannot write %1").arg(QFile::decodeName(file));
        // The result is kept until the descriptor is closed, so a failure does not leave it open.
        // A partial write counts as a failure.
        const bool written = ::write(fd, text.constData(), size_t(text.size())) == text.size()
            && ::fchown(fd, owner.uid, owner.gid) == 0;
        ::close(fd);
        if (!written)
            return QStringLiteral("cannot write %1 for uid %2")
                .arg(QFile::decodeName(file))
                .arg(owner.uid);
    }
    return {};
}

// The file's bytes; none when it cannot be read.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The processes whose parent is `parent`.
QList<pid_t> childrenOf(pid_t parent)
{
    QList<pid_t> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        // /proc also has directories that are no processes, such as "sys"; their names do not
        // parse as numbers.
        bool isPid = false;
        const pid_t pid = entry.toInt(&isPid);
        if (!isPid)
            continue;
        // A process can end between the listing and this open; it is then no longer a child to
        // wait for.
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...", and the name may hold anything, even ") ".
        const QByteArray line = stat.readAll();
        // Cutting after the last ')' copes with such names: "7 (a) b) S 42 1" leaves "S 42 1",
        // where field 0 is the state and field 1 the parent, 42.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == parent)
            children.append(pid);
    }
    return children;
}

// Waits until every process in `pids` has exited (they are not ours to reap: once their
// parent is gone they belong to init); kills the ones still there at the deadline.
void waitForExit(const QList<pid_t> &pids, int ms)
{
    QList<pollfd> descriptors;
    for (const pid_t pid : pids) {
        // A pidfd becomes readable when its process exits, also for one that is not our child. It
        // stays tied to that process, so the SIGKILL below cannot hit a newer one that was given
        // the same number.
        const int descriptor = int(::syscall(SYS_pidfd_open, pid, 0));
        if (descriptor >= 0) // otherwise it is gone already
            descriptors.append({ descriptor, POLLIN, 0 });
    }
    // One deadline for the whole list: time spent on the first process is gone for the others.
    const QDeadlineTimer deadline(ms);
    for (pollfd &descriptor : descriptors) {
        // A signal interrupts poll() early, so it is repeated with the time that is left. Once the
        // deadline has passed that time is 0, and poll() only looks.
        while (::poll(&descriptor, 1, int(deadline.remainingTime())) < 0 && errno == EINTR) { }
        // No POLLIN means the process was still running when the time was up.
        if (!(descriptor.revents & POLLIN))
            ::syscall(SYS_pidfd_send_signal, descriptor.fd, SIGKILL, nullptr, 0);
        ::close(descriptor.fd);
    }
}

// Runs the openssl command in `directory`; returns "" or why it failed. A missing command is a
// failure: the TLS tests cannot do without it.
QString runOpenssl(const QString &directory, const QStringList &arguments)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (program.isEmpty())
        return QStringLiteral("the openssl command is not installed (Debian package openssl)");
    QProcess process;
    process.setWorkingDirectory(directory);
    // openssl explains its failures on stderr; merged, they end up in the message below.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0)
        return QStringLiteral("openssl %1 failed: %2")
            .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAll()));
    return {};
}

} // namespace

DovecotServer::DovecotServer() = default;

// The body runs before the members are destroyed, so Dovecot has ended before its directory is
// removed.
DovecotServer::~DovecotServer() { stop(); }

// Returns "" when the fixture can run. The variable comes before the root check, so whoever sets
// it chooses the reason shown; set but empty, it still counts. Root is also needed for the chown()
// calls in prepare().
QString DovecotServer::unavailableReason()
{
    if (qEnvironmentVariableIsSet("POP3DESK_NO_NETNS")) {
        const QString reason = qEnvironmentVariable("POP3DESK_NO_NETNS");
        return reason.isEmpty() ? QStringLiteral("POP3DESK_NO_NETNS is set") : reason;
    }
    if (::geteuid() != 0)
        return QStringLiteral("Dovecot needs root here: it listens on port 110 and serves the "
                              "mailbox as another user");
    return {};
}

QString DovecotServer::start(const QList<QByteArray> &messages, Certificate certificate)
{
    // Nothing here resets m_directory, so this also refuses a start after stop() or after a
    // failure in prepare() or later. An attempt that ended before the directory was made may be
    // repeated.
    if (m_directory)
        return QStringLiteral("DovecotServer::start called twice");
    m_certificate = certificate;
    if (QString reason = unavailableReason(); !reason.isEmpty())
        return reason;
    // scripts/deps.sh installs it: a missing program is a failure, never a reason to skip.
    if (dovecotProgram().isEmpty())
        return QStringLiteral("dovecot is not installed (Debian packages dovecot-core and "
                              "dovecot-pop3d; scripts/deps.sh installs them)");
    {
        // Were another server on the port, waitUntilGreeting() could take its "+OK" for Dovecot's.
        // The block ends the probe's life, which frees the port before Dovecot binds it.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, Pop3Port))
            return QStringLiteral("127.0.0.1:%1 is not free: %2")
                .arg(Pop3Port)
                .arg(probe.errorString());
    }
    // Has to be set before prepare(), since path() dereferences it.
    m_directory = std::make_unique<QTemporaryDir>(
        QDir::tempPath() + QStringLiteral("/pop3desk-dovecot-XXXXXX"));
    if (const QString reason = prepare(messages); !reason.isEmpty())
        return failure(reason);

    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // Should the test die, Dovecot goes too instead of holding on to the namespace.
    m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // -F keeps Dovecot in the foreground. Otherwise the started process would end at once, and
    // m_process could neither tell whether the server lives nor stop it.
    m_process->start(dovecotProgram(),
        { QStringLiteral("-F"), QStringLiteral("-c"), path(QStringLiteral("dovecot.conf")) });
    if (!m_process->waitForStarted())
        return failure(
            QStringLiteral("cannot run %1: %2").arg(dovecotProgram(), m_process->errorString()));
    if (const QString reason = waitUntilGreeting(); !reason.isEmpty())
        return failure(reason);
    return {};
}

void DovecotServer::stop()
{
    // Makes repeated calls harmless: failure() may have stopped the server before the destructor
    // does, and m_process is reset at the end.
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        // Listed while the master still lives: once it has gone its children get another parent
        // and could not be found this way.
        const QList<pid_t> children = childrenOf(pid_t(m_process->processId()));
        // Sends SIGTERM, which lets Dovecot shut down in order; SIGKILL follows only if that takes
        // too long.
        m_process->terminate();
        if (!m_process->waitForFinished(StopTimeoutMs)) {
            m_process->kill();
            m_process->waitForFinished(StopTimeoutMs);
        }
        // The master only waits for its service processes to stop listening; the last of them
        // (log, stats) end after it.
        waitForExit(children, StopTimeoutMs);
    }
    // Destroying the process object would lose the output not yet read, so it goes into m_output,
    // from where log() still serves it.
    m_output += m_process->readAll();
    m_process.reset();
}

// The one account in the user list prepare() writes. Colons separate that file's fields, so
// neither this name nor the password may contain one.
QString DovecotServer::user() const { return QStringLiteral("alice"); }

QString DovecotServer::password() const { return QStringLiteral("rabbit-hole-42"); }

quint16 DovecotServer::port() const { return Pop3Port; }

// The same whatever the certificate. With Certificate::None nothing listens there, because
// prepare() gives that listener port 0.
quint16 DovecotServer::tlsPort() const { return Pop3sPort; }

// The CA a client should trust, even when the server's certificate was signed by the other one or
// by itself. Empty before start() and when the server runs without TLS.
QByteArray DovecotServer::caCertificate() const
{
    return m_directory ? readFile(path(QStringLiteral("tls/ca.pem"))) : QByteArray();
}

QByteArray DovecotServer::serverCertificate() const
{
    return m_directory ? readFile(path(QStringLiteral("tls/server.pem"))) : QByteArray();
}

// Makes both CAs, then one key and request for the server, then signs that request in the way
// m_certificate asks for. Each branch ends in a server.pem beside server.key, so the configuration
// is the same for all kinds.
QString DovecotServer::makeCertificates()
{
    const QString dir = path(QStringLiteral("tls"));
    if (!QDir().mkpath(dir))
        return QStringLiteral("cannot make %1").arg(dir);
    auto openssl = [&](const QStringList &arguments) { return runOpenssl(dir, arguments); };
    // Two CAs: the test CA the client is told to trust, and one it knows nothing of.
    for (const auto &[name, subject] :
        { std::pair {
              QStringLiteral("ca"), QStringLiteral("/O=pop3desk tests/CN=pop3desk test CA") },
            std::pair { QStringLiteral("other-ca"),
                QStringLiteral("/O=somebody else/CN=unknown test CA") } }) {
        // -nodes leaves the keys unencrypted, so the signing commands never stop to ask for a
        // passphrase. Both CAs are made whatever the server's certificate, because
        // ClientCertificates::make() reads both from this directory.
        if (QString failed = openssl({ QStringLiteral("req"), QStringLiteral("-x509"),
                QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                QStringLiteral("-keyout"), name + QStringLiteral(".key"), QStringLiteral("-out"),
                name + QStringLiteral(".pem"), QStringLiteral("-days"), QStringLiteral("2"),
                QStringLiteral("-subj"), subject, QStringLiteral("-addext"),
                QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                QStringLiteral("keyUsage=critical,keyCertSign,cRLSign") });
            !failed.isEmpty())
            return failed;
    }
    const bool mismatch = m_certificate == Certificate::NameMismatch;
    const QString subject
        = mismatch ? QStringLiteral("/CN=mail.example.org") : QStringLiteral("/CN=localhost");
    const QByteArray extensions = QByteArray("basicConstraints=CA:FALSE\n"
                                             "keyUsage=critical,digitalSignature\n"
                                             "extendedKeyUsage=serverAuth\n")
        + (mismatch ? "subjectAltName=DNS:mail.example.org\n"
                    : "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2\n");
    if (!writeFile(dir + QStringLiteral("/server.ext"), extensions, ReadableByAll))
        return QStringLiteral("cannot write the certificate's extensions");
    if (QString failed = openssl({ QStringLiteral("req"), QStringLiteral("-new"),
            QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
            QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
            QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
            QStringLiteral("server.csr"), QStringLiteral("-subj"), subject });
        !failed.isEmpty())
        return failed;

    if (m_certificate == Certificate::Expired) {
        // Only `openssl ca` takes dates in the past.
        const QByteArray config = QStringLiteral(R"([ca]
default_ca = test
[test]
database = %1/index.txt
new_certs_dir = %1
serial = %1/serial
default_md = sha256
policy = anything
unique_subject = no
[anything]
commonName = supplied
)")
                                      .arg(dir)
                                      .toUtf8();
        // `openssl ca` insists on a database, which may start empty, and on a serial file. The
        // serial is hexadecimal: 1000 is 4096, the number the ordinary certificate below gets.
        if (!writeFile(dir + QStringLiteral("/ca.cnf"), config, ReadableByAll)
            || !writeFile(dir + QStringLiteral("/index.txt"), {}, ReadableByAll)
            || !writeFile(dir + QStringLiteral("/serial"), "1000\n", ReadableByAll))
            return QStringLiteral("cannot write the CA's files");
        // Valid for January 2020 only, but signed by the trusted CA and with the right names, so
        // its age is what a client has to object to. -batch signs without asking for confirmation.
        return openssl({ QStringLiteral("ca"), QStringLiteral("-batch"), QStringLiteral("-config"),
            QStringLiteral("ca.cnf"), QStringLiteral("-cert"), QStringLiteral("ca.pem"),
            QStringLiteral("-keyfile"), QStringLiteral("ca.key"), QStringLiteral("-in"),
            QStringLiteral("server.csr"), QStringLiteral("-out"), QStringLiteral("server.pem"),
            QStringLiteral("-notext"), QStringLiteral("-startdate"),
            QStringLiteral("20200101000000Z"), QStringLiteral("-enddate"),
            QStringLiteral("20200201000000Z"), QStringLiteral("-extfile"),
            QStringLiteral("server.ext") });
    }
    // Signed with the server's own key, so it is its own issuer and neither CA vouches for it.
    if (m_certificate == Certificate::SelfSigned) {
        return openssl({ QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
            QStringLiteral("server.csr"), QStringLiteral("-signkey"), QStringLiteral("server.key"),
            QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-sha256"),
            QStringLiteral("-extfile"), QStringLiteral("server.ext"), QStringLiteral("-out"),
            QStringLiteral("server.pem") });
    }
    // What is left here is the good certificate, the one with the wrong name and the one from the
    // other CA. The first two share an issuer and differ in the subject and extensions set above.
    const QString issuer = m_certificate == Certificate::UnknownIssuer ? QStringLiteral("other-ca")
                                                                       : QStringLiteral("ca");
    return openssl({ QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
        QStringLiteral("server.csr"), QStringLiteral("-CA"), issuer + QStringLiteral(".pem"),
        QStringLiteral("-CAkey"), issuer + QStringLiteral(".key"), QStringLiteral("-set_serial"),
        QStringLiteral("4096"), QStringLiteral("-days"), QStringLiteral("2"),
        QStringLiteral("-sha256"), QStringLiteral("-extfile"), QStringLiteral("server.ext"),
        QStringLiteral("-out"), QStringLiteral("server.pem") });
}

QStringList DovecotServer::messageFiles() const
{
    QStringList files;
    if (!m_directory)
        return files;
    // Dovecot moves a message from `new` to `cur` once it has seen it, so both are searched.
    for (const QString &folder : { QStringLiteral("new"), QStringLiteral("cur") }) {
        const QDir directory(path(QStringLiteral("home/Maildir/") + folder));
        for (const QString &name : directory.entryList(QDir::Files))
            files.append(directory.filePath(name));
    }
    // Sorts by whole path: those in `cur` come before those in `new`, and within a folder the
    // leading time keeps the order in which the messages were given.
    files.sort();
    return files;
}

QByteArray DovecotServer::log() const
{
    // readAll() takes the output out of the process's buffer, so it is added to m_output;
    // otherwise a second call would no longer show it.
    if (m_process)
        m_output += m_process->readAll();
    // The log file comes first, then what Dovecot wrote to its console, such as complaints from
    // before it opened the log. The two are not merged by time.
    const QByteArray text
        = m_directory ? readFile(path(QStringLiteral("dovecot.log"))) : QByteArray();
    return text + m_output;
}

// One entry for each successful login, in the order of the log; a repeated method appears again.
QStringList DovecotServer::loginMethods() const
{
    // "pop3-login: Info: Login: user=<alice>, method=PLAIN, rip=127.0.0.1, ..."
    QStringList methods;
    for (const QByteArray &line : log().split('\n')) {
        // The first text picks the login service's lines, the second those that report a success.
        if (!line.contains("-login: ") || !line.contains(" Login: "))
            continue;
        const qsizetype at = line.indexOf("method=");
        if (at < 0)
            continue;
        const qsizetype end = line.indexOf(',', at);
        // Skips the 7 characters of "method=". With `at` 40 and the comma at 52 the length is 52 -
        // 40 - 7 = 5, "PLAIN". Without a comma, -1 takes the rest of the line.
        methods.append(QString::fromLatin1(line.mid(at + 7, end < 0 ? -1 : end - at - 7)));
    }
    return methods;
}

// Needs m_directory, so the public methods that may be called before start() test it first.
QString DovecotServer::path(const QString &name) const { return m_directory->filePath(name); }

// Writes all that Dovecot reads at its start: the mailbox, its ownership, the user list, the
// certificates and last the configuration that names them. Returns "" or the first failure.
QString DovecotServer::prepare(const QList<QByteArray> &messages)
{
    if (!m_directory->isValid())
        return QStringLiteral("cannot make a temporary directory: %1")
            .arg(m_directory->errorString());
    const QDir root(m_directory->path());
    const QString home = path(QStringLiteral("home"));
    const QString maildir = path(QStringLiteral("home/Maildir"));
    const QStringList mailFolders = { maildir + QStringLiteral("/new"),
        maildir + QStringLiteral("/cur"), maildir + QStringLiteral("/tmp") };
    for (const QString &folder : mailFolders) {
        if (!root.mkpath(folder))
            return QStringLiteral("cannot make %1").arg(folder);
    }
    // QTemporaryDir makes its directory for the owner alone, but Dovecot's processes that run as
    // other users have to pass through it to reach the mailbox.
    if (!QFile::setPermissions(root.path(), OpenToAll))
        return QStringLiteral("cannot open up %1").arg(root.path());

    const MailUser owner = mailUser();
    // mkpath() made `home` and `Maildir` on the way as root, so they are handed over along with
    // the three folders. The directory above them stays root's.
    QStringList owned = QStringList { home, maildir } + mailFolders;
    const auto pid = QCoreApplication::applicationPid();
    // These files get their owner as they are written, so only the folders remain in `owned`, and
    // the loop below does nothing.
    if (m_many) {
        if (QString failed = writeManyMessages(maildir + QStringLiteral("/cur"), messages, owner);
            !failed.isEmpty())
            return failed;
    }
    for (qsizetype i = 0; !m_many && i < messages.size(); ++i) {
        // Dovecot numbers new messages in the order of the time their names start with.
        const QString file = QStringLiteral("%1/new/%2.P%3Q%4.pop3desk")
                                 .arg(maildir)
                                 .arg(1700000000 + i)
                                 .arg(pid)
                                 .arg(i + 1);
        QByteArray text = messages[i];
        text.replace("\r\n", "\n"); // maildir files have LF line ends; Dovecot sends CRLF
        if (!writeFile(file, text, ReadableByAll))
            return QStringLiteral("cannot write %1").arg(file);
        owned.append(file);
    }
    for (const QString &file : owned) {
        if (::chown(QFile::encodeName(file).constData(), owner.uid, owner.gid) != 0)
            return QStringLiteral("cannot give %1 to uid %2").arg(file).arg(owner.uid);
    }

    // passwd-file format: user:password:uid:gid:gecos:home:shell:extra
    const QByteArray users = QStringLiteral("%1:{PLAIN}%2:%3:%4::%5::\n")
                                 .arg(user(), password())
                                 .arg(owner.uid)
                                 .arg(owner.gid)
                                 .arg(home)
                                 .toUtf8();
    // {PLAIN} keeps the password itself, from which Dovecot can work out what each mechanism
    // needs; CRAM-MD5 and APOP could not be checked against an ordinary one-way hash. The file
    // serves as both passdb and userdb.
    if (!writeFile(path(QStringLiteral("users")), users, ReadableByAll))
        return QStringLiteral("cannot write the user list");

    // Without a certificate TLS stays off, and port 0 disables the pop3s listener.
    QString tls = QStringLiteral("ssl = no\n");
    quint16 tlsPort = 0;
    if (m_certificate != Certificate::None) {
        // Has to come before Dovecot starts: the `<` before a path makes it read the setting's
        // value from that file.
        if (QString failed = makeCertificates(); !failed.isEmpty())
            return failed;
        // STLS on 110, POP3S on 995.
        tls = QStringLiteral("ssl = yes\nssl_cert = <%1\nssl_key = <%2\n")
                  .arg(path(QStringLiteral("tls/server.pem")),
                      path(QStringLiteral("tls/server.key")));
        tlsPort = Pop3sPort;
    }
    // Each arg() fills the lowest numbers still open: the three paths take %1 to %3, then uid,
    // gid, user list, the two ports and the APOP suffix take %4 to %9. Dovecot's own %u or %m have
    // no digit and pass through untouched. The directories and the log are set inside the
    // temporary directory, so a run does not use the system's Dovecot state. With no failure
    // delay, tests of wrong passwords get their answer at once.
    const QString configuration
        = QStringLiteral(R"(protocols = pop3
listen = 127.0.0.1
disable_plaintext_auth = no
auth_mechanisms = plain login cram-md5 scram-sha-1 scram-sha-256%9
auth_verbose = yes
login_log_format_elements = user=<%u> method=%m rip=%r lip=%l mpid=%e %c
auth_failure_delay = 0
base_dir = "%1"
state_dir = "%2"
log_path = "%3"
default_login_user = dovenull
default_internal_user = dovecot
first_valid_uid = %4
last_valid_uid = %4
first_valid_gid = %5
last_valid_gid = %5
mail_location = maildir:~/Maildir
passdb {
  driver = passwd-file
  args = "%6"
}
userdb {
  driver = passwd-file
  args = "%6"
}
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = %7
  }
  inet_listener pop3s {
    address = 127.0.0.1
    port = %8
  }
}
)")
              .arg(path(QStringLiteral("run")), path(QStringLiteral("state")),
                  path(QStringLiteral("dovecot.log")))
              .arg(owner.uid)
              .arg(owner.gid)
              .arg(path(QStringLiteral("users")))
              .arg(Pop3Port)
              .arg(tlsPort)
              .arg(m_apop ? QStringLiteral(" apop") : QString());
    // POP3 keeps a size for every message: a million take more than the usual limit.
    const QString many
        = m_many ? QStringLiteral("service pop3 {\n  vsz_limit = 2G\n}\n") : QString();
    // The optional pieces follow the common one because they extend $auth_mechanisms, which stands
    // for the value set so far. With OAuth and client certificates both on, the list first gains
    // xoauth2 and oauthbearer, then external.
    if (!writeFile(path(QStringLiteral("dovecot.conf")),
            (tls + configuration + many + oauth2Configuration() + clientCertificateConfiguration()
                + gssapiConfiguration())
                .toUtf8(),
            ReadableByAll))
        return QStringLiteral("cannot write the configuration");
    return {};
}

QString DovecotServer::oauth2Configuration()
{
    // No introspection address means no OAuth: the empty text adds nothing to the configuration.
    if (m_introspection.isEmpty())
        return {};
    // The token is the passdb's "password": the user list cannot know it, the provider can.
    const QByteArray settings = QStringLiteral("introspection_mode = post\n"
                                               "introspection_url = %1\n"
                                               "username_attribute = sub\n"
                                               "active_attribute = active\n"
                                               "active_value = true\n")
                                    .arg(m_introspection.toString(QUrl::FullyEncoded))
                                    .toUtf8();
    // Should it not be written, Dovecot's start fails and says which file it missed.
    writeFile(path(QStringLiteral("dovecot-oauth2.conf.ext")), settings, ReadableByAll);
    // `mechanisms` limits this passdb to the two OAuth mechanisms, so password logins do not send
    // anything to the provider.
    return QStringLiteral(R"(auth_mechanisms = $auth_mechanisms xoauth2 oauthbearer
passdb {
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = "%1"
}
)")
        .arg(path(QStringLiteral("dovecot-oauth2.conf.ext")));
}

QString DovecotServer::gssapiConfiguration() const
{
    if (m_keytab.isEmpty())
        return {};
    // The auth process gets the realm's configuration through its environment; no replay cache,
    // which it would keep under /var/tmp.
    return QStringLiteral(R"(auth_mechanisms = $auth_mechanisms gssapi
auth_gssapi_hostname = "$ALL"
auth_krb5_keytab = %1
auth_username_format = %Ln
import_environment = $import_environment KRB5_CONFIG=%2 KRB5RCACHETYPE=none
)")
        .arg(m_keytab, m_krb5Config);
}

// What ClientCertificates::make() takes as its CA directory. Empty before start(); the directory
// itself is made only for a server with a certificate.
QString DovecotServer::tlsDirectory() const
{
    return m_directory ? path(QStringLiteral("tls")) : QString();
}

QString DovecotServer::clientCertificateConfiguration()
{
    // A client shows its certificate within TLS, so the option has no effect on a server without
    // one. Where it applies, a login without a valid certificate is refused even with the right
    // password, and the user is the certificate's CN, which therefore has to equal user().
    if (!m_clientCertificates || m_certificate == Certificate::None)
        return {};
    // EXTERNAL checks an empty password: a passdb that needs none, for EXTERNAL only. The test
    // CA publishes no revocation list.
    return QStringLiteral(R"(ssl_ca = <%1
ssl_verify_client_cert = yes
ssl_require_crl = no
auth_ssl_require_client_cert = yes
auth_ssl_username_from_cert = yes
ssl_cert_username_field = commonName
auth_mechanisms = $auth_mechanisms external
passdb {
  driver = static
  args = nopassword=y
  mechanisms = external
}
)")
        .arg(path(QStringLiteral("tls/ca.pem")));
}

// Runs a local event loop until a line arrives, Dovecot exits or the deadline passes, and reads
// the outcome from `greeting` and the process's state. m_process must have been started.
QString DovecotServer::waitUntilGreeting()
{
    QEventLoop loop;
    QTcpSocket probe;
    QTimer retry;
    QTimer deadline;
    QByteArray greeting;
    retry.setSingleShot(true);
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(m_process.get(), &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&retry, &QTimer::timeout, &probe, [&probe] {
        // Returns the socket to its unconnected state, which connectToHost() requires.
        probe.abort();
        probe.connectToHost(QHostAddress::LocalHost, Pop3Port);
    });
    // Refused while Dovecot is still starting: try again shortly.
    QObject::connect(
        &probe, &QAbstractSocket::errorOccurred, &retry, [&retry] { retry.start(20); });
    QObject::connect(&probe, &QTcpSocket::readyRead, &loop, [&] {
        // The greeting may arrive in pieces; until its line end is there, the next readyRead is
        // awaited.
        if (probe.canReadLine()) {
            greeting = probe.readLine();
            loop.quit();
        }
    });
    // Runs across all attempts: a retry does not restart it.
    deadline.start(StartTimeoutMs);
    probe.connectToHost(QHostAddress::LocalHost, Pop3Port);
    loop.exec();
    probe.abort();

    // The greeting is judged first, so a server that answered is not reported as a timeout. With
    // none, the process's state tells an early exit, often a faulty configuration, from a server
    // that is merely silent.
    if (greeting.startsWith("+OK"))
        return {};
    if (!greeting.isEmpty())
        return QStringLiteral("unexpected greeting: %1").arg(QString::fromLatin1(greeting));
    if (m_process->state() == QProcess::NotRunning)
        return QStringLiteral("dovecot ended with exit code %1").arg(m_process->exitCode());
    return QStringLiteral("no greeting on 127.0.0.1:%1 within %2 ms")
        .arg(Pop3Port)
        .arg(StartTimeoutMs);
}

QString DovecotServer::failure(const QString &reason)
{
    // Stopping first lets the log include what Dovecot wrote while shutting down. If it was never
    // launched, stop() returns at once and the log may be empty.
    stop();
    return reason + QStringLiteral("\n--- Dovecot's log ---\n") + QString::fromUtf8(log());
}
