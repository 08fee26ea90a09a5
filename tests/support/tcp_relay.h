#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>

// Stands between the program and a server on 127.0.0.1: takes a connection where it listens,
// opens one to the server's port, passes the bytes on both ways and records them. The newest
// connection is the one it speaks of.
class TcpRelay : public QObject {
public:
    QByteArray fromClient;
    QByteArray fromServer;
    bool clientClosed = false;
    int connections = 0;
    quint16 connectedPort = 0; // the port the client connected to
    // Runs after each block from the client is recorded, before it is passed on.
    std::function<void()> onFromClient;

    TcpRelay();
    // Listens on address:port (0: any free port) and relays to 127.0.0.1:target.
    bool listen(const QHostAddress &address, quint16 port, quint16 target);
    quint16 port() const { return m_server.serverPort(); }
    // Bytes from the server not yet handed to the client's socket.
    qint64 pending() const { return m_client ? m_client->bytesToWrite() : 0; }
    // Ends the client's side with RST, as a failing peer would.
    void resetClient();
    // Ends the client's side in order (FIN), without any goodbye of TLS's own.
    void closeClient();

private:
    QTcpServer m_server;
    quint16 m_target = 0;
    QTcpSocket *m_client = nullptr;
    QTcpSocket *m_upstream = nullptr;
};
