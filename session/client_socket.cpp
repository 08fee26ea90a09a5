#include "client_socket.h"

#include "tls_engine.h"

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

// The TLS library's newest complaint, or a plain word when it has none.
QString tlsError()
{
    const QString text = TlsEngine::takeError();
    return text.isEmpty() ? QStringLiteral("ошибка протокола") : text;
}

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

void ClientSocket::setSecurity(Security security)
{
    if (security == m_security)
        return;
    if (isActive())
        throw SessionError(
            errorClass, QStringLiteral("Нельзя сменить режим шифрования при активном соединении"));
    m_security = security;
}

bool ClientSocket::isEncrypted() const { return m_fd >= 0 && m_tls && m_tls->isEstablished(); }

void ClientSocket::open()
{
    if (isActive())
        return;
    if (m_host.isEmpty())
        throw SessionError(errorClass, QStringLiteral("Не указано имя сервера"));
    if (isConnecting()) {
        // A second connect while the first is still under way: keep it if it goes to the same
        // place; otherwise the user has corrected the name and wants the new one.
        if (equalsIgnoringAsciiCase(m_attemptHost, m_host) && m_attemptPort == m_port
            && m_attemptSecurity == m_security)
            return;
        stopAttempt();
    }
    m_attemptHost = m_host;
    m_attemptPort = m_port;
    m_attemptSecurity = m_security;
    m_attemptVerifyPeer = m_verifyPeer;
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
    if (m_attemptSecurity == Security::Tls)
        startHandshake();
}

void ClientSocket::onReadable()
{
    if (m_fd < 0)
        return;
    if (m_tls) {
        onReadableTls();
        return;
    }
    char probe;
    if (receiveRaw(&probe, 1, MSG_PEEK) > 0)
        emit readyRead();
    // In STLS mode before the handshake a close means TLS never came.
    endRead(m_attemptSecurity == Security::Plain, {});
}

// After a read: a receive or TLS error is reported; an orderly close by the server, as after
// QUIT, is quiet once the connection is what its mode asks for (`established`).
void ClientSocket::endRead(bool established, const QString &tlsError)
{
    if (m_fd < 0)
        return; // closed while the bytes were handled
    if (m_readError != 0) {
        const int error = m_readError;
        close();
        fail(error == ECONNRESET
                ? QStringLiteral("Соединение с сервером %1 сброшено").arg(m_attemptHost)
                : QStringLiteral("Ошибка приёма от сервера %1: %2")
                      .arg(m_attemptHost, systemMessage(error)));
    } else if (!tlsError.isEmpty()) {
        close();
        fail(QStringLiteral("Ошибка TLS в соединении с сервером %1: %2")
                 .arg(m_attemptHost, tlsError));
    } else if (m_endSeen) {
        close();
        if (!established)
            fail(QStringLiteral("Сервер %1 закрыл соединение до установления TLS")
                     .arg(m_attemptHost));
    }
}

// One recv() on the connection. An orderly close is noted in m_endSeen and a receive error in
// m_readError, for endRead() to act on; nothing waiting is neither.
ssize_t ClientSocket::receiveRaw(char *into, size_t size, int flags)
{
    const ssize_t n = ::recv(m_fd, into, size, flags);
    if (n == 0)
        m_endSeen = true;
    else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        m_readError = errno;
    return n;
}

QByteArray ClientSocket::receiveText()
{
    QByteArray out;
    if (m_tls) {
        out.swap(m_plain);
        return out;
    }
    if (m_fd < 0)
        return out;
    out.resize(ReceiveBufferSize);
    const ssize_t n = receiveRaw(out.data(), ReceiveBufferSize);
    if (n > 0)
        out.resize(n);
    else
        out.clear();
    return out;
}

QString ClientSocket::refusedBeforeTls() const
{
    return QStringLiteral("Команда не передана: защищённое соединение (TLS) с сервером %1 не "
                          "установлено")
        .arg(m_attemptHost.isEmpty() ? m_host : m_attemptHost);
}

void ClientSocket::sendText(const QByteArray &bytes)
{
    if (m_attemptSecurity != Security::Plain) {
        // Nothing leaves in clear in a TLS mode, not even to a socket that is not connected.
        if (!isEncrypted())
            throw SessionError(errorClass, refusedBeforeTls());
        if (!m_tls->write(bytes)) {
            const QString reason = tlsError();
            close();
            throw SessionError(errorClass,
                QStringLiteral("Ошибка TLS при передаче серверу %1: %2")
                    .arg(m_attemptHost, reason));
        }
        if (const int error = transmit(m_tls->takeOutput()); error != 0)
            failSend(error);
        return;
    }
    if (const int error = transmit(bytes); error != 0)
        failSend(error);
}

void ClientSocket::sendInClear(const QByteArray &bytes)
{
    if (m_attemptSecurity == Security::Plain
        || (m_attemptSecurity == Security::StartTls && !m_tls)) {
        if (const int error = transmit(bytes); error != 0)
            failSend(error);
        return;
    }
    sendText(bytes);
}

