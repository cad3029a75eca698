#pragma once

// Plumbing shared by the benchmark programs: clocks, loopback sockets, paced
// senders, child processes (process.cpp) and statistics. Everything here
// talks to 127.0.0.1 only.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

namespace bench {

// CLOCK_MONOTONIC in nanoseconds: one clock for every process on the machine,
// so a child's "idle" stamp compares with the parent's launch stamp.
std::int64_t nowNs();

// Resident set size of this process in bytes.
std::int64_t residentBytes();

// Datagrams the system dropped so far for want of room in a receive buffer
// (UdpRcvbufErrors of /proc/net/snmp, every process's): where lost replies went.
std::int64_t udpReceiveBufferErrors();

// Datagrams the system dropped so far for want of room in the receive buffer
// of the UDP socket bound to `port` on this machine (the drops column of
// /proc/net/udp or udp6): that socket's own losses. -1 when there is no such
// socket.
std::int64_t udpSocketDrops(quint16 port);

// CPU time used so far by the calling thread, and by the whole process.
std::int64_t threadCpuNs();
std::int64_t processCpuNs();

// Reports errno's text for `what` and ends the benchmark: a socket that cannot
// be made on loopback leaves nothing to measure.
[[noreturn]] void fail(const char* what);

double median(std::vector<double> v);
double percentile(std::vector<double> v, double p);

// How far a consumer has got (lines logged, bytes dumped, datagrams read),
// published from the consumer's thread and awaited by the sender's.
class Progress
{
public:
    void set(std::int64_t value);
    void add(std::int64_t n) { set(m_done.load() + n); }
    std::int64_t value() const { return m_done.load(); }
    // Waits until value() >= target; false on no progress for stallMs, or
    // once cancel() was called.
    bool waitFor(std::int64_t target, int stallMs);
    // Makes every wait fail at once: a run past its time limit ends its sender.
    void cancel();
    // Time of the latest set(), for "when was the last reply handled".
    std::int64_t lastNs() const { return m_lastNs.load(); }

private:
    std::atomic<std::int64_t> m_done{0};
    std::atomic<std::int64_t> m_wakeAt{INT64_MAX};
    std::atomic<std::int64_t> m_lastNs{0};
    std::atomic<bool> m_cancelled{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

// An owned file descriptor.
class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& o) noexcept : m_fd(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return m_fd; }
    int release();
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Loopback sockets on ports the system picks.
Fd udpSocket(int receiveBuffer = 0); // bound to 127.0.0.1:0
Fd tcpListener();                    // listening on 127.0.0.1:0
Fd tcpConnect(quint16 port);         // to 127.0.0.1:port, TCP_NODELAY
quint16 localPort(int fd);
void setReceiveTimeoutMs(int fd, int ms);

// The 11-byte status replies of a flood: "ZVBOXST1" then a 24-bit counter, so
// every reply differs (every lamp change is exercised) and each log line can be
// matched to its reply.
std::vector<QByteArray> makeReplies(int count);

struct SendResult {
    bool ok = false;
    std::int64_t startNs = 0; // first byte out
    std::int64_t sent = 0;
    std::string error;
};

// Sends each reply as its own datagram to 127.0.0.1:port, keeping at most
// `window` of them ahead of what the consumer has handled (progress counts
// replies). Loopback drops what does not fit the reader's buffer, so the
// window must fit it: then nothing is lost.
SendResult sendDatagramsPaced(int fd, quint16 port, const std::vector<QByteArray>& replies,
                              int window, Progress& progress, int stallMs);

// Writes each reply with its own send() on a connected TCP socket, keeping at
// most `windowBytes` ahead of what the consumer has handled (progress counts
// bytes).
SendResult sendStreamPaced(int fd, const std::vector<QByteArray>& replies, std::int64_t windowBytes,
                           Progress& progress, int stallMs);

// Open loop: sends the replies to 127.0.0.1:port at `perSecond`, in a burst
// each millisecond of what is due by then, whatever the reader does. Stores
// the CPU time the sending took in *cpuNs when given.
SendResult sendDatagramsAtRate(int fd, quint16 port, const std::vector<QByteArray>& replies,
                               double perSecond, std::int64_t* cpuNs = nullptr);

// A child process, its output and error on pipes where asked for.
struct Child {
    pid_t pid = -1;
    Fd out; // read end of stdout, if asked for
    Fd err; // read end of stderr, if asked for
};
enum class ErrorOutput { Inherit, Pipe, Discard };
// argv[0] is looked up in PATH when it has no slash. cwd may be empty. With
// ownSession the child leads a session of its own: where the scheduler shares
// the processors out by session (autogroups), it then gets its own share
// instead of taking from this process's.
Child spawn(const QStringList& argv, const QString& cwd, bool pipeOut, ErrorOutput err,
            const QStringList& extraEnv = {}, bool ownSession = false);
// Everything the child writes to `fd` until it closes it, or until timeoutMs
// have passed (then false).
bool readAll(int fd, std::string* out, int timeoutMs);
// Waits for the child; returns its exit status (128 + signal if killed).
int reap(pid_t pid);
// SIGTERM, then reap.
void stop(pid_t pid);

// CPU time (user + system) the process has used so far, from /proc/pid/stat:
// in clock ticks, so good to 10 ms. -1 when the process is gone.
std::int64_t cpuNsOf(pid_t pid);

// The local port of a socket the process `pid` has open on 127.0.0.1:
// protocol "udp" (bound) or "tcp" (listening). 0 when not found in time.
quint16 findLoopbackPort(pid_t pid, const char* protocol, int timeoutMs);

// Reads socat -x dump output from fd until `target` is reached, the pipe
// closes, nothing comes for stallMs or two minutes have passed: counts dump
// records (the "> ... length=N ..." header lines) and their bytes. Publishes
// records or bytes to progress as asked.
struct DumpCount {
    std::int64_t records = 0;
    std::int64_t bytes = 0;
};
DumpCount readSocatDump(int fd, Progress& progress, bool countBytes, std::int64_t target,
                        int stallMs);

} // namespace bench
