// The real program started the two ways a desktop starts it with something to fill in: with
// --account NAME (an account saved beforehand, its password in a real keyring on a private
// bus) and with a POP URL (what a pop:// link opens). It runs in a real X server and is driven
// with synthetic clicks and keys as a person would, through a relay on 127.0.0.2:110 that
// records every byte, to a real Dovecot.
#include "account_passwords.h"
#include "child_process.h"
#include "dovecot_server.h"
#include "saved_accounts.h"
#include "secret_service.h"
#include "skip.h"
#include "tcp_relay.h"
#include "test_home.h"
#include "x_display.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The build tree's program, or the one POP3DESK_PROGRAM names (the installed /usr/bin/pop3desk).
const QString program = qEnvironmentVariable("POP3DESK_PROGRAM", QStringLiteral(POP3DESK_BINARY));

const QHostAddress relayAddress(QStringLiteral("127.0.0.2"));

const QString AccountName = QStringLiteral("Dovecot в тесте");

// The panel's controls, 167 pixels wide from x = 1, at these heights from the client area's top.
enum PanelY {
    ServerY = 24,
    ConnectY = 46,
    UserY = 80,
    PasswordY = 114,
    LoginY = 133,
    ListY = 166,
    LogoutY = 501,
};

} // namespace

class TestE2eStart : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void savedAccountByName();
    void popUrlFillsTheWindow();
    void refusedUrlLeavesTheWindowEmpty_data();
    void refusedUrlLeavesTheWindowEmpty();
    void desktopEntryOpensPopUrls();

private:
    // Runs a tool on the program's display; a failure is warned of unless `status` takes it.
    QByteArray run(const QStringList &args, int *status = nullptr);
    // The program's error box, shown on the display: its window, or "".
    QString errorBox();
    // Starts the program with `args` on a fresh display and finds its window and the client
    // area's top.
    bool launch(const QStringList &args);
    void click(int x, int y);
    void clickPanel(PanelY y) { click(84, y); }
    void type(const QString &text);
    // A reply counts as shown once the relay has passed it on and the program's socket has
    // nothing left to read.
    bool waitServer(const QByteArray &bytes, int ms = 15000);
    // Logout, then "Файл" / "Выход"; returns what the program said on its way.
    QByteArray logOutAndQuit();

    QTemporaryDir m_home;
    SecretService m_keyring;
    std::unique_ptr<Display> m_display;
    std::unique_ptr<QProcess> m_app;
    std::unique_ptr<TcpRelay> m_relay;
    QProcessEnvironment m_env;
    QString m_window;
    int m_clientTop = 0;
};

QByteArray TestE2eStart::run(const QStringList &args, int *status)
{
    QProcess p;
    p.setProcessEnvironment(m_env);
    dieWithTest(p); // "xdotool search --sync" would wait for ever
    p.start(args.first(), args.mid(1));
    const bool finished = p.waitForFinished(30000);
    if (status)
        *status = finished ? p.exitCode() : -1;
    else if (!finished || p.exitCode() != 0)
        qWarning() << "failed:" << args << p.readAllStandardError();
    return p.readAllStandardOutput();
}

QString TestE2eStart::errorBox()
{
    // It carries the program's name as its title; xdotool fails when no window matches.
    int status = 0;
    const QByteArray found = run(
        { QStringLiteral("xdotool"), QStringLiteral("search"), QStringLiteral("--onlyvisible"),
            QStringLiteral("--name"), QStringLiteral("^Pop3desk$") },
        &status);
    return QString::fromLatin1(found.split('\n').first());
}

