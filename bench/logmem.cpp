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
    const std::int64_t dropsBefore = udpReceiveBufferErrors();
    Progress progress;
    LogCounter counting(doc, progress);
    std::int64_t sent = 0;
    while (sent < o.logmemReplies) {
        // A round that loses replies ends once nothing more comes; the loss
        // is reported and the next round goes on, since the memory is the
        // figure here.
        const Run r = serveWhileSending(
            progress, progress.value() + Round,
            [&] { return sendDatagramsAtRate(p.peer(), p.panelPort(), replies, o.logmemRate); },
            2000);
        if (!r.ok && r.error.rfind("all sent", 0) != 0) {
            std::fprintf(stderr, "logmem: %s\n", r.error.c_str());
            return 1;
        }
        sent += Round;
        if (sent % 200'000 == 0) {
            QCoreApplication::processEvents();
            std::printf("logmem %lld %lld %d %lld %d %lld\n", (long long)sent,
                        (long long)progress.value(), doc->blockCount() - 1,
                        (long long)(residentBytes() - before), doc->characterCount(),
                        (long long)(udpReceiveBufferErrors() - dropsBefore));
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
    // "logmem <sent> <logged> <lines held> <growth> <characters> <drops>" per reading.
    QStringList growths;
    double last = 0, lastLines = 0;
    std::int64_t lastSent = 0, lastLogged = 0, drops = 0;
    for (const QString& l : QString::fromStdString(out).split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList f = l.split(u' ');
        if (f.size() != 7 || f[0] != u"logmem")
            continue;
        lastSent = f[1].toLongLong();
        lastLogged = f[2].toLongLong();
        lastLines = f[3].toDouble();
        last = f[4].toDouble();
        drops = f[6].toLongLong();
        if (growths.isEmpty()) {
            table.add(QStringLiteral("6. log memory at %1 lines").arg(f[3]),
                      QStringLiteral("%1 bytes/line (%2 chars/line, %3 MiB)")
                          .arg(last / lastLines, 0, 'f', 0)
                          .arg(f[5].toDouble() / lastLines, 0, 'f', 1)
                          .arg(last / 1048576.0, 0, 'f', 0));
        }
        growths << QString::number(last / 1048576.0, 'f', 0);
    }
    const bool complete = finished && lastSent >= o.logmemReplies && lastLines > 0;
    if (!complete)
        std::printf("  !! log memory run did not finish (%lld replies sent)\n",
                    (long long)lastSent);
    const QString lost = lastLogged < lastSent
                             ? QStringLiteral("; %1 of %2 lost (receive-buffer drops: %3)")
                                   .arg(lastSent - lastLogged)
                                   .arg(lastSent)
                                   .arg(drops)
                             : QString();
    table.add(QStringLiteral("6. log memory after %1 replies, %2 lines held")
                  .arg(lastSent)
                  .arg(lastLines, 0, 'f', 0),
              QStringLiteral("%1 bytes/line; resident growth at every 200,000 replies: %2 MiB%3")
                  .arg(lastLines > 0 ? last / lastLines : 0, 0, 'f', 0)
                  .arg(growths.join(QStringLiteral(", ")), lost),
              QStringLiteral("≤ 300 bytes/line"), times(lastLines > 0 ? last / lastLines / 300 : 0),
              complete && last / lastLines <= 300);
}

} // namespace bench
