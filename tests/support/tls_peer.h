#pragma once

#include <QByteArray>
#include <QObject>
#include <QTcpServer>

#include <memory>

class QTcpSocket;

// A TLS server that a test drives by hand, for what a real server does not do on request: end
// TLS in a chosen way, or ask for a new handshake (TLS 1.2 renegotiation). It listens on a free
// port of 127.0.0.1, takes one client and lives in the test's own thread (everything happens while
// the test waits). It presents a self-signed certificate for 127.0.0.1 (certificate(), to hand to
// the client as trusted), and another one (renewedCertificate()) in a new handshake when asked to.
//
//     TlsPeer peer;
//     QVERIFY(peer.listen());
//     ... the client connects to 127.0.0.1:peer.port() over TLS, trusting peer.certificate() ...
//     QVERIFY(peer.waitForEstablished());
//     peer.send("+OK ready\r\n");
//     QVERIFY(peer.waitForReceived("QUIT\r\n"));
//     peer.cutOff(); // FIN without close_notify
class TlsPeer : public QObject {
    Q_OBJECT
public:
    enum class Versions { Any, Tls12Only };
    // When TLS starts: as the client connects (POP3S), or when the test calls startTls() (STLS).
    enum class Start { AtOnce, OnRequest };
    explicit TlsPeer(Versions versions = Versions::Any, Start start = Start::AtOnce);
    ~TlsPeer() override;

    bool listen();
    quint16 port() const { return m_server.serverPort(); }
    QByteArray certificate() const;
    QByteArray renewedCertificate() const;

    // STLS: the next client is greeted with `greeting` in clear, and everything stays in clear
    // (sendInClear(), received()) until startTls() begins the handshake.
    void startInClear(const QByteArray &greeting);
    void sendInClear(const QByteArray &bytes);

    bool waitForEstablished(int ms = 5000);
    bool isEstablished() const { return m_established; }
    // The server's side of the channel binding of this connection, for the type the client
    // names: "tls-exporter" (RFC 9266) or "tls-unique" (RFC 5929); empty for another type.
    QByteArray channelBinding(const QByteArray &type) const;
    // Encrypts and sends plain text; before TLS has started, sends it in clear.
    void send(const QByteArray &plain);
    // With Start::OnRequest or after startInClear(): what the client sends from now on is its
    // side of the handshake.
    void startTls();
    // The plain text the client has sent.
    QByteArray received() const { return m_received; }
    bool waitForReceived(const QByteArray &bytes, int ms = 5000);

    // Closes TCP without ending TLS first.
    void cutOff();
    // Ends TLS (close_notify), then closes TCP.
    void closeTls();
    // Waits until the client has ended TLS (its close_notify has arrived).
    bool waitForCloseNotify(int ms = 5000);

    // TLS 1.2: asks the client for a new handshake (HelloRequest), presenting the renewed
    // certificate in it if asked to, and holds whatever the client sends from now on until
    // release(): the client stays in the middle of the new handshake.
    void renegotiate(bool renewedCertificate);
    // Waits until the client has answered the request (and the answer is held).
    bool waitForHeld(int ms = 5000);
    // Takes in what was held, and whatever comes after it.
    void release();

signals:
    // A client connected, or bytes from it were taken in: the handshake went on, or plain text
    // arrived.
    void advanced();

private:
    struct Tls;

    void onNewConnection();
    void onReadyRead();
    void take(const QByteArray &raw);
    void flush();

    QTcpServer m_server;
    QTcpSocket *m_client = nullptr;
    std::unique_ptr<Tls> m_tls;
    QByteArray m_received;
    bool m_tlsStarted = false;
    bool m_established = false;
    bool m_closeNotifyReceived = false;
    bool m_holding = false;
    QByteArray m_clearGreeting;
    QByteArray m_held;
};
