#pragma once

#include "app/channel.h"
#include "ctl/ctloptions.h"
#include "link/boxlink.h"
#include "link/confirmedexchange.h"

#include <QJsonObject>
#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

// Exit statuses of zervalo-ctl.
enum CtlExit { ExitDone = 0, ExitOtherState = 1, ExitUsage = 2, ExitNoReply = 3 };

// One run of a verb against the box: the confirmed exchange over the panel's
// link (the same words, the same sender check and the same lamp decoding),
// told as zervalo-ctl tells it. Lines for standard output and standard error
// go to the sinks as they come; with --json standard output gets one JSON
// object at the end instead.
class CtlSession : public QObject
{
    Q_OBJECT
public:
    using Sink = std::function<void(const QString& line)>;

    CtlSession(CtlRequest request, Sink out, Sink err, std::unique_ptr<HostResolver> resolver = {},
               QObject* parent = nullptr);

    // Starts the run; finished comes later, on this thread's event loop.
    void start();
    int exitCode() const { return m_exit; }
    // The words sent so far, resends included.
    const QList<QByteArray>& sent() const { return m_exchange->sent(); }
    // The JSON object printed with --json (also built without it).
    QJsonObject json() const;
    BoxLink& link() { return *m_link; }

Q_SIGNALS:
    void finished(int exitCode);

private:
    void printState(std::optional<bool> state);
    void exchangeFinished(ConfirmedExchange::Outcome outcome);
    QString where() const;

    CtlRequest m_request;
    Sink m_out;
    Sink m_err;
    std::unique_ptr<BoxLink> m_link;
    std::unique_ptr<ConfirmedExchange> m_exchange;
    int m_exit = ExitNoReply;
};
