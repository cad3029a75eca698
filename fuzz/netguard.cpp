/*
 * Defining connect, sendto, sendmsg and the resolver entry points in the program puts these
 * wrappers in front of the C library's functions for the program and the Qt libraries it loads.
 * Any IPv4 or IPv6 destination outside loopback ends the process through stop. A loopback connect
 * reaches only a port registered in allowedPorts; any other is refused with ECONNREFUSED and
 * counted. Calls that are let through go straight to syscall, because calling connect or sendto by
 * name would land back in these wrappers. startApplication must run before requireInPlace.
 */
#include "netguard.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<int> refusedConnects{0};
// Four slots, where 0 marks a free one; atomic so that registering a port and a connect on another
// thread never race.
std::atomic<unsigned short> allowedPorts[4];

bool isInternet(const sockaddr* a)
{
    return a && (a->sa_family == AF_INET || a->sa_family == AF_INET6);
}

bool isLoopback(const sockaddr* a, socklen_t len)
{
    if (a->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (a->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
        const in6_addr& in6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
        // The whole 127/8 range is loopback for IPv4, so an IPv4-mapped IPv6 address is tested on
        // its first IPv4 byte, s6_addr[12].
        return IN6_IS_ADDR_LOOPBACK(&in6) || (IN6_IS_ADDR_V4MAPPED(&in6) && in6.s6_addr[12] == 127);
    }
    return false;
}

unsigned short portOf(const sockaddr* a)
{
    // Callers pass only addresses that isInternet accepted, so anything that is not AF_INET is
    // read as sockaddr_in6.
    return ntohs(a->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(a)->sin_port
                                         : reinterpret_cast<const sockaddr_in6*>(a)->sin6_port);
}

bool allowed(unsigned short port)
{
    for (const auto& p : allowedPorts)
        if (port != 0 && p.load() == port)
            return true;
    return false;
}

[[noreturn]] void stop(const char* what)
{
    // Plain write: nothing here may allocate or take locks on this path.
    static const char head[] = "netguard: stopped ";
    (void)!write(2, head, sizeof head - 1);
    (void)!write(2, what, __builtin_strlen(what));
    (void)!write(2, "\n", 1);
    std::abort();
}

} // namespace

int NetGuard::refusedLoopbackConnects()
{
    return refusedConnects.load();
}

bool NetGuard::allowLoopbackPort(unsigned short port)
{
    for (auto& p : allowedPorts) {
        unsigned short free = 0;
        // A failed exchange leaves the slot's current value in free, so a port that is already
        // registered returns true without taking a second slot. A fifth distinct port finds no
        // slot and gets false.
        if (p.compare_exchange_strong(free, port) || free == port)
            return true;
    }
    return false;
}

extern "C" int connect(int fd, const sockaddr* addr, socklen_t len)
{
    // Other families, such as Unix sockets, go through unchecked.
    if (isInternet(addr)) {
        if (!isLoopback(addr, len))
            stop("a connect to a non-loopback address");
        if (allowed(portOf(addr)))
            return int(syscall(SYS_connect, fd, addr, len));
        ++refusedConnects;
        // To the caller this looks like a loopback port with nothing listening.
        errno = ECONNREFUSED;
        return -1;
    }
    return int(syscall(SYS_connect, fd, addr, len));
}

extern "C" ssize_t sendto(int fd, const void* buf, size_t n, int flags, const sockaddr* addr,
                          socklen_t len)
{
    if (isInternet(addr) && !isLoopback(addr, len))
        stop("a datagram to a non-loopback address");
    return syscall(SYS_sendto, fd, buf, n, flags, addr, len);
}

extern "C" ssize_t sendmsg(int fd, const msghdr* msg, int flags)
{
    // msg_name may be null on a connected socket; isInternet then returns false and the send
    // passes, because that socket's destination was already checked at connect.
    const auto* addr = static_cast<const sockaddr*>(msg->msg_name);
    if (isInternet(addr) && !isLoopback(addr, msg->msg_namelen))
        stop("a datagram to a non-loopback address");
    return syscall(SYS_sendmsg, fd, msg, flags);
}

extern "C" int getaddrinfo(const char*, const char*, const addrinfo*, addrinfo**)
{
    stop("a lookup through the system resolver (getaddrinfo)");
}

extern "C" hostent* gethostbyname(const char*)
{
    stop("a lookup through the system resolver (gethostbyname)");
}

extern "C" hostent* gethostbyname2(const char*, int)
{
    stop("a lookup through the system resolver (gethostbyname2)");
}

// Reverse lookups ask the network too (PTR queries).
extern "C" int getnameinfo(const sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int)
{
    stop("a reverse lookup through the system resolver (getnameinfo)");
}

extern "C" hostent* gethostbyaddr(const void*, socklen_t, int)
{
    stop("a reverse lookup through the system resolver (gethostbyaddr)");
}

void NetGuard::startApplication(const char* name)
{
    // The statics keep argc and argv alive for the application's whole life, which
    // QCoreApplication requires. The application itself is never deleted.
    static int argc = 1;
    static char* argv[] = {const_cast<char*>(name), nullptr};
    new QCoreApplication(argc, argv);
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
}

void NetGuard::requireInPlace()
{
    QTcpSocket probe;
    // Port 9 is refused unless it has been registered, so processing events after this connect
    // should raise the refused count.
    probe.connectToHost(QHostAddress(QHostAddress::LocalHost), 9);
    QCoreApplication::processEvents();
    if (refusedLoopbackConnects() == 0) {
        std::fprintf(stderr, "netguard does not see Qt's connect calls: not fuzzing\n");
        std::abort();
    }
}
