/*
 * Serves one simulated box over a UDP socket and several TCP servers, all applying words to one
 * BoxState and answering with its status. UDP words arrive in readDatagrams; TCP clients reach the
 * same answer through the WordAnswerer interface, so both share the relays, the reply counter
 * behind the drop fault, and the log. Presses end through a single precise timer rearmed over an
 * array of deadlines. Further timers push the status unasked and pace a flood. start creates the
 * sockets and starts those timers, so none of this runs until it succeeds.
 */
#include "sim/boxserver.h"

#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTime>
#include <QUdpSocket>

#include <algorithm>

namespace zervalo::sim {

namespace {

QString statusText(const BoxState& state)
{
    return QStringLiteral("status=") + QString::fromLatin1(StatusHex(state.statusBytes()));
}

TcpFaults tcpFaults(const BoxOptions& o)
{
    return {.delayMs = o.delayMs,
            .splitMs = o.splitMs,
            .closeAfter = o.closeAfter,
            .resetAfter = o.resetAfter};
}

} // namespace

BoxServer::BoxServer(BoxOptions options, int index, QObject* parent)
    : QObject(parent), m_options(std::move(options)), m_state(m_options.model),
      m_tag(index < 0 ? QString() : QStringLiteral("box=%1").arg(index))
{
    // Every relay starts unpressed: a Forever deadline never expires and sorts after every real
    // one, which armPressTimer and releaseDue rely on.
    m_pressEnds.fill(QDeadlineTimer(QDeadlineTimer::Forever));
    m_pressTimer.setSingleShot(true);
    // Precise, so a press lasts its press-ms rather than drifting within a coarse timer's
    // tolerance.
    m_pressTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_pressTimer, &QTimer::timeout, this, &BoxServer::releaseDue);
    connect(&m_statusTimer, &QTimer::timeout, this, &BoxServer::pushStatus);
    m_floodTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_floodTimer, &QTimer::timeout, this, &BoxServer::floodTurn);
}

BoxServer::~BoxServer()
{
    // Sockets closing during teardown must not call back into a half-destroyed box.
    for (TcpClient* client : std::as_const(m_clients))
        client->socket()->disconnect(client);
    qDeleteAll(m_servers);
    m_servers.clear();
}

bool BoxServer::start(QString* error)
{
    const quint16 base = m_options.port;
    m_udp = new QUdpSocket(this);
    // No SO_REUSEADDR: a second box on the same UDP port must fail, not share it.
    bool ok = m_udp->bind(m_options.address, base, QAbstractSocket::DontShareAddress);
    if (!ok)
        *error = QStringLiteral("UDP %1 port %2: %3")
                     .arg(m_options.address.toString())
                     .arg(base)
                     .arg(m_udp->errorString());
    // The TCP servers are created only while every earlier bind worked; with port 0 each takes its
    // own free port.
    for (int i = 0; ok && i < TcpPortCount; ++i) {
        auto* server = new QTcpServer(this);
        m_servers.append(server);
        const quint16 port = base ? quint16(base + TcpPortOffset + i) : 0;
        ok = server->listen(m_options.address, port);
        if (!ok)
            *error = QStringLiteral("TCP %1 port %2: %3")
                         .arg(m_options.address.toString())
                         .arg(port)
                         .arg(server->errorString());
        connect(server, &QTcpServer::newConnection, this,
                [this, server] { acceptClients(server); });
    }
    // Deleting the sockets closes whatever was already bound, so a failed start holds nothing.
    if (!ok) {
        qDeleteAll(m_servers);
        m_servers.clear();
        delete m_udp;
        m_udp = nullptr;
        return false;
    }
    connect(m_udp, &QUdpSocket::readyRead, this, &BoxServer::readDatagrams);

    if (m_options.statusEveryMs > 0)
        m_statusTimer.start(m_options.statusEveryMs);
    if (m_options.floodCount > 0) {
        // The stall clock starts here, so a flood that never gets a datagram out still gives up
        // after two seconds.
        m_floodStall.start();
        m_floodTimer.start(1);
    }
    return true;
}

