/*
 * Serves TCP clients on the loopback interface with a fixed greeting and whatever a replier
 * function returns for each line. An accepted socket gets a Connection record on the heap, so the
 * pointers held by signal handlers stay valid as the list grows. onReadyRead() cuts the bytes into
 * CRLF lines, asks the replier and writes its reply; closing waits until written bytes are
 * flushed. pop3Replier() is a ready replier with a mailbox of two messages. The waiting functions
 * share waitUntil(), which is woken by the class's own signals.
 */
#include "scripted_server.h"

#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

namespace {

QByteArray commandWord(const QByteArray &line)
{
    const qsizetype space = line.indexOf(' ');
    return (space < 0 ? line : line.left(space)).toUpper();
}

// The arguments after the command word, or {} when there are not exactly `count` numbers.
QList<int> numbers(const QByteArray &line, int count)
{
    // Two spaces in a row give an empty word, so "TOP 1  5" has one word too many and is refused.
    const QList<QByteArray> words = line.split(' ');
    if (words.size() != count + 1)
        return {};
    QList<int> result;
    for (qsizetype i = 1; i < words.size(); ++i) {
        bool ok = false;
        const int value = words[i].toInt(&ok);
        // Negative numbers are refused here, so the callers need not check for them.
        if (!ok || value < 0)
            return {};
        result.append(value);
    }
    return result;
}

// Dot-stuffs `text` (CRLF lines) and adds the terminating line.
QByteArray multiLine(const QByteArray &text)
{
    QByteArray result;
    // Splitting at LF leaves the CR on each line, and adding LF restores CRLF. A blank line is
    // therefore "\r" and is kept. ".a\r\n" becomes "..a\r\n" followed by ".\r\n".
    for (const QByteArray &line : text.split('\n')) {
        if (line.isEmpty())
            continue; // what follows the last LF
        if (line.startsWith('.'))
            result += '.';
        result += line + '\n';
    }
    return result + ".\r\n";
}

} // namespace

ScriptedServer::ScriptedServer(QObject *parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &ScriptedServer::onNewConnection);
}

ScriptedServer::~ScriptedServer()
{
    for (const auto &connection : m_connections) {
        // Aborting changes the socket's state, which would otherwise call onEnded() and emit
        // signals from an object being destroyed.
        disconnect(connection->socket, nullptr, this, nullptr);
        connection->socket->abort();
    }
}

// Port 0 lets the system choose a free one, which port() then reports.
bool ScriptedServer::listen() { return m_server.listen(QHostAddress::LocalHost, 0); }

bool ScriptedServer::listenReady(Replier replier)
{
    // Greeting and replier are in place before listening, so the first client already meets them.
    setGreeting("+OK ready\r\n");
    setReplier(std::move(replier));
    return listen();
}

quint16 ScriptedServer::port() const { return m_server.serverPort(); }

void ScriptedServer::setGreeting(const QByteArray &bytes) { m_greeting = bytes; }

void ScriptedServer::setReplier(Replier replier) { m_replier = std::move(replier); }

void ScriptedServer::setCloseOnQuit(bool close) { m_closeOnQuit = close; }

QByteArray ScriptedServer::pop3Message(int number)
{
    // Any other number has size 0 and yields an empty message, which pop3Replier() takes as
    // unknown.
    const int size = number == 1 ? 120 : number == 2 ? 200 : 0;
    if (size == 0)
        return {};
    QByteArray text = "From: bob@example.org\r\nSubject: message " + QByteArray::number(number)
        + "\r\n\r\n.a line that starts with a dot\r\n";
    const QByteArray lastLineEnd = "\r\n";
    // Pads the text to its exact size. For message 1 the text so far is 77 bytes, so 41 fillers
    // and the final CRLF make 120; message 2 gets 121 fillers to reach 200.
    text += QByteArray(size - text.size() - lastLineEnd.size(), 'x') + lastLineEnd;
    return text;
}

