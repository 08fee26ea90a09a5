#include "child_process.h"
#include "dovecot_server.h"
#include "skip.h"
#include "tcp_relay.h"
#include "x_display.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// The real program in a real X server, driven by synthetic mouse clicks and key presses the way
// a person would use it, against the real POP3 server. The program reaches the server through
// a relay on 127.0.0.2:110 that records every byte each way, so the test knows what went over
// the wire and when each reply has arrived.

namespace {

// The build tree's program, or the one POP3DESK_PROGRAM names (the package's check runs the
// installed /usr/bin/pop3desk).
const QString program = qEnvironmentVariable("POP3DESK_PROGRAM", QStringLiteral(POP3DESK_BINARY));

const QHostAddress relayAddress(QStringLiteral("127.0.0.2"));

// The panel's controls, 167 pixels wide from x = 1, at these heights from the client area's top.
enum PanelY {
    ServerY = 24,
    ConnectY = 46,
    UserY = 80,
    PasswordY = 114,
    LoginY = 133,
    ListY = 166,
    FillY = 189,
    TopY = 247,
    MailY = 272,
    RemoveY = 297,
    LogoutY = 501,
};

// Relays 127.0.0.2:110 to 127.0.0.1:110 and notes when the first USER and PASS lines came in.
class Relay : public TcpRelay {
public:
    qint64 userAtMs = -1;
    qint64 passAtMs = -1;

    Relay()
    {
        m_clock.start();
        onFromClient = [this] {
            if (userAtMs < 0 && lineSent("USER "))
                userAtMs = m_clock.elapsed();
            if (passAtMs < 0 && lineSent("PASS "))
                passAtMs = m_clock.elapsed();
        };
    }
    bool listen() { return TcpRelay::listen(relayAddress, 110, 110); }

private:
    bool lineSent(const QByteArray &start) const
    {
        const qsizetype at = fromClient.indexOf(start);
        return at >= 0 && fromClient.indexOf("\r\n", at) > at;
    }

    QElapsedTimer m_clock;
};

// A screenshot as ImageMagick writes it in the binary PPM format: "P6 width height 255", then
// three bytes of red, green and blue for each pixel, row by row.
struct Picture {
    int width = 0;
    int height = 0;
    QByteArray rgb;

    static Picture fromPpm(const QByteArray &ppm)
    {
        Picture p;
        const QList<QByteArray> header = ppm.left(64).simplified().split(' ');
        if (header.size() < 4 || header[0] != "P6" || header[3] != "255")
            return p;
        qsizetype at = 0;
        for (int field = 0; field < 4; ++field) { // each field and the one blank after it
            while (at < ppm.size() && QChar::isSpace(uchar(ppm[at])))
                ++at;
            while (at < ppm.size() && !QChar::isSpace(uchar(ppm[at])))
                ++at;
        }
        p.width = header[1].toInt();
        p.height = header[2].toInt();
        p.rgb = ppm.mid(at + 1);
        if (p.rgb.size() != qsizetype(p.width) * p.height * 3)
            p = {};
        return p;
    }

    bool isDark(int x, int y) const
    {
        const char *pixel = rgb.constData() + (qsizetype(y) * width + x) * 3;
        return uchar(pixel[0]) + uchar(pixel[1]) + uchar(pixel[2]) < 3 * 96;
    }

    // The rows of text in `area`: runs of pixel lines that hold dark pixels, with lighter lines
    // between them.
    int rowsOfText(const QRect &area) const
    {
        int rows = 0;
        bool inRow = false;
        for (int y = area.top(); y <= area.bottom() && y < height; ++y) {
            bool dark = false;
            for (int x = area.left(); x <= area.right() && x < width && !dark; ++x)
                dark = isDark(x, y);
            if (dark && !inRow)
                ++rows;
            inRow = dark;
        }
        return rows;
    }
};

// The program under test. What it said is shown once the test is done with it.
struct Program {
    QProcess process;
    ~Program()
    {
        if (const QByteArray said = process.readAll(); !said.isEmpty())
            qInfo().noquote() << "the program said:" << said;
    }
};

} // namespace

