/*
 * Runs the relay box simulator from the command line: it parses the options, raises the descriptor
 * limit, builds a BoxRack, sends its log lines to stdout, starts it and prints its ports and
 * settings. It then runs the event loop until a signal or the end of the first box's flood stops
 * it. SIGINT and SIGTERM reach the loop through a socket pair: the handler writes one byte and a
 * QSocketNotifier on the other end quits. The exit code is 2 for bad options, 1 when starting,
 * catching signals or the flood fails, and 0 otherwise.
 */
#include "sim/boxoptions.h"
#include "sim/boxrack.h"
#include "sim/boxserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zervalo::sim;

namespace {

// SIGINT/SIGTERM only write a byte here; the event loop reads it and quits.
int signalSockets[2] = {-1, -1};

// Only an async-signal-safe write happens here, and its result is ignored. Because the write end
// is non-blocking, a full pair drops the byte instead of hanging inside the handler.
extern "C" void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(signalSockets[1], &byte, 1);
}

bool catchSignals()
{
    // Returns false if the pair cannot be made. Only the write end is made non-blocking; the read
    // end is read only after the notifier reports it readable.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalSockets) != 0)
        return false;
    ::fcntl(signalSockets[1], F_SETFL, O_NONBLOCK);
    struct sigaction action {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls that the signal interrupts resume instead of failing with
    // EINTR. If installing SIGINT fails, SIGTERM is not tried.
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0 &&
           ::sigaction(SIGTERM, &action, nullptr) == 0;
}

// Six sockets a box, and room for clients: many boxes need more descriptors
// than a shell's usual soft limit of 1024, so take what the hard limit allows.
void allowDescriptors(int boxes)
{
    // One descriptor per box plus one per TCP port, and 256 more for clients and everything else.
    // The soft limit is only ever raised, never lowered.
    const rlim_t wanted = rlim_t(boxes) * (1 + TcpPortCount) + 256;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted)
        return;
    // An unlimited hard limit lets the soft limit take exactly what is wanted; otherwise it is
    // capped at the hard limit. A failing setrlimit is ignored, and the program goes on with the
    // old limit.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Each line goes out at once: an operator (or a test) watches it live.
void printLine(const QString& line, FILE* to = stdout)
{
    std::fputs(line.toUtf8().constData(), to);
    std::fputc('\n', to);
    // Without the flush, stdout into a pipe is block-buffered and lines would arrive late.
    std::fflush(to);
}

const char* const Description =
    "Simulates the 24-relay network box for the Zervalo panel.\n"
    "\n"
    "Every word received (one per UDP datagram; TCP reads are cut into known words) is\n"
    "answered with an 11-byte status reply: \"ZVBOXST1\" then three status bytes, where\n"
    "byte 10-j, bit k is relay 8j+k. Words: pwr_chNN_on/_off, rst_chNN_on, reset_chNN_off,\n"
    "call_NN_apress, get_status, box_reset; anything else is answered and logged as\n"
    "unknown. Each word prints one line: time, peer, word, status=B8 B9 B10\n"
    "(with --boxes N > 1, box=K after the time).\n"
    "A TCP read that ends in the start of a word waits 200 ms for the rest of it;\n"
    "a TCP client leaving more than 1 MiB of replies unread is dropped.\n"
    "\n"
    "The box only ever sends to peers it heard from and to the --flood-to target.";

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zervalo-box"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZERVALO_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(Description));
    parser.addHelpOption();
    parser.addVersionOption();
    AddBoxOptions(parser);
    // Exits right here for --help and --version.
    parser.process(app);

    QString error;
    const auto options = BoxOptionsFrom(parser, &error);
    if (!options) {
        printLine(QStringLiteral("zervalo-box: ") + error, stderr);
        // 2 marks an option error, apart from the runtime failures that return 1.
        return 2;
    }

    // Runs before the rack exists, so that every socket it opens later counts against the raised
    // limit.
    allowDescriptors(options->boxes);
    BoxRack rack(*options);
    QObject::connect(&rack, &BoxRack::logLine, &rack, [](const QString& line) { printLine(line); });
    // Only the first box's flood ends the program: an empty error exits with 0, any error with 1.
    QObject::connect(
        rack.boxes().first(), &BoxServer::floodFinished, &app,
        [](qint64 sent, const QString& floodError) {
            if (floodError.isEmpty()) {
                printLine(QStringLiteral("flood done sent=%1").arg(sent));
                QCoreApplication::exit(0);
            } else {
                printLine(QStringLiteral("flood failed sent=%1: %2").arg(sent).arg(floodError));
                QCoreApplication::exit(1);
            }
        });
    if (!rack.start(&error)) {
        printLine(QStringLiteral("zervalo-box: ") + error, stderr);
        return 1;
    }
    for (const QString& line : rack.portsLines())
        printLine(line);
    printLine(QStringLiteral("model=%1 press-ms=%2 address=%3")
                  .arg(options->model == BoxModel::Paired ? QStringLiteral("paired")
                                                          : QStringLiteral("single"))
                  .arg(options->pressMs)
                  .arg(options->address.toString()));

    // Signals are caught only after a successful start; until then they keep their default action.
    if (!catchSignals()) {
        printLine(QStringLiteral("zervalo-box: cannot catch SIGINT/SIGTERM"), stderr);
        return 1;
    }
    QSocketNotifier signalNotifier{qintptr(signalSockets[0]), QSocketNotifier::Read};
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [] {
        char byte = 0;
        // Draining the byte keeps the notifier from firing again. quit() makes exec return 0.
        [[maybe_unused]] const auto n = ::read(signalSockets[0], &byte, 1);
        QCoreApplication::quit();
    });
    return app.exec();
}
