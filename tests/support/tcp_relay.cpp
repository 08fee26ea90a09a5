/*
 * Relays bytes through Qt signals set up in the constructor, so data moves only while an event
 * loop runs. Each accepted client gets a new upstream socket, and both members then point at the
 * newest pair.
 */
#include "tcp_relay.h"

#include <sys/socket.h>

TcpRelay::TcpRelay()
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        m_client = m_server.nextPendingConnection();
        ++connections;
        connectedPort = m_client->localPort();
        m_upstream = new QTcpSocket(this);
        m_upstream->connectToHost(QHostAddress::LocalHost, m_target);
        connect(m_client, &QTcpSocket::readyRead, this, [this] {
            const QByteArray b = m_client->readAll();
            fromClient += b;
            if (onFromClient)
                onFromClient();
            // Bytes that arrive before the upstream connection is up wait in its write buffer.
            m_upstream->write(b);
        });
        connect(m_upstream, &QTcpSocket::readyRead, this, [this] {
            const QByteArray b = m_upstream->readAll();
            fromServer += b;
            m_client->write(b);
        });
        // disconnectFromHost() first sends what is still buffered, so the client gets the server's
        // last bytes before the FIN.
        connect(m_upstream, &QTcpSocket::disconnected, m_client, &QTcpSocket::disconnectFromHost);
        connect(m_client, &QTcpSocket::disconnected, this, [this] { clientClosed = true; });
    });
}

bool TcpRelay::listen(const QHostAddress &address, quint16 port, quint16 target)
{
    m_target = target;
    return m_server.listen(address, port);
}

void TcpRelay::resetClient()
{
    // Linger on with zero seconds makes the close send RST and drop unsent data; it must be set
    // while the descriptor is still open.
    const linger reset { 1, 0 };
    ::setsockopt(int(m_client->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    m_client->abort();
}

void TcpRelay::closeClient() { m_client->disconnectFromHost(); }
