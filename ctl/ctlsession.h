#pragma once

#include "app/channel.h"
#include "ctl/ctloptions.h"
#include "link/boxlink.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

// Exit statuses of zervalo-ctl.
enum CtlExit { ExitDone = 0, ExitOtherState = 1, ExitUsage = 2, ExitNoReply = 3 };

// One run of a verb against the box, over the panel's link: the same words,
// the same sender check and the same lamp decoding. Lines for standard output
// and standard error go to the sinks as they come; with --json standard
// output gets one JSON object at the end instead.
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
    const QList<QByteArray>& sent() const { return m_sent; }
    // The JSON object printed with --json (also built without it).
    QJsonObject json() const;
    BoxLink& link() { return *m_link; }

Q_SIGNALS:
    void finished(int exitCode);

private:
    using Then = std::function<void(const QByteArray& reply)>;

    void linkReady();
    void runVerb();
    // Sends `word` and calls `then` with the first usable reply. UDP resends
    // after each silent --timeout, --retries times, when `resend` allows it.
    void exchange(const QByteArray& word, bool resend, QString silenceNote, Then then);
    void sendCurrent();
    void takeReplies();
    void replyTimedOut();
    void linkFailed(const QString& description);
    void closedByBox();
    // Switches the channel to `on`, confirms it (with a get_status when the
    // word's own reply does not show it), prints the state and goes on.
    void switchTo(bool on, std::function<void()> next);
    // A channel's state on the lamps: nothing where the mode has no lamp.
    std::optional<bool> stateOf(const LampStates& lamps, int index) const;
    // The asked channel's state in a usable reply.
    std::optional<bool> stateIn(const QByteArray& reply) const;
    void printState(std::optional<bool> state);
    void finish(int exitCode, const QString& error = {});
    QString where() const;

    CtlRequest m_request;
    Sink m_out;
    Sink m_err;
    std::unique_ptr<BoxLink> m_link;
    ChannelMode m_mode;
    QTimer m_timer;
    bool m_running = false;
    bool m_done = false;
    int m_exit = ExitNoReply;

    // The exchange in progress.
    QByteArray m_word;
    bool m_resend = false;
    int m_tries = 0;
    int m_shortReplies = 0;
    int m_foreignReplies = 0;
    QString m_silenceNote;
    QByteArray m_stream;
    Then m_then;

    QList<QByteArray> m_sent;
    std::optional<QByteArray> m_reply;
    std::optional<bool> m_state;
    bool m_stateRead = false;
    QString m_error;
};

// "on", "off", or "unknown" for a channel without a lamp in this mode.
QString StateText(std::optional<bool> state);
