/*
 * Runs a real Dovecot for each test row and checks it from three sides: its replies over a bare
 * POP3 socket, the message files it leaves on disk, and its log. init() only creates the server
 * object; the test starts it, so settings can still be made before that. Expected replies, sizes
 * and file contents are derived from Messages, converted to the line ends of the place where they
 * are compared. Client bytes arrive through the event loop, so each command is sent and its reply
 * awaited before the next one.
 */
#include "dovecot_server.h"
#include "skip.h"

#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <algorithm>
#include <utility>

namespace {

// Each has a trait the tests need: the first has a body line that RETR must dot-stuff, the second
// has bare LF line ends, so it is longer on the wire than here. Both end in a line end, which the
// expected RETR replies rely on. POP3 counts messages from 1, so Messages[0] is message 1.
const QList<QByteArray> Messages = {
    "From: alice@example.org\r\nTo: bob@example.org\r\nSubject: first\r\n\r\nHello Bob.\r\n"
    ".a line that starts with a dot\r\n",
    "From: carol@example.org\nSubject: second\n\nOnly LF line ends on the way in.\n",
};

// Goes to LF first, so that a line end that is CRLF already does not become CR CR LF: "a\r\nb\n"
// turns into "a\nb\n" and then "a\r\nb\r\n".
QByteArray withCrLf(QByteArray text) { return text.replace("\r\n", "\n").replace("\n", "\r\n"); }

QByteArray dotStuffed(const QByteArray &text)
{
    // The first line has no CRLF before it, so a dot there needs its own check; the replacement
    // below covers the other lines. ".a\r\n.b" becomes "..a\r\n..b". The text must have CRLF line
    // ends already.
    QByteArray result = text.startsWith('.') ? "." + text : text;
    return result.replace("\r\n.", "\r\n..");
}

// A bare POP3 client: sends a command, waits for its whole reply.
class Client : public QTcpSocket {
public:
    Client()
    {
        // Collects as the event loop runs, so the bytes are in m_pending by the time a wait in
        // reply() returns.
        connect(this, &QTcpSocket::readyRead, this, [this] { m_pending += readAll(); });
    }

    // The next complete reply (a multi-line one when `multiLine` and it is positive), or what
    // came of it before the time ran out.
    QByteArray reply(bool multiLine = false)
    {
        // Looks in the buffer before waiting, since the reply may have arrived together with
        // earlier bytes. The 5 seconds start again with every chunk that comes in.
        for (;;) {
            const qsizetype lineEnd = m_pending.indexOf("\r\n");
            qsizetype end = -1;
            if (lineEnd >= 0 && multiLine && m_pending.startsWith("+OK")) {
                // The search starts at the CRLF of the status line itself, so an empty listing is
                // found too: in "+OK\r\n.\r\n" both positions are 3 and the reply ends at 8. An
                // -ERR reply has no terminator and is taken as a single line below.
                const qsizetype last = m_pending.indexOf("\r\n.\r\n", lineEnd);
                end = last < 0 ? -1 : last + 5;
            } else if (lineEnd >= 0) {
                end = lineEnd + 2;
            }
            if (end >= 0) {
                QByteArray result = m_pending.left(end);
                m_pending.remove(0, end);
                return result;
            }
            QSignalSpy readyRead(this, &QTcpSocket::readyRead);
            // Handing out the partial reply also empties the buffer, so the next reply does not
            // begin with leftovers.
            if (!readyRead.wait(5000))
                return std::exchange(m_pending, {});
        }
    }

