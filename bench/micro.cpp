// zervalo-bench-micro: the pieces of one reply's handling, one at a time, to
// see where a reply's time goes (Google Benchmark; bounded by
// --benchmark_min_time).

#include "link/reply.h"
#include "ui/activitylogview.h"

#include <QApplication>
#include <QDateTime>

#include <benchmark/benchmark.h>

namespace {

// The log benchmarks need a QApplication; made on first use, offscreen.
void needApplication()
{
    static int argc = 1;
    static char name[] = "zervalo-bench-micro";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        new QApplication(argc, argv); // lives until exit: no teardown after main
    }
}

const Reply kReply{QByteArray("ZVBOXST1\x12\x34\x56", 11), QStringLiteral("127.0.0.1"), true};

// A reply's whole line and lamps, as the panel makes them.
void DescribeReplyNow(benchmark::State& state)
{
    const QDateTime now = QDateTime::currentDateTime();
    for (auto _ : state)
        benchmark::DoNotOptimize(DescribeReply(kReply, ChannelMode::Paired, now));
}
BENCHMARK(DescribeReplyNow);

void CurrentDateTime(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(QDateTime::currentDateTime());
}
BENCHMARK(CurrentDateTime);

void HexDumpReply(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(HexDump(kReply.bytes));
}
BENCHMARK(HexDumpReply);

void DecodeLampsPaired(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(DecodeLamps(kReply.bytes, ChannelMode::Paired));
}
BENCHMARK(DecodeLampsPaired);

void ChannelModeOfText(benchmark::State& state)
{
    const QString count = QStringLiteral("24");
    for (auto _ : state)
        benchmark::DoNotOptimize(ChannelModeOf(count));
}
BENCHMARK(ChannelModeOfText);

// One line per AppendLog, on a log that is not shown.
void AppendLogLine(benchmark::State& state)
{
    needApplication();
    ActivityLogView log;
    const QString line =
        DescribeReply(kReply, ChannelMode::Paired, QDateTime::currentDateTime()).line;
    for (auto _ : state)
        log.AppendLog(line);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AppendLogLine);

// 64 lines per AppendLog: what a batch insertion costs per line.
void AppendLogBatch64(benchmark::State& state)
{
    needApplication();
    ActivityLogView log;
    QString batch;
    for (int i = 0; i < 64; ++i)
        batch += DescribeReply(kReply, ChannelMode::Paired, QDateTime::currentDateTime()).line;
    for (auto _ : state)
        log.AppendLog(batch);
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(AppendLogBatch64);

} // namespace

BENCHMARK_MAIN();