class tst_E2eGui : public QObject {
    Q_OBJECT
private slots:
    void init();
    void wholeSessionByMouse();
    void pop3sChosenInTheMenu();
    void scramChosenInTheMenu();

private:
    QByteArray run(const QStringList &args);
    // Starts the program on the display, with the extra environment variables, and finds its
    // window and the client area's top. Tools run by run() use the same display.
    bool launch(
        QProcess &app, const QString &display, const QList<QPair<QString, QString>> &extra = {});
    // Takes a screenshot of the window into `file` (kept for a person to look at) and counts
    // the rows of text in the transcript pane.
    int shotTextRows(const QString &file);
    void click(int x, int y);
    // Clicks the middle of the panel's control at that height.
    void clickPanel(PanelY y) { click(84, y); }
    void type(const QString &text);
    // Types the relay's address and the server's user and password into the panel.
    void fillInLogin(const DovecotServer &server);
    // Opens "Файл" with the mouse, then presses the keys.
    void openFileMenu(const QStringList &keys);
    // Opens "Соединение" (right of "Файл"), then presses the keys: its entries are reached with
    // Down from its first one.
    void openConnectionMenu(const QStringList &keys)
    {
        openFileMenu(QStringList { QStringLiteral("Right") } + keys);
    }
    // A reply counts as shown once the program has read it: the relay has passed it on and
    // nothing is left in the receive queue of the program's socket to `destination`.
    bool programHasRead(const TcpRelay &relay, const QString &destination);

    QProcessEnvironment m_env;
    QString m_window;
    int m_clientTop = 0; // the client area starts below the menu bar
};

QByteArray tst_E2eGui::run(const QStringList &args)
{
    QProcess p;
    p.setProcessEnvironment(m_env);
    dieWithTest(p); // "xdotool search --sync" would wait for ever
    p.start(args.first(), args.mid(1));
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        qWarning() << "failed:" << args << p.readAllStandardError();
    return p.readAllStandardOutput();
}

bool tst_E2eGui::launch(
    QProcess &app, const QString &display, const QList<QPair<QString, QString>> &extra)
{
    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert(QStringLiteral("DISPLAY"), display);
    m_env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    for (const auto &[name, value] : extra)
        m_env.insert(name, value);
    // The program's output comes to the test, never to ctest's pipe: it could hold that open.
    app.setProcessEnvironment(m_env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    dieWithTest(app);
    app.start(program, {});
    if (!app.waitForStarted())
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

int tst_E2eGui::shotTextRows(const QString &file)
{
    const QString shot = QCoreApplication::applicationDirPath() + QLatin1Char('/') + file;
    QFile::remove(shot);
    run({ QStringLiteral("import"), QStringLiteral("-window"), m_window, shot });
    const Picture picture = Picture::fromPpm(run({ QStringLiteral("convert"), shot,
        QStringLiteral("-depth"), QStringLiteral("8"), QStringLiteral("ppm:-") }));
    if (QSize(picture.width, picture.height) != QSize(577, m_clientTop + 515)) {
        qWarning() << "screenshot of" << picture.width << "x" << picture.height;
        return -1;
    }
    // Inside the pane's frame, left of its scroll bar.
    return picture.rowsOfText(QRect(169 + 3, m_clientTop + 3, 408 - 3 - 20, 515 - 6));
}

void tst_E2eGui::click(int x, int y)
{
    run({ QStringLiteral("xdotool"), QStringLiteral("mousemove"), QStringLiteral("--window"),
        m_window, QString::number(x), QString::number(m_clientTop + y), QStringLiteral("click"),
        QStringLiteral("1") });
}

void tst_E2eGui::type(const QString &text)
{
    run({ QStringLiteral("xdotool"), QStringLiteral("type"), QStringLiteral("--delay"),
        QStringLiteral("15"), text });
}

void tst_E2eGui::fillInLogin(const DovecotServer &server)
{
    clickPanel(ServerY);
    type(QStringLiteral("127.0.0.2"));
    clickPanel(UserY);
    type(server.user());
    clickPanel(PasswordY);
    type(server.password());
}

void tst_E2eGui::openFileMenu(const QStringList &keys)
{
    run({ QStringLiteral("xdotool"), QStringLiteral("mousemove"), QStringLiteral("--window"),
        m_window, QStringLiteral("20"), QString::number(m_clientTop / 2), QStringLiteral("click"),
        QStringLiteral("1") });
    run(QStringList { QStringLiteral("xdotool"), QStringLiteral("key") } + keys);
}

bool tst_E2eGui::programHasRead(const TcpRelay &relay, const QString &destination)
{
    const QByteArray ss
        = run({ QStringLiteral("ss"), QStringLiteral("-Htn"), QStringLiteral("dst"), destination });
    return relay.pending() == 0 && !ss.isEmpty() && ss.simplified().split(' ').value(1) == "0";
}

void tst_E2eGui::init()
{
    if (const QString reason = DovecotServer::unavailableReason(); !reason.isEmpty())
        SKIP_OR_FAIL(qPrintable(reason));
    // scripts/deps.sh installs them: a missing one fails the test, it never skips it.
    for (const char *tool : { "Xvfb", "xdotool", "import", "ss" })
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(),
            qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(tool))));
}

