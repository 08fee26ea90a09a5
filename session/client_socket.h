#pragma once

#include "session_error.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class QTcpSocket;

// The window's client socket: a non-blocking TCP connection with the few rules the session
// relies on. Host and port refuse to change while connected; open starts the attempt and returns
// at once; every waiting byte is handed over by receiveText(). Failures found after open has
// returned are announced by failed().
class ClientSocket : public QObject {
    Q_OBJECT
public:
    explicit ClientSocket(QObject *parent = nullptr);
    ~ClientSocket() override;

    QString host() const { return m_host; }
    // A name equal to the stored one, ignoring ASCII letter case, changes nothing; another name
    // while connected raises SessionError.
    void setHost(const QString &host);
    quint16 port() const { return m_port; }
    void setPort(quint16 port);

    // True while the TCP connection is established.
    bool isActive() const;
    // Starts looking up the host and connecting, and returns without waiting. Raises
    // SessionError for what is wrong before anything starts (an empty host name). Does nothing
    // while connected, or while an attempt to the same host and port is under way.
    void open();
    // Hands the bytes to the connection in one send. Transmits nothing when not connected.
    // Raises SessionError when the send fails; the connection is closed then.
    void sendText(const QByteArray &bytes);
    // Every byte waiting, possibly none.
    QByteArray receiveText();
    // Drops the connection without a word to the server.
    void close();

    QTcpSocket *socket() const { return m_socket; }

signals:
    // New bytes are waiting.
    void readyRead();
    // The connection attempt or the connection failed after open() returned.
    void failed(const QByteArray &className, const QString &message);

private:
    void onError();

    QTcpSocket *m_socket = nullptr;
    QString m_host;
    quint16 m_port = 0;
    QString m_attemptHost;
    quint16 m_attemptPort = 0;
    bool m_sending = false;
    QString m_sendError;
};
