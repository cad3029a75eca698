#include "ctl/ctlsession.h"

#include "link/commandwords.h"
#include "link/reply.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <utility>

namespace {

constexpr qsizetype MinReplySize = 11;

QJsonValue jsonOrNull(bool present, const QJsonValue& v)
{
    return present ? v : QJsonValue(QJsonValue::Null);
}

} // namespace

QString StateText(std::optional<bool> state)
{
    if (!state)
        return QStringLiteral("unknown");
    return *state ? QStringLiteral("on") : QStringLiteral("off");
}

CtlSession::CtlSession(CtlRequest request, Sink out, Sink err,
                       std::unique_ptr<HostResolver> resolver, QObject* parent)
    : QObject(parent), m_request(std::move(request)), m_out(std::move(out)), m_err(std::move(err)),
      m_link(std::make_unique<BoxLink>(nullptr, std::move(resolver))),
      m_mode(ChannelModeOf(m_request.channelCountText))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &CtlSession::replyTimedOut);
    connect(m_link.get(), &BoxLink::DataArrival, this, &CtlSession::takeReplies);
    connect(m_link.get(), &BoxLink::Error, this,
            [this](int, const QString& description) { linkFailed(description); });
    connect(m_link.get(), &BoxLink::Resolved, this, [this] {
        if (!m_request.tcp)
            linkReady();
    });
    connect(m_link.get(), &BoxLink::Connected, this, &CtlSession::linkReady);
    connect(m_link.get(), &BoxLink::ClosedByBox, this, &CtlSession::closedByBox);
}

QString CtlSession::where() const
{
    const QString host =
        m_request.host.contains(u':') ? u'[' + m_request.host + u']' : m_request.host;
    return QStringLiteral("%1:%2 (%3)")
        .arg(host)
        .arg(m_request.port)
        .arg(m_request.tcp ? QStringLiteral("tcp") : QStringLiteral("udp"));
}

void CtlSession::start()
{
    // Resolving the name and the TCP connect are bounded like a reply.
    m_timer.start(m_request.timeoutMs);
    ApplyLinkSettings(*m_link, m_request.host, QString::number(m_request.port),
                      m_request.tcp ? QStringLiteral("0") : QStringLiteral("1"));
    if (!m_request.tcp && m_link->HasAddress())
        linkReady();
}

void CtlSession::linkReady()
{
    if (m_running || m_done)
        return;
    m_running = true;
    m_timer.stop();
    runVerb();
}

void CtlSession::runVerb()
{
    const int index = m_request.index;
    switch (m_request.verb) {
    case Verb::Status:
        exchange(StatusWord(), true, {}, [this](const QByteArray& reply) {
            const auto lamps = DecodeLamps(reply, m_mode);
            if (!m_request.json) {
                for (int i = 0; i < ChannelCount; ++i) {
                    QString line = TwoDigits(i + 1) + u' ' + StateText(stateOf(*lamps, i));
                    if (!m_request.labels.value(i).isEmpty())
                        line += u' ' + m_request.labels[i];
                    m_out(line);
                }
            }
            finish(ExitDone);
        });
        return;
    case Verb::Get:
        exchange(StatusWord(), true, {}, [this](const QByteArray& reply) {
            printState(stateIn(reply));
            finish(ExitDone);
        });
        return;
    case Verb::On:
    case Verb::Off:
        switchTo(m_request.verb == Verb::On, [this] { finish(ExitDone); });
        return;
    case Verb::Press:
        // A second pulse on a power button can switch a machine back off.
        exchange(ChannelWord(ChannelKey::Press, index, m_request.channelCountText), false,
                 QStringLiteral("; the press may have happened"), [this](const QByteArray& reply) {
                     printState(stateIn(reply));
                     finish(ExitDone);
                 });
        return;
    case Verb::Cycle:
        switchTo(false, [this] {
            QTimer::singleShot(m_request.offMs, Qt::PreciseTimer, this,
                               [this] { switchTo(true, [this] { finish(ExitDone); }); });
        });
        return;
    case Verb::BoxReset:
        exchange(ResetWord(), true, {}, [this](const QByteArray&) { finish(ExitDone); });
        return;
    }
}

void CtlSession::switchTo(bool on, std::function<void()> next)
{
    const QByteArray word = ChannelWord(on ? ChannelKey::ForceOn : ChannelKey::ForceOff,
                                        m_request.index, m_request.channelCountText);
    exchange(word, true, {}, [this, on, word, next](const QByteArray& reply) {
        const std::optional<bool> state = stateIn(reply);
        if (!state || *state == on) {
            printState(state);
            next();
            return;
        }
        // A box may answer before its relay has settled: ask once more.
        exchange(StatusWord(), true, {}, [this, on, word, next](const QByteArray& again) {
            const std::optional<bool> confirmed = stateIn(again);
            printState(confirmed);
            if (!confirmed || *confirmed == on) {
                next();
                return;
            }
            finish(ExitOtherState, QStringLiteral("channel %1 shows %2 after %3 and get_status")
                                       .arg(TwoDigits(m_request.index + 1), StateText(confirmed),
                                            QString::fromLatin1(word)));
        });
    });
}

std::optional<bool> CtlSession::stateOf(const LampStates& lamps, int index) const
{
    if (!HasLamp(m_mode, index))
        return std::nullopt;
    return lamps[index];
}

std::optional<bool> CtlSession::stateIn(const QByteArray& reply) const
{
    const auto lamps = DecodeLamps(reply, m_mode);
    return lamps ? stateOf(*lamps, m_request.index) : std::nullopt;
}

