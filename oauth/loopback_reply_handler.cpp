#include "loopback_reply_handler.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QUrlQuery>

LoopbackReplyHandler::LoopbackReplyHandler(QObject *parent)
    : QOAuthHttpServerReplyHandler(QHostAddress::LocalHost, 0, parent)
{
    // Qt's handler listens from its construction; this one only from open(), and a refresh
    // never does.
    close();
    setCallbackText(QStringLiteral("pop3desk: ответ получен, окно браузера можно закрыть."));
    // The first request is the answer; any later one finds the port closed. Connected before
    // the flow's own handling, which asks callback() for the same address afterwards.
    connect(this, &QAbstractOAuthReplyHandler::callbackReceived, this,
        &QOAuthHttpServerReplyHandler::close);
}

bool LoopbackReplyHandler::open()
{
    // An empty path: the redirect URI is http://127.0.0.1:<port>/ (RFC 8252 section 7.3).
    setCallbackPath(QString());
    if (!listen(QHostAddress::LocalHost, 0))
        return false;
    m_redirectUri = QStringLiteral("http://127.0.0.1:%1/").arg(port());
    return true;
}

QString LoopbackReplyHandler::callback() const { return m_redirectUri; }

void LoopbackReplyHandler::networkReplyFinished(QNetworkReply *reply)
{
    // Qt's handler reads the body only of a successful reply; peek so that it still can.
    const QByteArray body = reply->peek(reply->bytesAvailable());
    QJsonParseError parseError;
    const QJsonObject answer = QJsonDocument::fromJson(body, &parseError).object();
    if (answer.contains(QStringLiteral("error"))) {
        emit tokenRequestFailed({ answer.value(QStringLiteral("error")).toString(),
            answer.value(QStringLiteral("error_description")).toString() });
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status != 0)
            emit tokenRequestFailed({ QStringLiteral("bad_response"),
                QStringLiteral("HTTP %1 %2")
                    .arg(status)
                    .arg(
                        reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()) });
        else
            emit tokenRequestFailed({ QStringLiteral("provider_unreachable"),
                QStringLiteral("%1: %2").arg(reply->url().host(), reply->errorString()) });
        return;
    }
    // RFC 6749 section 5.1: a JSON object with the token; anything else Qt would drop unsaid.
    if (parseError.error != QJsonParseError::NoError
        || answer.value(QStringLiteral("access_token")).toString().isEmpty()) {
        emit tokenRequestFailed({ QStringLiteral("bad_response"),
            QStringLiteral("нет access_token в ответе %1")
                .arg(reply->url().toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo)) });
        return;
    }
    QOAuthHttpServerReplyHandler::networkReplyFinished(reply);
}
