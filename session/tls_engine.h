#pragma once

#include "certificate_text.h"
#include "client_identity.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

// One TLS client over memory buffers, and the only place that speaks to the TLS library: the
// socket feeds it the bytes it read from the connection and sends the bytes it takes out.
class TlsEngine {
public:
    // A client for `host` (a name as the user typed it, or an address), checking the server's
    // certificate against the system's trusted ones and `extraCa` (PEM). Null when the library
    // cannot make one; takeError() says why then. `trustedSha256`: the SHA-256 of the one server
    // certificate the user trusts for this server and port although it fails the check (empty
    // for none); with checking on, a server certificate with exactly that fingerprint passes.
    // `identity`, when not null, is presented to a server that asks for a client certificate.
    static std::unique_ptr<TlsEngine> create(const QString &host, bool verifyPeer,
        const QList<QByteArray> &extraCa, const QByteArray &trustedSha256 = {},
        const ClientIdentity &identity = {});
    ~TlsEngine();
    TlsEngine(const TlsEngine &) = delete;
    TlsEngine &operator=(const TlsEngine &) = delete;

    // Ciphertext read from the connection.
    void feed(const char *data, qsizetype size);
    // Ciphertext to send, possibly none; taken out, so each byte is handed over once.
    QByteArray takeOutput();

    enum class Progress { Done, Waiting, Failed };
    // Takes the handshake as far as the bytes fed so far allow.
    Progress handshake();
    bool isEstablished() const;
    // The handshake failed because the certificate failed its check, with checking on.
    bool certificateRefused() const;
    // The server's certificate failed the check and was let through only because its
    // fingerprint is the one the user trusts.
    bool trustedByUser() const;
    HandshakeFacts facts() const;
    // The binding a -PLUS sign-in sends: tls-exporter on TLS 1.3, tls-unique on TLS 1.2; empty
    // before the handshake has ended.
    ChannelBinding channelBinding() const;

    // How the server's side of TLS stands after a read.
    enum class ReadEnd { Open, Closed, Failed };
    // Appends to `into` every byte of plain text the ciphertext fed so far holds. Closed: the
    // server ended TLS in order (close_notify).
    ReadEnd read(QByteArray &into);
    enum class WriteResult { Written, Waiting, Failed };
    // Encrypts the bytes, all or none. Waiting: a new handshake the server asked for must end
    // first; hand over the same bytes again (more may follow them) once more has been read.
    WriteResult write(const QByteArray &bytes);
    // True once after each new handshake the server asked for (TLS 1.2 renegotiation) has
    // ended; facts() tell what it showed.
    bool takeRenegotiated();
    // A new handshake the server asked for is under way.
    bool isRenegotiating() const;

    // Ends TLS from this side: close_notify is among the output then. Nothing after a failure.
    void closeNotify();

    // The newest error the library has noted on this thread, "" for none; the queue is emptied.
    static QString takeError();

private:
    struct Library;
    explicit TlsEngine(std::unique_ptr<Library> library);

    std::unique_ptr<Library> m_library;
};
