#pragma once

#include "oauth_failure.h"

#include <QOAuthHttpServerReplyHandler>

// The program's end of the browser's redirect for a native app (RFC 8252 section 7.3): an HTTP
// listener on 127.0.0.1 on a free port that takes exactly one answer and closes. It also tells
// the token endpoint's refusals (RFC 6749 section 5.2), which Qt's own handler only logs.
class LoopbackReplyHandler : public QOAuthHttpServerReplyHandler {
    Q_OBJECT
public:
    explicit LoopbackReplyHandler(QObject *parent = nullptr);

    // Listens on 127.0.0.1 on a free port; false when no port could be had.
    bool open();
    // http://127.0.0.1:<port>/ as long as the flow needs it, also after the listener closed.
    QString callback() const override;
    void networkReplyFinished(QNetworkReply *reply) override;

Q_SIGNALS:
    // The token endpoint refused, answered what is no token, or could not be reached.
    void tokenRequestFailed(const OAuthFailure &failure);

private:
    QString m_redirectUri;
};
