// zervalo-bench-micro: the pieces of one reply's handling, one at a time, to
// see where a reply's time goes (Google Benchmark; bounded by
// --benchmark_min_time).

#include "link/statusreply.h"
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

const QByteArray kReply("ZVBOXST1\x12\x34\x56", 11);
const QString kSender = QStringLiteral("127.0.0.1");

void ReplyHeaderNow(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(ReplyHeader(QDateTime::currentDateTime(), kSender));
}
BENCHMARK(ReplyHeaderNow);

void CurrentDateTime(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(QDateTime::currentDateTime());
}
BENCHMARK(CurrentDateTime);

void HexDumpReply(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(HexDump(kReply));
}
BENCHMARK(HexDumpReply);

void DecodeLampsPaired(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(DecodeLamps(kReply, ChannelMode::Paired));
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
    const QString line = ReplyLine(QDateTime::currentDateTime(), kSender, kReply);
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
        batch += ReplyLine(QDateTime::currentDateTime(), kSender, kReply);
    for (auto _ : state)
        log.AppendLog(batch);
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(AppendLogBatch64);

} // namespace

BENCHMARK_MAIN();