bool TestE2eStart::launch(const QStringList &args)
{
    m_relay = std::make_unique<TcpRelay>();
    if (!m_relay->listen(relayAddress, 110, 110))
        return false;
    m_display = std::make_unique<Display>();
    if (!m_display->start())
        return false;
    m_env = QProcessEnvironment::systemEnvironment(); // the test's home and keyring bus
    m_env.insert(QStringLiteral("DISPLAY"), m_display->name);
    m_env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    m_app = std::make_unique<QProcess>();
    m_app->setProcessEnvironment(m_env);
    m_app->setProcessChannelMode(QProcess::MergedChannels);
    dieWithTest(*m_app);
    m_app->start(program, args);
    if (!m_app->waitForStarted())
        return false;
    m_window = QString::fromLatin1(
        run({ QStringLiteral("xdotool"), QStringLiteral("search"), QStringLiteral("--sync"),
                QStringLiteral("--name"), QStringLiteral("^POP3$") })
            .split('\n')
            .first());
    const QByteArray geometry = run({ QStringLiteral("xdotool"),
        QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), m_window });
    const auto height
        = QRegularExpression(QStringLiteral("HEIGHT=(\\d+)")).match(QString::fromLatin1(geometry));
    m_clientTop = height.hasMatch() ? height.captured(1).toInt() - 515 : 0;
    if (m_window.isEmpty() || m_clientTop <= 0) {
        qWarning() << "no window of the program:" << geometry;
        return false;
    }
    return true;
}

void TestE2eStart::click(int x, int y)
{
    run({ QStringLiteral("xdotool"), QStringLiteral("mousemove"), QStringLiteral("--window"),
        m_window, QString::number(x), QString::number(m_clientTop + y), QStringLiteral("click"),
        QStringLiteral("1") });
}

void TestE2eStart::type(const QString &text)
{
    run({ QStringLiteral("xdotool"), QStringLiteral("type"), QStringLiteral("--delay"),
        QStringLiteral("15"), text });
}

bool TestE2eStart::waitServer(const QByteArray &bytes, int ms)
{
    return QTest::qWaitFor(
        [&] {
            if (!m_relay->fromServer.contains(bytes) || m_relay->pending() != 0)
                return false;
            const QByteArray ss = run({ QStringLiteral("ss"), QStringLiteral("-Htn"),
                QStringLiteral("dst"), QStringLiteral("127.0.0.2:110") });
            return !ss.isEmpty() && ss.simplified().split(' ').value(1) == "0";
        },
        ms);
}

QByteArray TestE2eStart::logOutAndQuit()
{
    clickPanel(LogoutY);
    if (!QTest::qWaitFor([&] { return m_relay->clientClosed; }, 15000))
        qWarning() << "the program did not close the connection";
    run({ QStringLiteral("xdotool"), QStringLiteral("mousemove"), QStringLiteral("--window"),
        m_window, QStringLiteral("20"), QString::number(m_clientTop / 2), QStringLiteral("click"),
        QStringLiteral("1") });
    run({ QStringLiteral("xdotool"), QStringLiteral("key"), QStringLiteral("Up"),
        QStringLiteral("Return") });
    if (!m_app->waitForFinished(15000) || m_app->exitCode() != 0)
        qWarning() << "the program did not end well";
    return m_app->readAll();
}

void TestE2eStart::initTestCase()
{
    if (const QString reason = DovecotServer::unavailableReason(); !reason.isEmpty())
        SKIP_OR_FAIL(qPrintable(reason));
    // scripts/deps.sh installs them: a missing one fails the test, it never skips it.
    for (const char *tool : { "Xvfb", "xdotool", "ss", "desktop-file-validate" })
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(),
            qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(tool))));
    QVERIFY(m_home.isValid());
    useHome(m_home.path()); // the program inherits it, and the keyring's bus below
    const QString failure = m_keyring.start();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

