// zervalo-ctl's whole-process time: `zervalo-ctl get 1` against the simulator,
// from spawn to exit, against the bare Qt reference (ctl_reference.cpp) and
// socat doing the same exchange. The three take turns, so a load change on the
// machine touches each alike. Every socket is on 127.0.0.1.
//   zervalo-bench-ctl [RUNS [REPEAT]]   (default 200 runs each, measured 3 times)

#include "bench/common.h"
#include "bench/table.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

using namespace bench;

namespace {

// zervalo-ctl may take at most this many times the reference.
constexpr double TargetRatio = 2.0;

// The first line the simulator prints: "listening udp=U tcp=...".
quint16 simulatorPort(int fd)
{
    std::string line;
    char c = 0;
    pollfd p{fd, POLLIN, 0};
    while (line.find('\n') == std::string::npos) {
        if (::poll(&p, 1, 5000) != 1 || ::read(fd, &c, 1) != 1)
            return 0;
        line += c;
    }
    const auto m = QRegularExpression(QStringLiteral("^listening udp=(\\d+) "))
                       .match(QString::fromStdString(line));
    return m.hasMatch() ? m.captured(1).toUShort() : 0;
}

// Spawn to exit, in milliseconds; fails the benchmark on a non-zero status.
double timedRun(const QStringList& argv, const QString& cwd)
{
    const std::int64_t start = nowNs();
    const Child child = spawn(argv, cwd, false, ErrorOutput::Discard);
    const int status = reap(child.pid);
    const double ms = double(nowNs() - start) / 1e6;
    if (status != 0) {
        std::fprintf(stderr, "zervalo-bench-ctl: %s exited with %d\n", qPrintable(argv.first()),
                     status);
        std::exit(1);
    }
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 200;
    const int repeat = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    // The simulator drains its pipe into nothing: it prints a line per word.
    const Child box =
        spawn({QStringLiteral(ZERVALO_BENCH_BOX), QStringLiteral("--address"),
               QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QStringLiteral("0")},
              QString(), true, ErrorOutput::Inherit);
    const quint16 port = simulatorPort(box.out.get());
    if (port == 0) {
        stop(box.pid);
        std::fprintf(stderr, "zervalo-bench-ctl: the simulator did not start\n");
        return 1;
    }
    std::thread drain([fd = box.out.get()] {
        char buffer[4096];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
    });

    // An empty working folder: no name.txt is looked at.
    QTemporaryDir folder;
    const QString word = folder.filePath(QStringLiteral("word"));
    QFile f(word);
    if (!f.open(QIODevice::WriteOnly) || f.write("get_status") != 10)
        fail("word file");
    f.close();
    const QString target = QStringLiteral("127.0.0.1:%1").arg(port);
    const QStringList ctl{QStringLiteral(ZERVALO_BENCH_CTL), QStringLiteral("--box"), target,
                          QStringLiteral("get"), QStringLiteral("1")};
    const QStringList reference{QStringLiteral(ZERVALO_BENCH_CTL_REFERENCE), QString::number(port)};
    // socat sends the file's word and ends once the 11 reply bytes are read.
    const QStringList socat{QStringLiteral("socat"), QStringLiteral("-t"), QStringLiteral("2"),
                            QStringLiteral("OPEN:%1,rdonly!!OPEN:/dev/null,wronly").arg(word),
                            QStringLiteral("UDP:%1,readbytes=11").arg(target)};

    for (int i = 0; i < 5; ++i) { // page cache and dynamic linker warm
        timedRun(ctl, folder.path());
        timedRun(reference, folder.path());
        timedRun(socat, folder.path());
    }
    Table table;
    for (int r = 0; r < repeat; ++r) {
        std::vector<double> ctlMs, referenceMs, socatMs;
        for (int i = 0; i < runs; ++i) {
            ctlMs.push_back(timedRun(ctl, folder.path()));
            referenceMs.push_back(timedRun(reference, folder.path()));
            socatMs.push_back(timedRun(socat, folder.path()));
        }
        const double c = median(ctlMs), ref = median(referenceMs);
        Table::note(QStringLiteral("90th percentiles: zervalo-ctl %1 ms, bare Qt client %2 ms, "
                                   "socat %3 ms")
                        .arg(percentile(ctlMs, 90), 0, 'f', 1)
                        .arg(percentile(referenceMs, 90), 0, 'f', 1)
                        .arg(percentile(socatMs, 90), 0, 'f', 1));
        table.add(QStringLiteral("8. zervalo-ctl get 1, spawn to exit, median of %1").arg(runs), c,
                  Unit::Ms);
        table.add(QStringLiteral("bare QCoreApplication, one datagram and its reply"), ref,
                  Unit::Ms);
        table.add(QStringLiteral("socat, the same exchange"), median(socatMs), Unit::Ms);
        table.add(QStringLiteral("8. zervalo-ctl over the bare Qt client"), c / ref, Unit::Ratio,
                  Target::atMost(TargetRatio, QStringLiteral("≤ %1 ×").arg(TargetRatio)));
    }
    stop(box.pid);
    drain.join();
    table.print();
    return table.allMet() ? 0 : 1;
}