QByteArray ScriptedServer::pop3Replier(const QByteArray &line)
{
    const QByteArray word = commandWord(line);
    if (word == "USER")
        return "+OK\r\n";
    if (word == "PASS")
        return "+OK logged in\r\n";
    if (word == "NOOP")
        return "+OK\r\n";
    if (word == "QUIT")
        return "+OK bye\r\n";
    // The two sizes add up to "+OK 2 320".
    if (word == "STAT")
        return "+OK 2 " + QByteArray::number(pop3Message(1).size() + pop3Message(2).size())
            + "\r\n";
    // Matches the bare command only; "LIST 1" goes on to the argument handling below.
    if (word == "LIST" && line.size() == word.size())
        return "+OK 2 messages\r\n1 " + QByteArray::number(pop3Message(1).size()) + "\r\n2 "
            + QByteArray::number(pop3Message(2).size()) + "\r\n.\r\n";

    // TOP takes a message and a line count, the rest one number. A wrong count or a bad number
    // leaves the list empty and ends in the first "-ERR".
    const QList<int> arguments = numbers(line, word == "TOP" ? 2 : 1);
    const QByteArray message = arguments.isEmpty() ? QByteArray() : pop3Message(arguments[0]);
    if (message.isEmpty())
        return "-ERR no such message or unknown command\r\n";
    const QByteArray number = QByteArray::number(arguments[0]);
    if (word == "LIST")
        return "+OK " + number + ' ' + QByteArray::number(message.size()) + "\r\n";
    // Only acknowledges: nothing is remembered, so a later STAT still counts both messages.
    if (word == "DELE")
        return "+OK message " + number + " deleted\r\n";
    // The size announced is that of the message before dot-stuffing: 120 for message 1, although
    // its dotted line is sent one byte longer.
    if (word == "RETR")
        return "+OK " + QByteArray::number(message.size()) + " octets\r\n" + multiLine(message);
    if (word == "TOP") {
        // The 4 takes in the blank line after the headers.
        const qsizetype headerEnd = message.indexOf("\r\n\r\n") + 4;
        qsizetype end = headerEnd;
        // "TOP 1 1" starts at 45, the end of the headers, and moves to 77 past the first body
        // line. A larger count stops at the end of the message, whose final CRLF lets each search
        // succeed.
        for (int i = 0; i < arguments[1] && end < message.size(); ++i)
            end = message.indexOf("\r\n", end) + 2;
        return "+OK\r\n" + multiLine(message.left(end));
    }
    return "-ERR unknown command\r\n";
}

bool ScriptedServer::waitForConnection(int ms) { return waitForConnections(1, ms); }

bool ScriptedServer::waitForConnections(int count, int ms)
{
    return waitUntil([this, count] { return connectionCount() >= count; }, ms);
}

// Ended connections stay in the list and are counted too.
int ScriptedServer::connectionCount() const { return int(m_connections.size()); }

QTcpSocket *ScriptedServer::client() const
{
    const Connection *connection = newest();
    return connection ? connection->socket : nullptr;
}

void ScriptedServer::send(const QByteArray &bytes)
{
    if (Connection *connection = newest())
        write(connection, bytes);
    else
        qWarning("ScriptedServer::send: no client has connected");
}

QByteArray ScriptedServer::received() const
{
    const Connection *connection = newest();
    return connection ? connection->received : QByteArray();
}

QByteArray ScriptedServer::receivedAll() const
{
    QByteArray all;
    for (const auto &connection : m_connections)
        all += connection->received;
    return all;
}

bool ScriptedServer::waitForReceived(const QByteArray &bytes, int ms)
{
    // Searches everything the newest client has sent so far, so bytes that came before the call
    // count as well.
    return waitUntil([this, &bytes] { return received().contains(bytes); }, ms);
}

void ScriptedServer::closeClient()
{
    if (Connection *connection = newest())
        close(connection);
}

void ScriptedServer::resetClient()
{
    Connection *connection = newest();
    if (!connection || connection->ended)
        return;
    // Lingering switched on with a time of zero makes the close send RST instead of FIN. It has to
    // be set before abort(), which closes the descriptor.
    const linger reset { 1, 0 };
    if (::setsockopt(int(connection->socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset,
            sizeof reset)
        != 0)
        qWarning("ScriptedServer::resetClient: setsockopt(SO_LINGER) failed");
    // Set first, so that lines handled while abort() runs get no reply.
    connection->closing = true;
    connection->socket->abort();
}

bool ScriptedServer::waitForClientClosed(int ms)
{
    return waitUntil(
        [this] {
            // Without a client this is false, so the wait covers one that has yet to connect and
            // leave.
            const Connection *connection = newest();
            return connection && connection->ended;
        },
        ms);
}

void ScriptedServer::onNewConnection()
{
    // One signal may stand for several waiting clients, so the queue is emptied.
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        m_connections.push_back(std::make_unique<Connection>());
        Connection *connection = m_connections.back().get();
        connection->socket = socket;
        connect(
            socket, &QTcpSocket::readyRead, this, [this, connection] { onReadyRead(connection); });
        // Completes a close() that had to wait for bytes still being written.
        connect(socket, &QTcpSocket::bytesWritten, this,
            [this, connection] { shutDownIfFlushed(connection); });
        connect(socket, &QTcpSocket::stateChanged, this,
            [this, connection](QAbstractSocket::SocketState state) {
                if (state == QAbstractSocket::UnconnectedState)
                    onEnded(connection);
            });
        // Written before the signal, so whoever reacts to clientConnected() sends after the
        // greeting.
        if (!m_greeting.isEmpty())
            write(connection, m_greeting);
        Q_EMIT clientConnected();
    }
}