void tst_E2eGui::wholeSessionByMouse()
{
    QByteArray body;
    for (int i = 1; i <= 20; ++i)
        body += "line " + QByteArray::number(i) + "\r\n";
    DovecotServer server;
    const QString failure
        = server.start({ "Subject: first\r\n\r\n" + body, "Subject: second\r\n\r\nhi\r\n" });
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    Relay relay;
    QVERIFY(relay.listen());

    Display display;
    QVERIFY(display.start());
    Program app;
    QVERIFY(launch(app.process, display.name));

    auto waitServer = [&](const QByteArray &bytes, int ms = 15000) {
        return QTest::qWaitFor(
            [&] {
                return relay.fromServer.contains(bytes)
                    && programHasRead(relay, QStringLiteral("127.0.0.2:110"));
            },
            ms);
    };

    fillInLogin(server);
    clickPanel(ConnectY);
    QVERIFY2(waitServer("+OK"), relay.fromServer.constData());

    // The program connects to the POP3 port, 110, where only the relay listens.
    QCOMPARE(relay.connections, 1);
    QCOMPARE(relay.connectedPort, quint16(110));

    clickPanel(LoginY); // USER, the real wait of ten times a second, PASS
    QVERIFY2(waitServer("Logged in", 30000), relay.fromServer.constData());
    QVERIFY(relay.userAtMs >= 0 && relay.passAtMs >= 0);
    const qint64 wait = relay.passAtMs - relay.userAtMs;
    QVERIFY2(wait >= 9500 && wait <= 11000,
        qPrintable(QStringLiteral("PASS came %1 ms after USER").arg(wait)));
    clickPanel(ListY);
    QVERIFY(waitServer("\r\n2 "));
    QVERIFY(waitServer("\r\n.\r\n"));
    clickPanel(FillY);
    clickPanel(TopY);
    QVERIFY(waitServer("line 10\r\n.\r\n"));
    clickPanel(MailY);
    QVERIFY(waitServer("line 20\r\n.\r\n"));
    clickPanel(RemoveY);
    QVERIFY(waitServer("Marked to be deleted"));

    // What the window shows: a screenshot of it, kept for a person to look at, whose transcript
    // pane holds a page of text rows (31 in a pane scrolled to its end after DELE).
    const int textRows = shotTextRows(QStringLiteral("e2e-gui.png"));
    QVERIFY2(
        textRows >= 20, qPrintable(QStringLiteral("%1 rows of text in the pane").arg(textRows)));

    clickPanel(LogoutY);
    QVERIFY(QTest::qWaitFor([&] { return relay.fromServer.contains("Logging out"); }, 15000));
    QTRY_VERIFY(relay.clientClosed);

    const QByteArray expected = "USER " + server.user().toLatin1() + "\r\nPASS "
        + server.password().toLatin1() + "\r\nLIST\r\nTop 1 10\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n";
    QCOMPARE(relay.fromClient, expected);
    QTRY_COMPARE(server.messageFiles().size(), 1);
    // Dovecot may log the session's end a moment after the maildir has changed.
    QTRY_VERIFY2(server.log().contains("del=1/2"), server.log().constData());

    // "Файл" / "Выход": Up from the opened menu picks its last entry.
    openFileMenu({ QStringLiteral("Up"), QStringLiteral("Return") });
    QVERIFY(app.process.waitForFinished(15000));
    QCOMPARE(app.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.process.exitCode(), 0);
}

