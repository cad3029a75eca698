#include "link/confirmedexchange.h"

#include "link/commandwords.h"
#include "link/reply.h"

#include <utility>

QString StateText(std::optional<bool> state)
{
    if (!state)
        return QStringLiteral("unknown");
    return *state ? QStringLiteral("on") : QStringLiteral("off");
}

ConfirmedExchange::ConfirmedExchange(BoxLink& link, ExchangeRequest request, QObject* parent)
    : QObject(parent), m_link(link), m_request(std::move(request)),
      m_mode(ChannelModeOf(m_request.channelCountText))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &ConfirmedExchange::replyTimedOut);
    connect(&m_link, &BoxLink::DataArrival, this, &ConfirmedExchange::takeReplies);
    connect(&m_link, &BoxLink::Error, this,
            [this](int, const QString& description) { linkFailed(description); });
    connect(&m_link, &BoxLink::Resolved, this, [this] {
        if (!m_request.tcp)
            linkReady();
    });
    connect(&m_link, &BoxLink::Connected, this, &ConfirmedExchange::linkReady);
    connect(&m_link, &BoxLink::ClosedByBox, this, &ConfirmedExchange::closedByBox);
}

void ConfirmedExchange::start()
{
    // A UDP link already aimed at the box is used as it is (each word opens its
    // own socket anyway); TCP opens a connection for the run.
    if (!m_request.tcp && m_link.GetProtocol() == BoxLink::Udp && m_link.HasAddress() &&
        m_link.RemoteHost() == m_request.host && m_link.RemotePort() == m_request.port) {
        linkReady();
        return;
    }
    // Resolving the name and the TCP connect are bounded like a reply.
    m_timer.start(m_request.timeoutMs);
    ApplyLinkSettings(m_link, m_request.host, QString::number(m_request.port),
                      m_request.tcp ? QStringLiteral("0") : QStringLiteral("1"));
    if (!m_request.tcp && m_link.HasAddress())
        linkReady();
}

void ConfirmedExchange::linkReady()
{
    if (m_running || m_done)
        return;
    m_running = true;
    m_timer.stop();
    if (m_request.tcp)
        m_socket = m_link.SocketNumber(); // the connection this run opened
    runVerb();
}

void ConfirmedExchange::runVerb()
{
    const int index = m_request.index;
    switch (m_request.verb) {
    case Verb::Status:
        exchange(StatusWord(), true, {}, [this](const QByteArray&) { finish(Confirmed); });
        return;
    case Verb::Get:
        exchange(StatusWord(), true, {}, [this](const QByteArray& reply) {
            showState(stateIn(reply));
            finish(Confirmed);
        });
        return;
    case Verb::On:
    case Verb::Off:
        switchTo(m_request.verb == Verb::On, [this] { finish(Confirmed); });
        return;
    case Verb::Press:
        // A second pulse on a power button can switch a machine back off.
        exchange(ChannelWord(ChannelKey::Press, index, m_request.channelCountText), false,
                 QStringLiteral("; the press may have happened"), [this](const QByteArray& reply) {
                     showState(stateIn(reply));
                     finish(Confirmed);
                 });
        return;
    case Verb::Cycle:
        switchTo(false, [this] {
            QTimer::singleShot(m_request.offMs, Qt::PreciseTimer, this,
                               [this] { switchTo(true, [this] { finish(Confirmed); }); });
        });
        return;
    case Verb::BoxReset:
        exchange(ResetWord(), true, {}, [this](const QByteArray&) { finish(Confirmed); });
        return;
    }
}

void ConfirmedExchange::switchTo(bool on, std::function<void()> next)
{
    const QByteArray word = ChannelWord(on ? ChannelKey::ForceOn : ChannelKey::ForceOff,
                                        m_request.index, m_request.channelCountText);
    exchange(word, true, {}, [this, on, word, next](const QByteArray& reply) {
        const std::optional<bool> state = stateIn(reply);
        if (!state || *state == on) {
            showState(state);
            next();
            return;
        }
        // A box may answer before its relay has settled: ask once more.
        exchange(StatusWord(), true, {}, [this, on, word, next](const QByteArray& again) {
            const std::optional<bool> confirmed = stateIn(again);
            showState(confirmed);
            if (!confirmed || *confirmed == on) {
                next();
                return;
            }
            finish(OtherState, QStringLiteral("channel %1 shows %2 after %3 and get_status")
                                   .arg(TwoDigits(m_request.index + 1), StateText(confirmed),
                                        QString::fromLatin1(word)));
        });
    });
}

std::optional<LampStates> ConfirmedExchange::lamps() const
{
    return m_reply ? DecodeLamps(*m_reply, m_mode) : std::nullopt;
}

std::optional<bool> ConfirmedExchange::stateOf(const LampStates& lamps, int index) const
{
    if (!HasLamp(m_mode, index))
        return std::nullopt;
    return lamps[index];
}

