// Figure 6: the log's memory under paced arrival. A fresh process of this
// program, so that other figures' heap does not blur it, gets replies from a
// box process through the real link and reply path at a steady rate and
// reads its memory every 200,000 replies. The log keeps at most its line
// limit, so from 200,000 replies on the memory should stay where it is.
//
// Three readings: the resident memory, as the system sees the panel; the same
// once the allocator has handed its free space back (malloc_trim, at the end
// only); and the heap in use, what malloc has handed out and not had back.
// The resident memory also holds free space the heap keeps: in about one run
// in three a passing 30 MiB of small allocations leaves it 60 MiB larger.

#include "bench/figures.h"
#include "bench/fixture.h"

#include "ui/activitylogview.h"

#include <QCoreApplication>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include <malloc.h>

namespace bench {

namespace {

std::int64_t heapInUse()
{
    // Summed over every arena: the link's thread allocates the replies.
    return std::int64_t(mallinfo2().uordblks) + std::int64_t(mallinfo2().hblkhd);
}

struct Reading {
    std::int64_t sent = 0, logged = 0, lines = 0, resident = 0, characters = 0, dropped = 0,
                 heap = 0, backlog = 0;
};

} // namespace

int logMemoryChild(const Options& o)
{
    LoopbackPanel p(LoopbackPanel::Over::Udp);
    if (!p.error().empty()) {
        std::fprintf(stderr, "logmem: %s\n", p.error().c_str());
        return 1;
    }
    constexpr int Round = 100'000;
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    QTextDocument* doc = p.log();
    const std::int64_t residentBefore = residentBytes(), heapBefore = heapInUse();
    const std::int64_t dropsBefore = udpSocketDrops(p.panelPort());
    Progress progress;
    LogCounter counting(doc, progress);
    std::int64_t sent = 0, backlog = 0, roundStart = 0;
    // How far the log is behind the box, from the box's pace: where a loss
    // comes from. Past the inbox's limit the link stops reading and the
    // socket overflows; short of it, the link's thread did not get the
    // processor in time.
    QTimer behind;
    behind.setInterval(50);
    QObject::connect(&behind, &QTimer::timeout, [&] {
        const double due = double(nowNs() - roundStart) / 1e9 * o.logmemRate;
        backlog = std::max(backlog, sent + std::min<std::int64_t>(Round, std::int64_t(due)) -
                                        progress.value());
    });
    behind.start();
    while (sent < o.logmemReplies) {
        // A round that loses replies ends once nothing more comes; the loss
        // is reported and the next round goes on, since the memory is the
        // figure here.
        roundStart = nowNs();
        const Run r = serveWhileSending(
            progress, progress.value() + Round,
            [&] { return sendFromBox(p.panelPort(), Round, o.logmemRate); }, 2000);
        if (!r.ok && r.error.rfind("all sent", 0) != 0) {
            std::fprintf(stderr, "logmem: %s\n", r.error.c_str());
            return 1;
        }
        sent += Round;
        if (sent % 200'000 == 0) {
            QCoreApplication::processEvents();
            std::printf("logmem %lld %lld %d %lld %d %lld %lld %lld\n", (long long)sent,
                        (long long)progress.value(), doc->blockCount() - 1,
                        (long long)(residentBytes() - residentBefore), doc->characterCount(),
                        (long long)(udpSocketDrops(p.panelPort()) - dropsBefore),
                        (long long)(heapInUse() - heapBefore), (long long)backlog);
            std::fflush(stdout);
        }
    }
    // The free space the heap keeps, handed back: what is left is what the
    // log and the rest of the panel hold.
    malloc_trim(0);
    std::printf("logmem-trimmed %lld\n", (long long)(residentBytes() - residentBefore));
    return 0;
}

void logMemoryFigures(const Options& o, Table& table, const QString& self, const QString& work)
{
    std::printf("log memory: %d replies at %d/s from a box process, in a fresh panel process\n",
                o.logmemReplies, o.logmemRate);
    Child c =
        spawn({self, QStringLiteral("--logmem-child"), QStringLiteral("--logmem-rate"),
               QString::number(o.logmemRate), QStringLiteral("--logmem-replies"),
               QString::number(o.logmemReplies)},
              work, true, ErrorOutput::Inherit, {QStringLiteral("QT_QPA_PLATFORM=offscreen")});
    std::string out;
    const bool finished = readAll(c.out.get(), &out, 300'000);
    if (finished)
        reap(c.pid);
    else
        stop(c.pid);
    std::vector<Reading> readings;
    double trimmed = -1;
    for (const QString& l : QString::fromStdString(out).split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList f = l.split(u' ');
        if (f.size() == 2 && f[0] == u"logmem-trimmed")
            trimmed = f[1].toDouble();
        if (f.size() != 9 || f[0] != u"logmem")
            continue;
        readings.push_back({f[1].toLongLong(), f[2].toLongLong(), f[3].toLongLong(),
                            f[4].toLongLong(), f[5].toLongLong(), f[6].toLongLong(),
                            f[7].toLongLong(), f[8].toLongLong()});
    }
    const bool complete = finished && !readings.empty() &&
                          readings.back().sent >= o.logmemReplies && readings.back().lines > 0;
    table.add(QStringLiteral("6. log memory runs that did not finish"), complete ? 0 : 1,
              Unit::Count, Target::atMost(0, QStringLiteral("none")));
    if (!complete)
        return;
    QStringList growth;
    for (const Reading& r : readings)
        growth << QString::number(double(r.resident) / 1048576.0, 'f', 0);
    const Reading& first = readings.front();
    const Reading& last = readings.back();
    Table::note(QStringLiteral("resident growth at every 200,000 replies: %1 MiB; %2 chars/line; "
                               "%3 of %4 logged, the panel's socket dropped %5; the log was at "
                               "most %6 replies behind the box")
                    .arg(growth.join(QStringLiteral(", ")))
                    .arg(double(last.characters) / double(last.lines), 0, 'f', 1)
                    .arg(last.logged)
                    .arg(last.sent)
                    .arg(last.dropped)
                    .arg(last.backlog));
    table.add(QStringLiteral("6. log memory at %1 lines, resident").arg(first.lines),
              double(first.resident) / double(first.lines), Unit::BytesPerLine);
    table.add(QStringLiteral("6. log memory after %1 replies, %2 lines held, resident")
                  .arg(last.sent)
                  .arg(last.lines),
              double(last.resident) / double(last.lines), Unit::BytesPerLine,
              Target::atMost(300, QStringLiteral("≤ 300 B/line")));
    table.add(QStringLiteral("6. log memory after %1 replies, resident once the heap's free "
                             "space is handed back")
                  .arg(last.sent),
              trimmed / double(last.lines), Unit::BytesPerLine);
    table.add(QStringLiteral("6. log memory after %1 replies, heap in use").arg(last.sent),
              double(last.heap) / double(last.lines), Unit::BytesPerLine);
    table.add(QStringLiteral("6. replies lost of %1 at %2/s").arg(last.sent).arg(o.logmemRate),
              double(last.sent - last.logged), Unit::Count);
}

} // namespace bench