namespace {

// Relays 127.0.0.2:port to 127.0.0.1:port and notes how much the server had sent when the
// client's side of the TLS handshake was over.
class TlsRelay : public TcpRelay {
public:
    explicit TlsRelay(quint16 port)
        : m_port(port)
    {
        onFromClient = [this] {
            if (m_serverBytesAtClientDone < 0 && clientHandshakeDone())
                m_serverBytesAtClientDone = fromServer.size();
        };
    }
    bool listen() { return TcpRelay::listen(relayAddress, m_port, m_port); }
    // The server has written after the handshake: its tickets and the greeting.
    bool serverSpokeOverTls() const
    {
        return m_serverBytesAtClientDone >= 0 && fromServer.size() > m_serverBytesAtClientDone;
    }
    // The client has sent TLS's ChangeCipherSpec record: its side of the handshake is over.
    bool clientHandshakeDone() const
    {
        return fromClient.contains(QByteArray("\x14\x03\x03\x00\x01\x01"));
    }

private:
    quint16 m_port;
    qint64 m_serverBytesAtClientDone = -1;
};

} // namespace

// "Соединение" / "POP3S" picked with the mouse and keys, then Connect, Login and Logout: the
// program reaches Dovecot over TLS on 995, checks its certificate against the test CA (given as
// the system's store through SSL_CERT_FILE) and logs in without a byte of the login in clear.
void tst_E2eGui::pop3sChosenInTheMenu()
{
    DovecotServer server;
    const QString failure
        = server.start({ "Subject: one\r\n\r\nhello\r\n" }, DovecotServer::Certificate::Trusted);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    TlsRelay relay(server.tlsPort());
    QVERIFY(relay.listen());
    QTemporaryDir certificates;
    QVERIFY(certificates.isValid());
    const QString caFile = certificates.filePath(QStringLiteral("ca.pem"));
    {
        QFile file(caFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(server.caCertificate()) > 0);
    }

    Display display;
    QVERIFY(display.start());
    Program app;
    QVERIFY(launch(app.process, display.name, { { QStringLiteral("SSL_CERT_FILE"), caFile } }));

    fillInLogin(server);

    // Down from its first entry to "POP3S", and pick it.
    openConnectionMenu({ QStringLiteral("Down"), QStringLiteral("Return") });

    const auto programHasRead
        = [&] { return this->programHasRead(relay, QStringLiteral("127.0.0.2:995")); };
    clickPanel(ConnectY);
    // The handshake starts at once: a ClientHello is the first thing on the wire.
    QVERIFY(QTest::qWaitFor([&] { return relay.fromClient.size() >= 5; }, 15000));
    QVERIFY2(relay.fromClient.startsWith("\x16\x03"), relay.fromClient.toHex(' ').constData());
    QVERIFY(QTest::qWaitFor([&] { return relay.serverSpokeOverTls() && programHasRead(); }, 15000));

    clickPanel(LoginY); // USER, about ten seconds, PASS: all inside TLS
    QVERIFY2(QTest::qWaitFor([&] { return server.log().contains("Login: user=<alice>"); }, 30000),
        server.log().constData());
    QVERIFY(QTest::qWaitFor([&] { return programHasRead(); }, 15000));

    // The greeting, the certificate's lines and the login's replies: well over ten rows.
    const int textRows = shotTextRows(QStringLiteral("e2e-gui-pop3s.png"));
    QVERIFY2(
        textRows >= 10, qPrintable(QStringLiteral("%1 rows of text in the pane").arg(textRows)));

    clickPanel(LogoutY);
    QTRY_VERIFY_WITH_TIMEOUT(relay.clientClosed, 15000);
    QTRY_VERIFY(server.log().contains("Logged out"));
    const QByteArray log = server.log();
    QVERIFY2(log.contains("TLS"), log.constData());
    QVERIFY(!relay.fromClient.contains("USER"));
    QVERIFY(!relay.fromClient.contains(server.password().toLatin1()));

    openFileMenu({ QStringLiteral("Up"), QStringLiteral("Return") });
    QVERIFY(app.process.waitForFinished(15000));
    QCOMPARE(app.process.exitCode(), 0);
}