std::optional<bool> ConfirmedExchange::stateIn(const QByteArray& reply) const
{
    const auto lamps = DecodeLamps(reply, m_mode);
    return lamps ? stateOf(*lamps, m_request.index) : std::nullopt;
}

void ConfirmedExchange::showState(std::optional<bool> state)
{
    m_state = state;
    m_stateRead = true;
    Q_EMIT stateShown(state);
}

void ConfirmedExchange::exchange(const QByteArray& word, bool resend, QString silenceNote,
                                 Then then)
{
    // Whatever came before the word cannot answer it.
    m_link.ReadReceived();
    // A fresh UDP socket, so that late replies to the last word land on a
    // closed port. A TCP run keeps its connection, whose replies come in order.
    if (!m_request.tcp)
        m_link.RenewUdpSocket();
    m_word = word;
    m_resend = resend && !m_request.tcp;
    m_tries = 0;
    m_shortReplies = 0;
    m_foreignReplies = 0;
    m_silenceNote = std::move(silenceNote);
    m_stream.clear();
    m_then = std::move(then);
    sendCurrent();
}

void ConfirmedExchange::sendCurrent()
{
    ++m_tries;
    m_sent << m_word;
    m_link.Send(m_word);
    m_sentAt.start();
    if (!m_request.tcp)
        m_socket = m_link.SocketNumber(); // opened by the first Send of the word
    m_timer.start(m_request.timeoutMs);
}

void ConfirmedExchange::takeReplies()
{
    const QList<Reply> replies = m_link.ReadReceived();
    if (!m_then || m_done)
        return;
    for (const Reply& r : replies) {
        if (r.socket != m_socket)
            continue; // came in on the socket of an earlier word or run
        // The panel's sender check: only the box's own addresses count.
        if (!r.fromBox) {
            ++m_foreignReplies;
            continue;
        }
        QByteArray usable;
        if (m_request.tcp) {
            // A stream: the reply may come in pieces.
            m_stream += r.bytes;
            if (m_stream.size() >= MinReplySize)
                usable = std::exchange(m_stream, {});
        } else if (r.bytes.size() >= MinReplySize) {
            usable = r.bytes;
        } else {
            ++m_shortReplies;
        }
        if (usable.isEmpty())
            continue;
        m_timer.stop();
        m_replyNanos << m_sentAt.nsecsElapsed();
        m_reply = usable;
        // Later replies in this batch came before any next word and are not its answer.
        std::exchange(m_then, {})(usable);
        return;
    }
}

void ConfirmedExchange::replyTimedOut()
{
    if (m_done)
        return;
    if (!m_running) {
        finish(NoReply, m_request.tcp
                            ? QStringLiteral("no connection within %1 ms").arg(m_request.timeoutMs)
                            : QStringLiteral("name not resolved within %1 ms")
                                  .arg(m_request.timeoutMs));
        return;
    }
    if (m_resend && m_tries <= m_request.retries) {
        sendCurrent();
        return;
    }
    const QString word = QString::fromLatin1(m_word);
    QString what;
    if (m_shortReplies > 0)
        what = QStringLiteral("only short replies to %1 (%2, under %3 bytes)")
                   .arg(word)
                   .arg(m_shortReplies)
                   .arg(MinReplySize);
    else if (!m_stream.isEmpty())
        what = QStringLiteral("only %1 bytes in reply to %2, under %3")
                   .arg(m_stream.size())
                   .arg(word)
                   .arg(MinReplySize);
    else
        what = QStringLiteral("no reply to %1 within %2 ms").arg(word).arg(m_request.timeoutMs);
    if (m_tries > 1)
        what += QStringLiteral(" after %1 tries").arg(m_tries);
    if (m_foreignReplies > 0)
        what += QStringLiteral("; ignored %1 datagrams from other senders").arg(m_foreignReplies);
    finish(NoReply, what + m_silenceNote);
}

void ConfirmedExchange::linkFailed(const QString& description)
{
    // Replies that came before the failure still count.
    takeReplies();
    if (m_done || (m_running && !m_then))
        return; // between words: the next word finds the link down
    QString what = description;
    if (m_then)
        what += QStringLiteral(" (waiting for the reply to %1)").arg(QString::fromLatin1(m_word));
    finish(NoReply, what + (m_then ? m_silenceNote : QString()));
}

void ConfirmedExchange::closedByBox()
{
    takeReplies();
    if (m_done || !m_then)
        return;
    finish(NoReply, QStringLiteral("the box closed the connection before replying to %1%2")
                        .arg(QString::fromLatin1(m_word), m_silenceNote));
}

void ConfirmedExchange::finish(Outcome outcome, const QString& error)
{
    if (m_done)
        return;
    m_done = true;
    m_then = {};
    m_timer.stop();
    m_outcome = outcome;
    m_error = error;
    // The link may serve another run next: this one reads nothing more from it.
    m_link.disconnect(this);
    Q_EMIT finished(outcome);
}