void ScriptedServer::onReadyRead(Connection *connection)
{
    const QByteArray bytes = connection->socket->readAll();
    // onEnded() calls this without knowing whether bytes are left; an empty read must not emit
    // dataReceived().
    if (bytes.isEmpty())
        return;
    connection->received += bytes;
    for (;;) {
        const qsizetype end = connection->received.indexOf("\r\n", connection->lineStart);
        if (end < 0)
            break;
        const QByteArray line
            = connection->received.mid(connection->lineStart, end - connection->lineStart);
        // Moved on before the replier runs, so the line is not answered twice should the replier
        // let events in.
        connection->lineStart = end + 2;
        // While closing, lines are still consumed and remain in received(), but get no reply.
        if (!m_replier || connection->closing)
            continue;
        const Replier replier = m_replier; // the replier may replace itself
        const QByteArray reply = replier(line);
        // An empty reply means silence, and after such a QUIT the connection also stays open.
        if (reply.isEmpty())
            continue;
        // The reply must go out before close(), after which write() refuses. Commands sent along
        // behind a QUIT then stay unanswered.
        write(connection, reply);
        if (m_closeOnQuit && commandWord(line) == "QUIT")
            close(connection);
    }
    Q_EMIT dataReceived();
}

void ScriptedServer::onEnded(Connection *connection)
{
    if (connection->ended)
        return;
    // Takes in the last bytes before the connection counts as ended, so a waiter woken by
    // clientClosed() finds them in received().
    if (connection->socket->isReadable())
        onReadyRead(connection);
    // Set before the signal, because waitForClientClosed() tests this flag when woken.
    connection->ended = true;
    Q_EMIT clientClosed();
}

void ScriptedServer::close(Connection *connection)
{
    connection->closing = true;
    // Closes at once if nothing is pending; otherwise the bytesWritten handler comes back here.
    shutDownIfFlushed(connection);
}

void ScriptedServer::shutDownIfFlushed(Connection *connection)
{
    // Sending ends once, after the last byte has left the socket's buffer. Only the sending half
    // is shut down, so what the client still sends is read.
    if (!connection->closing || connection->shutDown || connection->ended
        || connection->socket->bytesToWrite() > 0)
        return;
    // Not disconnectFromHost(): closing the descriptor while the client's next bytes are still
    // on their way would make the kernel answer them with RST instead of an orderly FIN.
    ::shutdown(int(connection->socket->socketDescriptor()), SHUT_WR);
    connection->shutDown = true;
}

void ScriptedServer::write(Connection *connection, const QByteArray &bytes)
{
    if (connection->closing || connection->ended) {
        qWarning("ScriptedServer: not writing to a connection that is closed or closing");
        return;
    }
    connection->socket->write(bytes);
    // Hands the bytes to the system now instead of at the next turn of the event loop.
    connection->socket->flush();
}

ScriptedServer::Connection *ScriptedServer::newest() const
{
    return m_connections.empty() ? nullptr : m_connections.back().get();
}

bool ScriptedServer::waitUntil(const std::function<bool()> &done, int ms)
{
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &ScriptedServer::clientConnected, &loop, &QEventLoop::quit);
    connect(this, &ScriptedServer::dataReceived, &loop, &QEventLoop::quit);
    connect(this, &ScriptedServer::clientClosed, &loop, &QEventLoop::quit);
    // Started once for the whole wait, so signals that do not meet the condition do not extend it.
    deadline.start(ms);
    // The condition is tested before the first wait, so something that has already happened
    // returns at once. Each signal leaves the inner loop for a new test, and the single-shot timer
    // is inactive once it has fired, which ends the wait.
    while (!done() && deadline.isActive())
        loop.exec();
    // Tested once more, so a condition met just at the deadline still counts.
    return done();
}
