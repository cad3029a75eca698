// Figure 6: the log's memory under paced arrival. A fresh process of this
// program, so that other figures' heap does not blur it, gets replies through
// the real link and reply path at a steady rate and reads its resident memory
// every 200,000 replies. The log keeps at most its line limit, so from
// 200,000 replies on the memory should stay where it is.

#include "bench/figures.h"
#include "bench/fixture.h"

#include "ui/activitylogview.h"

#include <QCoreApplication>
#include <QTextDocument>

#include <cstdio>

namespace bench {

int logMemoryChild(const Options& o)
{
    LoopbackPanel p(LoopbackPanel::Over::Udp);
    if (!p.error().empty()) {
        std::fprintf(stderr, "logmem: %s\n", p.error().c_str());
        return 1;
    }
    // Sent in rounds from one set, so the set's own memory is there before
    // the first reading.
    constexpr int Round = 100'000;
    const auto replies = makeReplies(Round);
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    QTextDocument* doc = p.log();
    const std::int64_t before = residentBytes();
    Progress progress;
    LogCounter counting(doc, progress);
    std::int64_t target = 0;
    while (target < o.logmemReplies) {
        target += Round;
        const Run r = serveWhileSending(
            progress, target,
            [&] { return sendDatagramsAtRate(p.peer(), p.panelPort(), replies, o.logmemRate); },
            2000);
        if (!r.ok) {
            std::fprintf(stderr, "logmem: %s\n", r.error.c_str());
            return 1;
        }
        if (target % 200'000 == 0) {
            QCoreApplication::processEvents();
            std::printf("logmem %lld %d %lld %d\n", (long long)progress.value(),
                        doc->blockCount() - 1, (long long)(residentBytes() - before),
                        doc->characterCount());
            std::fflush(stdout);
        }
    }
    return 0;
}

void logMemoryFigures(const Options& o, Table& table, const QString& self, const QString& work)
{
    std::printf("log memory: %d replies at %d/s through the real reply path in a fresh panel "
                "process\n",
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
    // "logmem <replies> <lines held> <growth> <characters>" per reading.
    QStringList growths;
    double first = 0, last = 0, lastLines = 0, lastChars = 0;
    std::int64_t lastReplies = 0;
    for (const QString& l : QString::fromStdString(out).split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList f = l.split(u' ');
        if (f.size() != 5 || f[0] != u"logmem")
            continue;
        lastReplies = f[1].toLongLong();
        lastLines = f[2].toDouble();
        last = f[3].toDouble();
        lastChars = f[4].toDouble();
        if (growths.isEmpty()) {
            first = last;
            table.add(QStringLiteral("6. log memory at %1 lines").arg(f[2]),
                      QStringLiteral("%1 bytes/line (%2 chars/line, %3 MiB)")
                          .arg(last / lastLines, 0, 'f', 0)
                          .arg(lastChars / lastLines, 0, 'f', 1)
                          .arg(last / 1048576.0, 0, 'f', 0));
        }
        growths << QString::number(last / 1048576.0, 'f', 0);
    }
    const bool complete = finished && lastReplies >= o.logmemReplies && lastLines > 0;
    if (!complete)
        std::printf("  !! log memory run did not finish (%lld replies logged)\n",
                    (long long)lastReplies);
    table.add(QStringLiteral("6. log memory after %1 replies, %2 lines held")
                  .arg(lastReplies)
                  .arg(lastLines, 0, 'f', 0),
              QStringLiteral("%1 bytes/line; resident growth at every 200,000 replies: %2 MiB")
                  .arg(lastLines > 0 ? last / lastLines : 0, 0, 'f', 0)
                  .arg(growths.join(QStringLiteral(", "))),
              QStringLiteral("≤ 300 bytes/line"),
              times(first > 0 ? last / first : 0) + QStringLiteral(" the first reading"),
              complete && last / lastLines <= 300);
}

} // namespace bench