// An account saved beforehand with CRAM-MD5 and its password in the keyring: the program
// started with --account sends nothing until Connect, then signs in the account's way on
// Login and lists. The password is in no file under the home and not in the program's output.
void TestE2eStart::savedAccountByName()
{
    DovecotServer dovecot;
    const QString failure
        = dovecot.start({ "Subject: one\r\n\r\nHello\r\n", "Subject: two\r\n\r\nAgain\r\n" });
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    SavedAccount account;
    account.name = AccountName;
    account.server = relayAddress.toString();
    account.user = dovecot.user();
    account.method = signin::Method::CramMd5;
    account.passwordKept = true;
    QCOMPARE(AccountFile().save({ account }), QString());
    AccountPasswords passwords;
    std::optional<QString> written;
    passwords.write(
        AccountName, dovecot.password(), [&](const QString &error) { written = error; });
    QTRY_VERIFY_WITH_TIMEOUT(written.has_value(), 20000);
    QCOMPARE(*written, QString());

    QVERIFY(launch({ QStringLiteral("--account"), AccountName }));
    // The window is up and filled; Connect is the user's.
    QCOMPARE(m_relay->connections, 0);
    QVERIFY(m_relay->fromClient.isEmpty());

    clickPanel(ConnectY);
    QVERIFY2(waitServer("+OK"), m_relay->fromServer.constData());
    QCOMPARE(m_relay->connections, 1);
    QVERIFY(m_relay->fromClient.isEmpty());
    clickPanel(LoginY);
    QVERIFY2(waitServer("Logged in", 30000), m_relay->fromServer.constData());
    QVERIFY2(m_relay->fromClient.startsWith("AUTH CRAM-MD5\r\n"), m_relay->fromClient.constData());
    clickPanel(ListY);
    QVERIFY2(waitServer("\r\n.\r\n"), m_relay->fromServer.constData());
    QVERIFY(m_relay->fromClient.endsWith("\r\nLIST\r\n"));
    const QByteArray listed = m_relay->fromServer.mid(m_relay->fromServer.lastIndexOf("+OK 2"));
    QVERIFY2(QRegularExpression(QStringLiteral("^\\+OK 2 messages[^\r]*\r\n1 \\d+\r\n2 \\d+\r\n"
                                               "\\.\r\n$"))
                 .match(QString::fromLatin1(listed))
                 .hasMatch(),
        listed.constData());
    QCOMPARE(dovecot.loginMethods(), QStringList { QStringLiteral("CRAM-MD5") });

    const QByteArray said = logOutAndQuit();
    QCOMPARE(m_app->exitCode(), 0);
    const QByteArray secret = dovecot.password().toUtf8();
    QVERIFY2(!said.contains(secret), said.constData());
    QCOMPARE(filesHolding(m_home.path(), { secret }), QStringList());
}

// pop://%61lice;AUTH=SCRAM-SHA-256@127.0.0.2:110: the server, the decoded user and the method
// come from the URL, the password is typed, and Login signs in with SCRAM.
void TestE2eStart::popUrlFillsTheWindow()
{
    DovecotServer dovecot;
    const QString failure = dovecot.start({ "Subject: one\r\n\r\nHello\r\n" });
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(dovecot.user(), QStringLiteral("alice")); // %61 is its "a"

    QVERIFY(launch({ QStringLiteral("pop://%61lice;AUTH=SCRAM-SHA-256@127.0.0.2:110") }));
    QCOMPARE(m_relay->connections, 0);
    clickPanel(PasswordY);
    type(dovecot.password());
    clickPanel(ConnectY);
    QVERIFY2(waitServer("+OK"), m_relay->fromServer.constData());
    clickPanel(LoginY);
    QVERIFY2(waitServer("Logged in", 30000), m_relay->fromServer.constData());
    // With its first message on the AUTH line or on a line of its own.
    const QByteArray &sent = m_relay->fromClient;
    QVERIFY2(sent.startsWith("AUTH SCRAM-SHA-256 ") || sent.startsWith("AUTH SCRAM-SHA-256\r\n"),
        sent.constData());
    QCOMPARE(dovecot.loginMethods(), QStringList { QStringLiteral("SCRAM-SHA-256") });
    QVERIFY(!m_relay->fromClient.contains(dovecot.password().toLatin1()));

    const QByteArray said = logOutAndQuit();
    QCOMPARE(m_app->exitCode(), 0);
    QVERIFY2(!said.contains(dovecot.password().toUtf8()), said.constData());
}

