#include "client_socket.h"

#include <QTcpSocket>

#include <cerrno>
#include <sys/socket.h>

namespace {

const QByteArray errorClass = QByteArrayLiteral("ESocketError");

bool equalsIgnoringAsciiCase(const QString &a, const QString &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        char16_t x = a[i].unicode();
        char16_t y = b[i].unicode();
        if (x >= 'A' && x <= 'Z')
            x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z')
            y += 'a' - 'A';
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

ClientSocket::ClientSocket(QObject *parent)
    : QObject(parent)
    , m_socket(new QTcpSocket(this))
{
    connect(m_socket, &QTcpSocket::readyRead, this, &ClientSocket::readyRead);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &ClientSocket::onError);
}

ClientSocket::~ClientSocket()
{
    // Leaving the program closes the connection without any further command.
    m_socket->disconnect(this);
    m_socket->abort();
}

void ClientSocket::setHost(const QString &host)
{
    if (equalsIgnoringAsciiCase(host, m_host))
        return;
    if (isActive())
        throw SessionError(errorClass,
            QStringLiteral("Нельзя сменить сервер при активном соединении с %1").arg(m_host));
    m_host = host;
}

void ClientSocket::setPort(quint16 port)
{
    if (port == m_port)
        return;
    if (isActive())
        throw SessionError(errorClass, QStringLiteral("Нельзя сменить порт при активном соединении"));
    m_port = port;
}

bool ClientSocket::isActive() const
{
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

void ClientSocket::open()
{
    if (isActive())
        return;
    if (m_host.isEmpty())
        throw SessionError(errorClass, QStringLiteral("Не указано имя сервера"));
    const auto state = m_socket->state();
    if (state == QAbstractSocket::HostLookupState || state == QAbstractSocket::ConnectingState) {
        // A second connect while the first is still under way: keep it if it goes to the same
        // place, otherwise the user has corrected the name and wants the new one.
        if (equalsIgnoringAsciiCase(m_attemptHost, m_host) && m_attemptPort == m_port)
            return;
        m_socket->abort();
    } else if (state != QAbstractSocket::UnconnectedState) {
        m_socket->abort();
    }
    m_attemptHost = m_host;
    m_attemptPort = m_port;
    m_socket->connectToHost(m_host, m_port);
}

void ClientSocket::sendText(const QByteArray &bytes)
{
    if (!isActive())
        return;
    m_sending = true;
    m_sendError.clear();
    const qint64 written = m_socket->write(bytes);
    if (written == bytes.size())
        m_socket->flush();
    m_sending = false;
    if (written != bytes.size() && m_sendError.isEmpty())
        m_sendError = m_socket->errorString();
    if (!m_sendError.isEmpty()) {
        m_socket->abort();
        throw SessionError(errorClass, QStringLiteral("Ошибка передачи: %1").arg(m_sendError));
    }
}

QByteArray ClientSocket::receiveText()
{
    return m_socket->readAll();
}

void ClientSocket::close()
{
    m_socket->abort();
}

void ClientSocket::onError()
{
    const auto error = m_socket->error();
    if (m_sending) {
        // sendText() raises this one itself.
        m_sendError = m_socket->errorString();
        return;
    }
    QString message;
    switch (error) {
    case QAbstractSocket::RemoteHostClosedError: {
        // An orderly close (as after QUIT) is quiet; a reset is a failure.
        int soError = 0;
        socklen_t len = sizeof soError;
        const auto fd = m_socket->socketDescriptor();
        if (fd == -1 || ::getsockopt(int(fd), SOL_SOCKET, SO_ERROR, &soError, &len) != 0
            || soError != ECONNRESET)
            return;
        message = QStringLiteral("Соединение с сервером %1 сброшено").arg(m_attemptHost);
        break;
    }
    case QAbstractSocket::HostNotFoundError:
        message = QStringLiteral("Сервер %1 не найден").arg(m_attemptHost);
        break;
    case QAbstractSocket::ConnectionRefusedError:
        message = QStringLiteral("Сервер %1 отказал в соединении на порту %2")
                      .arg(m_attemptHost)
                      .arg(m_attemptPort);
        break;
    default:
        message = QStringLiteral("Ошибка соединения с сервером %1: %2")
                      .arg(m_attemptHost, m_socket->errorString());
        break;
    }
    emit failed(errorClass, message);
}