QString ClientSocket::sendFailure(int error) const
{
    return QStringLiteral("Ошибка передачи серверу %1: %2")
        .arg(m_attemptHost, systemMessage(error));
}

void ClientSocket::failSend(int error) { throw SessionError(errorClass, sendFailure(error)); }

// Queues the bytes behind any still waiting and sends as much as the system takes. Returns 0,
// or the error of a failed send after closing the connection.
int ClientSocket::transmit(const QByteArray &bytes)
{
    if (m_fd < 0 || bytes.isEmpty())
        return 0;
    m_unsent += bytes;
    if (m_writeNotifier)
        return 0; // still waiting for room for an earlier line: it goes first
    return drain();
}

// The one send loop. What the system cannot take yet (the server does not read and the send
// buffer is full) goes out as room comes.
int ClientSocket::drain()
{
    while (m_fd >= 0 && !m_unsent.isEmpty()) {
        const ssize_t n = ::send(m_fd, m_unsent.constData(), size_t(m_unsent.size()), MSG_NOSIGNAL);
        if (n >= 0) {
            m_unsent.remove(0, n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!m_writeNotifier) {
                m_writeNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
                connect(
                    m_writeNotifier, &QSocketNotifier::activated, this, &ClientSocket::onWritable);
            }
            return 0;
        }
        const int error = errno;
        close();
        return error;
    }
    dropNotifier(m_writeNotifier);
    return 0;
}

void ClientSocket::startTls()
{
    if (m_fd < 0)
        throw SessionError(errorClass,
            QStringLiteral("Нет соединения с сервером %1 для перехода на TLS").arg(m_attemptHost));
    if (m_tls)
        return;
    startHandshake();
}

void ClientSocket::startHandshake()
{
    m_tls = TlsEngine::create(m_attemptHost, m_attemptVerifyPeer, m_extraCaCertificates);
    if (!m_tls) {
        const QString reason = tlsError();
        close();
        fail(reason);
        return;
    }
    m_plain.clear();
    continueHandshake();
}

// Sends what the TLS engine has to write. False when the send failed; the failure is reported
// and the connection closed then.
bool ClientSocket::flushTls()
{
    if (!m_tls)
        return false;
    if (const int error = transmit(m_tls->takeOutput()); error != 0) {
        fail(sendFailure(error));
        return false;
    }
    return m_fd >= 0;
}

void ClientSocket::continueHandshake()
{
    const TlsEngine::Progress progress = m_tls->handshake();
    if (!flushTls())
        return;
    if (progress == TlsEngine::Progress::Done) {
        emit tlsNegotiated(
            certificateText::describe(m_tls->facts(), m_attemptVerifyPeer, m_attemptHost));
        return;
    }
    if (progress == TlsEngine::Progress::Waiting)
        return;
    // The handshake failed: for the certificate (checking on) or for anything else.
    const QString reason = tlsError();
    const TlsDetails details
        = certificateText::describe(m_tls->facts(), m_attemptVerifyPeer, m_attemptHost);
    const bool certificate = m_tls->certificateRefused();
    const QString host = m_attemptHost;
    close();
    if (certificate) {
        emit tlsNegotiated(details);
        fail(QStringLiteral("Сертификат сервера %1 не прошёл проверку: %2. Соединение закрыто")
                 .arg(host, details.checkFailure));
    } else {
        fail(QStringLiteral("Не удалось установить TLS-соединение с сервером %1: %2")
                 .arg(host, reason));
    }
}

void ClientSocket::onReadableTls()
{
    // Ciphertext: at most one buffer per notification, as in clear.
    QByteArray raw(ReceiveBufferSize, Qt::Uninitialized);
    const ssize_t n = receiveRaw(raw.data(), ReceiveBufferSize);
    if (n > 0)
        m_tls->feed(raw.constData(), n);

    if (!m_tls->isEstablished() && n > 0) {
        continueHandshake();
        if (m_fd < 0 || !m_tls)
            return;
    }
    QString readError;
    if (m_tls->isEstablished()) {
        const TlsEngine::ReadEnd end = m_tls->read(m_plain);
        if (end == TlsEngine::ReadEnd::Closed)
            m_endSeen = true; // the server ended TLS in order (close_notify)
        else if (end == TlsEngine::ReadEnd::Failed)
            readError = tlsError();
        // Reading can make the engine answer (a key update, an alert).
        if (!flushTls())
            return;
    }
    if (!m_plain.isEmpty())
        emit readyRead();
    // After QUIT the server closes, with or without ending TLS first: quiet, as in clear.
    endRead(m_tls && m_tls->isEstablished(), readError);
}

void ClientSocket::onWritable()
{
    if (const int error = drain(); error != 0)
        fail(sendFailure(error));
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
    // No close_notify: the connection is dropped without a word, as in clear.
    m_tls.reset();
    m_plain.clear();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}
