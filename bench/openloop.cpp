// Figure 7: the open loop. A box process keeps its pace whatever the
// receiver does, so a receiver that falls behind loses replies in its
// socket's receive buffer. Bursts of 11-byte replies at each rate go to the
// panel (the real window and link), to `socat -x` and to a bare recv() loop,
// each with a fresh receiver, and each count what it got and what its socket
// dropped.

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
    std::int64_t cpuNs = 0;   // the receiver's
    std::int64_t dropped = 0; // by the receiver's socket, for want of room
};

Burst panelBurst(int count, int perSecond)
{
    LoopbackPanel p(LoopbackPanel::Over::Udp);
    if (!p.error().empty()) {
        Table::note(QStringLiteral("!! %1").arg(QString::fromStdString(p.error())));
        return {};
    }
    Progress progress;
    LogCounter counting(p.log(), progress);
    const std::int64_t drops0 = udpSocketDrops(p.panelPort());
    const std::int64_t cpu0 = processCpuNs();
    serveWhileSending(
        progress, count, [&] { return sendFromBox(p.panelPort(), count, perSecond); }, QuietMs);
    return {progress.value(), processCpuNs() - cpu0, udpSocketDrops(p.panelPort()) - drops0};
}

Burst socatBurst(int count, int perSecond)
{
    Child child = spawn({QStringLiteral("socat"), QStringLiteral("-x"), QStringLiteral("-u"),
                         QStringLiteral("UDP4-RECV:0,bind=127.0.0.1"), QStringLiteral("/dev/null")},
                        QString(), false, ErrorOutput::Pipe);
    const quint16 port = findLoopbackPort(child.pid, "udp", 5000);
    if (!port) {
        stop(child.pid);
        Table::note(QStringLiteral("!! socat did not start"));
        return {};
    }
    const std::int64_t cpu0 = cpuNsOf(child.pid), drops0 = udpSocketDrops(port);
    Progress progress;
    DumpCount dump;
    std::thread reader(
        [&] { dump = readSocatDump(child.err.get(), progress, false, count, QuietMs); });
    sendFromBox(port, count, perSecond);
    reader.join();
    const std::int64_t cpu = cpuNsOf(child.pid) - cpu0;
    const std::int64_t dropped = udpSocketDrops(port) - drops0;
    stop(child.pid);
    return {dump.records, cpu, dropped};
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
Burst rawBurst(int count, int perSecond)
{
    Fd socket = udpSocket(largestReceiveBuffer());
    // The box takes a moment to start; after its first reply, a second
    // without one ends the burst.
    setReceiveTimeoutMs(socket.get(), StallMs);
    const quint16 port = localPort(socket.get());
    const std::int64_t drops0 = udpSocketDrops(port);
    Burst b;
    std::thread reader([&] {
        const std::int64_t cpu0 = threadCpuNs();
        char buffer[2048];
        std::int64_t got = 0;
        while (got < count && ::recv(socket.get(), buffer, sizeof buffer, 0) >= 0)
            if (++got == 1)
                setReceiveTimeoutMs(socket.get(), QuietMs);
        b.got = got;
        b.cpuNs = threadCpuNs() - cpu0;
    });
    sendFromBox(port, count, perSecond);
    reader.join();
    b.dropped = udpSocketDrops(port) - drops0;
    return b;
}

struct Receiver {
    const char* name;
    Burst (*burst)(int, int);
    std::array<Burst, kRates.size()> bursts{};

    // The highest rate at which this and every lower rate lost nothing; 0 for none.
    int lossFree(std::int64_t total) const
    {
        int best = 0;
        for (std::size_t i = 0; i < kRates.size() && bursts[i].got >= total; ++i)
            best = kRates[i];
        return best;
    }
    double cpuUsPerReply(std::size_t rate) const
    {
        const Burst& b = bursts[rate];
        return b.got > 0 ? double(b.cpuNs) / 1e3 / double(b.got) : 0;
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
        progress, count, [&] { return sendFromBox(p.panelPort(), count, perSecond); }, QuietMs);
    a.longestGapMs = probe.longestMs();
    a.longestCpuMs = probe.longestCpuMs();
    a.logged = progress.value();
    a.sent = count;
    return a;
}

} // namespace

