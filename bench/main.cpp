// zervalo-bench: the performance figures of the README, each measured beside
// its reference in one run, so that a busy machine slows the panel and its
// references alike. Every socket is on 127.0.0.1; the panel is always given a
// loopback box address on its command line before it sends or connects.

#include "bench/figures.h"
#include "bench/fixture.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>

namespace {

QtMessageHandler g_defaultHandler = nullptr;

// The offscreen platform says this for every window shown; it is no failure.
void quietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.contains(QLatin1String("propagateSizeHints")))
        return;
    if (g_defaultHandler)
        g_defaultHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

// The panel reads name.txt and the lamp pictures from the folder it starts in.
bool copyAssets(const QString& to)
{
    const QString from = QStringLiteral(ZERVALO_BENCH_ASSETS);
    for (const char* name : {"name.txt", "red_g.gif", "red_wb.gif"})
        if (!QFile::copy(from + u'/' + QLatin1String(name), to + u'/' + QLatin1String(name)))
            return false;
    return true;
}

// The first three fields of /proc/loadavg and a newline.
QString loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown\n");
    const QList<QByteArray> fields = f.readLine().split(' ');
    return QString::fromLatin1(fields.mid(0, 3).join(' ')) + u'\n';
}

} // namespace

int main(int argc, char** argv)
{
    // The open loop's box: nothing but a socket, started in its own session.
    if (argc > 1 && std::strcmp(argv[1], bench::BoxSenderFlag) == 0)
        return bench::boxSenderMain(argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    g_defaultHandler = qInstallMessageHandler(quietHandler);
    QApplication app(argc, argv);
    bench::Options o;
    int status = 0;
    if (!bench::ParseOptions(app, &o, &status))
        return status;
    QTemporaryDir work;
    if (!work.isValid() || !copyAssets(work.path()) || !QDir::setCurrent(work.path())) {
        std::fprintf(stderr, "zervalo-bench: cannot set up a working folder\n");
        return 1;
    }
    if (o.logmemChild)
        return bench::logMemoryChild(o);
    if (o.only == u"panel-udp" || o.only == u"panel-tcp") {
        bench::profileClosedLoop(o);
        return 0;
    }

    bench::Table table;
    auto wanted = [&](const char* name) {
        return o.only.isEmpty() || o.only == QLatin1String(name);
    };
    // Each repetition measures every group once, so that each figure's
    // measurements are spread over the whole run and whatever else the
    // machine does meanwhile.
    for (int r = 1; r <= o.repeat; ++r) {
        std::printf("\n== repetition %d of %d; load %s", r, o.repeat, qPrintable(loadAverage()));
        if (wanted("throughput"))
            bench::throughputFigures(o, table);
        if (wanted("click"))
            bench::clickFigures(o, table);
        if (wanted("startup"))
            bench::startupFigures(o, table, work.path());
        if (wanted("logmem"))
            bench::logMemoryFigures(o, table, QCoreApplication::applicationFilePath(), work.path());
        if (wanted("openloop"))
            bench::openLoopFigures(o, table);
    }
    std::printf("\nload at the end %s", qPrintable(loadAverage()));
    table.print();
    return table.allMet() ? 0 : 1;
}
