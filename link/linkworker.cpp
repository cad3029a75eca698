#include "link/linkworker.h"

#include <QSocketNotifier>
#include <QTcpSocket>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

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
    closeUdp();
}

void LinkWorker::start()
{
    m_tcp = new QTcpSocket(this);
    // A box that streams without pause is read in bounded pieces: Qt stops
    // reading from the kernel while this much waits unread.
    m_tcp->setReadBufferSize(MaxStreamRead);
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
    closeUdp();
}

void LinkWorker::closeUdp()
{
    delete std::exchange(m_udpNotifier, nullptr);
    if (m_udpFd >= 0)
        ::close(std::exchange(m_udpFd, -1));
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
    closeUdp();
    m_socket = socket;
    m_udpFd = descriptor;
    m_udpNotifier = new QSocketNotifier(qintptr(descriptor), QSocketNotifier::Read, this);
    connect(m_udpNotifier, &QSocketNotifier::activated, this, &LinkWorker::readDatagrams);
    m_udpNotifier->setEnabled(!m_paused);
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
    if (m_udpFd < 0)
        return;
    // One recvfrom a datagram, where QUdpSocket makes three system calls (two
    // peeks and the read): on a busy machine this thread gets the processor in
    // slices, and what it does in each decides how much the socket buffer
    // must hold meanwhile.
    if (m_datagram.isEmpty())
        m_datagram.resize(MaxDatagram);
    QList<Reply> batch;
    qsizetype bytes = 0;
    while (!m_paused) {
        sockaddr_storage from{};
        socklen_t fromSize = sizeof from;
        const ssize_t n = ::recvfrom(m_udpFd, m_datagram.data(), size_t(m_datagram.size()),
                                     MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                raise(errno == ECONNREFUSED ? int(QAbstractSocket::ConnectionRefusedError)
                                            : int(QAbstractSocket::NetworkError),
                      QString::fromLocal8Bit(std::strerror(errno)));
            break;
        }
        const QHostAddress sender = plain(QHostAddress(reinterpret_cast<const sockaddr*>(&from)));
        if (sender != m_lastSender || m_lastSenderText.isEmpty()) {
            m_lastSender = sender;
            m_lastSenderText = sender.toString(); // shared by the replies that follow
        }
        bytes += n;
        batch.append(Reply{QByteArray(m_datagram.constData(), qsizetype(n)), m_lastSenderText,
                           m_box.contains(sender), m_socket});
        if (batch.size() == kBatch) {
            deliver(batch, bytes);
            bytes = 0;
        }
    }
    deliver(batch, bytes);
    // Level-triggered: while the inbox is full the socket keeps its datagrams
    // and the notifier rests until resume().
    if (m_udpNotifier)
        m_udpNotifier->setEnabled(!m_paused);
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
    readDatagrams();
    if (m_tcp->state() == QAbstractSocket::ConnectedState)
        readStream();
}

bool LinkWorker::isConnected() const
{
    return m_tcp->state() == QAbstractSocket::ConnectedState;
}
