#pragma once

#include "tls_peer.h"

#include <QByteArray>
#include <QList>
#include <QObject>

struct Gsasl;
struct Gsasl_session;

// A POP3S server that signs in with SCRAM, channel binding included, by GNU SASL's server side:
// a real SCRAM server, which no Dovecot of the tests offers with a binding. It lives in the
// test's own thread on a free port of 127.0.0.1, takes one client, greets it once TLS is up
// (POP3S) or in clear at once (STLS), answers STLS, CAPA (SASL SCRAM-SHA-1 SCRAM-SHA-256
// SCRAM-SHA-1-PLUS SCRAM-SHA-256-PLUS), AUTH for those four and QUIT, and says "+OK" only when the
// library has checked the client's proof and the binding data. The binding data it checks are its
// own connection's, or with Binding::Relayed another connection's, as a relay in the middle would
// have.
//
//     ScramPlusServer server(TlsPeer::Versions::Any, ScramPlusServer::Binding::Own);
//     QVERIFY(server.listen());
//     ... the client connects to 127.0.0.1:server.port() over POP3S, trusting
//     server.certificate(), and signs in as ScramPlusServer::User ...
//     QVERIFY(server.waitForResult());
//     QCOMPARE(server.result(), QByteArray("GSASL_OK"));
class ScramPlusServer : public QObject {
    Q_OBJECT
public:
    enum class Binding { Own, Relayed };
    static constexpr const char *User = "ivan";
    static constexpr const char *Password = "pencil-scram";

    ScramPlusServer(
        TlsPeer::Versions versions, Binding binding, TlsPeer::Start start = TlsPeer::Start::AtOnce);
    ~ScramPlusServer() override;
    ScramPlusServer(const ScramPlusServer &) = delete;
    ScramPlusServer &operator=(const ScramPlusServer &) = delete;

    bool listen() { return m_peer.listen(); }
    quint16 port() const { return m_peer.port(); }
    QByteArray certificate() const { return m_peer.certificate(); }

    // The client's messages of the last AUTH, decoded (its first names the binding: "n,,",
    // "y,,", "p=tls-exporter,,").
    const QList<QByteArray> &clientMessages() const { return m_clientMessages; }
    // The binding type the library asked the server for, empty when it asked for none.
    const QByteArray &bindingAsked() const { return m_bindingAsked; }
    // How the last AUTH ended: the library's status name ("GSASL_OK",
    // "GSASL_AUTHENTICATION_ERROR", ...), empty while it is under way.
    const QByteArray &result() const { return m_result; }
    bool waitForResult(int ms = 10000);

private:
    int provide(Gsasl_session *session, int property);
    void onAdvanced();
    void answer(const QByteArray &line);
    void startAuth(const QByteArray &mechanism, const QByteArray &initial);
    void step(const QByteArray &line);
    void finish(int status);

    TlsPeer m_peer;
    Binding m_binding = Binding::Own;
    bool m_startTls = false; // TLS starts on STLS
    Gsasl *m_context = nullptr;
    Gsasl_session *m_session = nullptr;
    bool m_greeted = false;
    qsizetype m_taken = 0; // how much of the peer's plain text has been read as lines
    bool m_awaitingLastWord = false; // the server's signature went out; "+OK" follows
    QList<QByteArray> m_clientMessages;
    QByteArray m_bindingAsked;
    QByteArray m_result;
};
