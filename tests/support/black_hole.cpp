#include "black_hole.h"

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

socklen_t socketAddress(const QHostAddress &address, quint16 port, sockaddr_storage &storage)
{
    storage = {};
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR ip = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &ip, sizeof ip);
        return sizeof(sockaddr_in6);
    }
    auto *in = reinterpret_cast<sockaddr_in *>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(address.toIPv4Address());
    return sizeof(sockaddr_in);
}

} // namespace

BlackHole::~BlackHole()
{
    if (m_filler >= 0)
        ::close(m_filler);
    if (m_listener >= 0)
        ::close(m_listener);
}

bool BlackHole::listen(const QHostAddress &address, quint16 port)
{
    sockaddr_storage storage;
    socklen_t length = socketAddress(address, port, storage);
    m_listener = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&storage), length) != 0
        || ::listen(m_listener, 0) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&storage), &length) != 0)
        return false;
    m_port = ntohs(storage.ss_family == AF_INET6
            ? reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port
            : reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
    // The one connection the queue holds; it is never accepted.
    m_filler = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return m_filler >= 0
        && ::connect(m_filler, reinterpret_cast<sockaddr *>(&storage), length) == 0;
}
