#pragma once

#include "app/channel.h"
#include "link/boxlink.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

// What a run asks of the box.
enum class Verb { Status, Get, On, Off, Press, Cycle, BoxReset };

// The box and the verb of one run.
struct ExchangeRequest {
    Verb verb = Verb::Status;
    // Channel index 0..23; -1 for the verbs that take no channel.
    int index = -1;
    QString host;
    quint16 port = 0;
    bool tcp = false;
    // Read as the panel reads its channel count box.
    QString channelCountText = QStringLiteral("24");
    int timeoutMs = 1000;
    int retries = 2;
    int offMs = 2000;
};

// One verb run against the box over a BoxLink, confirmed from the box's own
// replies: each word waits for a usable reply from the box's address, silent
// UDP words are resent (press never), and a switch the reply does not show is
// read again once with get_status before it counts as contradicted.
//
// Every word goes out on a socket of its own (a fresh UDP source port, and for
// TCP a connection opened for the run), and only replies that came in on that
// socket answer it: a late or repeated reply to an earlier word can never be
// taken as the answer to a later one.
//
// The link is the caller's; the run applies its settings at start, so one link
// can serve run after run. Lives on the link's owning thread.
class ConfirmedExchange : public QObject
{
    Q_OBJECT
public:
    enum Outcome { Confirmed = 0, OtherState = 1, NoReply = 3 };

    ConfirmedExchange(BoxLink& link, ExchangeRequest request, QObject* parent = nullptr);

    // Starts the run; finished comes later, on this thread's event loop.
    void start();

    const ExchangeRequest& request() const { return m_request; }
    ChannelMode mode() const { return m_mode; }
    bool isDone() const { return m_done; }
    Outcome outcome() const { return m_outcome; }
    // What went wrong, without the program's prefix; empty when nothing did.
    const QString& error() const { return m_error; }
    // The words sent so far, resends included.
    const QList<QByteArray>& sent() const { return m_sent; }
    // The last usable reply.
    const std::optional<QByteArray>& reply() const { return m_reply; }
    // For each word answered, the time from its last sending to its reply.
    const QList<qint64>& replyNanos() const { return m_replyNanos; }
    // The asked channel's state, as last read; whether it was read at all.
    std::optional<bool> state() const { return m_state; }
    bool stateRead() const { return m_stateRead; }
    // The lamps of the last usable reply, when it decodes.
    std::optional<LampStates> lamps() const;
    // A channel's state on the lamps: nothing where the mode has no lamp.
    std::optional<bool> stateOf(const LampStates& lamps, int index) const;

Q_SIGNALS:
    // The asked channel's state was read from a reply: after each switch of
    // on, off and cycle, and for get and press.
    void stateShown(std::optional<bool> state);
    // The run is over (raised once, from the event loop or from start()).
    void finished(ConfirmedExchange::Outcome outcome);

private:
    using Then = std::function<void(const QByteArray& reply)>;

    void linkReady();
    void runVerb();
    // Sends `word` on a socket of its own and calls `then` with the first
    // usable reply. UDP resends after each silent timeout, `retries` times,
    // when `resend` allows it.
    void exchange(const QByteArray& word, bool resend, QString silenceNote, Then then);
    void sendCurrent();
    void takeReplies();
    void replyTimedOut();
    void linkFailed(const QString& description);
    void closedByBox();
    // Switches the channel to `on`, confirms it (with a get_status when the
    // word's own reply does not show it), shows the state and goes on.
    void switchTo(bool on, std::function<void()> next);
    std::optional<bool> stateIn(const QByteArray& reply) const;
    void showState(std::optional<bool> state);
    void finish(Outcome outcome, const QString& error = {});

    BoxLink& m_link;
    ExchangeRequest m_request;
    ChannelMode m_mode;
    QTimer m_timer;
    bool m_running = false;
    bool m_done = false;
    Outcome m_outcome = NoReply;

    // The word in progress.
    QByteArray m_word;
    // The socket it went out on: only replies that came in there answer it.
    quint64 m_socket = 0;
    bool m_resend = false;
    int m_tries = 0;
    int m_shortReplies = 0;
    int m_foreignReplies = 0;
    QString m_silenceNote;
    QByteArray m_stream;
    Then m_then;

    QList<QByteArray> m_sent;
    QElapsedTimer m_sentAt;
    QList<qint64> m_replyNanos;
    std::optional<QByteArray> m_reply;
    std::optional<bool> m_state;
    bool m_stateRead = false;
    QString m_error;
};

// "on", "off", or "unknown" for a channel without a lamp in this mode.
QString StateText(std::optional<bool> state);
