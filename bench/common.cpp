#include "bench/common.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return std::int64_t(resident) * sysconf(_SC_PAGESIZE);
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
    m_done.store(value);
    m_lastNs.store(nowNs());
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

bool Progress::waitFor(std::int64_t target, int stallMs)
{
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
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

namespace {

sockaddr_in loopback(quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "bench: %s: %s\n", what, std::strerror(errno));
    std::exit(3);
}

} // namespace

Fd udpSocket(int receiveBuffer)
{
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd)
        fail("udp socket");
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
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::vector<QByteArray> makeReplies(int count)
{
    std::vector<QByteArray> replies;
    replies.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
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
        const std::int64_t limit = std::min(total, progress.value() + window);
        for (; i < limit; ++i) {
            const QByteArray& r = replies[std::size_t(i)];
            if (::sendto(fd, r.constData(), std::size_t(r.size()), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to) != r.size()) {
                result.error = std::string("sendto: ") + std::strerror(errno);
                result.sent = i;
                return result;
            }
        }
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
        for (; i < replies.size() && bytes < limit; ++i) {
            const QByteArray& r = replies[i];
            qsizetype off = 0;
            while (off < r.size()) {
                const ssize_t n =
                    ::send(fd, r.constData() + off, std::size_t(r.size() - off), MSG_NOSIGNAL);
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

Child spawn(const QStringList& argv, const QString& cwd, bool pipeOut, ErrorOutput err,
            const QStringList& extraEnv)
{
    const bool pipeErr = err == ErrorOutput::Pipe;
    std::vector<std::string> args;
    for (const QString& a : argv)
        args.push_back(a.toStdString());
    std::vector<char*> cargs;
    for (auto& a : args)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string key = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const QString& x : extraEnv)
            overridden |= x.section(u'=', 0, 0).toStdString() == key;
        if (!overridden)
            env.push_back(entry);
    }
    for (const QString& x : extraEnv)
        env.push_back(x.toStdString());
    std::vector<char*> cenv;
    for (auto& e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const std::string dir = cwd.toStdString();

    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    if (pipeOut && ::pipe2(outPipe, O_CLOEXEC) != 0)
        fail("pipe");
    if (pipeErr && ::pipe2(errPipe, O_CLOEXEC) != 0)
        fail("pipe");

    // posix_spawn (vfork underneath) rather than fork: copying this process's
    // page tables would add its own size to every launch being timed.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (pipeOut)
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (pipeErr)
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    else if (err == ErrorOutput::Discard)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        errno = error;
        fail(cargs[0]);
    }
    Child c;
    c.pid = pid;
    if (pipeOut) {
        ::close(outPipe[1]);
        c.out = Fd(outPipe[0]);
    }
    if (pipeErr) {
        ::close(errPipe[1]);
        c.err = Fd(errPipe[0]);
    }
    return c;
}

bool readAll(int fd, std::string* out, int timeoutMs)
{
    const std::int64_t deadline = nowNs() + std::int64_t(timeoutMs) * 1'000'000;
    char buffer[4096];
    for (;;) {
        const std::int64_t left = (deadline - nowNs()) / 1'000'000;
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0)
            continue; // timed out (checked above) or interrupted
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return true;
        }
        out->append(buffer, std::size_t(n));
    }
}

int reap(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void stop(pid_t pid)
{
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        reap(pid);
    }
}

quint16 findLoopbackPort(pid_t pid, const char* protocol, int timeoutMs)
{
    const bool tcp = std::strcmp(protocol, "tcp") == 0;
    const std::int64_t deadline = nowNs() + std::int64_t(timeoutMs) * 1'000'000;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    while (nowNs() < deadline) {
        std::set<std::string> inodes;
        if (DIR* d = ::opendir(fdDir.c_str())) {
            while (dirent* e = ::readdir(d)) {
                char target[128] = {};
                const std::string path = fdDir + "/" + e->d_name;
                const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
                if (n > 9 && std::strncmp(target, "socket:[", 8) == 0)
                    inodes.insert(std::string(target + 8, std::size_t(n - 9)));
            }
            ::closedir(d);
        }
        std::ifstream table(std::string("/proc/") + std::to_string(pid) + "/net/" + protocol);
        std::string line;
        std::getline(table, line); // header
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (!inodes.count(inode) || local.rfind("0100007F:", 0) != 0)
                continue;
            if (tcp && state != "0A") // LISTEN
                continue;
            return quint16(std::stoul(local.substr(9), nullptr, 16));
        }
        ::usleep(2000);
    }
    return 0;
}

DumpCount readSocatDump(int fd, Progress& progress, bool countBytes, std::int64_t target,
                        int stallMs)
{
    DumpCount count;
    std::string pending;
    char buffer[1 << 16];
    const std::int64_t deadline = nowNs() + 120'000'000'000;
    while (nowNs() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, stallMs) <= 0)
            return count;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return count;
        pending.append(buffer, std::size_t(n));
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = pending.find('\n', start);
            if (end == std::string::npos)
                break;
            if (pending[start] == '>') {
                ++count.records;
                const std::size_t at = pending.find("length=", start);
                if (at != std::string::npos && at < end)
                    count.bytes += std::strtoll(pending.c_str() + at + 7, nullptr, 10);
            }
            start = end + 1;
        }
        pending.erase(0, start);
        progress.set(countBytes ? count.bytes : count.records);
        if ((countBytes ? count.bytes : count.records) >= target)
            return count;
    }
    return count;
}

} // namespace bench
