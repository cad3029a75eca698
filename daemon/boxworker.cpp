/*
 * Runs the requests for one box one at a time and keeps what the box last showed. submit queues a
 * request and, when nothing is in flight, next starts it as a ConfirmedExchange on the worker's
 * link; runFinished reads the exchange's outcome, updates up state, lamps and counters, emits
 * events, answers the requester and calls next again. When the queue drains, schedulePoll arms a
 * single-shot timer whose poll submits a Status request. stop refuses everything queued and emits
 * stopped once no exchange is in flight.
 */
#include "daemon/boxworker.h"

#include "app/settings.h"
#include "daemon/events.h"

#include <utility>

namespace {

bool switches(Verb verb)
{
    // Status, Get and BoxReset are not switching verbs: they get no switch counters and no request
    // events.
    return verb == Verb::On || verb == Verb::Off || verb == Verb::Cycle || verb == Verb::Press;
}

// The switching verbs' places in BoxStats::switches.
int actionIndex(Verb verb)
{
    // Called only for switching verbs, so anything past Cycle is Press at 3.
    return verb == Verb::On ? 0 : verb == Verb::Off ? 1 : verb == Verb::Cycle ? 2 : 3;
}

} // namespace

void BoxStats::observeReply(double seconds)
{
    ++replies;
    replySeconds += seconds;
    // Counts the reply in the first bucket whose bound holds it: 0.003 s lands at 0.005, index 3.
    // Replies over 2.5 s reach no bucket and show only in replies and replySeconds.
    for (size_t i = 0; i < Buckets.size(); ++i) {
        if (seconds <= Buckets[i]) {
            ++replyBuckets[i];
            break;
        }
    }
}

QString ResultText(BoxWorker::Result result)
{
    switch (result) {
    case BoxWorker::Result::Confirmed:
        return QStringLiteral("confirmed");
    case BoxWorker::Result::Contradicted:
        return QStringLiteral("contradicted");
    case BoxWorker::Result::NoReply:
        return QStringLiteral("no_reply");
    case BoxWorker::Result::ShuttingDown:
        return QStringLiteral("shutting_down");
    }
    return {};
}

QString ActionText(Verb verb)
{
    switch (verb) {
    case Verb::On:
        return QStringLiteral("on");
    case Verb::Off:
        return QStringLiteral("off");
    case Verb::Cycle:
        return QStringLiteral("cycle");
    case Verb::Press:
        return QStringLiteral("press");
    case Verb::BoxReset:
        return QStringLiteral("box_reset");
    case Verb::Status:
    case Verb::Get:
        break;
    }
    // Get shares the "status" text with Status.
    return QStringLiteral("status");
}

BoxWorker::BoxWorker(BoxConfig config, Timing timing, QObject* parent)
    : QObject(parent), m_config(std::move(config)), m_timing(timing),
      m_mode(ChannelModeOf(QString::number(m_config.channels))),
      m_link(std::make_unique<BoxLink>())
{
    // Single-shot, so each idle period arms it anew and a busy worker is never polled.
    m_poll.setSingleShot(true);
    connect(&m_poll, &QTimer::timeout, this, &BoxWorker::poll);
}

BoxWorker::~BoxWorker()
{
    // The run's handlers refer to this worker; none may come from the link now.
    m_exchange.reset();
}

void BoxWorker::start()
{
    // Reads the status at once, through the same queue as any request.
    poll();
}

void BoxWorker::reconfigure(BoxConfig config, Timing timing)
{
    m_config = std::move(config);
    m_timing = timing;
    m_mode = ChannelModeOf(QString::number(m_config.channels));
    // A busy worker picks up the new poll interval when its queue drains.
    if (isIdle())
        schedulePoll();
}

bool BoxWorker::submit(Request request)
{
    // While stopping, the request is answered at once with ShuttingDown and still counts as taken.
    if (m_stopping) {
        refuse(request);
        return true;
    }
    // The limit counts only the waiting requests, not the one in flight.
    if (int(m_queue.size()) >= QueueLimit)
        return false;
    // A queued request reads the box anyway, so the pending poll is dropped; next arms it again
    // when idle.
    m_poll.stop();
    m_queue.push_back(std::move(request));
    if (!m_exchange)
        next();
    return true;
}

void BoxWorker::poll()
{
    // A Status request with index -1 reads every lamp and asks for no channel.
    if (m_exchange || m_stopping)
        return;
    submit(Request{Verb::Status, -1, 0, {}, {}, {}});
}

void BoxWorker::schedulePoll()
{
    // A pollMs of zero or less turns polling off.
    if (m_timing.pollMs > 0 && !m_stopping)
        m_poll.start(m_timing.pollMs);
}

void BoxWorker::stop()
{
    m_stopping = true;
    m_poll.stop();
    // The queue is emptied before answering, so callbacks see no waiting requests.
    std::deque<Request> queued = std::exchange(m_queue, {});
    for (Request& r : queued)
        refuse(r);
    // With a run in flight, stopped comes later, from next after that run ends.
    if (!m_exchange)
        Q_EMIT stopped();
}

