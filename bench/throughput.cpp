// Figures 1 to 3: every contestant gets the same closed-loop flood in each
// round, side by side, so that a busy machine slows them alike.

#include "bench/closedloop.h"
#include "bench/figures.h"

#include <cstdio>

namespace bench {

namespace {

void reportFailure(const char* name, const Run& r)
{
    if (!r.ok)
        Table::note(QStringLiteral("!! %1 failed: %2")
                        .arg(QLatin1String(name), QString::fromStdString(r.error)));
}

// a over b, both of one round: side by side, so the ratio cancels most of
// what the rest of the machine did meanwhile.
double ratio(const Run& a, const Run& b)
{
    return b.repliesPerSecond() > 0 ? a.repliesPerSecond() / b.repliesPerSecond() : 0;
}

} // namespace

void throughputFigures(const Options& o, Table& table)
{
    std::printf("closed-loop throughput: %d replies of 11 bytes, %d in flight\n", o.replies,
                o.window);
    const auto replies = makeReplies(o.replies);
    const Run sUdp = socatClosedLoop(replies, o.window, false);
    const Run pUdp = panelUdp(replies, o.window, 0);
    const Run pFull = panelUdp(replies, o.window, o.prefill);
    const Run raw = rawReceiveLoop(replies, o.window);
    const Run qtLoop = qtReceiveLoop(replies, o.window);
    const Run sTcp = socatClosedLoop(replies, o.window, true);
    const Run pTcp = panelTcp(replies, o.window);
    reportFailure("socat udp", sUdp);
    reportFailure("panel udp", pUdp);
    reportFailure("panel udp pre-filled", pFull);
    reportFailure("recv loop", raw);
    reportFailure("qt receive loop", qtLoop);
    reportFailure("socat tcp", sTcp);
    reportFailure("panel tcp", pTcp);
    const Run fromSim = panelFromSimulator(o.replies);
    reportFailure("panel fed by the simulator", fromSim);

    const Target none = Target::atMost(0, QStringLiteral("none"));
    table.add(QStringLiteral("socat -x, UDP (reference)"), sUdp.repliesPerSecond(),
              Unit::PerSecond);
    // With at most `window` replies in flight and the window taking what has
    // come once a frame, this loop runs at window replies a frame whatever a
    // reply costs: its ratio to socat is reported, the open loop is judged.
    table.add(QStringLiteral("1. panel, UDP, %1 in flight (bound by the frame)").arg(o.window),
              pUdp.repliesPerSecond(), Unit::PerSecond);
    table.add(QStringLiteral("1. panel, UDP, over socat"), ratio(pUdp, sUdp), Unit::Ratio);
    table.add(QStringLiteral("1. panel, UDP: replies not logged in order, wrong lamps"),
              double(pUdp.wrong + pFull.wrong), Unit::Count, none);
    table.add(QStringLiteral("socat -x, TCP (reference)"), sTcp.repliesPerSecond(),
              Unit::PerSecond);
    table.add(QStringLiteral("1. panel, TCP, replies (bytes / 11; bound by the frame)"),
              pTcp.repliesPerSecond(), Unit::PerSecond);
    table.add(QStringLiteral("1. panel, TCP, over socat"), ratio(pTcp, sTcp), Unit::Ratio);
    table.add(QStringLiteral("1. panel, TCP: bytes not logged in order"), double(pTcp.wrong),
              Unit::Count, none);
    table.add(QStringLiteral("2. panel, UDP, log pre-filled with %1 lines").arg(o.prefill),
              pFull.repliesPerSecond(), Unit::PerSecond);
    // Time per reply with the pre-filled log over time per reply with an empty one.
    table.add(QStringLiteral("2. time per reply, pre-filled log over empty log"),
              ratio(pUdp, pFull), Unit::Ratio, Target::atMost(1.2, QStringLiteral("≤ 1.2 ×")));
    table.add(QStringLiteral("3. recv() loop (physical limit)"), raw.repliesPerSecond(),
              Unit::PerSecond);
    table.add(QStringLiteral("3. QUdpSocket receive loop"), qtLoop.repliesPerSecond(),
              Unit::PerSecond);
    table.add(QStringLiteral("3. panel's share of the recv() loop"), 100.0 * ratio(pUdp, raw),
              Unit::Percent);
    table.add(QStringLiteral("panel fed by zervalo-box --flood: replies lost of %1").arg(o.replies),
              double(o.replies - fromSim.replies), Unit::Count, none);
}

void profileClosedLoop(const Options& o)
{
    const auto replies = makeReplies(o.replies);
    const bool udp = o.only == u"panel-udp";
    for (int round = 0; round < o.repeat; ++round) {
        const Run r = udp ? panelUdp(replies, o.window, o.prefill) : panelTcp(replies, o.window);
        std::printf("%s: %.0f replies/s %s\n", qPrintable(o.only), r.repliesPerSecond(),
                    r.error.c_str());
    }
}

} // namespace bench