quint16 BoxServer::udpPort() const
{
    return m_udp ? m_udp->localPort() : 0;
}

QList<quint16> BoxServer::tcpPorts() const
{
    QList<quint16> ports;
    for (const QTcpServer* server : m_servers)
        ports.append(server->serverPort());
    return ports;
}

QString BoxServer::portsLine() const
{
    QStringList tcp;
    for (const quint16 port : tcpPorts())
        tcp.append(QString::number(port));
    QString line = QStringLiteral("listening ");
    if (!m_tag.isEmpty())
        line += m_tag + u' ';
    return line + QStringLiteral("udp=%1 tcp=%2").arg(udpPort()).arg(tcp.join(u','));
}

std::optional<QByteArray> BoxServer::answer(const QByteArray& word, const QString& from)
{
    const quint32 before = m_state.relays();
    const BoxState::Outcome outcome = m_state.apply(word);
    // Only a recognised box_reset clears the pending presses, so none of them releases a relay
    // after the reset.
    if (outcome.kind == BoxState::Kind::Known && word == "box_reset") {
        m_pressEnds.fill(QDeadlineTimer(QDeadlineTimer::Forever));
        m_pressTimer.stop();
    }
    if (outcome.pressedRelay >= 0) {
        // A second press of the same relay restarts its deadline rather than adding one.
        m_pressEnds[outcome.pressedRelay] = QDeadlineTimer(m_options.pressMs, Qt::PreciseTimer);
        armPressTimer();
    }

    ++m_replies;
    // Every word counts, unknown ones included: with --drop-every 3 the 3rd, 6th, 9th ... words
    // get no reply, though each is still applied and logged.
    const bool dropped = m_options.dropEvery > 0 && m_replies % m_options.dropEvery == 0;
    QString line = from + QStringLiteral(" \"") + QString::fromLatin1(EscapeWord(word)) +
                   QStringLiteral("\" ") + statusText(m_state);
    if (outcome.kind == BoxState::Kind::Unknown)
        line += QStringLiteral(" unknown");
    if (dropped)
        line += QStringLiteral(" reply-dropped");
    log(line);
    reportChange(before);
    if (dropped)
        return std::nullopt;
    return statusDatagram();
}

QByteArray BoxServer::statusDatagram() const
{
    const QByteArray reply = m_state.reply();
    // --short-reply 0 gives an empty datagram; when unset, the whole reply goes out.
    return m_options.shortReply ? reply.left(*m_options.shortReply) : reply;
}

void BoxServer::readDatagrams()
{
    while (m_udp->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_udp->receiveDatagram();
        if (!datagram.isValid())
            break;
        const QHostAddress sender = datagram.senderAddress();
        const quint16 port = quint16(datagram.senderPort());
        // A datagram without a sender port cannot be answered, so it is skipped without being
        // applied.
        if (port == 0)
            continue;
        // The sender becomes the target of the unasked status even when its reply is dropped.
        m_lastPeer = sender;
        m_lastPeerPort = port;
        const auto reply = answer(datagram.data(), QStringLiteral("udp ") + PeerText(sender, port));
        if (!reply)
            continue;
        if (m_options.delayMs > 0) {
            // Reply and sender are captured by value because the loop's locals are gone when the
            // timer fires; with this box as context, a deleted box sends nothing.
            QTimer::singleShot(m_options.delayMs, this, [this, r = *reply, sender, port] {
                m_udp->writeDatagram(r, sender, port);
            });
        } else {
            m_udp->writeDatagram(*reply, sender, port);
        }
    }
}

