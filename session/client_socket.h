#pragma once

#include "certificate_trust.h"
#include "client_identity.h"
#include "connector.h"
#include "secure_transport.h"
#include "session_error.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

#include <sys/types.h>

class QSocketNotifier;
class TlsEngine;

// The client socket: a non-blocking TCP connection, in clear or TLS, that tells a reset from an
// orderly close and a failed send from a queued one (ARCHITECTURE.md, "The socket").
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
    Security security() const { return m_security; }
    // Takes effect at the next open; another mode while connected raises SessionError.
    void setSecurity(Security security);
    // Whether a certificate that fails its check refuses the server (the default). Read at open.
    void setVerifyPeer(bool verify) { m_verifyPeer = verify; }
    // Certificates (PEM) trusted besides the system's, read at open. Tests use it; the program
    // trusts only the system's store.
    void setExtraCaCertificates(const QList<QByteArray> &pem) { m_extraCaCertificates = pem; }
    // The user's exception for the server about to be opened (its certificate passes although
    // it fails the check), or none. Read at open, used only with checking on.
    void setTrustedCertificate(const std::optional<TrustedCertificate> &trusted)
    {
        m_trusted = trusted;
    }
    // The client certificate presented to a server that asks for one (null: none), read at open.
    void setClientIdentity(const ClientIdentity &identity) { m_clientIdentity = identity; }
    const ClientIdentity &clientIdentity() const { return m_attemptIdentity; }

    // How long the program waits, in one place: for the connection (the name lookup and TCP,
    // from open()) and for the TLS handshake (from its start). Each ends in failed(), naming
    // the server and what it waited for. Read at open() and at the handshake's start; tests
    // shorten them.
    static constexpr int DefaultConnectLimitMs = 30 * 1000;
    static constexpr int DefaultHandshakeLimitMs = 30 * 1000;
    void setConnectLimit(int ms) { m_connectLimitMs = ms; }
    void setHandshakeLimit(int ms) { m_handshakeLimitMs = ms; }
    // Whether the server may end the TLS connection without close_notify, unreported. By
    // default such a cut is reported (failed()); the session allows it once QUIT has gone out,
    // after which servers commonly just close. Each new connection starts with the default.
    void setCutOffExpected(bool expected) { m_cutOffExpected = expected; }

    // True while the TCP connection is established.
    bool isActive() const { return m_fd >= 0; }
    // True from open() until the connection is made or the attempt has failed.
    bool isConnecting() const { return m_connector.isRunning(); }
    // Starts looking up the host and connecting, and returns without waiting. Raises
    // SessionError for what is wrong before anything starts (an empty host name, no socket).
    // Does nothing while connected, or while an attempt to the same host and port is under way.
    void open();
    // True once the TLS handshake has succeeded on this connection.
    bool isEncrypted() const;
    // What ties a sign-in to this TLS connection; empty in clear and before the handshake.
    ChannelBinding channelBinding() const;
    // In StartTls mode, after the server has accepted STLS: starts the handshake on the
    // connection. Raises SessionError when that cannot start.
    void startTls();
    // Hands the bytes to the connection in one send. Transmits nothing when not connected.
    // Raises SessionError when the send fails; the connection is closed then.
    // In a TLS mode, until TLS is up, transmits nothing and raises SessionError: no command,
    // and so no password, leaves in clear.
    void sendText(const QByteArray &bytes);
    // The one line that goes out in clear in StartTls mode: the request to start TLS.
    void sendInClear(const QByteArray &bytes);
    // Every byte waiting in the socket's receive buffer, possibly none. The buffer holds 256 KiB,
    // what the record and the pane take in a few milliseconds: what the system holds beyond that
    // comes with the next read notification, so that no single block keeps the window busy for
    // long, however fast the server sends, and a fast server costs few turns of the event loop.
    QByteArray receiveText();
    static constexpr qsizetype ReceiveBufferSize = qsizetype(256) * 1024;
    // Drops the connection (or the attempt) without a command to the server. Over TLS it ends
    // TLS first (close_notify), when the connection still allows it.
    void close();

    // The connected descriptor, or -1.
    int descriptor() const { return m_fd; }

signals:
    // The TCP connection is made (before any TLS handshake on it).
    void connected();
    // New bytes are waiting.
    void readyRead();
    // The connection attempt or the connection failed after open() returned.
    void failed(const QByteArray &className, const QString &message);
    // A TLS handshake has ended: established, or refused for its certificate (then failed()
    // follows, the connection already closed). Also for a new handshake the server asks for
    // later (TLS 1.2 renegotiation) that shows another certificate, or is refused for it.
    void tlsNegotiated(const TlsDetails &details);

private:
    void onConnected(int fd);
    void onHandshakeLimit();
    void onReadable();
    void onReadableTls();
    ssize_t receiveRaw(char *into, size_t size, int flags = 0);
    void onWritable();
    void startHandshake();
    void continueHandshake();
    TlsDetails handshakeDetails() const;
    void refuseHandshake(const QString &reason);
    void showRenewedCertificate();
    QString encryptHeld();
    bool flushTls();
    int transmit(const QByteArray &bytes);
    int drain();
    QString sendFailure(int error) const;
    void failSend(int error);
    void endRead(bool established, const QString &tlsError);
    QString refusedBeforeTls() const;
    Security ruleSecurity() const;
    void fail(const QString &message);
    void sendCloseNotify();
    static void dropNotifier(QSocketNotifier *&notifier);

    QString m_host;
    quint16 m_port = 0;
    Security m_security = Security::Plain;
    bool m_verifyPeer = true;
    QList<QByteArray> m_extraCaCertificates;
    std::optional<TrustedCertificate> m_trusted;
    ClientIdentity m_clientIdentity;

    // The attempt under way.
    QString m_attemptHost;
    quint16 m_attemptPort = 0;
    Security m_attemptSecurity = Security::Plain;
    bool m_attemptVerifyPeer = true;
    std::optional<TrustedCertificate> m_attemptTrusted;
    ClientIdentity m_attemptIdentity;
    int m_connectLimitMs = DefaultConnectLimitMs;
    int m_handshakeLimitMs = DefaultHandshakeLimitMs;
    Connector m_connector;

    // The connection.
    int m_fd = -1;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QByteArray m_unsent;
    bool m_endSeen = false; // the server closed TCP
    bool m_closeNotifySeen = false; // the server ended TLS
    bool m_cutOffExpected = false;
    int m_readError = 0;

    // TLS on the connection: from the start of the handshake until the connection closes.
    std::unique_ptr<TlsEngine> m_tls;
    QTimer m_handshakeLimit;
    QByteArray m_plain; // decrypted bytes not yet taken by receiveText()
    QByteArray m_heldPlain; // to send once the server's new handshake has ended
    QString m_shownFingerprint; // of the certificate tlsNegotiated() showed last
};