// "Соединение" / "Способ входа" / "AUTH SCRAM-SHA-256" picked with the keys, over POP3S: Login
// signs in with SCRAM at once, without USER/PASS's pause, and Dovecot logs the mechanism.
void tst_E2eGui::scramChosenInTheMenu()
{
    DovecotServer server;
    const QString failure
        = server.start({ "Subject: one\r\n\r\nhello\r\n" }, DovecotServer::Certificate::Trusted);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    TlsRelay relay(server.tlsPort());
    QVERIFY(relay.listen());
    QTemporaryDir certificates;
    QVERIFY(certificates.isValid());
    const QString caFile = certificates.filePath(QStringLiteral("ca.pem"));
    {
        QFile file(caFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(server.caCertificate()) > 0);
    }

    Display display;
    QVERIFY(display.start());
    Program app;
    QVERIFY(launch(app.process, display.name, { { QStringLiteral("SSL_CERT_FILE"), caFile } }));
    fillInLogin(server);
    openConnectionMenu({ QStringLiteral("Down"), QStringLiteral("Return") }); // POP3S
    // Down past STLS, "Порт...", the certificate check, "Доверенные сертификаты..." and
    // "Сертификат клиента..." to "Способ входа" ("Доверять сертификату сервера..." is disabled,
    // so the keys pass it by); Right opens it at USER/PASS, and six more Down reach
    // AUTH SCRAM-SHA-256.
    QStringList keys;
    for (int i = 0; i < 7; ++i)
        keys.append(QStringLiteral("Down"));
    keys.append(QStringLiteral("Right"));
    for (int i = 0; i < 6; ++i)
        keys.append(QStringLiteral("Down"));
    keys.append(QStringLiteral("Return"));
    openConnectionMenu(keys);

    const auto programHasRead
        = [&] { return this->programHasRead(relay, QStringLiteral("127.0.0.2:995")); };
    clickPanel(ConnectY);
    QVERIFY(QTest::qWaitFor([&] { return relay.serverSpokeOverTls() && programHasRead(); }, 15000));
    QElapsedTimer elapsed;
    elapsed.start();
    clickPanel(LoginY);
    QVERIFY2(QTest::qWaitFor([&] { return !server.loginMethods().isEmpty(); }, 30000),
        server.log().constData());
    QCOMPARE(server.loginMethods(), QStringList { QStringLiteral("SCRAM-SHA-256") });
    QVERIFY2(elapsed.elapsed() < 8000,
        qPrintable(QStringLiteral("signed in %1 ms after the click").arg(elapsed.elapsed())));
    QVERIFY(QTest::qWaitFor([&] { return programHasRead(); }, 15000));
    const int textRows = shotTextRows(QStringLiteral("e2e-gui-scram.png"));
    QVERIFY2(
        textRows >= 10, qPrintable(QStringLiteral("%1 rows of text in the pane").arg(textRows)));

    clickPanel(LogoutY);
    QTRY_VERIFY_WITH_TIMEOUT(relay.clientClosed, 15000);
    QVERIFY(!relay.fromClient.contains(server.password().toLatin1()));
    openFileMenu({ QStringLiteral("Up"), QStringLiteral("Return") });
    QVERIFY(app.process.waitForFinished(15000));
    QCOMPARE(app.process.exitCode(), 0);
}

QTEST_GUILESS_MAIN(tst_E2eGui)
#include "tst_e2e_gui.moc"