void BoxServer::acceptClients(QTcpServer* server)
{
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        auto* client = new TcpClient(socket, tcpFaults(m_options), this);
        m_clients.append(client);
        // The list entry goes with its client, so pushStatus never reaches a destroyed one.
        connect(client, &QObject::destroyed, this, [this, client] { m_clients.removeOne(client); });
        log(QStringLiteral("tcp %1 connected to port %2")
                .arg(client->peer())
                .arg(server->serverPort()));
    }
}

void BoxServer::armPressTimer()
{
    const auto next = std::min_element(m_pressEnds.cbegin(), m_pressEnds.cend());
    // The earliest deadline being Forever means all are, so no relay is pressed.
    if (next->isForever())
        m_pressTimer.stop();
    else
        m_pressTimer.start(int(next->remainingTime()));
}

void BoxServer::releaseDue()
{
    // The earliest first, as timers of their own would have let go.
    for (;;) {
        const auto next = std::min_element(m_pressEnds.begin(), m_pressEnds.end());
        if (next->isForever() || !next->hasExpired())
            break;
        *next = QDeadlineTimer(QDeadlineTimer::Forever);
        release(int(next - m_pressEnds.begin()));
    }
    armPressTimer();
}

void BoxServer::release(int relay)
{
    const quint32 before = m_state.relays();
    m_state.setRelay(relay, false);
    log(QStringLiteral("press of relay %1 over %2").arg(relay).arg(statusText(m_state)));
    reportChange(before);
}

void BoxServer::pushStatus()
{
    const QByteArray status = statusDatagram();
    // The UDP status goes out only once a peer has been heard from; TCP clients get it regardless.
    if (m_lastPeerPort != 0)
        m_udp->writeDatagram(status, m_lastPeer, m_lastPeerPort);
    for (TcpClient* client : std::as_const(m_clients))
        client->enqueue(status, false);
}

void BoxServer::floodTurn()
{
    // Loopback never pushes back on the sender: a datagram that finds the
    // reader's buffer full is lost silently. So each turn sends a burst that fits
    // well inside a default receive buffer (~208 KiB, about 800 bytes of
    // overhead per datagram) and leaves the reader a millisecond to drain it.
    const QByteArray datagram = m_state.reply().leftJustified(m_options.floodSize, '\0', true);
    const qsizetype size = datagram.size();
    // For the default 11 bytes, 48 KiB / (11 + 1024) gives 47 datagrams a turn; at 65507 bytes the
    // quotient is 0 and qMax keeps it at 1.
    const qint64 burst = qMax<qint64>(1, 48 * 1024 / (size + 1024));
    for (qint64 i = 0; i < burst && m_floodSent < m_options.floodCount; ++i) {
        const qint64 n =
            m_udp->writeDatagram(datagram, m_options.floodAddress, m_options.floodPort);
        if (n == size) {
            ++m_floodSent;
            m_floodStall.restart();
            continue;
        }
        // A too-large datagram can never succeed, so it ends the flood at once; other failures are
        // retried on later turns until two seconds pass with nothing sent.
        const bool fatal = m_udp->error() == QAbstractSocket::DatagramTooLargeError ||
                           m_floodStall.elapsed() > 2000;
        if (fatal) {
            m_floodTimer.stop();
            Q_EMIT floodFinished(m_floodSent, m_udp->errorString());
            return;
        }
        // Try again on the next turn.
        break;
    }
    if (m_floodSent >= m_options.floodCount) {
        m_floodTimer.stop();
        Q_EMIT floodFinished(m_floodSent, QString());
    }
}

void BoxServer::reportChange(quint32 before)
{
    // Only an actual change emits, so a word that leaves the relays as they were signals nothing.
    if (m_state.relays() != before)
        Q_EMIT relaysChanged(m_state.relays());
}

void BoxServer::log(const QString& text)
{
    QString line = QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz")) + u' ';
    if (!m_tag.isEmpty())
        line += m_tag + u' ';
    Q_EMIT logLine(line + text);
}

} // namespace zervalo::sim
