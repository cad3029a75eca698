#include "link/linkworker.h"

#include <QNetworkDatagram>
#include <QTcpSocket>
#include <QUdpSocket>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QHostAddress plain(const QHostAddress& a)
{
    bool v4 = false;
    const quint32 ip4 = a.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip4) : a;
}

// Replies handed over in one piece: fewer locks, and the window is told once.
constexpr qsizetype kBatch = 256;

} // namespace

LinkWorker::LinkWorker(std::shared_ptr<Inbox> inbox) : m_inbox(std::move(inbox)) {}

LinkWorker::~LinkWorker()
{
    forgetPeer();
}

void LinkWorker::start()
{
    m_udp = new QUdpSocket(this);
    m_tcp = new QTcpSocket(this);
    // A box that streams without pause is read in bounded pieces: Qt stops
    // reading from the kernel while this much waits unread.
    m_tcp->setReadBufferSize(MaxStreamRead);
    connect(m_udp, &QUdpSocket::readyRead, this, &LinkWorker::readDatagrams);
    connect(m_udp, &QUdpSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError e) { raise(int(e), m_udp->errorString()); });
    connect(m_tcp, &QTcpSocket::readyRead, this, &LinkWorker::readStream);
    connect(m_tcp, &QTcpSocket::connected, this, &LinkWorker::tcpConnected);
    connect(m_tcp, &QTcpSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError e) { tcpFailed(int(e)); });
}

void LinkWorker::raise(int number, const QString& description)
{
    Q_EMIT failed(m_inbox->received(), number, description);
}

void LinkWorker::close()
{
    forgetPeer();
    if (m_tcp->state() != QAbstractSocket::UnconnectedState)
        m_tcp->abort();
    if (m_udp->state() != QAbstractSocket::UnconnectedState)
        m_udp->close();
}

void LinkWorker::setBoxAddresses(const QList<QHostAddress>& addresses)
{
    m_box.clear();
    for (const QHostAddress& a : addresses)
        m_box.append(plain(a));
}

void LinkWorker::connectTcp(const QHostAddress& address, quint16 port, quint64 socket)
{
    forgetPeer();
    m_socket = socket;
    m_tcp->abort();
    m_tcp->connectToHost(address, port);
}

void LinkWorker::tcpConnected()
{
    forgetPeer();
    m_peerFd = ::fcntl(int(m_tcp->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    Q_EMIT connected();
}

void LinkWorker::forgetPeer()
{
    if (m_peerFd >= 0)
        ::close(m_peerFd);
    m_peerFd = -1;
}

bool LinkWorker::peerReset() const
{
    if (m_peerFd < 0)
        return false;
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(m_peerFd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return false;
    // An orderly close by the box leaves our side in CLOSE_WAIT; a reset
    // tears the connection down at once.
    return info.tcpi_state == TCP_CLOSE;
}

void LinkWorker::tcpFailed(int error)
{
    // Qt reports a reset as a close by the peer. A close is no failure and
    // the panel handles none; a reset is a broken connection.
    const bool reset = error == QAbstractSocket::RemoteHostClosedError && peerReset();
    forgetPeer();
    if (error == QAbstractSocket::RemoteHostClosedError && !reset) {
        Q_EMIT closedByPeer();
        return;
    }
    raise(reset ? int(QAbstractSocket::NetworkError) : error,
          reset ? tr("Connection reset by the box") : m_tcp->errorString());
}

void LinkWorker::sendTcp(const QByteArray& word)
{
    if (m_tcp->state() != QAbstractSocket::ConnectedState) {
        // Nothing is queued: the word is dropped and the operator told.
        raise(QAbstractSocket::OperationError, tr("Not connected to the box"));
        return;
    }
    m_tcp->write(word);
}

void LinkWorker::disconnectTcp()
{
    forgetPeer();
    if (m_tcp->state() != QAbstractSocket::UnconnectedState)
        m_tcp->disconnectFromHost();
}

void LinkWorker::adoptUdp(int descriptor, quint64 socket)
{
    m_socket = socket;
    if (m_udp->state() != QAbstractSocket::UnconnectedState)
        m_udp->close();
    if (!m_udp->setSocketDescriptor(descriptor, QAbstractSocket::BoundState)) {
        ::close(descriptor);
        raise(m_udp->error(), m_udp->errorString());
    }
}

void LinkWorker::deliver(QList<Reply>& batch, qsizetype bytes)
{
    if (batch.isEmpty())
        return;
    if (m_inbox->put(batch, bytes))
        Q_EMIT arrived();
    m_paused = m_inbox->full();
}

void LinkWorker::readDatagrams()
{
    QList<Reply> batch;
    qsizetype bytes = 0;
    // Drains the socket: QUdpSocket signals no more once a readyRead goes by
    // without a read, so only a full inbox stops this loop.
    while (!m_paused && m_udp->hasPendingDatagrams()) {
        const QNetworkDatagram d = m_udp->receiveDatagram();
        if (!d.isValid())
            break; // a socket error (reported through errorOccurred), not data
        const QHostAddress from = plain(d.senderAddress());
        if (from != m_lastSender || m_lastSenderText.isEmpty()) {
            m_lastSender = from;
            m_lastSenderText = from.toString(); // shared by the replies that follow
        }
        const bool fromBox = m_box.contains(from);
        bytes += d.data().size();
        batch.append(Reply{d.data(), m_lastSenderText, fromBox, m_socket});
        if (batch.size() == kBatch) {
            deliver(batch, bytes);
            bytes = 0;
        }
    }
    deliver(batch, bytes);
}

void LinkWorker::readStream()
{
    QList<Reply> batch;
    qsizetype bytes = 0;
    const QString sender = plain(m_tcp->peerAddress()).toString();
    while (!m_paused && m_tcp->bytesAvailable() > 0) {
        QByteArray piece = m_tcp->read(MaxStreamRead);
        if (piece.isEmpty())
            break;
        bytes += piece.size();
        batch.append(Reply{std::move(piece), sender, true, m_socket});
        deliver(batch, bytes);
        bytes = 0;
    }
}

void LinkWorker::resume()
{
    m_paused = false;
    if (m_udp->state() == QAbstractSocket::BoundState)
        readDatagrams();
    if (m_tcp->state() == QAbstractSocket::ConnectedState)
        readStream();
}

bool LinkWorker::isConnected() const
{
    return m_tcp->state() == QAbstractSocket::ConnectedState;
}