void TestE2eStart::refusedUrlLeavesTheWindowEmpty_data()
{
    QTest::addColumn<QString>("url");
    QTest::newRow("password in the URL")
        << QStringLiteral("pop://alice:not-the-password@127.0.0.2:110");
    QTest::newRow("another scheme") << QStringLiteral("imap://alice@127.0.0.2");
    QTest::newRow("unknown method") << QStringLiteral("pop://alice;AUTH=NONSUCH@127.0.0.2");
}

// A URL the program refuses: its error box comes up, nothing is sent, and once it is closed the
// window is the usual empty one. What the person types afterwards is all the fields hold, so
// the USER line is exactly the typed user and the connection goes to the typed server.
void TestE2eStart::refusedUrlLeavesTheWindowEmpty()
{
    QFETCH(QString, url);
    DovecotServer dovecot;
    const QString failure = dovecot.start({ "Subject: one\r\n\r\nHello\r\n" });
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    QVERIFY(launch({ url }));
    QString box;
    QTRY_VERIFY_WITH_TIMEOUT(!(box = errorBox()).isEmpty(), 15000);
    QCOMPARE(m_relay->connections, 0);
    // Its OK button, the default one, takes Return.
    run({ QStringLiteral("xdotool"), QStringLiteral("windowfocus"), QStringLiteral("--sync"),
        box });
    run({ QStringLiteral("xdotool"), QStringLiteral("key"), QStringLiteral("Return") });
    QTRY_VERIFY_WITH_TIMEOUT(errorBox().isEmpty(), 10000);
    QCOMPARE(m_app->state(), QProcess::Running);

    clickPanel(ServerY);
    type(relayAddress.toString());
    clickPanel(UserY);
    type(dovecot.user());
    clickPanel(PasswordY);
    type(dovecot.password());
    clickPanel(ConnectY);
    QVERIFY2(waitServer("+OK"), m_relay->fromServer.constData());
    clickPanel(LoginY); // USER, the pause, PASS
    QVERIFY2(waitServer("Logged in", 30000), m_relay->fromServer.constData());
    QCOMPARE(m_relay->fromClient,
        "USER " + dovecot.user().toLatin1() + "\r\nPASS " + dovecot.password().toLatin1() + "\r\n");

    const QByteArray said = logOutAndQuit();
    QCOMPARE(m_app->exitCode(), 0);
    QVERIFY2(!said.contains("not-the-password"), said.constData());
    QVERIFY2(!said.contains(dovecot.password().toUtf8()), said.constData());
}

// The desktop entry is what makes the desktop open pop:// and pops:// links with the program:
// it declares both schemes and passes the link on (%u). An installed program's entry is the
// one installed beside it (PREFIX/bin, PREFIX/share/applications); the build tree's is the
// source's.
void TestE2eStart::desktopEntryOpensPopUrls()
{
    const QString installed = QFileInfo(program).absolutePath()
        + QStringLiteral("/../share/applications/pop3desk.desktop");
    const QString entry = QFile::exists(installed)
        ? installed
        : QStringLiteral(POP3DESK_SOURCE_DIR "/app/pop3desk.desktop");
    QProcess validate;
    validate.setProcessChannelMode(QProcess::MergedChannels);
    validate.start(QStringLiteral("desktop-file-validate"), { entry });
    QVERIFY(validate.waitForFinished(30000));
    QVERIFY2(validate.exitCode() == 0, validate.readAll().constData());

    QFile file(entry);
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    QStringList types;
    QString exec;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(u'\n')) {
        if (line.startsWith(u"MimeType="))
            types = line.mid(9).split(u';', Qt::SkipEmptyParts);
        if (line.startsWith(u"Exec="))
            exec = line.mid(5);
    }
    QVERIFY2(types.contains(QStringLiteral("x-scheme-handler/pop"))
            && types.contains(QStringLiteral("x-scheme-handler/pops")),
        qPrintable(types.join(u' ')));
    QVERIFY2(exec.split(u' ').contains(QStringLiteral("%u")), qPrintable(exec));
}

QTEST_GUILESS_MAIN(TestE2eStart)
#include "tst_e2e_start.moc"
