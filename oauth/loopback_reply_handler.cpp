#include "loopback_reply_handler.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

namespace {

QByteArray page(const QString &text)
{
    return QStringLiteral(
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>pop3desk</title>"
        "</head><body><p>%1</p></body></html>")
        .arg(text.toHtmlEscaped())
        .toUtf8();
}

// Where the head of an HTTP request ends (RFC 9112 section 2.2 allows a bare LF), or -1.
qsizetype headEnd(const QByteArray &bytes)
{
    const qsizetype crlf = bytes.indexOf("\r\n\r\n");
    const qsizetype lf = bytes.indexOf("\n\n");
    if (crlf < 0)
        return lf;
    return lf < 0 ? crlf : std::min(crlf, lf);
}

} // namespace

LoopbackReplyHandler::LoopbackReplyHandler(QObject *parent)
    : QOAuthOobReplyHandler(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &LoopbackReplyHandler::takeConnections);
}

LoopbackReplyHandler::~LoopbackReplyHandler() { close(); }

bool LoopbackReplyHandler::open()
{
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        return false;
    // An empty path: the redirect URI is http://127.0.0.1:<port>/ (RFC 8252 section 7.3).
    m_redirectUri = QStringLiteral("http://127.0.0.1:%1/").arg(m_server.serverPort());
    return true;
}

void LoopbackReplyHandler::close()
{
    m_server.close();
    const auto sockets = m_server.findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly);
    for (QTcpSocket *socket : sockets) {
        socket->disconnect(this);
        // One that has its answer may still be sending it; the rest go at once.
        if (socket->bytesToWrite() == 0)
            socket->abort();
    }
}

QString LoopbackReplyHandler::callback() const { return m_redirectUri; }

void LoopbackReplyHandler::takeConnections()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        if (m_server.findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly).size()
            > MaxConnections) {
            socket->abort();
            continue;
        }
        // The socket buffers no more than a request may hold; the rest waits in the system.
        socket->setReadBufferSize(MaxRequestSize + 1);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequest(socket); });
        // A connection that sends no request in time is dropped, as is one that still holds
        // the connection after its answer.
        QTimer::singleShot(m_idleLimit, socket, [socket] { socket->abort(); });
    }
}

void LoopbackReplyHandler::readRequest(QTcpSocket *socket)
{
    const QByteArray bytes = socket->peek(socket->bytesAvailable());
    const qsizetype end = headEnd(bytes);
    if (end < 0) {
        if (bytes.size() > MaxRequestSize) {
            socket->disconnect(this);
            socket->abort();
        }
        return;
    }
    socket->disconnect(this);
    socket->read(end);
    const QByteArray line = bytes.left(bytes.indexOf('\n')).trimmed();
    const QList<QByteArray> parts = line.split(' ');
    const QUrl target
        = parts.size() == 3 ? QUrl(QString::fromLatin1(parts[1]), QUrl::StrictMode) : QUrl();
    const QUrlQuery query(target);
    // Only the answer to this sign-in counts: a request that lacks its `state` is somebody
    // else's, whatever it says (RFC 6749 section 10.12), and cannot end the sign-in.
    if (parts.value(0) != "GET" || !target.isValid() || target.path() != u"/" || m_state.isEmpty()
        || query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded).toLatin1()
            != m_state) {
        answer(socket, "400 Bad Request",
            QStringLiteral("pop3desk: этот запрос не относится ко входу через OAuth2."));
        return;
    }
    answer(
        socket, "200 OK", QStringLiteral("pop3desk: ответ получен, окно браузера можно закрыть."));
    QVariantMap values;
    const auto items = query.queryItems(QUrl::FullyDecoded);
    for (const auto &[key, value] : items)
        values.insert(key, value);
    close();
    emit callbackReceived(values);
}

void LoopbackReplyHandler::answer(QTcpSocket *socket, const QByteArray &status, const QString &text)
{
    const QByteArray body = page(text);
    socket->write("HTTP/1.1 " + status
        + "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
          "Connection: close\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    socket->disconnectFromHost();
}

void LoopbackReplyHandler::networkReplyFinished(QNetworkReply *reply)
{
    const QByteArray body = reply->readAll();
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
    // RFC 6749 section 5.1: a JSON object with the token. Some providers label it text/plain,
    // which Qt's handler drops without a word: the body decides, not the label.
    if (parseError.error != QJsonParseError::NoError
        || answer.value(QStringLiteral("access_token")).toString().isEmpty()) {
        emit tokenRequestFailed({ QStringLiteral("bad_response"),
            QStringLiteral("нет access_token в ответе %1 (%2)")
                .arg(reply->url().toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo),
                    reply->header(QNetworkRequest::ContentTypeHeader).toString()) });
        return;
    }
    emit tokensReceived(answer.toVariantMap());
}
