#pragma once

#include "session_error.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

class QHostInfo;
class QSocketNotifier;

// The window's client socket: a non-blocking TCP connection with the few rules the session
// relies on. Host and port refuse to change while connected; open starts the name lookup and
// the connection and returns at once; waiting bytes are handed over by receiveText().
// Failures found after open has returned are announced by failed(); an orderly close by the
// server is quiet.
//
// It does its own reads and writes on the descriptor so that it can tell a reset from an
// orderly close and a failed send from a queued one, which the POP3 user needs to see.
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
    bool isActive() const { return m_fd >= 0; }
    // True from open() until the connection is made or the attempt has failed.
    bool isConnecting() const { return m_lookupId >= 0 || m_connectingFd >= 0; }
    // Starts looking up the host and connecting, and returns without waiting. Raises
    // SessionError for what is wrong before anything starts (an empty host name, no socket).
    // Does nothing while connected, or while an attempt to the same host and port is under way.
    void open();
    // Hands the bytes to the connection in one send. Transmits nothing when not connected.
    // Raises SessionError when the send fails; the connection is closed then.
    void sendText(const QByteArray &bytes);
    // Every byte waiting in the socket's receive buffer, possibly none. The buffer holds 64 KiB:
    // what the system holds beyond that comes with the next read notification, so that no
    // single block keeps the window busy for long, however fast the server sends.
    QByteArray receiveText();
    static constexpr qsizetype ReceiveBufferSize = qsizetype(64) * 1024;
    // Drops the connection (or the attempt) without a word to the server.
    void close();

    // The connected descriptor, or -1.
    int descriptor() const { return m_fd; }

signals:
    // New bytes are waiting.
    void readyRead();
    // The connection attempt or the connection failed after open() returned.
    void failed(const QByteArray &className, const QString &message);

private:
    void onLookedUp(const QHostInfo &info);
    void tryNextAddress();
    void onConnectFinished();
    void onReadable();
    void onWritable();
    void fail(const QString &message);
    void stopAttempt();
    static void dropNotifier(QSocketNotifier *&notifier);

    QString m_host;
    quint16 m_port = 0;

    // The attempt under way.
    QString m_attemptHost;
    quint16 m_attemptPort = 0;
    int m_lookupId = -1;
    QList<QHostAddress> m_addresses;
    int m_connectingFd = -1;
    int m_lastConnectError = 0;
    QSocketNotifier *m_connectNotifier = nullptr;

    // The connection.
    int m_fd = -1;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QByteArray m_unsent;
    bool m_endSeen = false;
    int m_readError = 0;
};
