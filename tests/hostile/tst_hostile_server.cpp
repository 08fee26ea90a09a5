#include "fake_view.h"
#include "pop3_session.h"
#include "scripted_server.h"
#include "session_harness.h"

#include <QDeadlineTimer>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

// The session (it takes every read notice into the transcript itself), a
// fake window, and a note of where each received block landed in the transcript. A zero timer
// counts the turns of the event loop, and each block notes the count when it came in.
struct Client {
    struct Block {
        qsizetype at = 0; // where the block starts in the transcript's record
        qsizetype size = 0;
        int ticks = 0;
    };

    FakeView view;
    std::unique_ptr<Pop3Session> session;
    QList<Block> blocks;
    qsizetype received = 0;
    int ticks = 0;
    QTimer ticker;

    explicit Client(quint16 port)
    {
        Pop3Session::Options options;
        options.port = port;
        session = std::make_unique<Pop3Session>(view, options);
        view.server = QStringLiteral("127.0.0.1");
        QObject::connect(session.get(), &Pop3Session::blockReceived, [this](qsizetype size) {
            // A block joins the record as a line of its own: the block, then CR LF.
            blocks.append({ session->transcript().size() - size - 2, size, ticks });
            received += size;
        });
        ticker.setInterval(0);
        QObject::connect(&ticker, &QTimer::timeout, [this] { ++ticks; });
        ticker.start();
    }
};

const QByteArray ready = "+OK POP3 ready\r\n";

// Turns the event loop until done() holds. Unlike QTest::qWaitFor it does not pause after
// each turn, so a reply that comes in many small blocks is taken in at the pace the sockets
// allow.
bool turnUntil(const std::function<bool()> &done, int ms = 5000)
{
    const QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

QByteArray everyByteValue()
{
    QByteArray bytes;
    for (int i = 0; i < 256; ++i)
        bytes += char(i);
    for (int i = 255; i >= 0; --i)
        bytes += char(i);
    return bytes;
}

// `size` bytes cycling through letters and digits: no CR, no LF, and a lost or repeated run
// of any power-of-two length shows.
QByteArray lineWithoutEnd(qsizetype size)
{
    const QByteArray alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    return alphabet.repeated(size / alphabet.size() + 1).left(size);
}

// A RETR reply of about `size` octets in lines of 78 characters.
QByteArray bigReply(qsizetype size)
{
    const QByteArray text = lineWithoutEnd(size + size / 78 + 78);
    QByteArray body;
    body.reserve(size + 80);
    for (qsizetype at = 0; body.size() < size; at += 79) {
        body.append(text.constData() + at, 78);
        body += "\r\n";
    }
    return "+OK " + QByteArray::number(body.size()) + " octets\r\n" + body + ".\r\n";
}

} // namespace

class tst_HostileServer : public QObject {
    Q_OBJECT
public:
    // How the peer hands over what it sends after the greeting.
    enum class Delivery { AtOnce, ByteByByte };
    Q_ENUM(Delivery)
    // What the peer does to the connection.
    enum class Ending { StaysOpen, ClosesAfterGreeting, ResetsOnceShown, ResetsAtOnce };
    Q_ENUM(Ending)

private slots:
    void hostilePeer_data();
    void hostilePeer();
};

void tst_HostileServer::hostilePeer_data()
{
    QTest::addColumn<QByteArray>("greeting");
    QTest::addColumn<bool>("ask"); // RETR 1 goes out before the peer sends the rest
    QTest::addColumn<QByteArray>("rest");
    QTest::addColumn<Delivery>("delivery");
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<int>("reports");

    const QByteArray retr = ScriptedServer::pop3Replier("RETR 2");
    QTest::newRow("reply in one-byte segments")
        << ready << true << retr << Delivery::ByteByByte << Ending::StaysOpen << 0;
    QTest::newRow("NUL, lone CR, lone LF")
        << ready << true
        << QByteArrayLiteral("+OK\0NUL\r\nlone CR\rhere\r\nlone LF\nhere\r\n\r\r\n\n\0\r\n\r.\r\n")
        << Delivery::AtOnce << Ending::StaysOpen << 0;
    QTest::newRow("every byte value")
        << ready << true << everyByteValue() << Delivery::AtOnce << Ending::StaysOpen << 0;
    QTest::newRow("1 MB line without CR LF")
        << ready << true << lineWithoutEnd(1 << 20) << Delivery::AtOnce << Ending::StaysOpen << 0;
    QTest::newRow("50 MB reply") << ready << true << bigReply(50 << 20) << Delivery::AtOnce
                                 << Ending::StaysOpen << 0;
    QTest::newRow("reset in mid-reply, once the first part is shown")
        << ready << true << retr.left(retr.size() / 2) << Delivery::AtOnce
        << Ending::ResetsOnceShown << 1;
    // On loopback the first part is in the client's queue before the reset arrives, and a reset
    // leaves what is queued readable: every byte must still reach the record.
    QTest::newRow("reset in mid-reply, right behind the first part")
        << ready << true << retr.left(retr.size() / 2) << Delivery::AtOnce << Ending::ResetsAtOnce
        << 1;
    QTest::newRow("close right after the greeting")
        << ready << false << QByteArray() << Delivery::AtOnce << Ending::ClosesAfterGreeting << 0;
    QTest::newRow("accepts and never answers")
        << QByteArray() << true << QByteArray() << Delivery::AtOnce << Ending::StaysOpen << 0;
    QTest::newRow("bytes nobody asked for")
        << ready << false << QByteArray("+OK unasked\r\n-ERR still unasked\r\n") << Delivery::AtOnce
        << Ending::StaysOpen << 0;
}

