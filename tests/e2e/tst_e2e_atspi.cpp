// The real program in a real X server with accessibility on, as a screen reader meets it: a
// private session bus with the accessibility bus and its registry, the program showing a 20 MB
// greeting, and the test asking the pane's text object over AT-SPI (D-Bus) for the character,
// word and line at the start, in the middle and at the end. Every answer is checked, and each
// must come within the D-Bus call's time limit: a query that hangs fails the test.
#include "child_process.h"
#include "skip.h"
#include "x_display.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>

namespace {

const QString program = QStringLiteral(POP3DESK_BINARY);

// The greeting's lines after the status line: "k 1000+k", enough for 20 MB.
constexpr int ListLines = 1'600'000;
// A query that takes longer than this fails.
constexpr int QueryTimeoutMs = 10000;

// AT-SPI's boundary types (atspi-constants.h).
enum Boundary : uint { Char = 0, WordStart = 1, LineStart = 5 };

QByteArray greeting()
{
    QByteArray g = "+OK " + QByteArray::number(ListLines) + " messages\r\n";
    g.reserve(qsizetype(21) * 1024 * 1024);
    for (int k = 1; k <= ListLines; ++k)
        g += QByteArray::number(k) + ' ' + QByteArray::number(1000 + k) + "\r\n";
    return g + ".\r\n";
}

// A helper program the test runs until it ends.
struct Helper {
    QProcess process;
    explicit Helper(const QString &name)
    {
        process.setProgram(name);
        process.setProcessChannelMode(QProcess::MergedChannels);
        dieWithTest(process, SIGTERM);
    }
    ~Helper()
    {
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

struct Reference {
    QString service;
    QString path;
};

QList<Reference> references(const QVariant &value)
{
    QList<Reference> found;
    const QDBusArgument argument = value.value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        Reference r;
        QDBusObjectPath path;
        argument.beginStructure();
        argument >> r.service >> path;
        argument.endStructure();
        r.path = path.path();
        found.append(r);
    }
    argument.endArray();
    return found;
}

} // namespace

class tst_E2eAtSpi : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void paneTextOverAtSpi();

private:
    QDBusMessage call(const Reference &object, const QString &interface, const QString &method,
        const QVariantList &arguments = {});
    QVariant property(const Reference &object, const QString &interface, const QString &name);
    // The text object with the most characters under `root`, depth first.
    Reference largestText(const Reference &root, int *count);
    // Asks for the text at `offset` and checks the answer and where it starts.
    void expectAt(const Reference &pane, int offset, Boundary boundary, const QString &text,
        int start, const char *what);

    QDBusConnection m_a11y { QString() };
};

QDBusMessage tst_E2eAtSpi::call(const Reference &object, const QString &interface,
    const QString &method, const QVariantList &arguments)
{
    QDBusMessage message
        = QDBusMessage::createMethodCall(object.service, object.path, interface, method);
    message.setArguments(arguments);
    return m_a11y.call(message, QDBus::Block, QueryTimeoutMs);
}

