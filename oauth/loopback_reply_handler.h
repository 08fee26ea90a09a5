#pragma once

#include "oauth_failure.h"

#include <QByteArray>
#include <QOAuthOobReplyHandler>
#include <QTcpServer>

#include <chrono>

class QTcpSocket;

// The program's end of the browser's redirect for a native app (RFC 8252 section 7.3): an HTTP
// listener on 127.0.0.1 on a free port that waits for the one answer carrying this sign-in's
// `state` and then closes. Any other request (another state, none, another path, too long, too
// slow) is answered with an error page and otherwise ignored, so that no local process can end
// the sign-in or speak for the provider. It also tells the token endpoint's refusals (RFC 6749
// section 5.2) and takes a token reply whatever its label, which Qt's own handler drops unsaid.
class LoopbackReplyHandler : public QOAuthOobReplyHandler {
    Q_OBJECT
public:
    // The most a request may send before its head is complete; a browser's is far smaller.
    static constexpr qsizetype MaxRequestSize = qsizetype(16) * 1024;
    // Connections open at once; more are dropped as they come.
    static constexpr int MaxConnections = 32;
    static constexpr std::chrono::milliseconds DefaultIdleLimit { 10000 };

    explicit LoopbackReplyHandler(QObject *parent = nullptr);
    ~LoopbackReplyHandler() override;

    // Listens on 127.0.0.1 on a free port; false when no port could be had.
    bool open();
    // Stops listening and drops every connection.
    void close();
    bool isListening() const { return m_server.isListening(); }
    quint16 port() const { return m_server.serverPort(); }
    // The `state` the browser's answer must carry; requests without it are ignored.
    void setExpectedState(const QByteArray &state) { m_state = state; }
    // How long a connection may take to send its request before it is dropped.
    void setIdleLimit(std::chrono::milliseconds limit) { m_idleLimit = limit; }

    // http://127.0.0.1:<port>/ as long as the flow needs it, also after the listener closed.
    QString callback() const override;
    void networkReplyFinished(QNetworkReply *reply) override;

signals:
    // The token endpoint refused, answered what is no token, or could not be reached.
    void tokenRequestFailed(const OAuthFailure &failure);

private:
    void takeConnections();
    void readRequest(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const QByteArray &status, const QString &text);

    QTcpServer m_server;
    QByteArray m_state;
    std::chrono::milliseconds m_idleLimit = DefaultIdleLimit;
    QString m_redirectUri;
};
