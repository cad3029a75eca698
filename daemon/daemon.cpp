/*
 * Command-line entry point of zervalod. It parses the options, then handles help, version, token
 * printing and --check. Otherwise it loads the config, starts the Service and runs the event loop
 * until the service stops. The signal handler only writes the signal number as one byte to a
 * socket pair, and a QSocketNotifier reads that byte on the event loop. SIGHUP reloads the config
 * and keeps the running one if the new one fails; SIGTERM and SIGINT call shutdown. Exit status is
 * 2 for usage errors, ExitConfig for a bad config, 1 for setup failures and 0 otherwise.
 */
#include "daemon/daemon.h"

#include "daemon/auth.h"
#include "daemon/config.h"
#include "daemon/log.h"
#include "daemon/service.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString DefaultConfig = QStringLiteral("/etc/zervalo/zervalod.toml");

// SIGTERM, SIGINT and SIGHUP arrive as bytes on this pair, read on the event loop.
int signalPipe[2] = {-1, -1};

// Does only a write, which is allowed inside a signal handler. Each signal number fits in the one
// byte it is sent as.
void onSignal(int number)
{
    const char byte = char(number);
    [[maybe_unused]] const auto n = ::write(signalPipe[1], &byte, 1);
}

// Flushes right away so that output reaches a pipe before the process returns.
void out(const QString& text)
{
    std::fputs(text.toUtf8().constData(), stdout);
    std::fflush(stdout);
}

} // namespace

int RunDaemon(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Owns the relay boxes of its config: reads their state, switches them "
                       "on request with confirmation, records who switched what, and serves an "
                       "HTTP API to holders of a token."));
    const QCommandLineOption config(QStringLiteral("config"),
                                    QStringLiteral("The config file (default %1).").arg(DefaultConfig),
                                    QStringLiteral("FILE"), DefaultConfig);
    const QCommandLineOption check(QStringLiteral("check"),
                                   QStringLiteral("Read the config, say what is wrong, and exit."));
    const QCommandLineOption newToken(QStringLiteral("new-token"),
                                      QStringLiteral("Print a new random token for NAME and the "
                                                     "[[token]] block to paste into the config."),
                                      QStringLiteral("NAME"));
    const QCommandLineOption role(QStringLiteral("role"),
                                  QStringLiteral("With --new-token: viewer (read only) or operator "
                                                 "(also switch)."),
                                  QStringLiteral("ROLE"));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Show the version."));
    parser.addOptions({config, check, newToken, role, help, version});
    // Unknown options or missing option values exit with status 2.
    if (!parser.parse(arguments)) {
        LogLine(QStringLiteral("zervalod: %1 (see zervalod --help)").arg(parser.errorText()));
        return 2;
    }
    if (!parser.positionalArguments().isEmpty()) {
        LogLine(QStringLiteral("zervalod: unexpected argument \"%1\" (see zervalod --help)")
                    .arg(parser.positionalArguments().first()));
        return 2;
    }
    if (parser.isSet(help)) {
        out(parser.helpText());
        return 0;
    }
    if (parser.isSet(version)) {
        out(QStringLiteral("zervalod %1\n").arg(QCoreApplication::applicationVersion()));
        return 0;
    }
    // Either option alone enters this branch, and it fails unless both are valid. Quotes and
    // backslashes are refused because the name is pasted unescaped inside the quoted TOML string
    // printed below.
    if (parser.isSet(newToken) || parser.isSet(role)) {
        const QString name = parser.value(newToken);
        const QString r = parser.value(role);
        if (name.isEmpty() || name.size() > 64 || name == u"outside" || name.contains(u'"') ||
            name.contains(u'\\') || (r != u"viewer" && r != u"operator")) {
            LogLine(QStringLiteral("zervalod: --new-token NAME (1 to 64 characters, no quotes) "
                                   "goes with --role viewer or --role operator"));
            return 2;
        }
        // Only the hash goes into the printed [[token]] block; the token itself is printed once,
        // above it.
        const QByteArray token = NewToken();
        out(QStringLiteral("Token for %1 (shown once; the config keeps only its hash):\n%2\n\n"
                           "[[token]]\nname = \"%1\"\nrole = \"%3\"\nsha256 = \"%4\"\n")
                .arg(name, QString::fromLatin1(token), r, QString::fromLatin1(TokenHash(token))));
        return 0;
    }

    const QString path = parser.value(config);
    ConfigError error;
    // The config is loaded before --check is looked at, so --check reports the same faults that a
    // start would.
    const auto loaded = ReadConfig(path, &error);
    if (!loaded) {
        LogLine(error.text());
        return ExitConfig;
    }
    if (parser.isSet(check)) {
        out(QStringLiteral("%1: ok: %2 boxes, %3 tokens\n")
                .arg(path)
                .arg(loaded->boxes.size())
                .arg(loaded->tokens.size()));
        return 0;
    }

    // The write end, signalPipe[1], is used by the handler and the read end by the notifier.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        LogLine(QStringLiteral("zervalod: cannot set up signal handling"));
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls interrupted by these signals resume instead of failing.
    action.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        sigaction(s, &action, nullptr);
    // With SIGPIPE ignored, writing to a socket whose peer has gone returns an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    Service service;
    QString failure;
    if (!service.start(*loaded, &failure)) {
        LogLine(QStringLiteral("zervalod: %1").arg(failure));
        return 1;
    }
    // For scripts and tests that start it on port 0.
    QStringList ports;
    // These are the ports actually bound, which matters when the config asks for port 0.
    for (quint16 p : service.ports())
        ports << QString::number(p);
    LogLine(QStringLiteral("zervalod: ports %1").arg(ports.join(u',')));

    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &service, [&] {
        char number = 0;
        if (::read(signalPipe[0], &number, 1) != 1)
            return;
        // A reload reads the same path that was given at start.
        if (number == SIGHUP) {
            ConfigError e;
            const auto again = ReadConfig(path, &e);
            if (!again) {
                LogLine(QStringLiteral("zervalod: reload refused, the running config stays: %1")
                            .arg(e.text()));
                return;
            }
            service.reload(*again);
            return;
        }
        // SIGTERM and SIGINT both lead here. The loop exits once Service emits stopped, through a
        // queued call that runs after the emitting code returns.
        service.shutdown();
    });
    QObject::connect(&service, &Service::stopped, qApp, [] { QCoreApplication::exit(0); },
                     Qt::QueuedConnection);
    return QCoreApplication::exec();
}