void openLoopFigures(const Options& o, Table& table)
{
    std::printf("open loop: bursts of %d replies at 10k to 160k/s from a box process of its own\n",
                o.burst);
    Receiver socat{"socat -x", socatBurst};
    Receiver raw{"recv() loop", rawBurst};
    Receiver panel{"panel", panelBurst};
    for (std::size_t i = 0; i < kRates.size(); ++i) {
        QString line = QStringLiteral("%1/s:").arg(kRates[i]);
        for (Receiver* r : {&socat, &raw, &panel}) {
            const Burst& b = r->bursts[i] = r->burst(o.burst, kRates[i]);
            line += QStringLiteral(" %1 got %2").arg(QLatin1String(r->name)).arg(b.got);
            if (b.dropped > 0)
                line += QStringLiteral(" (its socket dropped %1)").arg(b.dropped);
            line += u';';
        }
        Table::note(line);
    }
    const auto total = std::int64_t(o.burst);
    const int pFree = panel.lossFree(total), sFree = socat.lossFree(total),
              rFree = raw.lossFree(total);
    table.add(QStringLiteral("7. panel: highest loss-free rate"), pFree, Unit::PerSecond);
    table.add(QStringLiteral("7. recv() loop: highest loss-free rate"), rFree, Unit::PerSecond);
    table.add(QStringLiteral("7. socat -x: highest loss-free rate"), sFree, Unit::PerSecond);
    table.add(QStringLiteral("7. panel: replies lost of %1 at 160k/s").arg(total),
              double(total - panel.bursts.back().got), Unit::Count);
    table.add(QStringLiteral("7. loss-free rate, panel over recv() loop"),
              rFree ? double(pFree) / rFree : 0, Unit::Ratio,
              Target::atLeast(0.8, QStringLiteral("≥ 0.8 ×")));
    // socat losing even at the lowest rate has its own below 10k/s: the
    // ratio to 10k/s is then the least the ratio can be.
    table.add(QStringLiteral("7. loss-free rate, panel over socat (socat's at least 10k/s)"),
              double(pFree) / std::max(sFree, kRates[0]), Unit::Ratio,
              Target::atLeast(2, QStringLiteral("≥ 2 ×")));
    const double pCpu = panel.cpuUsPerReply(0), sCpu = socat.cpuUsPerReply(0);
    table.add(QStringLiteral("7. CPU per reply at 10k/s: panel"), pCpu, Unit::Us);
    table.add(QStringLiteral("7. CPU per reply at 10k/s: socat -x"), sCpu, Unit::Us);
    table.add(QStringLiteral("7. CPU per reply at 10k/s: recv() loop"), raw.cpuUsPerReply(0),
              Unit::Us);
    table.add(QStringLiteral("7. CPU per reply at 10k/s, panel over socat"),
              sCpu > 0 ? pCpu / sCpu : 0, Unit::Ratio, Target::atMost(2, QStringLiteral("≤ 2 ×")));

    // The log starts 10,000 lines short of its limit and passes it a
    // second into 60,000 replies at 20k/s; the same flow into an empty log
    // shows what the machine's load alone makes of the stalls. The target is
    // judged on the window's own CPU time between two turns: the wall time
    // also holds whatever else the shared machine ran meanwhile.
    const int limit = ActivityLogView::DefaultLineLimit;
    const AtLimit below = atLimit(0, 20'000, 60'000, -1);
    table.add(QStringLiteral("7. longest stall, 20k/s into an empty log (window's CPU)"),
              below.longestCpuMs, Unit::Ms);
    const AtLimit trim = atLimit(limit - 10'000, 20'000, 60'000, -1);
    table.add(QStringLiteral("7. longest stall while the log passes its limit (window's CPU)"),
              trim.longestCpuMs, Unit::Ms, Target::atMost(50, QStringLiteral("≤ 50 ms")));
    table.add(QStringLiteral("7. longest stall while the log passes its limit (wall)"),
              trim.longestGapMs, Unit::Ms);
    table.add(
        QStringLiteral("7. replies lost while the log passes its limit, of %1").arg(trim.sent),
        double(trim.sent - trim.logged), Unit::Count, Target::atMost(0, QStringLiteral("none")));
    const AtLimit copied = atLimit(limit, 20'000, 60'000, 1000);
    Table::note(QStringLiteral("copy of the full log: %1 lines copied, %2 of %3 replies logged "
                               "meanwhile, longest stall %4 ms")
                    .arg(copied.copiedLines)
                    .arg(copied.logged)
                    .arg(copied.sent)
                    .arg(copied.longestGapMs, 0, 'f', 1));
    table.add(
        QStringLiteral("7. select-all + copy of a full log (%1 lines): window held").arg(limit),
        copied.copyMs, Unit::Ms);
}

} // namespace bench
