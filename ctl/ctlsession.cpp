/*
 * Runs one command-line request as a ConfirmedExchange over a BoxLink, and turns the exchange's
 * signals into output lines and an exit code. The constructor converts the CtlRequest into an
 * ExchangeRequest, builds the link with the given resolver, and wires stateShown and finished;
 * start() only starts the exchange. Shown states and the status listing go to the out sink, and
 * errors go to the err sink tagged with the host, port and transport. The session's own finished
 * signal is queued, so it arrives only after all output has been written.
 */
#include "ctl/ctlsession.h"

#include "app/settings.h"
#include "link/reply.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <utility>

namespace {

QJsonValue jsonOrNull(bool present, const QJsonValue& v)
{
    // Lets a JSON field be null rather than missing when its value was never obtained, so the
    // object always has the same keys.
    return present ? v : QJsonValue(QJsonValue::Null);
}

ExchangeRequest exchangeRequest(const CtlRequest& r)
{
    // Copies only what the exchange needs. Labels, the json flag and the box text stay with the
    // session for output.
    ExchangeRequest e;
    e.verb = r.verb;
    e.index = r.index;
    e.host = r.host;
    e.port = r.port;
    e.tcp = r.tcp;
    e.channelCountText = r.channelCountText;
    e.timeoutMs = r.timeoutMs;
    e.retries = r.retries;
    e.offMs = r.offMs;
    return e;
}

} // namespace

// m_exchange takes *m_link, which works because m_link is declared, and so initialised, before
// m_exchange.
CtlSession::CtlSession(CtlRequest request, Sink out, Sink err,
                       std::unique_ptr<HostResolver> resolver, QObject* parent)
    : QObject(parent), m_request(std::move(request)), m_out(std::move(out)), m_err(std::move(err)),
      m_link(std::make_unique<BoxLink>(nullptr, std::move(resolver))),
      m_exchange(std::make_unique<ConfirmedExchange>(*m_link, exchangeRequest(m_request)))
{
    connect(m_exchange.get(), &ConfirmedExchange::stateShown, this, &CtlSession::printState);
    connect(m_exchange.get(), &ConfirmedExchange::finished, this, &CtlSession::exchangeFinished);
}

QString CtlSession::where() const
{
    // A host containing a colon is bracketed so the port stays readable. For example, host "::1",
    // port 5000 over UDP gives "[::1]:5000 (udp)".
    const QString host =
        m_request.host.contains(u':') ? u'[' + m_request.host + u']' : m_request.host;
    return QStringLiteral("%1:%2 (%3)")
        .arg(host)
        .arg(m_request.port)
        .arg(m_request.tcp ? QStringLiteral("tcp") : QStringLiteral("udp"));
}

void CtlSession::start()
{
    m_exchange->start();
}

void CtlSession::printState(std::optional<bool> state)
{
    // nullopt means the channel's state could not be read back. The warning goes to standard error
    // in both output modes, while the state text goes to standard output only without --json.
    if (!state)
        m_err(QStringLiteral("zervalo-ctl: warning: channel %1 has no lamp with channel count "
                             "\"%2\" (single channels): its state cannot be read back")
                  .arg(TwoDigits(m_request.index + 1), m_request.channelCountText));
    if (!m_request.json)
        m_out(StateText(state));
}

void CtlSession::exchangeFinished(ConfirmedExchange::Outcome outcome)
{
    // The outcome is stored as the exit code before json() is built below, because that object
    // reports m_exit.
    m_exit = outcome;
    // The per-channel listing is printed only for a confirmed status run. A failed read leaves the
    // explanation to the error line.
    if (outcome == ConfirmedExchange::Confirmed && m_request.verb == Verb::Status &&
        !m_request.json) {
        const auto lamps = m_exchange->lamps();
        for (int i = 0; i < ChannelCount; ++i) {
            QString line = TwoDigits(i + 1) + u' ' + StateText(m_exchange->stateOf(*lamps, i));
            // As a label is compared when a channel is named by it.
            const QString label = m_request.labels.value(i).trimmed();
            if (!label.isEmpty())
                line += u' ' + label;
            m_out(line);
        }
    }
    QString error = m_exchange->error();
    // A refused TCP connection gets a hint. The hint computes, from the constants, the offset
    // range and the matching ports for the default UDP port.
    if (m_request.tcp && error.contains(QStringLiteral("refused")))
        error += QStringLiteral("; the box takes TCP on its UDP port + %1 to + %2 (for UDP %3: "
                                "%4 to %5): give that port with --box HOST:PORT")
                     .arg(TcpPortOffset)
                     .arg(TcpPortOffset + TcpPortCount - 1)
                     .arg(DefaultBoxPort)
                     .arg(DefaultBoxPort + TcpPortOffset)
                     .arg(DefaultBoxPort + TcpPortOffset + TcpPortCount - 1);
    if (!error.isEmpty())
        m_err(QStringLiteral("zervalo-ctl: %1: %2").arg(where(), error));
    // For TCP runs, the link is disconnected before the JSON is printed and finished is emitted.
    if (m_request.tcp)
        m_link->Disconnect();
    if (m_request.json)
        m_out(QString::fromUtf8(QJsonDocument(json()).toJson(QJsonDocument::Compact)));
    // Queued so that finished fires from the event loop only after this slot and the exchange's
    // emit have returned. main connects finished to QCoreApplication::exit.
    QMetaObject::invokeMethod(
        this, [this] { Q_EMIT finished(m_exit); }, Qt::QueuedConnection);
}

QJsonObject CtlSession::json() const
{
    const ConfirmedExchange& x = *m_exchange;
    QJsonObject o;
    // where() up to its first space: just "host:port", without the transport.
    o.insert(QStringLiteral("box"), where().section(u' ', 0, 0));
    o.insert(QStringLiteral("transport"),
             m_request.tcp ? QStringLiteral("tcp") : QStringLiteral("udp"));
    o.insert(QStringLiteral("mode"),
             x.mode() == ChannelMode::Paired ? QStringLiteral("paired") : QStringLiteral("single"));
    o.insert(QStringLiteral("verb"), VerbName(m_request.verb));
    QJsonArray sent;
    for (const QByteArray& w : x.sent())
        sent.append(QString::fromLatin1(w));
    o.insert(QStringLiteral("sent"), sent);
    // The raw reply as a hex dump, or null if no reply arrived.
    o.insert(QStringLiteral("reply"),
             jsonOrNull(x.reply().has_value(), x.reply() ? HexDump(*x.reply()) : QString()));
    const auto lamps = x.lamps();
    QJsonArray states;
    QJsonArray labels;
    // states stays null when no lamp data was obtained. labels always has ChannelCount entries,
    // since value() gives an empty string past the end of the list.
    for (int i = 0; i < ChannelCount; ++i) {
        if (lamps)
            states.append(StateText(x.stateOf(*lamps, i)));
        labels.append(m_request.labels.value(i));
    }
    o.insert(QStringLiteral("states"), jsonOrNull(lamps.has_value(), states));
    o.insert(QStringLiteral("labels"), labels);
    // Only channel verbs add these fields. state is null when the exchange did not read the
    // channel's state.
    if (m_request.index >= 0) {
        o.insert(QStringLiteral("channel"), m_request.index + 1);
        o.insert(QStringLiteral("label"), m_request.labels.value(m_request.index));
        o.insert(QStringLiteral("state"), jsonOrNull(x.stateRead(), StateText(x.state())));
    }
    o.insert(QStringLiteral("exit"), m_exit);
    o.insert(QStringLiteral("error"), jsonOrNull(!x.error().isEmpty(), x.error()));
    return o;
}
