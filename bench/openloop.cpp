// Figure 7: the open loop. A sender keeps its pace whatever the receiver
// does, as a box does, so a receiver that falls behind loses replies in its
// socket's receive buffer. Bursts of 11-byte replies at each rate go to the
// panel (the real window and link), to `socat -x` and to a bare recv() loop,
// each with a fresh receiver, and each count what it got.

#include "bench/figures.h"
#include "bench/fixture.h"

#include "ui/activitylogview.h"
#include "ui/netctrlbox.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTextDocument>

#include <array>
#include <cstdio>
#include <thread>

#include <sys/socket.h>

namespace bench {

namespace {

constexpr std::array<int, 5> kRates = {10'000, 20'000, 40'000, 80'000, 160'000};
// After the last reply is sent, a receiver that gets nothing more for this
// long has got all it will.
constexpr int QuietMs = 1000;

struct Burst {
    std::int64_t got = 0;
    std::int64_t cpuNs = 0; // the receiver's
};

Burst panelBurst(const std::vector<QByteArray>& replies, int perSecond)
{
    LoopbackPanel p(LoopbackPanel::Over::Udp);
    if (!p.error().empty()) {
        std::printf("  !! %s\n", p.error().c_str());
        return {};
    }
    Progress progress;
    LogCounter counting(p.log(), progress);
    // The panel shares this process with the sender thread, whose own CPU
    // time comes off.
    std::int64_t senderCpu = 0;
    const std::int64_t cpu0 = processCpuNs();
    serveWhileSending(
        progress, std::int64_t(replies.size()),
        [&] {
            return sendDatagramsAtRate(p.peer(), p.panelPort(), replies, perSecond, &senderCpu);
        },
        QuietMs);
    return {progress.value(), processCpuNs() - cpu0 - senderCpu};
}

Burst socatBurst(const std::vector<QByteArray>& replies, int perSecond)
{
    Child child = spawn({QStringLiteral("socat"), QStringLiteral("-x"), QStringLiteral("-u"),
                         QStringLiteral("UDP4-RECV:0,bind=127.0.0.1"), QStringLiteral("/dev/null")},
                        QString(), false, ErrorOutput::Pipe);
    const quint16 port = findLoopbackPort(child.pid, "udp", 5000);
    if (!port) {
        stop(child.pid);
        std::printf("  !! socat did not start\n");
        return {};
    }
    const std::int64_t cpu0 = cpuNsOf(child.pid);
    Progress progress;
    DumpCount dump;
    std::thread reader([&] {
        dump =
            readSocatDump(child.err.get(), progress, false, std::int64_t(replies.size()), QuietMs);
    });
    Fd box = udpSocket();
    sendDatagramsAtRate(box.get(), port, replies, perSecond);
    reader.join();
    const std::int64_t cpu = cpuNsOf(child.pid) - cpu0;
    stop(child.pid);
    return {dump.records, cpu};
}

// The receive buffer the link asks for: the largest the system grants.
int largestReceiveBuffer()
{
    std::FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r");
    int v = 0;
    if (f) {
        if (std::fscanf(f, "%d", &v) != 1)
            v = 0;
        std::fclose(f);
    }
    return v;
}

// A blocking recv() on a thread of its own, with the receive buffer the
// link has: what any receiver on this machine could get at most.
Burst rawBurst(const std::vector<QByteArray>& replies, int perSecond)
{
    Fd socket = udpSocket(largestReceiveBuffer());
    setReceiveTimeoutMs(socket.get(), QuietMs);
    const auto total = std::int64_t(replies.size());
    Burst b;
    std::thread reader([&] {
        const std::int64_t cpu0 = threadCpuNs();
        char buffer[2048];
        std::int64_t count = 0;
        while (count < total && ::recv(socket.get(), buffer, sizeof buffer, 0) >= 0)
            ++count;
        b = {count, threadCpuNs() - cpu0};
    });
    Fd box = udpSocket();
    sendDatagramsAtRate(box.get(), localPort(socket.get()), replies, perSecond);
    reader.join();
    return b;
}

struct Receiver {
    const char* name;
    Burst (*burst)(const std::vector<QByteArray>&, int);
    // Per rate, per round.
    std::array<std::vector<Burst>, kRates.size()> bursts;

    std::int64_t fewest(std::size_t rate) const
    {
        std::int64_t least = INT64_MAX;
        for (const Burst& b : bursts[rate])
            least = std::min(least, b.got);
        return least;
    }
    // The highest rate at which this and every lower rate lost nothing in any round.
    int lossFree(std::int64_t total) const
    {
        int best = 0;
        for (std::size_t i = 0; i < kRates.size() && fewest(i) >= total; ++i)
            best = kRates[i];
        return best;
    }
    double cpuUsPerReply(std::size_t rate) const
    {
        std::vector<double> v;
        for (const Burst& b : bursts[rate])
            if (b.got > 0)
                v.push_back(double(b.cpuNs) / 1e3 / double(b.got));
        return median(v);
    }
};

// While the log passes its line limit, replies flowing at `perSecond`: the
// longest stall of the window's event loop. With `copyAfterMs`, all of the
// full log is selected and copied meanwhile, and the time the copy took is
// stored in *copyMs.
struct AtLimit {
    double longestGapMs = 0;
    double longestCpuMs = 0;
    double copyMs = 0;
    double copyCpuMs = 0; // the part of copyMs this thread ran
    qsizetype copiedLines = 0;
    std::int64_t logged = 0;
    std::int64_t sent = 0;
};

AtLimit atLimit(int prefill, int perSecond, int count, int copyAfterMs)
{
    AtLimit a;
    LoopbackPanel p(LoopbackPanel::Over::Udp);
    if (!p.error().empty()) {
        std::printf("  !! %s\n", p.error().c_str());
        return a;
    }
    p.prefill(prefill);
    const auto replies = makeReplies(count);
    Progress progress;
    LogCounter counting(p.log(), progress);
    ActivityLogView* log = p.window().logView();
    QTimer copy;
    copy.setSingleShot(true);
    QObject::connect(&copy, &QTimer::timeout, [&] {
        const std::int64_t t0 = nowNs(), cpu0 = threadCpuNs();
        log->selectAll();
        log->copy();
        a.copyMs = double(nowNs() - t0) / 1e6;
        a.copyCpuMs = double(threadCpuNs() - cpu0) / 1e6;
        a.copiedLines = QGuiApplication::clipboard()->text().count(u'\n');
    });
    if (copyAfterMs >= 0)
        copy.start(copyAfterMs);
    GapProbe probe;
    probe.restart();
    serveWhileSending(
        progress, count,
        [&] { return sendDatagramsAtRate(p.peer(), p.panelPort(), replies, perSecond); }, QuietMs);
    a.longestGapMs = probe.longestMs();
    a.longestCpuMs = probe.longestCpuMs();
    a.logged = progress.value();
    a.sent = count;
    return a;
}

} // namespace

void openLoopFigures(const Options& o, Table& table)
{
    std::printf("open loop: bursts of %d replies at 10k to 160k/s, %d rounds\n", o.burst,
                o.openRounds);
    const auto replies = makeReplies(o.burst);
    Receiver socat{"socat -x", socatBurst, {}};
    Receiver raw{"recv() loop", rawBurst, {}};
    Receiver panel{"panel", panelBurst, {}};
    std::array<Receiver*, 3> receivers = {&socat, &raw, &panel};
    for (int round = 0; round < o.openRounds; ++round) {
        for (std::size_t i = 0; i < kRates.size(); ++i) {
            std::printf("  round %d, %d/s:", round + 1, kRates[i]);
            for (Receiver* r : receivers) {
                r->bursts[i].push_back(r->burst(replies, kRates[i]));
                std::printf(" %s %lld", r->name, (long long)r->bursts[i].back().got);
            }
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    const auto total = std::int64_t(replies.size());
    for (const Receiver* r : receivers) {
        QStringList counts;
        for (std::size_t i = 0; i < kRates.size(); ++i)
            counts << QString::number(r->fewest(i));
        table.add(QStringLiteral("7. %1: fewest got of %2 at 10k/20k/40k/80k/160k per s")
                      .arg(QLatin1String(r->name))
                      .arg(total),
                  counts.join(QStringLiteral(" / ")));
    }
    const int pFree = panel.lossFree(total), sFree = socat.lossFree(total),
              rFree = raw.lossFree(total);
    auto free = [](int v) { return v ? rate(v) : QStringLiteral("none"); };
    table.add(QStringLiteral("7. highest loss-free rate, panel over recv() loop"),
              free(pFree) + QStringLiteral("; recv() loop ") + free(rFree),
              QStringLiteral("≥ 0.8 × recv() loop"), times(rFree ? double(pFree) / rFree : 0),
              rFree > 0 && pFree >= 0.8 * rFree);
    // socat losing even at the lowest rate has its own below 10k/s, so a
    // panel loss-free at 20k/s has twice it.
    const bool overSocat = sFree > 0 ? pFree >= 2 * sFree : pFree >= 2 * kRates[0];
    table.add(QStringLiteral("7. highest loss-free rate, panel over socat"),
              free(pFree) + QStringLiteral("; socat ") + free(sFree), QStringLiteral("≥ 2 × socat"),
              sFree ? times(double(pFree) / sFree) : QStringLiteral("socat none"), overSocat);
    const double pCpu = panel.cpuUsPerReply(0), sCpu = socat.cpuUsPerReply(0),
                 rCpu = raw.cpuUsPerReply(0);
    table.add(QStringLiteral("7. CPU per reply at 10k/s, panel over socat"),
              microseconds(pCpu) + QStringLiteral("; socat ") + microseconds(sCpu) +
                  QStringLiteral(", recv() loop ") + microseconds(rCpu),
              QStringLiteral("≤ 2 × socat"), times(sCpu > 0 ? pCpu / sCpu : 0),
              sCpu > 0 && pCpu <= 2 * sCpu);

    // The log starts 10,000 lines short of its limit and passes it a
    // second into 60,000 replies at 20k/s; the same flow into an empty log
    // shows what the machine's load alone makes of the stalls. The target is
    // judged on the window's own CPU time between two turns: the wall time
    // also holds whatever else the shared machine ran meanwhile.
    const int limit = ActivityLogView::DefaultLineLimit;
    auto stall = [](const AtLimit& a) {
        return QStringLiteral("%1 of the window's CPU (%2 wall); %3 of %4 logged at 20k/s")
            .arg(milliseconds(a.longestCpuMs), milliseconds(a.longestGapMs))
            .arg(a.logged)
            .arg(a.sent);
    };
    const AtLimit below = atLimit(0, 20'000, 60'000, -1);
    table.add(QStringLiteral("7. longest event-loop stall, same flow into an empty log"),
              stall(below));
    const AtLimit trim = atLimit(limit - 10'000, 20'000, 60'000, -1);
    table.add(QStringLiteral("7. longest event-loop stall while the log passes its limit"),
              stall(trim), QStringLiteral("≤ 50 ms"), times(trim.longestCpuMs / 50),
              trim.logged == trim.sent && trim.longestCpuMs <= 50);
    const AtLimit copied = atLimit(limit, 20'000, 60'000, 1000);
    table.add(QStringLiteral("7. select-all + copy of a full log (%1 lines)").arg(limit),
              QStringLiteral("window blocked %1 (%2 of CPU); longest stall %3 (%4 of CPU); %5 "
                             "lines copied; %6 of %7 logged at 20k/s meanwhile")
                  .arg(milliseconds(copied.copyMs), milliseconds(copied.copyCpuMs),
                       milliseconds(copied.longestGapMs), milliseconds(copied.longestCpuMs))
                  .arg(copied.copiedLines)
                  .arg(copied.logged)
                  .arg(copied.sent));
}

} // namespace bench
