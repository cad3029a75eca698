/*
 * Opens, writes and inspects a UDP socket through POSIX calls rather than a Qt socket. open binds
 * a fresh socket with boundSocket, trying IPv6 first and then IPv4, widens its receive buffer and
 * hands a duplicate descriptor to the reader. m_ipv6 records which family was bound, and send
 * relies on it when destination spells the peer's address. Each failing system call becomes a
 * Failure through failureOf: a QAbstractSocket error number plus the system's own text. open calls
 * close first, so reopening drops the old descriptor.
 */
#include "link/udpport.h"

#include <QAbstractSocket>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The largest receive buffer the system grants without privileges: a burst
// waits there while the reading thread is briefly busy handing replies over.
// Read once: a service opens a socket for every word it sends.
int largestReceiveBuffer()
{
    // The lambda runs only on the first call, and C++ makes that initialisation thread-safe, so
    // the file is read once however many sockets follow.
    static const int size = [] {
        QFile f(QStringLiteral("/proc/sys/net/core/rmem_max"));
        bool ok = false;
        const int v = f.open(QIODevice::ReadOnly) ? f.readLine().trimmed().toInt(&ok) : 0;
        // A missing or unreadable file, a non-number or zero falls back to 8 << 20, that is 8 MiB.
        return ok && v > 0 ? v : 8 << 20;
    }();
    return size;
}

UdpPort::Failure failureOf(int error)
{
    QAbstractSocket::SocketError number = QAbstractSocket::NetworkError;
    if (error == EMSGSIZE)
        number = QAbstractSocket::DatagramTooLargeError;
    else if (error == EACCES || error == EPERM)
        number = QAbstractSocket::SocketAccessError;
    else if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
        number = QAbstractSocket::SocketResourceError;
    return {int(number), qt_error_string(error)};
}

int boundSocket(int family)
{
    // Non-blocking, so a full send buffer makes sendto fail at once instead of stalling the
    // caller's thread.
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The zeroed storage is the wildcard address with port 0, so bind lets the system pick the
    // port; only the length depends on the family.
    sockaddr_storage any{};
    socklen_t size = sizeof(sockaddr_in);
    any.ss_family = sa_family_t(family);
    if (family == AF_INET6) {
        // Clearing IPV6_V6ONLY lets this one socket also reach IPv4 peers through mapped
        // addresses; the result of setsockopt is not checked.
        const int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        size = sizeof(sockaddr_in6);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), size) != 0) {
        // errno is saved across close so that the caller's failureOf sees bind's error, not
        // close's.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The destination as the socket's family spells it; 0 when it cannot be reached
// from an IPv4-only socket.
socklen_t destination(const QHostAddress& address, quint16 port, bool ipv6, sockaddr_storage& out)
{
    out = {};
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (!ipv6) {
        if (!isV4)
            return 0;
        auto& s = reinterpret_cast<sockaddr_in&>(out);
        s.sin_family = AF_INET;
        s.sin_port = htons(port);
        s.sin_addr.s_addr = htonl(v4);
        return sizeof s;
    }
    auto& s = reinterpret_cast<sockaddr_in6&>(out);
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(port);
    // An IPv4 box is reached through its IPv4-mapped address.
    const Q_IPV6ADDR bytes = isV4 ? QHostAddress(v4).toIPv6Address() : address.toIPv6Address();
    std::memcpy(&s.sin6_addr, &bytes, sizeof bytes);
    // A scope id, as link-local peers carry, is read as a number first and otherwise as an
    // interface name; if_nametoindex gives 0 for an unknown name.
    if (!isV4 && !address.scopeId().isEmpty()) {
        bool numeric = false;
        const uint id = address.scopeId().toUInt(&numeric);
        s.sin6_scope_id =
            numeric ? id : ::if_nametoindex(address.scopeId().toLocal8Bit().constData());
    }
    return sizeof s;
}

} // namespace

bool UdpPort::open(int& readerDescriptor, Failure& failure)
{
    close();
    m_ipv6 = true;
    int fd = boundSocket(AF_INET6);
    if (fd < 0) {
        m_ipv6 = false;
        fd = boundSocket(AF_INET);
    }
    if (fd < 0) {
        failure = failureOf(errno);
        return false;
    }
    const int size = largestReceiveBuffer();
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The duplicate refers to the same socket and receive queue, so replies to words sent through
    // m_fd arrive on the reader's descriptor.
    readerDescriptor = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (readerDescriptor < 0) {
        failure = failureOf(errno);
        ::close(fd);
        return false;
    }
    // m_fd is set only after every step succeeded, so a failed open leaves the port closed.
    m_fd = fd;
    return true;
}

void UdpPort::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool UdpPort::send(const QByteArray& word, const QHostAddress& address, quint16 port,
                   Failure& failure) const
{
    sockaddr_storage to;
    const socklen_t size = destination(address, port, m_ipv6, to);
    if (size == 0) {
        failure = failureOf(EAFNOSUPPORT);
        return false;
    }
    ssize_t sent;
    // Only EINTR is retried; every other error fails at once.
    do
        sent = ::sendto(m_fd, word.constData(), size_t(word.size()), 0,
                        reinterpret_cast<const sockaddr*>(&to), size);
    while (sent < 0 && errno == EINTR);
    if (sent == word.size())
        return true;
    // A datagram socket that sends fewer bytes than asked is reported as a too-large datagram.
    failure = failureOf(sent < 0 ? errno : EMSGSIZE);
    return false;
}

quint16 UdpPort::localPort() const
{
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (m_fd < 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &size) != 0)
        return 0;
    return ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                             : reinterpret_cast<sockaddr_in&>(local).sin_port);
}