void BoxWorker::refuse(const Request& request)
{
    if (switches(request.verb))
        ++m_stats.switches[actionIndex(request.verb)][int(Result::ShuttingDown)];
    if (request.done)
        request.done(Outcome{Result::ShuttingDown, {}, {}});
}

void BoxWorker::next()
{
    if (m_queue.empty()) {
        if (m_stopping)
            Q_EMIT stopped();
        else
            schedulePoll();
        return;
    }
    m_current = std::move(m_queue.front());
    m_queue.pop_front();
    ExchangeRequest x;
    x.verb = m_current->verb;
    x.index = m_current->index;
    x.host = m_config.address;
    // TCP goes to the first of the box's TCP ports above its UDP port.
    x.port = m_config.tcp ? quint16(m_config.port + TcpPortOffset) : m_config.port;
    x.tcp = m_config.tcp;
    x.channelCountText = QString::number(m_config.channels);
    x.timeoutMs = m_timing.timeoutMs;
    x.retries = m_timing.retries;
    x.offMs = m_current->offMs;
    // Each exchange works through the same link, which outlives it.
    m_exchange = std::make_unique<ConfirmedExchange>(*m_link, x);
    connect(m_exchange.get(), &ConfirmedExchange::finished, this, &BoxWorker::runFinished);
    m_exchange->start();
}

void BoxWorker::runFinished()
{
    const Request request = std::move(*m_current);
    m_current.reset();
    const ConfirmedExchange& x = *m_exchange;
    const bool wasUp = m_up;
    const QDateTime before = m_lastReply;
    // Up means any reply came, so a contradicted switch still marks the box up.
    m_up = x.outcome() != ConfirmedExchange::NoReply;
    if (x.reply())
        m_lastReply = QDateTime::currentDateTimeUtc();
    if (const auto lamps = x.lamps())
        takeLamps(*lamps, request, x.outcome() == ConfirmedExchange::Confirmed);

    Outcome outcome;
    outcome.result = x.outcome() == ConfirmedExchange::Confirmed      ? Result::Confirmed
                     : x.outcome() == ConfirmedExchange::OtherState ? Result::Contradicted
                                                                     : Result::NoReply;
    outcome.state = x.stateRead() ? x.state()
                                  : (request.index >= 0 ? m_channels[request.index].on
                                                        : std::nullopt);
    outcome.error = x.error();
    for (const qint64 ns : x.replyNanos())
        m_stats.observeReply(double(ns) / 1e9);
    if (request.verb == Verb::Status)
        ++(outcome.result == Result::NoReply ? m_stats.pollsNoReply : m_stats.pollsOk);
    if (switches(request.verb)) {
        ++m_stats.switches[actionIndex(request.verb)][int(outcome.result)];
        Event e;
        e.time = QDateTime::currentDateTimeUtc();
        e.box = m_config.name;
        // Events number channels from 1, requests from 0.
        e.channel = request.index + 1;
        e.action = ActionText(request.verb);
        e.by = request.by;
        e.from = request.from;
        e.result = ResultText(outcome.result);
        Q_EMIT occurred(e);
    }

    // A TCP run's connection ends in order (FIN), not with the next run's reset.
    if (m_config.tcp)
        m_link->Disconnect();
    // The run is over once its own handlers have returned.
    m_exchange.release()->deleteLater();
    // The requester is answered after the worker's exchange pointer is cleared.
    if (request.done)
        request.done(outcome);
    // Signals only if the up flag or the last reply time moved; lamp changes signal in takeLamps.
    if (wasUp != m_up || before != m_lastReply)
        Q_EMIT changed();
    next();
}

void BoxWorker::takeLamps(const LampStates& lamps, const Request& request, bool confirmed)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    bool any = false;
    for (int i = 0; i < ChannelCount; ++i) {
        // Channels without a lamp in this mode are never touched and stay unknown.
        if (!HasLamp(m_mode, i))
            continue;
        ChannelState& c = m_channels[i];
        if (confirmed && switches(request.verb) && request.index == i) {
            // A switch of ours, even one that leaves the lamp as it was (a cycle).
            c.on = lamps[i];
            c.changed = now;
            c.changedBy = request.by;
            any = true;
            continue;
        }
        if (c.on == lamps[i])
            continue;
        any = true;
        const bool known = c.on.has_value();
        c.on = lamps[i];
        if (!known)
            continue; // the first read: nothing changed, it became known
        c.changed = now;
        // A change that did not come from our confirmed switch is put down to outside.
        c.changedBy = QStringLiteral("outside");
        ++m_stats.outsideChanges;
        Event e;
        e.time = now;
        e.box = m_config.name;
        e.channel = i + 1;
        e.action = lamps[i] ? QStringLiteral("on") : QStringLiteral("off");
        e.by = c.changedBy;
        e.result = QStringLiteral("seen");
        Q_EMIT occurred(e);
    }
    if (any)
        Q_EMIT changed();
}
