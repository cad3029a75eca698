// Figures 1 to 3: every contestant gets the same closed-loop flood in each
// round, side by side, so that a busy machine slows them alike.

#include "bench/closedloop.h"
#include "bench/figures.h"

#include <cstdio>

namespace bench {

namespace {

double medianOf(const std::vector<Run>& runs, double (Run::*f)() const)
{
    std::vector<double> v;
    for (const Run& r : runs)
        v.push_back((r.*f)());
    return median(v);
}

void reportFailures(const char* name, const std::vector<Run>& runs)
{
    for (const Run& r : runs)
        if (!r.ok)
            std::printf("  !! %s failed: %s\n", name, r.error.c_str());
}

// Per round, a over b: the two runs of a round were side by side, so the
// ratio cancels most of what the rest of the machine did meanwhile.
double medianRatio(const std::vector<Run>& a, const std::vector<Run>& b)
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (b[i].repliesPerSecond() > 0)
            ratios.push_back(a[i].repliesPerSecond() / b[i].repliesPerSecond());
    return median(ratios);
}

bool allOk(const std::vector<Run>& runs)
{
    for (const Run& r : runs)
        if (!r.ok)
            return false;
    return !runs.empty();
}

QString withDeliveries(const std::vector<Run>& runs, const char* what)
{
    return rate(medianOf(runs, &Run::repliesPerSecond)) +
           QStringLiteral(" (%1 %2/s)")
               .arg(medianOf(runs, &Run::deliveriesPerSecond), 0, 'f', 0)
               .arg(QLatin1String(what));
}

} // namespace

void throughputFigures(const Options& o, Table& table)
{
    std::printf("closed-loop throughput: %d replies of 11 bytes, %d in flight, %d rounds\n",
                o.replies, o.window, o.rounds);
    const auto replies = makeReplies(o.replies);
    std::vector<Run> sUdp, pUdp, pFull, qtLoop, raw, sTcp, pTcp;
    for (int round = 0; round < o.rounds; ++round) {
        sUdp.push_back(socatClosedLoop(replies, o.window, false));
        pUdp.push_back(panelUdp(replies, o.window, 0));
        pFull.push_back(panelUdp(replies, o.window, o.prefill));
        raw.push_back(rawReceiveLoop(replies, o.window));
        qtLoop.push_back(qtReceiveLoop(replies, o.window));
        sTcp.push_back(socatClosedLoop(replies, o.window, true));
        pTcp.push_back(panelTcp(replies, o.window));
        std::printf(
            "  round %d: socat udp %.0f, panel udp %.0f, panel udp pre-filled %.0f, recv %.0f, "
            "qt loop %.0f, socat tcp %.0f, panel tcp %.0f replies/s\n",
            round + 1, sUdp.back().repliesPerSecond(), pUdp.back().repliesPerSecond(),
            pFull.back().repliesPerSecond(), raw.back().repliesPerSecond(),
            qtLoop.back().repliesPerSecond(), sTcp.back().repliesPerSecond(),
            pTcp.back().repliesPerSecond());
        std::fflush(stdout);
    }
    reportFailures("socat udp", sUdp);
    reportFailures("panel udp", pUdp);
    reportFailures("panel udp pre-filled", pFull);
    reportFailures("recv loop", raw);
    reportFailures("qt receive loop", qtLoop);
    reportFailures("socat tcp", sTcp);
    reportFailures("panel tcp", pTcp);
    const Run fromSim = panelFromSimulator(o.replies);
    if (!fromSim.ok)
        std::printf("  !! panel fed by the simulator: %s\n", fromSim.error.c_str());

    const double panelUdpRate = medianOf(pUdp, &Run::repliesPerSecond);
    const double fullRate = medianOf(pFull, &Run::repliesPerSecond);
    const double udpRatio = medianRatio(pUdp, sUdp);
    const double tcpRatio = medianRatio(pTcp, sTcp);
    // Time per reply with the pre-filled log over time per reply with an empty one.
    const double flat = medianRatio(pUdp, pFull);
    const double share = medianRatio(pUdp, raw);

    std::printf("\n");
    table.add(QStringLiteral("socat -x, UDP (reference)"),
              rate(medianOf(sUdp, &Run::repliesPerSecond)));
    // With at most `window` replies in flight and the window taking what has
    // come once a frame, this loop runs at window replies a frame whatever a
    // reply costs: its ratio to socat is reported, the open loop is judged.
    table.add(QStringLiteral("1. panel, UDP: replies logged + lamps"),
              rate(panelUdpRate) + QStringLiteral(" (%1 × socat; %2 in flight, bound by the frame)")
                                       .arg(udpRatio, 0, 'f', 2)
                                       .arg(o.window),
              QStringLiteral("every reply logged, in order"), QString(),
              allOk(pUdp) && allOk(sUdp));
    table.add(QStringLiteral("socat -x, TCP (reference)"), withDeliveries(sTcp, "reads"));
    table.add(QStringLiteral("1. panel, TCP: replies (bytes / 11)"),
              withDeliveries(pTcp, "deliveries") +
                  QStringLiteral(" (%1 × socat, bound by the frame)").arg(tcpRatio, 0, 'f', 2),
              QStringLiteral("every byte logged, in order"), QString(), allOk(pTcp) && allOk(sTcp));
    table.add(QStringLiteral("2. panel, UDP, log pre-filled with %1 lines").arg(o.prefill),
              rate(fullRate) + QStringLiteral(" (%1 µs/reply; empty log %2)")
                                   .arg(1e6 / std::max(1.0, fullRate), 0, 'f', 2)
                                   .arg(1e6 / std::max(1.0, panelUdpRate), 0, 'f', 2),
              QStringLiteral("≤ 1.2 × empty-log time"), times(flat), allOk(pFull) && flat <= 1.2);
    table.add(QStringLiteral("3. recv() loop (physical limit)"),
              rate(medianOf(raw, &Run::repliesPerSecond)));
    table.add(QStringLiteral("3. QUdpSocket receive loop"),
              rate(medianOf(qtLoop, &Run::repliesPerSecond)));
    table.add(QStringLiteral("3. panel's share of the recv() loop"),
              QString::number(100.0 * share, 'f', 0) + QStringLiteral(" %"));
    table.add(QStringLiteral("panel fed by zervalo-box --flood (time-paced)"),
              QStringLiteral("%1 of %2 logged, %3")
                  .arg(fromSim.replies)
                  .arg(o.replies)
                  .arg(rate(fromSim.seconds > 0 ? double(fromSim.replies) / fromSim.seconds : 0)),
              QStringLiteral("none lost"), QString(), fromSim.ok);
}

void profileClosedLoop(const Options& o)
{
    const auto replies = makeReplies(o.replies);
    const bool udp = o.only == u"panel-udp";
    for (int round = 0; round < o.rounds; ++round) {
        const Run r = udp ? panelUdp(replies, o.window, o.prefill) : panelTcp(replies, o.window);
        std::printf("%s: %.0f replies/s %s\n", qPrintable(o.only), r.repliesPerSecond(),
                    r.error.c_str());
    }
}

} // namespace bench
