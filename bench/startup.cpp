// Figure 4: the panel's start-up (start_panel.cpp, RunProgram as main.cpp
// runs it) against a bare window of Chinese text (start_reference.cpp), each
// launched alternately until its window is shown and its event loop idle.

#include "bench/common.h"
#include "bench/figures.h"

#include <cstdio>

namespace bench {

namespace {

struct Start {
    double ms = 0;
    long rssKiB = 0;
    bool ok = false;
};

Start launch(const QString& exe, const QStringList& args, const QString& cwd)
{
    const std::int64_t t0 = nowNs();
    Child c = spawn(QStringList{exe} + args, cwd, true, ErrorOutput::Discard,
                    {QStringLiteral("QT_QPA_PLATFORM=offscreen")});
    std::string out;
    Start s;
    if (!readAll(c.out.get(), &out, 30'000)) {
        stop(c.pid); // never got to idle
        return s;
    }
    const int status = reap(c.pid);
    long long idle = 0;
    if (status == 0 && std::sscanf(out.c_str(), "idle %lld %ld", &idle, &s.rssKiB) == 2) {
        s.ok = true;
        s.ms = double(idle - t0) / 1e6;
    }
    return s;
}

} // namespace

void startupFigures(const Options& o, Table& table, const QString& work)
{
    std::printf("start-up: %d launches of each, to window shown and event loop idle\n", o.starts);
    Fd box = udpSocket(); // the address the panel is given; nothing is sent at start-up
    const QStringList panelArgs{QStringLiteral("/ip:127.0.0.1"),
                                QStringLiteral("/port:%1").arg(localPort(box.get())),
                                QStringLiteral("/type:1")};
    const QString panelExe = QStringLiteral(ZERVALO_BENCH_START_PANEL);
    const QString refExe = QStringLiteral(ZERVALO_BENCH_START_REFERENCE);
    // One of each first, so both find the font and library caches warm.
    launch(panelExe, panelArgs, work);
    launch(refExe, {}, work);
    std::vector<double> pMs, rMs, pRss, rRss;
    int failed = 0;
    for (int i = 0; i < o.starts; ++i) {
        // Alternate who goes first, so neither always follows the other.
        for (int k = 0; k < 2; ++k) {
            const bool panelTurn = (i + k) % 2 == 0;
            const Start s =
                panelTurn ? launch(panelExe, panelArgs, work) : launch(refExe, {}, work);
            failed += !s.ok;
            (panelTurn ? pMs : rMs).push_back(s.ms);
            (panelTurn ? pRss : rRss).push_back(double(s.rssKiB));
        }
    }
    // Each launch of the panel over the reference launch next to it.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < pMs.size() && i < rMs.size(); ++i)
        if (rMs[i] > 0)
            ratios.push_back(pMs[i] / rMs[i]);
    const double pr = median(pRss), rr = median(rRss);
    table.add(QStringLiteral("reference window: QMainWindow + QLabel, start-up"), median(rMs),
              Unit::Ms);
    table.add(QStringLiteral("4. panel start-up, wall time"), median(pMs), Unit::Ms);
    table.add(QStringLiteral("4. panel start-up over the reference's"), median(ratios), Unit::Ratio,
              Target::atMost(1.5, QStringLiteral("≤ 1.5 ×")));
    table.add(QStringLiteral("reference window: peak memory"), rr / 1024, Unit::MiB);
    table.add(QStringLiteral("4. panel start-up, peak memory"), pr / 1024, Unit::MiB);
    table.add(QStringLiteral("4. panel peak memory over the reference's"), rr > 0 ? pr / rr : 0,
              Unit::Ratio, Target::atMost(1.5, QStringLiteral("≤ 1.5 ×")));
    table.add(QStringLiteral("4. launches that failed"), failed, Unit::Count,
              Target::atMost(0, QStringLiteral("none")));
}

} // namespace bench