void CtlSession::printState(std::optional<bool> state)
{
    m_state = state;
    m_stateRead = true;
    if (!state)
        m_err(QStringLiteral("zervalo-ctl: warning: channel %1 has no lamp with channel count "
                             "\"%2\" (single channels): its state cannot be read back")
                  .arg(TwoDigits(m_request.index + 1), m_request.channelCountText));
    if (!m_request.json)
        m_out(StateText(state));
}

void CtlSession::exchange(const QByteArray& word, bool resend, QString silenceNote, Then then)
{
    // Whatever came before the word cannot answer it.
    m_link->ReadReceived();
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

void CtlSession::sendCurrent()
{
    ++m_tries;
    m_sent << m_word;
    m_link->Send(m_word);
    m_timer.start(m_request.timeoutMs);
}

void CtlSession::takeReplies()
{
    const QList<Reply> replies = m_link->ReadReceived();
    if (!m_then || m_done)
        return;
    for (const Reply& r : replies) {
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
        m_reply = usable;
        // Later replies in this batch came before any next word and are not its answer.
        std::exchange(m_then, {})(usable);
        return;
    }
}

void CtlSession::replyTimedOut()
{
    if (m_done)
        return;
    if (!m_running) {
        finish(ExitNoReply,
               m_request.tcp
                   ? QStringLiteral("no connection within %1 ms").arg(m_request.timeoutMs)
                   : QStringLiteral("name not resolved within %1 ms").arg(m_request.timeoutMs));
        return;
    }
    if (m_resend && m_tries <= m_request.retries) {
        sendCurrent();
        return;
    }
    const QString word = QString::fromLatin1(m_word);
    QString what;
    if (m_shortReplies > 0)
        what = QStringLiteral("only short replies to %1 (%2, under 11 bytes)")
                   .arg(word)
                   .arg(m_shortReplies);
    else if (!m_stream.isEmpty())
        what =
            QStringLiteral("only %1 bytes in reply to %2, under 11").arg(m_stream.size()).arg(word);
    else
        what = QStringLiteral("no reply to %1 within %2 ms").arg(word).arg(m_request.timeoutMs);
    if (m_tries > 1)
        what += QStringLiteral(" after %1 tries").arg(m_tries);
    if (m_foreignReplies > 0)
        what += QStringLiteral("; ignored %1 datagrams from other senders").arg(m_foreignReplies);
    finish(ExitNoReply, what + m_silenceNote);
}

void CtlSession::linkFailed(const QString& description)
{
    // Replies that came before the failure still count.
    takeReplies();
    if (m_done || (m_running && !m_then))
        return; // between words: the next word finds the link down
    QString what = description;
    if (m_then)
        what += QStringLiteral(" (waiting for the reply to %1)").arg(QString::fromLatin1(m_word));
    finish(ExitNoReply, what + (m_then ? m_silenceNote : QString()));
}

void CtlSession::closedByBox()
{
    takeReplies();
    if (m_done || !m_then)
        return;
    finish(ExitNoReply, QStringLiteral("the box closed the connection before replying to %1%2")
                            .arg(QString::fromLatin1(m_word), m_silenceNote));
}

void CtlSession::finish(int exitCode, const QString& error)
{
    if (m_done)
        return;
    m_done = true;
    m_then = {};
    m_timer.stop();
    m_exit = exitCode;
    m_error = error;
    if (!error.isEmpty())
        m_err(QStringLiteral("zervalo-ctl: %1: %2").arg(where(), error));
    if (m_request.tcp)
        m_link->Disconnect();
    if (m_request.json)
        m_out(QString::fromUtf8(QJsonDocument(json()).toJson(QJsonDocument::Compact)));
    QMetaObject::invokeMethod(
        this, [this, exitCode] { Q_EMIT finished(exitCode); }, Qt::QueuedConnection);
}

QJsonObject CtlSession::json() const
{
    QJsonObject o;
    o.insert(QStringLiteral("box"), where().section(u' ', 0, 0));
    o.insert(QStringLiteral("transport"),
             m_request.tcp ? QStringLiteral("tcp") : QStringLiteral("udp"));
    o.insert(QStringLiteral("mode"),
             m_mode == ChannelMode::Paired ? QStringLiteral("paired") : QStringLiteral("single"));
    o.insert(QStringLiteral("verb"), VerbName(m_request.verb));
    QJsonArray sent;
    for (const QByteArray& w : m_sent)
        sent.append(QString::fromLatin1(w));
    o.insert(QStringLiteral("sent"), sent);
    o.insert(QStringLiteral("reply"),
             jsonOrNull(m_reply.has_value(), m_reply ? HexDump(*m_reply) : QString()));
    const auto lamps = m_reply ? DecodeLamps(*m_reply, m_mode) : std::nullopt;
    QJsonArray states;
    QJsonArray labels;
    for (int i = 0; i < ChannelCount; ++i) {
        if (lamps)
            states.append(StateText(stateOf(*lamps, i)));
        labels.append(m_request.labels.value(i));
    }
    o.insert(QStringLiteral("states"), jsonOrNull(lamps.has_value(), states));
    o.insert(QStringLiteral("labels"), labels);
    if (m_request.index >= 0) {
        o.insert(QStringLiteral("channel"), m_request.index + 1);
        o.insert(QStringLiteral("label"), m_request.labels.value(m_request.index));
        o.insert(QStringLiteral("state"), jsonOrNull(m_stateRead, StateText(m_state)));
    }
    o.insert(QStringLiteral("exit"), m_exit);
    o.insert(QStringLiteral("error"), jsonOrNull(!m_error.isEmpty(), m_error));
    return o;
}
