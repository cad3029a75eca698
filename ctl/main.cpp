/*
 * The command-line entry point. It parses the arguments together with the ZERVALO_BOX environment
 * value, and answers help, version and usage errors without touching the network. Otherwise it
 * runs one CtlSession on the Qt event loop, with sinks that write whole lines straight to standard
 * output and standard error. The session's finished signal ends the loop, and the code it carries
 * becomes the process exit status.
 */
#include "ctl/ctloptions.h"
#include "ctl/ctlsession.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

// Each line goes out at once: cycle's "off" comes before its wait.
void printLine(FILE* to, const QString& line)
{
    std::fputs(line.toUtf8().constData(), to);
    std::fputc('\n', to);
    std::fflush(to);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zervalo-ctl"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZERVALO_VERSION));

    const ParsedCommandLine parsed =
        ParseCtlArguments(QCoreApplication::arguments(), qEnvironmentVariable("ZERVALO_BOX"));
    switch (parsed.kind) {
    case ParsedCommandLine::Help:
        // Help text goes out as is, without printLine's extra newline.
        std::fputs(parsed.text.toUtf8().constData(), stdout);
        return ExitDone;
    case ParsedCommandLine::Version:
        printLine(stdout, QStringLiteral("zervalo-ctl ") + QCoreApplication::applicationVersion());
        return ExitDone;
    case ParsedCommandLine::UsageError:
        printLine(stderr,
                  QStringLiteral("zervalo-ctl: %1 (see zervalo-ctl --help)").arg(parsed.text));
        return ExitUsage;
    case ParsedCommandLine::Run:
        break;
    }

    CtlSession session(
        parsed.request, [](const QString& line) { printLine(stdout, line); },
        [](const QString& line) { printLine(stderr, line); });
    // exec() returns the code passed to exit, so the process exits with the session's code.
    QObject::connect(&session, &CtlSession::finished, &app, &QCoreApplication::exit);
    session.start();
    return app.exec();
}