void tst_HostileServer::hostilePeer()
{
    QFETCH(QByteArray, greeting);
    QFETCH(bool, ask);
    QFETCH(QByteArray, rest);
    QFETCH(Delivery, delivery);
    QFETCH(Ending, ending);
    QFETCH(int, reports);
    const QByteArray sent = greeting + rest;

    ScriptedServer server;
    QVERIFY(server.listen());
    server.setGreeting(greeting);
    if (ending == Ending::ClosesAfterGreeting)
        connect(&server, &ScriptedServer::clientConnected, &server, &ScriptedServer::closeClient);
    Client client(server.port());
    ClientSocket &socket = client.session->socket();

    client.session->connectToServer();
    QVERIFY(server.waitForConnection());
    QVERIFY(turnUntil([&] { return client.received >= greeting.size(); }));
    if (ask) {
        QTRY_VERIFY(socket.isActive());
        client.view.selector = "1";
        client.session->retrieve();
        QVERIFY(server.waitForReceived("RETR 1\r\n"));
    }

    if (delivery == Delivery::ByteByByte) {
        // Each byte goes out only once the one before it has been taken in.
        for (const char byte : std::as_const(rest)) {
            const qsizetype before = client.received;
            server.send(QByteArray(1, byte));
            QVERIFY(turnUntil([&] { return client.received > before; }));
        }
    } else if (!rest.isEmpty()) {
        server.send(rest);
    }
    if (ending == Ending::ResetsAtOnce)
        server.resetClient();
    // Everything sent has come in, or the connection is gone (when that is wrong, the checks
    // below say what is missing).
    QVERIFY(
        turnUntil([&] { return client.received >= sent.size() || !socket.isActive(); }, 120000));
    if (ending == Ending::ResetsOnceShown)
        server.resetClient();
    if (ending != Ending::StaysOpen)
        QTRY_VERIFY(!socket.isActive());
    // The loop turns once more after the last byte, so whatever that byte set off has happened.
    const int ticks = client.ticks;
    QTRY_VERIFY(client.ticks > ticks);

    QCOMPARE(client.view.reports.size(), reports);
    for (const QString &report : std::as_const(client.view.reports))
        QVERIFY2(report.contains(QStringLiteral("сброшено")), qPrintable(report));
    QCOMPARE(socket.isActive(), ending == Ending::StaysOpen);

    // Every byte the peer sent is in the record, in order, each block followed by the CR LF
    // that joined it.
    const QByteArray record = client.session->transcript().bytes();
    QByteArray taken;
    qsizetype end = 0;
    for (const Client::Block &block : std::as_const(client.blocks)) {
        QVERIFY(block.size >= 0);
        QVERIFY(block.at >= end);
        end = block.at + block.size + 2;
        QCOMPARE(record.mid(block.at + block.size, 2), QByteArray("\r\n"));
        taken += record.mid(block.at, block.size);
    }
    QCOMPARE(taken.size(), sent.size());
    QVERIFY(taken == sent);
    // A peer that sent nothing set off no reply intake at all.
    if (sent.isEmpty())
        QCOMPARE(client.blocks.size(), 0);
    // Around the blocks is exactly what the session wrote itself.
    QByteArray own;
    qsizetype from = 0;
    for (const Client::Block &block : std::as_const(client.blocks)) {
        own += record.mid(from, block.at - from);
        from = block.at + block.size + 2;
    }
    own += record.mid(from);
    QByteArray written = fixed::initialising + "\r\n" + fixed::initialised + "\r\n";
    if (ask)
        written += "\r\n" + fixed::sending + "\r\nRETR 1\r\n" + fixed::replies + "\r\n";
    QCOMPARE(own, written);

    // The loop turned between any two blocks.
    for (qsizetype i = 1; i < client.blocks.size(); ++i)
        QVERIFY2(client.blocks[i].ticks > client.blocks[i - 1].ticks,
            qPrintable(QStringLiteral("no turn of the loop between blocks %1 and %2 of %3")
                           .arg(i - 1)
                           .arg(i)
                           .arg(client.blocks.size())));

    // The program still does its work.
    if (socket.isActive()) {
        client.session->quit();
        QVERIFY(server.waitForReceived("QUIT\r\n"));
    } else {
        client.session->connectToServer();
        QVERIFY(server.waitForConnections(2));
    }
    QCOMPARE(client.view.reports.size(), reports);
}

QTEST_GUILESS_MAIN(tst_HostileServer)
#include "tst_hostile_server.moc"