    QByteArray command(const QByteArray &line, bool multiLine = false)
    {
        write(line + "\r\n");
        return reply(multiLine);
    }

private:
    QByteArray m_pending;
};

// The line Dovecot logs when the mail process of `user` ends a session, or "".
QByteArray sessionEndLine(const QByteArray &log, const QString &user)
{
    for (const QByteArray &line : log.split('\n')) {
        // Both parts must be on one line. While there is none the result is empty, which
        // endOfSession() polls on.
        if (line.contains("pop3(" + user.toUtf8() + ")") && line.contains("Disconnected"))
            return line;
    }
    return {};
}

QByteArray fileContent(const QString &path)
{
    // An unreadable file counts as empty; none of the Messages is, so the comparison then fails.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestDovecotServer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void loginListAndRetrieve();
    void endOfSession_data();
    void endOfSession();
    void signInOffers_data();
    void signInOffers();

private:
    // Starts Dovecot with Messages and logs `client` in.
    bool startAndLogIn(Client &client);

    std::unique_ptr<DovecotServer> m_dovecot;
};

void TestDovecotServer::initTestCase()
{
    if (const QString reason = DovecotServer::unavailableReason(); !reason.isEmpty())
        SKIP_OR_FAIL(qPrintable(reason));
}

// Left unstarted, because signInOffers() has to call setApop() first.
void TestDovecotServer::init() { m_dovecot = std::make_unique<DovecotServer>(); }

void TestDovecotServer::cleanup() { m_dovecot.reset(); }

// Reports failure by its result, since QVERIFY needs a function that returns void; the callers
// wrap the call in QVERIFY.
bool TestDovecotServer::startAndLogIn(Client &client)
{
    const QString failure = m_dovecot->start(Messages);
    if (!failure.isEmpty()) {
        qWarning().noquote() << failure;
        return false;
    }
    // endOfSession() compares file by file, so each message must have become one file.
    if (m_dovecot->messageFiles().size() != Messages.size())
        return false;
    client.connectToHost(QHostAddress::LocalHost, m_dovecot->port());
    // The greeting has to be read first, or it would be taken for the reply to USER.
    const QByteArray greeting = client.reply();
    const QByteArray userReply = client.command("USER " + m_dovecot->user().toUtf8());
    const QByteArray passReply = client.command("PASS " + m_dovecot->password().toUtf8());
    if (greeting.startsWith("+OK") && userReply.startsWith("+OK") && passReply.startsWith("+OK"))
        return true;
    qWarning() << greeting << userReply << passReply;
    return false;
}

void TestDovecotServer::loginListAndRetrieve()
{
    Client client;
    QVERIFY(startAndLogIn(client));

    const QByteArray list = client.command("LIST", true);
    // Begins with the CRLF that ends the status line, so that no extra entry can precede the first
    // one while the status text stays free. Sizes count CRLF line ends but no stuffed dots: the
    // second message has 74 bytes in Messages and is listed with 78.
    QByteArray expected = "\r\n";
    for (qsizetype i = 0; i < Messages.size(); ++i)
        expected += QByteArray::number(i + 1) + ' '
            + QByteArray::number(withCrLf(Messages[i]).size()) + "\r\n";
    expected += ".\r\n";
    QVERIFY2(list.startsWith("+OK") && list.endsWith(expected), list.constData());

    for (qsizetype i = 0; i < Messages.size(); ++i) {
        const QByteArray retr = client.command("RETR " + QByteArray::number(i + 1), true);
        QVERIFY2(retr.startsWith("+OK"), retr.constData());
        // After the status line comes exactly the stuffed message and the final dot line; the
        // message's own last CRLF serves as the start of the terminator.
        QCOMPARE(retr.mid(retr.indexOf("\r\n") + 2), dotStuffed(withCrLf(Messages[i])) + ".\r\n");
    }
    QVERIFY(client.command("QUIT").startsWith("+OK"));
}

void TestDovecotServer::endOfSession_data()
{
    QTest::addColumn<QByteArrayList>("commands");
    QTest::addColumn<bool>("quit");
    // Zero-based, unlike the commands: "DELE 1" removes Messages[0] and leaves index 1.
    QTest::addColumn<QList<int>>("remaining"); // indexes into Messages
    QTest::addColumn<QByteArray>("logged");
    QTest::newRow("DELE then QUIT removes")
        << QByteArrayList { "DELE 1" } << true << QList<int> { 1 } << QByteArray("del=1/2");
    QTest::newRow("DELE then disconnect keeps")
        << QByteArrayList { "DELE 1" } << false << QList<int> { 0, 1 } << QByteArray("del=0/2");
    QTest::newRow("RSET undoes DELE") << QByteArrayList { "DELE 2", "RSET" } << true
                                      << QList<int> { 0, 1 } << QByteArray("del=0/2");
}

void TestDovecotServer::endOfSession()
{
    QFETCH(QByteArrayList, commands);
    QFETCH(bool, quit);
    QFETCH(QList<int>, remaining);
    QFETCH(QByteArray, logged);

    Client client;
    QVERIFY(startAndLogIn(client));
    for (const QByteArray &command : commands) {
        const QByteArray reply = client.command(command);
        QVERIFY2(reply.startsWith("+OK"), reply.constData());
    }
    if (quit) {
        QVERIFY(client.command("QUIT").startsWith("+OK"));
    } else {
        // Without QUIT the session never reaches the POP3 update state, so marked messages must
        // survive.
        client.disconnectFromHost();
    }
    // The session has ended on the server's side once its closing line is in the log.
    QTRY_VERIFY_WITH_TIMEOUT(!sessionEndLine(m_dovecot->log(), m_dovecot->user()).isEmpty(), 10000);
    const QByteArray endLine = sessionEndLine(m_dovecot->log(), m_dovecot->user());
    QVERIFY2(endLine.contains(logged), endLine.constData());

    // The files are expected to hold LF line ends, whichever kind the message came in with.
    QByteArrayList expected;
    for (const int index : remaining)
        expected.append(withCrLf(Messages[index]).replace("\r\n", "\n"));
    QByteArrayList onDisk;
    for (const QString &file : m_dovecot->messageFiles())
        onDisk.append(fileContent(file));
    // The order of the files need not be the order of Messages, so both lists are sorted before
    // they are compared.
    std::sort(expected.begin(), expected.end());
    std::sort(onDisk.begin(), onDisk.end());
    QCOMPARE(onDisk, expected);
}

void TestDovecotServer::signInOffers_data()
{
    QTest::addColumn<bool>("apop");
    QTest::addColumn<QByteArrayList>("login"); // the commands of a login that must succeed
    QTest::addColumn<QString>("logged"); // the mechanism Dovecot logs for it
    QTest::newRow("USER/PASS") << false << QByteArrayList { "USER alice", "PASS rabbit-hole-42" }
                               << "PLAIN";
    // "\0alice\0rabbit-hole-42"
    QTest::newRow("AUTH PLAIN, APOP offered")
        << true << QByteArrayList { "AUTH PLAIN AGFsaWNlAHJhYmJpdC1ob2xlLTQy" } << "PLAIN";
    // AUTH LOGIN is a dialogue: the command only opens it, and the two lines after it answer the
    // server's prompts.
    QTest::newRow("AUTH LOGIN") << false
                                << QByteArrayList { "AUTH LOGIN",
                                       "YWxpY2U=", "cmFiYml0LWhvbGUtNDI=" }
                                << "LOGIN";
}

// What the sign-in tests rely on: every mechanism offered, APOP's stamp when asked for, and the
// mechanism of each login in the log.
void TestDovecotServer::signInOffers()
{
    QFETCH(bool, apop);
    QFETCH(QByteArrayList, login);
    QFETCH(QString, logged);

    m_dovecot->setApop(apop);
    const QString failure = m_dovecot->start(Messages);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    Client client;
    client.connectToHost(QHostAddress::LocalHost, m_dovecot->port());
    const QByteArray greeting = client.reply();
    QVERIFY2(greeting.startsWith("+OK"), greeting.constData());
    // RFC 1939 §7: the stamp is a msg-id at the end of the greeting.
    const QRegularExpression stamp(QStringLiteral("<[^<>@]+@[^<>]+>\r\n$"));
    // Tested both ways: the stamp must be there with APOP on and must be absent with it off.
    QCOMPARE(stamp.match(QString::fromLatin1(greeting)).hasMatch(), apop);

    const QByteArray capa = client.command("CAPA", true);
    // The CRLF on both sides pins the whole line, so an additional, missing or reordered mechanism
    // fails.
    QVERIFY2(capa.contains("\r\nSASL PLAIN LOGIN CRAM-MD5 SCRAM-SHA-1 SCRAM-SHA-256\r\n"),
        capa.constData());
    // Nothing is logged before the login, so the single entry expected later belongs to it.
    QVERIFY(m_dovecot->loginMethods().isEmpty());
    QByteArray reply;
    // Every line gets a one-line reply, a continuation included, but only the last one decides.
    for (const QByteArray &line : login)
        reply = client.command(line);
    QVERIFY2(reply.startsWith("+OK Logged in."), reply.constData());
    // Polled, since the log line may appear later than the reply to the client.
    QTRY_COMPARE(m_dovecot->loginMethods(), QStringList { logged });
    QVERIFY(client.command("LIST", true).startsWith("+OK 2 messages"));
}

QTEST_GUILESS_MAIN(TestDovecotServer)
#include "tst_dovecot_server.moc"
