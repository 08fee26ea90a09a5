#include "connector.h"

#include "texts.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QPointer>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// RFC 8305 §4: the address families take turns, starting with the one the system's own order
// puts first, so that a family that does not work costs one delay, not one per address.
QList<QHostAddress> interleaved(const QList<QHostAddress> &sorted)
{
    QList<QHostAddress> first;
    QList<QHostAddress> other;
    for (const QHostAddress &address : sorted)
        (address.protocol() == sorted.front().protocol() ? first : other).append(address);
    QList<QHostAddress> out;
    while (!first.isEmpty() || !other.isEmpty()) {
        if (!first.isEmpty())
            out.append(first.takeFirst());
        if (!other.isEmpty())
            out.append(other.takeFirst());
    }
    return out;
}

// A non-blocking connect to the address under way: the descriptor, or -1 with errno set.
int startConnect(const QHostAddress &address, quint16 port)
{
    sockaddr_storage storage {};
    socklen_t length = 0;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof(sockaddr_in);
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR ip = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &ip, sizeof ip);
        in6->sin6_scope_id = address.scopeId().toUInt();
        length = sizeof(sockaddr_in6);
    } else {
        errno = EAFNOSUPPORT;
        return -1;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&storage), length) == 0 || errno == EINPROGRESS)
        return fd;
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

} // namespace

Connector::Connector(QObject *parent)
    : QObject(parent)
{
    m_nextAttempt.setSingleShot(true);
    connect(&m_nextAttempt, &QTimer::timeout, this, &Connector::startNextAttempt);
    m_limit.setSingleShot(true);
    connect(&m_limit, &QTimer::timeout, this, &Connector::onLimitReached);
}

Connector::~Connector() { stop(); }

void Connector::start(const QString &host, quint16 port, int limitMs)
{
    stop();
    m_host = host;
    m_port = port;
    m_limitMs = limitMs;
    m_lastError = 0;
    m_limit.start(limitMs);
    // The answer is delivered to the application object, which outlives every lookup: when
    // this object goes first, the answer is simply dropped (a lookup whose receiver dies before
    // it answers is never freed).
    QPointer<Connector> self(this);
    m_lookupId
        = QHostInfo::lookupHost(host, QCoreApplication::instance(), [self](const QHostInfo &info) {
              if (self)
                  self->onLookedUp(info);
          });
}

void Connector::stop()
{
    // A lookup under way is left to finish and its answer ignored (the id no longer matches):
    // aborting it would leak the lookup's bookkeeping.
    m_lookupId = -1;
    m_addresses.clear();
    for (Attempt &attempt : m_attempts)
        dropAttempt(attempt, true);
    m_attempts.clear();
    m_nextAttempt.stop();
    m_limit.stop();
}

void Connector::onLookedUp(const QHostInfo &info)
{
    if (info.lookupId() != m_lookupId)
        return;
    m_lookupId = -1;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        failAll(QStringLiteral("Сервер %1 не найден").arg(m_host));
        return;
    }
    m_addresses = interleaved(info.addresses());
    startNextAttempt();
}

// Starts the next address that can be started; an address that fails at once gives way to the
// one after it without a delay. With nothing left to try and nothing under way, the attempt
// has failed.
void Connector::startNextAttempt()
{
    m_nextAttempt.stop();
    while (!m_addresses.isEmpty()) {
        const int fd = startConnect(m_addresses.takeFirst(), m_port);
        if (fd < 0) {
            m_lastError = errno;
            continue;
        }
        auto *notifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
        connect(notifier, &QSocketNotifier::activated, this, [this, fd] { onAttemptFinished(fd); });
        m_attempts.push_back({ fd, notifier });
        if (!m_addresses.isEmpty())
            m_nextAttempt.start(AttemptDelayMs);
        return;
    }
    if (!m_attempts.empty())
        return;
    if (m_lastError == ECONNREFUSED)
        failAll(
            QStringLiteral("Сервер %1 отказал в соединении на порту %2").arg(m_host).arg(m_port));
    else
        failAll(QStringLiteral("Не удалось соединиться с сервером %1: %2")
                    .arg(m_host, QString::fromLocal8Bit(::strerror(m_lastError))));
}

void Connector::onAttemptFinished(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    auto finished = std::find_if(
        m_attempts.begin(), m_attempts.end(), [fd](const Attempt &a) { return a.fd == fd; });
    if (finished == m_attempts.end())
        return;
    if (error != 0) {
        dropAttempt(*finished, true);
        m_attempts.erase(finished);
        m_lastError = error;
        startNextAttempt();
        return;
    }
    // The first to connect wins; the others are dropped.
    dropAttempt(*finished, false);
    m_attempts.erase(finished);
    stop();
    emit connected(fd);
}

void Connector::onLimitReached()
{
    const QString waited = texts::duration(m_limitMs);
    if (m_lookupId >= 0)
        failAll(QStringLiteral("Сервер %1 не найден: поиск имени не закончился за %2")
                    .arg(m_host, waited));
    else
        failAll(QStringLiteral("Сервер %1 не ответил на соединение на порту %2 за %3")
                    .arg(m_host)
                    .arg(m_port)
                    .arg(waited));
}

void Connector::failAll(const QString &message)
{
    stop();
    emit failed(message);
}

void Connector::dropAttempt(Attempt &attempt, bool closeDescriptor)
{
    // The notifier may be the one whose signal is running: disable it now, delete it later.
    attempt.notifier->setEnabled(false);
    attempt.notifier->deleteLater();
    attempt.notifier = nullptr;
    if (closeDescriptor)
        ::close(attempt.fd);
    attempt.fd = -1;
}
