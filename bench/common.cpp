/*
 * Implements the shared benchmark plumbing: readers of /proc counters and CPU clocks, nearest-rank
 * statistics, owned descriptors, loopback sockets and three datagram or stream senders. Progress
 * is the meeting point of two threads: the consumer calls set() or add() as it handles data, while
 * a paced sender sends up to value() plus its window, then blocks in waitFor() until half of that
 * window has been handled. sendDatagramsAtRate ignores Progress entirely and paces by the clock
 * alone. Socket set-up errors end the process through fail(), while send errors come back in
 * SendResult.
 */
#include "bench/common.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace bench {

std::int64_t nowNs()
{
    // steady_clock is CLOCK_MONOTONIC on Linux.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t residentBytes()
{
    // If the file cannot be read, both fields stay 0 and the result is 0 bytes.
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    // The second statm field is the resident size in pages, so it is scaled by the page size.
    return std::int64_t(resident) * sysconf(_SC_PAGESIZE);
}

std::int64_t udpReceiveBufferErrors()
{
    // Two "Udp:" lines: the field names, then their values.
    std::ifstream snmp("/proc/net/snmp");
    std::string line, names;
    while (std::getline(snmp, line)) {
        // The trailing space in the prefix keeps "UdpLite:" lines out.
        if (line.rfind("Udp: ", 0) != 0)
            continue;
        if (names.empty()) {
            names = line;
            continue;
        }
        // The names line and the values line are walked in step, so the n-th name pairs with the
        // n-th value; -1 when RcvbufErrors is absent.
        std::istringstream n(names), v(line);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "RcvbufErrors")
                return std::stoll(value);
        return -1;
    }
    return -1;
}

std::int64_t udpSocketDrops(quint16 port)
{
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    // ref pointer drops", the local address ending in ":PORT" in hex.
    char suffix[8];
    // The port is written as four upper-case hex digits to match the table, e.g. port 5000 becomes
    // ":1388".
    std::snprintf(suffix, sizeof suffix, ":%04X", port);
    for (const char* file : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream table(file);
        std::string line;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string sl, local;
            fields >> sl >> local;
            // Compares only the last five characters of the local address, so the IPv4 and IPv6
            // address forms both match.
            if (local.size() < 5 || local.compare(local.size() - 5, 5, suffix) != 0)
                continue;
            std::string field, last;
            // drops is the last column, so the final field read is the one returned; the first
            // matching line wins, udp before udp6.
            while (fields >> field)
                last = field;
            return std::stoll(last);
        }
    }
    return -1;
}

std::int64_t threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t processCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

double median(std::vector<double> v)
{
    return percentile(std::move(v), 50);
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // Nearest rank.
    const auto rank = std::size_t(std::ceil(p / 100.0 * double(v.size())));
    return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

void Progress::set(std::int64_t value)
{
    // done is stored before wakeAt is read, the mirror of waitFor, which stores wakeAt before
    // reading done; either the setter sees the target or the waiter sees the new value.
    m_done.store(value);
    m_lastNs.store(nowNs());
    // Notifies only once the registered target is reached; INT64_MAX means nobody waits, so
    // ordinary sets take no lock.
    if (value >= m_wakeAt.load()) {
        // Under the lock, so the waiter cannot miss it between its check and its sleep.
        std::lock_guard lock(m_mutex);
        m_cv.notify_all();
    }
}

void Progress::cancel()
{
    m_cancelled = true;
    std::lock_guard lock(m_mutex);
    m_cv.notify_all();
}

// A single m_wakeAt holds the target, so only one thread can wait at a time. Every exit puts the
// target back to INT64_MAX.
bool Progress::waitFor(std::int64_t target, int stallMs)
{
    // Fast path: already there, so no target is registered and no lock is taken.
    if (m_done.load() >= target)
        return true;
    m_wakeAt.store(target);
    std::unique_lock lock(m_mutex);
    std::int64_t seen = m_done.load();
    while (m_done.load() < target) {
        if (m_cancelled) {
            m_wakeAt.store(INT64_MAX);
            return false;
        }
        if (m_cv.wait_for(lock, std::chrono::milliseconds(stallMs)) == std::cv_status::timeout) {
            // A stall is a full stallMs timeout with no change since the previous timeout; any
            // progress restarts the count, so a slow but moving consumer never fails.
            if (m_done.load() == seen) {
                m_wakeAt.store(INT64_MAX);
                return false;
            }
            seen = m_done.load();
        }
    }
    m_wakeAt.store(INT64_MAX);
    return true;
}

Fd& Fd::operator=(Fd&& o) noexcept
{
    if (this != &o) {
        // Closes the descriptor it already owns before taking the other, and the self-move guard
        // keeps it from closing its own.
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = o.release();
    }
    return *this;
}

Fd::~Fd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int Fd::release()
{
    // Ownership passes to the caller; this object is left empty (-1), so its destructor does
    // nothing.
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

namespace {

sockaddr_in loopback(quint16 port)
{
    // Port 0 lets bind() pick a free port, which localPort() then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Sends replies [i, end) one datagram each, advancing i; on a failure notes
// it in `result` and returns false.
bool sendDatagrams(int fd, const sockaddr_in& to, const std::vector<QByteArray>& replies,
                   std::int64_t& i, std::int64_t end, SendResult& result)
{
    for (; i < end; ++i) {
        const QByteArray& r = replies[std::size_t(i)];
        if (::sendto(fd, r.constData(), std::size_t(r.size()), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to) != r.size()) {
            result.error = std::string("sendto: ") + std::strerror(errno);
            result.sent = i;
            return false;
        }
    }
    return true;
}

} // namespace

void fail(const char* what)
{
    std::fprintf(stderr, "bench: %s: %s\n", what, std::strerror(errno));
    std::exit(3);
}

Fd udpSocket(int receiveBuffer)
{
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd)
        fail("udp socket");
    // The buffer size is set before bind, so it applies from the first datagram.
    if (receiveBuffer > 0)
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const sockaddr_in a = loopback(0);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        fail("udp bind");
    return fd;
}

Fd tcpListener()
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        fail("tcp socket");
    const sockaddr_in a = loopback(0);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd.get(), 4) != 0)
        fail("tcp listen");
    return fd;
}

