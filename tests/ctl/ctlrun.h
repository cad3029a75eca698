#pragma once

#include "ctl/ctloptions.h"
#include "ctl/ctlsession.h"
#include "tests/common/fakeresolver.h"
#include "tests/common/loopback.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>

// One run of zervalo-ctl in-process: its exit status, its lines, and the
// words it sent (resends included).
struct CtlRun {
    int exit = -1;
    QStringList out;
    QStringList err;
    QList<QByteArray> sent;
    QJsonObject json;
    int lookups = 0; // names asked of the test's resolver (the session owns and deletes it)
};

// A session parsed from `arguments` as the program parses them, not started.
// Host names come from `resolver` (never the system's).
inline std::unique_ptr<CtlSession> makeSession(const QStringList& arguments, CtlRun* run,
                                               const QString& workingFolder = QStringLiteral("."),
                                               FakeResolver* resolver = nullptr)
{
    const ParsedCommandLine p = ParseCtlArguments(
        QStringList{QStringLiteral("zervalo-ctl")} + arguments, QString(), workingFolder);
    if (p.kind != ParsedCommandLine::Run) {
        run->exit = ExitUsage;
        run->err << p.text;
        return nullptr;
    }
    if (!resolver)
        resolver = new FakeResolver;
    return std::make_unique<CtlSession>(
        p.request, [run](const QString& line) { run->out << line; },
        [run](const QString& line) { run->err << line; }, std::unique_ptr<HostResolver>(resolver));
}

// Runs a session to its end.
inline CtlRun runCtl(const QStringList& arguments,
                     const QString& workingFolder = QStringLiteral("."),
                     FakeResolver* resolver = nullptr)
{
    CtlRun run;
    const auto session = makeSession(arguments, &run, workingFolder, resolver);
    if (!session)
        return run;
    QSignalSpy done(session.get(), &CtlSession::finished);
    session->start();
    if (!done.wait(30000))
        qFatal("zervalo-ctl did not finish: %s", qPrintable(arguments.join(u' ')));
    run.exit = session->exitCode();
    run.sent = session->sent();
    run.json = session->json();
    if (resolver)
        run.lookups = resolver->lookups;
    return run;
}

// The words the simulator has logged since the last call, in order.
inline QList<QByteArray> wordsHeard(SimulatedBox& box)
{
    static const QRegularExpression word(QStringLiteral("^\\S+ (udp|tcp) \\S+ \"([^\"]*)\""));
    QList<QByteArray> words;
    while (box.process.canReadLine() || box.process.waitForReadyRead(50)) {
        while (box.process.canReadLine()) {
            const auto m = word.match(QString::fromLatin1(box.process.readLine()));
            if (m.hasMatch())
                words << m.captured(2).toLatin1();
        }
    }
    return words;
}

inline QString wordsText(const QList<QByteArray>& words)
{
    return QString::fromLatin1(words.join(' '));
}
