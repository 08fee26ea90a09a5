#include "dovecot_server.h"
#include "skip.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

// The real program in a real X server, driven by synthetic mouse clicks and key presses the way
// a person would use it, against the real POP3 server. The program reaches the server through
// a relay on 127.0.0.2:110 that records every byte each way, so the test knows what went over
// the wire and when each reply has arrived.

namespace {

const QString program = QStringLiteral(POP3DESK_BINARY);

// Relays one connection to 127.0.0.1:110 and records both directions.
class Relay : public QObject {
public:
    QByteArray fromClient;
    QByteArray fromServer;
    bool clientClosed = false;

    qint64 pending() const { return m_client ? m_client->bytesToWrite() : 0; }
    bool listen() { return m_server.listen(QHostAddress(QStringLiteral("127.0.0.2")), 110); }
    Relay()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            m_client = m_server.nextPendingConnection();
            m_upstream = new QTcpSocket(this);
            m_upstream->connectToHost(QHostAddress::LocalHost, 110);
            connect(m_client, &QTcpSocket::readyRead, this, [this] {
                const QByteArray b = m_client->readAll();
                fromClient += b;
                m_upstream->write(b);
            });
            connect(m_upstream, &QTcpSocket::readyRead, this, [this] {
                const QByteArray b = m_upstream->readAll();
                fromServer += b;
                m_client->write(b);
            });
            connect(
                m_upstream, &QTcpSocket::disconnected, m_client, &QTcpSocket::disconnectFromHost);
            connect(m_client, &QTcpSocket::disconnected, this, [this] { clientClosed = true; });
        });
    }

private:
    QTcpServer m_server;
    QTcpSocket *m_client = nullptr;
    QTcpSocket *m_upstream = nullptr;
};

struct Display {
    QProcess xvfb;
    QString name;
    bool start()
    {
        xvfb.setProgram(QStringLiteral("Xvfb"));
        xvfb.setArguments({ QStringLiteral("-displayfd"), QStringLiteral("1"),
            QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1024x768x24"),
            QStringLiteral("-nolisten"), QStringLiteral("tcp") });
        xvfb.start();
        if (!xvfb.waitForStarted())
            return false;
        if (!QTest::qWaitFor([&] { return xvfb.canReadLine(); }, 15000))
            return false;
        name = QLatin1Char(':') + QString::fromLatin1(xvfb.readLine().trimmed());
        return true;
    }
    ~Display()
    {
        xvfb.terminate();
        xvfb.waitForFinished();
    }
};

} // namespace

class tst_E2eGui : public QObject {
    Q_OBJECT
private slots:
    void init();
    void wholeSessionByMouse();

private:
    QByteArray run(const QStringList &args);
    void click(int x, int y);
    void type(const QString &text);

    QProcessEnvironment m_env;
    QString m_window;
    int m_clientTop = 0; // the client area starts below the menu bar
};

QByteArray tst_E2eGui::run(const QStringList &args)
{
    QProcess p;
    p.setProcessEnvironment(m_env);
    p.start(args.first(), args.mid(1));
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        qWarning() << "failed:" << args << p.readAllStandardError();
    return p.readAllStandardOutput();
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
    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert(QStringLiteral("DISPLAY"), display.name);
    m_env.remove(QStringLiteral("QT_QPA_PLATFORM"));

    QProcess app;
    app.setProcessEnvironment(m_env);
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    app.start(program, {});
    QVERIFY(app.waitForStarted());
    m_window = QString::fromLatin1(
        run({ QStringLiteral("xdotool"), QStringLiteral("search"), QStringLiteral("--sync"),
                QStringLiteral("--name"), QStringLiteral("^POP3$") })
            .split('\n')
            .first());
    QVERIFY(!m_window.isEmpty());
    const QByteArray geometry = run({ QStringLiteral("xdotool"),
        QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), m_window });
    const auto height
        = QRegularExpression(QStringLiteral("HEIGHT=(\\d+)")).match(QString::fromLatin1(geometry));
    QVERIFY(height.hasMatch());
    m_clientTop = height.captured(1).toInt() - 515;
    QVERIFY2(m_clientTop > 0, geometry.constData());

    // The panel's controls, 167 pixels wide from x = 1, at these heights from the client area's
    // top.
    const int x = 84;
    const int server_ = 24, connect_ = 46, user = 80, password = 114, login = 133, list = 166,
              fill = 189, top = 247, mail = 272, remove = 297, logout = 501;
    // A reply counts as shown once the program has read it: the relay has passed it on and
    // nothing is left in the receive queue of the program's socket.
    auto programHasRead = [&] {
        const QByteArray ss = run({ QStringLiteral("ss"), QStringLiteral("-Htn"),
            QStringLiteral("dst"), QStringLiteral("127.0.0.2:110") });
        return relay.pending() == 0 && !ss.isEmpty() && ss.simplified().split(' ').value(1) == "0";
    };
    auto waitServer = [&](const QByteArray &bytes, int ms = 15000) {
        return QTest::qWaitFor(
            [&] { return relay.fromServer.contains(bytes) && programHasRead(); }, ms);
    };

    click(x, server_);
    type(QStringLiteral("127.0.0.2"));
    click(x, user);
    type(server.user());
    click(x, password);
    type(server.password());
    click(x, connect_);
    QVERIFY2(waitServer("+OK"), relay.fromServer.constData());

    click(x, login); // USER, about ten seconds, PASS
    QVERIFY2(waitServer("Logged in", 30000), relay.fromServer.constData());
    click(x, list);
    QVERIFY(waitServer("\r\n2 "));
    QVERIFY(waitServer("\r\n.\r\n"));
    click(x, fill);
    click(x, top);
    QVERIFY(waitServer("line 10\r\n.\r\n"));
    click(x, mail);
    QVERIFY(waitServer("line 20\r\n.\r\n"));
    click(x, remove);
    QVERIFY(waitServer("Marked to be deleted"));

    const QString shot = QCoreApplication::applicationDirPath() + QStringLiteral("/e2e-gui.png");
    QFile::remove(shot);
    run({ QStringLiteral("import"), QStringLiteral("-window"), QStringLiteral("root"), shot });
    QVERIFY(QFile::exists(shot));

    click(x, logout);
    QVERIFY(QTest::qWaitFor([&] { return relay.fromServer.contains("Logging out"); }, 15000));
    QTRY_VERIFY(relay.clientClosed);

    const QByteArray expected = "USER " + server.user().toLatin1() + "\r\nPASS "
        + server.password().toLatin1() + "\r\nLIST\r\nTop 1 10\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n";
    QCOMPARE(relay.fromClient, expected);
    QTRY_COMPARE(server.messageFiles().size(), 1);
    QVERIFY(server.log().contains("del=1/2"));

    // "Файл" / "Выход": Up from the opened menu picks its last entry.
    run({ QStringLiteral("xdotool"), QStringLiteral("mousemove"), QStringLiteral("--window"),
        m_window, QStringLiteral("20"), QString::number(m_clientTop / 2), QStringLiteral("click"),
        QStringLiteral("1") });
    run({ QStringLiteral("xdotool"), QStringLiteral("key"), QStringLiteral("Up"),
        QStringLiteral("Return") });
    QVERIFY(app.waitForFinished(15000));
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);
}

QTEST_GUILESS_MAIN(tst_E2eGui)
#include "tst_e2e_gui.moc"
