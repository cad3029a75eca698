#pragma once

#include "app/channel.h"
#include "daemon/config.h"
#include "link/boxlink.h"
#include "link/confirmedexchange.h"

#include <QDateTime>
#include <QObject>
#include <QTimer>

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

struct Event;

// A channel as the service last saw it.
struct ChannelState {
    std::optional<bool> on; // nothing while unknown, or where the mode has no lamp
    QDateTime changed;      // when it last changed, as seen here
    QString changedBy;      // the token's name, "outside", or empty
};

// What the box's exchanges came to, for monitoring; counters since the box
// was added.
struct BoxStats {
    // Upper bounds of the reply-time histogram, in seconds.
    static constexpr std::array<double, 12> Buckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                    0.05,   0.1,   0.25,   0.5,   1,    2.5};
    static constexpr int Actions = 4;   // on, off, cycle, press
    static constexpr int Results = 4;   // as BoxWorker::Result

    std::array<quint64, Buckets.size()> replyBuckets{}; // not cumulative
    quint64 replies = 0;
    double replySeconds = 0;
    std::array<std::array<quint64, Results>, Actions> switches{};
    quint64 pollsOk = 0;
    quint64 pollsNoReply = 0;
    quint64 outsideChanges = 0;

    void observeReply(double seconds);
};

// How the service talks to every box.
struct Timing {
    int pollMs = 5000;
    int timeoutMs = 1000;
    int retries = 2;
};

// The one speaker to one box: takes requests in arrival order and runs them one
// at a time, each as a confirmed exchange on the box's own link, and reads the
// status whenever the box has been idle for the poll interval. Keeps what the
// box last showed and says what changed. Lives on the service's thread; its
// link owns the sockets (on the link's own thread).
class BoxWorker : public QObject
{
    Q_OBJECT
public:
    // At most this many requests wait behind the one in flight.
    static constexpr int QueueLimit = 64;

    enum class Result { Confirmed, Contradicted, NoReply, ShuttingDown };

    struct Outcome {
        Result result = Result::NoReply;
        std::optional<bool> state; // the asked channel after the run
        QString error;
    };

    struct Request {
        Verb verb = Verb::Status;
        int index = -1;
        int offMs = 2000;
        // Who asked: the token's name and the client's address (events name them).
        QString by;
        QString from;
        std::function<void(const Outcome&)> done;
    };

    BoxWorker(BoxConfig config, Timing timing, QObject* parent = nullptr);
    ~BoxWorker() override;

    // Reads the status once, then polls. Never sends a switching word.
    void start();
    // Queues the request; false when QueueLimit requests already wait.
    bool submit(Request request);
    // Answers what waits with ShuttingDown and lets the run in flight finish;
    // stopped comes once nothing is in flight.
    void stop();
    // Takes new settings (labels, timing, address) for the runs that follow.
    void reconfigure(BoxConfig config, Timing timing);

    const BoxConfig& config() const { return m_config; }
    ChannelMode mode() const { return m_mode; }
    bool isUp() const { return m_up; }
    const QDateTime& lastReply() const { return m_lastReply; }
    const std::array<ChannelState, ChannelCount>& channels() const { return m_channels; }
    int waiting() const { return int(m_queue.size()); }
    const BoxStats& stats() const { return m_stats; }
    bool isIdle() const { return !m_exchange && m_queue.empty(); }

Q_SIGNALS:
    // A switch was asked for and ran, or a lamp changed without a request of ours.
    void occurred(const Event& event);
    // Anything shown about the box changed (state, up, last reply).
    void changed();
    void stopped();

private:
    void next();
    // Answers a request that will not run: the service is stopping.
    void refuse(const Request& request);
    void runFinished();
    void poll();
    // What the last reply shows. `confirmed`: the run confirmed the asked switch.
    void takeLamps(const LampStates& lamps, const Request& request, bool confirmed);
    void schedulePoll();

    BoxConfig m_config;
    Timing m_timing;
    ChannelMode m_mode;
    std::unique_ptr<BoxLink> m_link;
    std::unique_ptr<ConfirmedExchange> m_exchange;
    std::deque<Request> m_queue;
    std::optional<Request> m_current;
    QTimer m_poll;
    bool m_stopping = false;
    bool m_up = false;
    QDateTime m_lastReply;
    std::array<ChannelState, ChannelCount> m_channels;
    BoxStats m_stats;
};

QString ResultText(BoxWorker::Result result);
QString ActionText(Verb verb);
