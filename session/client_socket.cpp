#include "client_socket.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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

QString systemMessage(int error) { return QString::fromLocal8Bit(::strerror(error)); }

} // namespace

ClientSocket::ClientSocket(QObject *parent)
    : QObject(parent)
{
}

ClientSocket::~ClientSocket()
{
    // Leaving the program closes the connection without any further command.
    close();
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
        throw SessionError(
            errorClass, QStringLiteral("Нельзя сменить порт при активном соединении"));
    m_port = port;
}

void ClientSocket::open()
{
    if (isActive())
        return;
    if (m_host.isEmpty())
        throw SessionError(errorClass, QStringLiteral("Не указано имя сервера"));
    if (isConnecting()) {
        // A second connect while the first is still under way: keep it if it goes to the same
        // place; otherwise the user has corrected the name and wants the new one.
        if (equalsIgnoringAsciiCase(m_attemptHost, m_host) && m_attemptPort == m_port)
            return;
        stopAttempt();
    }
    m_attemptHost = m_host;
    m_attemptPort = m_port;
    m_lastConnectError = 0;
    // The answer is delivered to the application object, which outlives every lookup: when
    // this socket goes first, the answer is simply dropped (a lookup whose receiver dies before
    // it answers is never freed).
    QPointer<ClientSocket> self(this);
    m_lookupId = QHostInfo::lookupHost(
        m_host, QCoreApplication::instance(), [self](const QHostInfo &info) {
            if (self)
                self->onLookedUp(info);
        });
}

void ClientSocket::onLookedUp(const QHostInfo &info)
{
    if (info.lookupId() != m_lookupId)
        return;
    m_lookupId = -1;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        fail(QStringLiteral("Сервер %1 не найден").arg(m_attemptHost));
        return;
    }
    m_addresses = info.addresses();
    tryNextAddress();
}

void ClientSocket::tryNextAddress()
{
    while (!m_addresses.isEmpty()) {
        const QHostAddress address = m_addresses.takeFirst();
        sockaddr_storage storage {};
        socklen_t length = 0;
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            auto *in = reinterpret_cast<sockaddr_in *>(&storage);
            in->sin_family = AF_INET;
            in->sin_port = htons(m_attemptPort);
            in->sin_addr.s_addr = htonl(address.toIPv4Address());
            length = sizeof(sockaddr_in);
        } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(m_attemptPort);
            const Q_IPV6ADDR ip = address.toIPv6Address();
            std::memcpy(&in6->sin6_addr, &ip, sizeof ip);
            in6->sin6_scope_id = address.scopeId().toUInt();
            length = sizeof(sockaddr_in6);
        } else {
            continue;
        }
        const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            m_lastConnectError = errno;
            continue;
        }
        if (::connect(fd, reinterpret_cast<sockaddr *>(&storage), length) == 0
            || errno == EINPROGRESS) {
            m_connectingFd = fd;
            m_connectNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
            connect(m_connectNotifier, &QSocketNotifier::activated, this,
                &ClientSocket::onConnectFinished);
            return;
        }
        m_lastConnectError = errno;
        ::close(fd);
    }
    if (m_lastConnectError == ECONNREFUSED)
        fail(QStringLiteral("Сервер %1 отказал в соединении на порту %2")
                 .arg(m_attemptHost)
                 .arg(m_attemptPort));
    else
        fail(QStringLiteral("Не удалось соединиться с сервером %1: %2")
                 .arg(m_attemptHost, systemMessage(m_lastConnectError)));
}

void ClientSocket::onConnectFinished()
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(m_connectingFd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    dropNotifier(m_connectNotifier);
    const int fd = m_connectingFd;
    m_connectingFd = -1;
    if (error != 0) {
        ::close(fd);
        m_lastConnectError = error;
        tryNextAddress();
        return;
    }
    // Commands are single short lines typed by hand: send each at once.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_fd = fd;
    m_endSeen = false;
    m_readError = 0;
    m_unsent.clear();
    m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &ClientSocket::onReadable);
}

void ClientSocket::onReadable()
{
    if (m_fd < 0)
        return;
    char probe;
    const ssize_t peeked = ::recv(m_fd, &probe, 1, MSG_PEEK);
    if (peeked > 0) {
        emit readyRead();
    } else if (peeked == 0) {
        m_endSeen = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        m_readError = errno;
    }
    if (m_fd < 0)
        return; // closed while the bytes were handled
    if (m_readError != 0) {
        const int error = m_readError;
        close();
        fail(error == ECONNRESET
                ? QStringLiteral("Соединение с сервером %1 сброшено").arg(m_attemptHost)
                : QStringLiteral("Ошибка приёма от сервера %1: %2")
                      .arg(m_attemptHost, systemMessage(error)));
    } else if (m_endSeen) {
        // The server closed the connection in an orderly way, as it does after QUIT.
        close();
    }
}

QByteArray ClientSocket::receiveText()
{
    QByteArray out;
    if (m_fd < 0)
        return out;
    out.resize(ReceiveBufferSize);
    const ssize_t n = ::recv(m_fd, out.data(), ReceiveBufferSize, 0);
    if (n > 0) {
        out.resize(n);
        return out;
    }
    out.clear();
    if (n == 0)
        m_endSeen = true;
    else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        m_readError = errno;
    return out;
}

void ClientSocket::sendText(const QByteArray &bytes)
{
    if (m_fd < 0)
        return;
    if (!m_unsent.isEmpty()) {
        // Still waiting for room for an earlier line: keep the order.
        m_unsent += bytes;
        return;
    }
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n
            = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n >= 0) {
            done += n;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The send buffer is full (the server does not read): the rest goes out as it drains.
            m_unsent = bytes.mid(done);
            m_writeNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
            connect(m_writeNotifier, &QSocketNotifier::activated, this, &ClientSocket::onWritable);
            return;
        }
        const int error = errno;
        close();
        throw SessionError(errorClass,
            QStringLiteral("Ошибка передачи серверу %1: %2")
                .arg(m_attemptHost, systemMessage(error)));
    }
}

void ClientSocket::onWritable()
{
    while (m_fd >= 0 && !m_unsent.isEmpty()) {
        const ssize_t n = ::send(m_fd, m_unsent.constData(), size_t(m_unsent.size()), MSG_NOSIGNAL);
        if (n >= 0) {
            m_unsent.remove(0, n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        const int error = errno;
        close();
        fail(QStringLiteral("Ошибка передачи серверу %1: %2")
                 .arg(m_attemptHost, systemMessage(error)));
        return;
    }
    dropNotifier(m_writeNotifier);
}

void ClientSocket::dropNotifier(QSocketNotifier *&notifier)
{
    // A notifier may be the one whose signal is running: disable it now, delete it later.
    if (!notifier)
        return;
    notifier->setEnabled(false);
    notifier->deleteLater();
    notifier = nullptr;
}

void ClientSocket::fail(const QString &message) { emit failed(errorClass, message); }

void ClientSocket::stopAttempt()
{
    // A lookup under way is left to finish and its answer ignored (the id no longer matches):
    // aborting it would leak the lookup's bookkeeping.
    m_lookupId = -1;
    m_addresses.clear();
    dropNotifier(m_connectNotifier);
    if (m_connectingFd >= 0)
        ::close(m_connectingFd);
    m_connectingFd = -1;
}

void ClientSocket::close()
{
    stopAttempt();
    dropNotifier(m_readNotifier);
    dropNotifier(m_writeNotifier);
    m_unsent.clear();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}
