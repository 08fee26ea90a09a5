#pragma once

#include <QByteArray>
#include <QObject>
#include <QTcpServer>

#include <functional>
#include <memory>
#include <vector>

class QTcpSocket;

// A POP3 peer that a test scripts by hand. It listens on a free port of 127.0.0.1 and lives in
// the test's own thread: everything happens while the test waits (waitFor..., QSignalSpy::wait,
// QTRY_...), so there is no locking and nothing runs behind the test's back.
//
// What it does on its own:
//  - on each new connection it writes the greeting (setGreeting), exactly as given;
//  - it records every byte each client sends (received(), receivedAll());
//  - for each complete line the client sends (ended by CR LF; the line is handed over without
//    the CR LF), it asks the replier and writes back whatever non-empty bytes it returns, at
//    once and in order, so pipelined commands get their replies in order;
//  - after answering a line whose first word is QUIT (any case) it closes the connection in an
//    orderly way, unless setCloseOnQuit(false).
// Everything else is up to the test: send() raw bytes at any time (half a reply, a reply with
// a bare LF, a reply nobody asked for), closeClient() or resetClient() in the middle of a reply.
//
// Example:
//
//     ScriptedServer server;
//     QVERIFY(server.listen());
//     server.setGreeting("+OK ready\r\n");
//     server.setReplier([](const QByteArray &line) -> QByteArray {
//         if (line.startsWith("RETR "))
//             return {}; // answered by hand below
//         return ScriptedServer::pop3Replier(line);
//     });
//     session.connectToHost("127.0.0.1", server.port());   // the code under test
//     QVERIFY(server.waitForReceived("RETR 1\r\n"));
//     server.send("+OK\r\nSubject: cut off");
//     server.resetClient();
//     QTRY_VERIFY(session.hasFailed());
class ScriptedServer : public QObject {
    Q_OBJECT
public:
    using Replier = std::function<QByteArray(const QByteArray &line)>;

    explicit ScriptedServer(QObject *parent = nullptr);
    ~ScriptedServer() override;

    // Listens on 127.0.0.1, on a port the system picks.
    bool listen();
    // listen(), then greets with "+OK ready" and answers with `replier`: how most window tests
    // begin.
    bool listenReady(Replier replier = &ScriptedServer::pop3Replier);
    quint16 port() const;

    void setGreeting(const QByteArray &bytes);
    // An empty replier (the default) answers nothing.
    void setReplier(Replier replier);
    void setCloseOnQuit(bool close);

    // A small, well-behaved mailbox of two messages (120 and 200 octets):
    // USER, PASS, DELE n, NOOP, QUIT -> "+OK ..."; STAT; LIST and LIST n; RETR n; TOP n k
    // (dot-stuffed multi-line replies); anything else, or a message number other than 1 or 2,
    // -> "-ERR ...". Command words are matched in any case.
    static QByteArray pop3Replier(const QByteArray &line);
    // Message n (1 or 2) of that mailbox as stored, CRLF line ends, not dot-stuffed.
    static QByteArray pop3Message(int number);

    // Waits until a client has connected; returns at once if one already has.
    bool waitForConnection(int ms = 5000);
    // Waits until at least `count` clients have connected since listen().
    bool waitForConnections(int count, int ms = 5000);
    int connectionCount() const;
    // The newest connection, or nullptr. It stays a valid object (possibly unconnected) for the
    // server's whole life.
    QTcpSocket *client() const;

    // Writes to the newest connection and flushes. Ignored (with a warning) when the server has
    // closed or reset that connection.
    void send(const QByteArray &bytes);

    // Every byte the newest client has sent, in order.
    QByteArray received() const;
    // Every byte all clients have sent, connection after connection.
    QByteArray receivedAll() const;
    // Waits until received() contains `bytes` anywhere.
    bool waitForReceived(const QByteArray &bytes, int ms = 5000);

    // Orderly close of the newest connection: once everything written has gone out, the server
    // sends FIN (shutdown of its sending side). It still reads and records what the client sends
    // until the client closes its side too.
    void closeClient();
    // Aborts the newest connection with RST (SO_LINGER {1, 0}, then close): the client sees a
    // connection reset, and any unread data on either side is thrown away.
    // Note: QTcpSocket reports a reset exactly like an orderly close (RemoteHostClosedError,
    // "The remote host closed the connection"); only the kernel's view tells them apart.
    void resetClient();
    // Waits until the newest connection has ended: the client closed its side (the server read
    // end of file), the connection was reset, or resetClient() was called.
    bool waitForClientClosed(int ms = 5000);

Q_SIGNALS:
    void clientConnected();
    void dataReceived();
    void clientClosed();

private:
    struct Connection {
        QTcpSocket *socket = nullptr;
        QByteArray received;
        qsizetype lineStart = 0; // where the next unanswered line begins in `received`
        bool closing = false; // closeClient() was called: no more writes
        bool shutDown = false; // FIN has been sent
        bool ended = false;
    };

    void onNewConnection();
    void onReadyRead(Connection *connection);
    void onEnded(Connection *connection);
    void close(Connection *connection);
    void shutDownIfFlushed(Connection *connection);
    void write(Connection *connection, const QByteArray &bytes);
    Connection *newest() const;
    bool waitUntil(const std::function<bool()> &done, int ms);

    QTcpServer m_server;
    std::vector<std::unique_ptr<Connection>> m_connections;
    QByteArray m_greeting;
    Replier m_replier;
    bool m_closeOnQuit = true;
};