Fd tcpConnect(quint16 port)
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        fail("tcp socket");
    const sockaddr_in a = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        fail("tcp connect");
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

quint16 localPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        fail("getsockname");
    return ntohs(a.sin_port);
}

void setReceiveTimeoutMs(int fd, int ms)
{
    // Example: 2500 ms becomes {2 s, 500000 µs}.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::vector<QByteArray> makeReplies(int count)
{
    std::vector<QByteArray> replies;
    replies.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        // The length is given explicitly because the literal holds NUL bytes; the counter goes
        // big-endian into the last three, e.g. i=70000 (0x011170) gives 01 11 70. Past 16777215 it
        // wraps.
        QByteArray r("ZVBOXST1\0\0\0", 11);
        r[8] = char((i >> 16) & 0xFF);
        r[9] = char((i >> 8) & 0xFF);
        r[10] = char(i & 0xFF);
        replies.push_back(r);
    }
    return replies;
}

SendResult sendDatagramsPaced(int fd, quint16 port, const std::vector<QByteArray>& replies,
                              int window, Progress& progress, int stallMs)
{
    SendResult result;
    const sockaddr_in to = loopback(port);
    const auto total = std::int64_t(replies.size());
    std::int64_t i = 0;
    result.startNs = nowNs();
    while (i < total) {
        // Example with window 128: the first pass sends replies 0 to 127, the sender waits until
        // 64 are handled, and the next limit is that count plus 128.
        const std::int64_t limit = std::min(total, progress.value() + window);
        if (!sendDatagrams(fd, to, replies, i, limit, result))
            return result;
        // Refill once half the window has been handled: fewer wake-ups than
        // topping up after every reply, and the reader never runs dry.
        if (i < total && !progress.waitFor(i - window / 2, stallMs)) {
            result.error = "reader stalled (replies lost?) at " + std::to_string(progress.value()) +
                           " of " + std::to_string(i) + " sent";
            result.sent = i;
            return result;
        }
    }
    result.sent = i;
    result.ok = true;
    return result;
}

SendResult sendStreamPaced(int fd, const std::vector<QByteArray>& replies, std::int64_t windowBytes,
                           Progress& progress, int stallMs)
{
    SendResult result;
    std::int64_t bytes = 0;
    std::size_t i = 0;
    result.startNs = nowNs();
    while (i < replies.size()) {
        const std::int64_t limit = progress.value() + windowBytes;
        // The window is checked between replies only, so a reply is never split across passes;
        // 128×11 bytes holds exactly 128 replies.
        for (; i < replies.size() && bytes < limit; ++i) {
            const QByteArray& r = replies[i];
            qsizetype off = 0;
            while (off < r.size()) {
                const ssize_t n =
                    ::send(fd, r.constData() + off, std::size_t(r.size() - off), MSG_NOSIGNAL);
                // A return of 0 is treated as a failure as well; an interrupted send is retried.
                // On failure, sent counts bytes, not replies.
                if (n <= 0) {
                    if (n < 0 && errno == EINTR)
                        continue;
                    result.error = std::string("send: ") + std::strerror(errno);
                    result.sent = bytes;
                    return result;
                }
                off += n;
            }
            bytes += r.size();
        }
        if (i < replies.size() && !progress.waitFor(bytes - windowBytes / 2, stallMs)) {
            result.error = "reader stalled at " + std::to_string(progress.value()) + " of " +
                           std::to_string(bytes) + " bytes sent";
            result.sent = bytes;
            return result;
        }
    }
    result.sent = bytes;
    result.ok = true;
    return result;
}

SendResult sendDatagramsAtRate(int fd, quint16 port, const std::vector<QByteArray>& replies,
                               double perSecond, std::int64_t* cpuNs)
{
    SendResult result;
    const std::int64_t cpu0 = threadCpuNs();
    const sockaddr_in to = loopback(port);
    const auto total = std::int64_t(replies.size());
    std::int64_t i = 0;
    result.startNs = nowNs();
    timespec tick{};
    clock_gettime(CLOCK_MONOTONIC, &tick);
    while (i < total) {
        // What is due by now goes out at once: a late wake-up makes the next
        // burst larger, never the whole run slower.
        const double elapsed = double(nowNs() - result.startNs) / 1e9;
        // The +1 sends the first reply at once; e.g. at 1000/s and 2.5 ms elapsed, 3 replies are
        // due.
        const std::int64_t due = std::min(total, std::int64_t(elapsed * perSecond) + 1);
        if (!sendDatagrams(fd, to, replies, i, due, result))
            return result;
        // The ticks are absolute, one millisecond apart from the start, so a tick already in the
        // past makes clock_nanosleep return at once instead of drifting.
        tick.tv_nsec += 1'000'000;
        if (tick.tv_nsec >= 1'000'000'000) {
            tick.tv_nsec -= 1'000'000'000;
            ++tick.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tick, nullptr);
    }
    result.sent = i;
    result.ok = true;
    if (cpuNs)
        *cpuNs = threadCpuNs() - cpu0;
    return result;
}

} // namespace bench