QVariant tst_E2eAtSpi::property(
    const Reference &object, const QString &interface, const QString &name)
{
    const QDBusMessage reply = call(object, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"), { interface, name });
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().first().value<QDBusVariant>().variant();
}

Reference tst_E2eAtSpi::largestText(const Reference &root, int *count)
{
    Reference best;
    *count = -1;
    QList<Reference> todo { root };
    while (!todo.isEmpty()) {
        const Reference r = todo.takeLast();
        const QDBusMessage interfaces
            = call(r, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetInterfaces"));
        if (interfaces.type() == QDBusMessage::ReplyMessage
            && interfaces.arguments().value(0).toStringList().contains(
                QStringLiteral("org.a11y.atspi.Text"))) {
            const int n = property(
                r, QStringLiteral("org.a11y.atspi.Text"), QStringLiteral("CharacterCount"))
                              .toInt();
            if (n > *count) {
                *count = n;
                best = r;
            }
        }
        const QDBusMessage children
            = call(r, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetChildren"));
        if (children.type() == QDBusMessage::ReplyMessage && !children.arguments().isEmpty())
            todo += references(children.arguments().first());
    }
    return best;
}

void tst_E2eAtSpi::expectAt(const Reference &pane, int offset, Boundary boundary,
    const QString &text, int start, const char *what)
{
    QElapsedTimer clock;
    clock.start();
    const QDBusMessage reply = call(pane, QStringLiteral("org.a11y.atspi.Text"),
        QStringLiteral("GetTextAtOffset"), { offset, uint(boundary) });
    const qint64 ms = clock.elapsed();
    QVERIFY2(reply.type() == QDBusMessage::ReplyMessage,
        qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(what), reply.errorMessage())));
    qInfo("%s (offset %d): %lld ms", what, offset, ms);
    const QVariantList answer = reply.arguments();
    QCOMPARE(answer.size(), 3);
    QCOMPARE(answer[0].toString(), text);
    QCOMPARE(answer[1].toInt(), start);
    QCOMPARE(answer[2].toInt(), start + int(text.size()));
}

void tst_E2eAtSpi::paneTextOverAtSpi()
{
    for (const char *tool : { "Xvfb", "xdotool", "dbus-daemon" })
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(),
            qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(tool))));
    const QString launcher = QStringLiteral("/usr/libexec/at-spi-bus-launcher");
    QVERIFY2(QFile::exists(launcher), "at-spi2-core is not installed");

    // The server: greets with 20 MB on 127.0.0.1:110, the program's default.
    QTcpServer server;
    QVERIFY2(server.listen(QHostAddress::LocalHost, 110), qPrintable(server.errorString()));
    const QByteArray hello = greeting();
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        while (QTcpSocket *peer = server.nextPendingConnection())
            peer->write(hello);
    });

    // A session bus of the test's own, and the accessibility bus it leads to.
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    Helper bus(QStringLiteral("dbus-daemon"));
    bus.process.setArguments({ QStringLiteral("--session"), QStringLiteral("--nofork"),
        QStringLiteral("--print-address=1"),
        QStringLiteral("--address=unix:path=") + directory.filePath(QStringLiteral("bus")) });
    bus.process.start();
    QVERIFY(bus.process.waitForStarted());
    QVERIFY(QTest::qWaitFor([&] { return bus.process.canReadLine(); }, 15000));
    const QString sessionAddress = QString::fromUtf8(bus.process.readLine().trimmed());

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), sessionAddress);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), directory.path());
    Display display;
    QVERIFY(display.start());
    environment.insert(QStringLiteral("DISPLAY"), display.name);

    Helper atspi(launcher);
    atspi.process.setProcessEnvironment(environment);
    atspi.process.setArguments({ QStringLiteral("--launch-immediately") });
    atspi.process.start();
    QVERIFY(atspi.process.waitForStarted());
    QDBusConnection session = QDBusConnection::connectToBus(sessionAddress, QStringLiteral("s"));
    QVERIFY2(session.isConnected(), qPrintable(session.lastError().message()));
    QString a11yAddress;
    QVERIFY(QTest::qWaitFor(
        [&] {
            const QDBusMessage reply
                = session.call(QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"),
                                   QStringLiteral("/org/a11y/bus"), QStringLiteral("org.a11y.Bus"),
                                   QStringLiteral("GetAddress")),
                    QDBus::Block, 2000);
            a11yAddress = reply.arguments().value(0).toString();
            return !a11yAddress.isEmpty();
        },
        15000));
    m_a11y = QDBusConnection::connectToBus(a11yAddress, QStringLiteral("a11y"));
    QVERIFY2(m_a11y.isConnected(), qPrintable(m_a11y.lastError().message()));

    // The program, with accessibility on as when a screen reader runs.
    Helper app(program);
    environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    app.process.setProcessEnvironment(environment);
    app.process.start();
    QVERIFY(app.process.waitForStarted());
    auto xdotool = [&](const QStringList &args) {
        QProcess p;
        p.setProcessEnvironment(environment);
        dieWithTest(p);
        p.start(QStringLiteral("xdotool"), args);
        p.waitForFinished(30000);
        return p.readAllStandardOutput();
    };
    const QString window
        = QString::fromLatin1(xdotool({ QStringLiteral("search"), QStringLiteral("--sync"),
                                          QStringLiteral("--name"), QStringLiteral("^POP3$") })
                                  .split('\n')
                                  .first());
    QVERIFY(!window.isEmpty());
    const auto height
        = QRegularExpression(QStringLiteral("HEIGHT=(\\d+)"))
              .match(QString::fromLatin1(xdotool(
                  { QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window })));
    QVERIFY(height.hasMatch());
    const int top = height.captured(1).toInt() - 515; // the client area below the menu bar
    // The server field, then Connect (the panel's controls at x = 84).
    for (const int y : { 24, 46 }) {
        xdotool(
            { QStringLiteral("mousemove"), QStringLiteral("--window"), window, QStringLiteral("84"),
                QString::number(top + y), QStringLiteral("click"), QStringLiteral("1") });
        if (y == 24)
            xdotool({ QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("15"),
                QStringLiteral("127.0.0.1") });
    }

    // The pane, once the whole greeting is in: the largest text object of the program.
    const Reference registry { QStringLiteral("org.a11y.atspi.Registry"),
        QStringLiteral("/org/a11y/atspi/accessible/root") };
    Reference pane;
    int count = 0;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     const QDBusMessage apps
                         = call(registry, QStringLiteral("org.a11y.atspi.Accessible"),
                             QStringLiteral("GetChildren"));
                     if (apps.type() != QDBusMessage::ReplyMessage || apps.arguments().isEmpty())
                         return false;
                     for (const Reference &r : references(apps.arguments().first())) {
                         pane = largestText(r, &count);
                         if (count > hello.size() - ListLines - 2)
                             return true;
                     }
                     return false;
                 },
                 120000),
        qPrintable(QStringLiteral("the pane holds %1 characters").arg(count)));

    // Where the greeting starts: the program's own lines come first.
    const QDBusMessage head
        = call(pane, QStringLiteral("org.a11y.atspi.Text"), QStringLiteral("GetText"), { 0, 1000 });
    const int base = int(head.arguments().value(0).toString().indexOf(QStringLiteral("+OK ")));
    QVERIFY(base > 0);
    // In the pane's text a CR LF is one line break. The greeting came in blocks, and each block
    // went in as lines of its own, so where a line shows depends on where the blocks ended: the
    // pane's own text around a place says which whole list line is there.
    const QString status = QString::fromLatin1(hello.left(hello.indexOf("\r\n"))) + u'\n';
    auto listLineNear = [&](int offset, QString *line) {
        const int from = std::max(offset - 3000, 0);
        const QDBusMessage around = call(pane, QStringLiteral("org.a11y.atspi.Text"),
            QStringLiteral("GetText"), { from, offset + 3000 });
        const QString seen = around.arguments().value(0).toString();
        static const QRegularExpression listLine(QStringLiteral("\n((\\d+) (\\d+)\n)"));
        int best = -1;
        for (auto it = listLine.globalMatch(seen); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            if (m.captured(3).toInt() != m.captured(2).toInt() + 1000)
                continue;
            const int at = from + int(m.capturedStart(1));
            if (best < 0 || std::abs(at - offset) < std::abs(best - offset)) {
                best = at;
                *line = m.captured(1);
            }
        }
        return best;
    };
    QString middleLine;
    const int middle = listLineNear(base + (count - base) / 2, &middleLine);
    QVERIFY(middle > base);
    QString lastLine;
    const int last = listLineNear(count - 100, &lastLine);
    QVERIFY(last > middle);
    qInfo() << "middle:" << middleLine << "near the end:" << lastLine;

    expectAt(pane, base, Char, QStringLiteral("+"), base, "character at the start");
    expectAt(pane, base, WordStart, QStringLiteral("+"), base, "word at the start");
    expectAt(pane, base, LineStart, status, base, "line at the start");
    expectAt(pane, middle + 2, Char, middleLine.mid(2, 1), middle + 2, "character in the middle");
    expectAt(
        pane, middle + 2, WordStart, middleLine.section(u' ', 0, 0), middle, "word in the middle");
    expectAt(pane, middle + 2, LineStart, middleLine, middle, "line in the middle");
    expectAt(pane, last + 1, Char, lastLine.mid(1, 1), last + 1, "character near the end");
    expectAt(pane, last + 1, WordStart, lastLine.section(u' ', 0, 0), last, "word near the end");
    expectAt(pane, last, LineStart, lastLine, last, "line near the end");
}

QTEST_GUILESS_MAIN(tst_E2eAtSpi)
#include "tst_e2e_atspi.moc"
