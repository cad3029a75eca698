#pragma once

// The panel as the figures meet it: the real window, shown on the offscreen
// platform, and its real link, talking to a box socket of the benchmark's own
// on 127.0.0.1. Also how a run counts what the log got, serves the window
// while a sender thread sends, and watches the event loop for stalls.

#include "bench/common.h"

#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class NetCtrlBox;
class Panel;
class QTextDocument;

namespace bench {

constexpr int StallMs = 5000;
constexpr int RunLimitMs = 120'000; // no single run goes on longer

class LoopbackPanel
{
public:
    enum class Over { Udp, Tcp };
    // Starts the panel like `zervalo /ip:127.0.0.1 /port:P /type:T`, P the
    // box socket's port, and waits until it is ready for replies: over UDP
    // the panel's port is learnt from its first get_status; over TCP its
    // connection is accepted.
    explicit LoopbackPanel(Over over);
    ~LoopbackPanel();
    LoopbackPanel(const LoopbackPanel&) = delete;
    LoopbackPanel& operator=(const LoopbackPanel&) = delete;

    // Empty once ready; else what went wrong.
    const std::string& error() const { return m_error; }
    Panel& panel() const { return *m_panel; }
    NetCtrlBox& window() const;
    QTextDocument* log() const;
    // UDP: the box's socket, to send replies from. TCP: the accepted connection.
    int peer() const { return m_peer.get(); }
    // UDP: where the panel listens for replies.
    quint16 panelPort() const { return m_panelPort; }

    // Fills the log with `lines` reply lines, in pieces of 512 as a flood
    // brings them, without the link.
    void prefill(int lines);

private:
    std::unique_ptr<Panel> m_panel;
    Fd m_listener;
    Fd m_peer;
    quint16 m_panelPort = 0;
    std::string m_error;
};

// Counts what goes into a log from now on into `progress`: lines, or the
// bytes their hex dumps stand for. Counted as the text goes in, from the
// paragraph separators inserted, since the block count stops rising once
// the log trims its oldest lines at its limit.
class LogCounter
{
public:
    enum class Unit { Lines, Bytes };
    LogCounter(QTextDocument* log, Progress& progress, Unit unit = Unit::Lines);
    ~LogCounter();
    LogCounter(const LogCounter&) = delete;
    LogCounter& operator=(const LogCounter&) = delete;

private:
    QMetaObject::Connection m_connection;
};

// The 11-byte replies' lines the log ends with: how many of the last
// `replies.size()` complete lines carry their own reply's hex dump, in order.
std::int64_t matchingTailLines(QTextDocument* log, const std::vector<QByteArray>& replies);

// One receiver's share of a run.
struct Run {
    bool ok = false;
    double seconds = 0;
    std::int64_t replies = 0;    // replies (UDP) or bytes / 11 (TCP)
    std::int64_t deliveries = 0; // log lines or dump records
    std::int64_t bytes = 0;
    std::int64_t cpuNs = 0; // the receiver's, where measured
    // Where the log is checked: replies (UDP) or bytes (TCP) not logged as
    // sent, in order, and one more for lamps that do not show the last reply.
    std::int64_t wrong = 0;
    std::string error;
    double repliesPerSecond() const { return ok && seconds > 0 ? double(replies) / seconds : 0; }
    double deliveriesPerSecond() const
    {
        return ok && seconds > 0 ? double(deliveries) / seconds : 0;
    }
};
inline Run failedRun(std::string error)
{
    Run r;
    r.error = std::move(error);
    return r;
}

// Runs `sender` on its own thread while this thread's event loop serves the
// panel, until progress reaches target, the sender gives up, or everything
// is sent and nothing more is handled for `quietMs` (replies lost).
Run serveWhileSending(Progress& progress, std::int64_t target,
                      const std::function<SendResult()>& sender, int quietMs = StallMs);

// The open loop's box: a process of its own, in a session of its own, sends
// the first `count` replies of makeReplies to 127.0.0.1:port at `perSecond`
// (sendDatagramsAtRate) and exits. It stands apart from the receiver as a box
// does: a sender thread in the receiver's process was starved of the
// processor together with it, on a busy machine, and then either held back
// (hiding the receiver's losses) or made up for lost time in one burst far
// above its rate (causing losses no box would).
SendResult sendFromBox(quint16 port, int count, double perSecond);
// That process's entry, for main() to call before anything else when its
// first argument is BoxSenderFlag.
inline constexpr const char* BoxSenderFlag = "--open-loop-box";
int boxSenderMain(int argc, char** argv);

// The longest time between two turns of this thread's event loop, from a
// 1 ms timer: how long the window could not have answered the operator. On a
// shared machine that wall time also holds the time other processes had the
// core; the CPU time this thread used between two turns is the window's own.
class GapProbe : public QObject
{
public:
    GapProbe();
    void restart();
    double longestMs() const { return double(m_longestNs) / 1e6; }
    double longestCpuMs() const { return double(m_longestCpuNs) / 1e6; }

private:
    QTimer m_timer;
    std::int64_t m_lastNs = 0;
    std::int64_t m_lastCpuNs = 0;
    std::int64_t m_longestNs = 0;
    std::int64_t m_longestCpuNs = 0;
};

} // namespace bench
