#include "sim/tcpclient.h"

#include <QHostAddress>
#include <QTcpSocket>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

namespace zervalo::sim {

namespace {

// Closing with a zero linger time makes the kernel send RST instead of FIN.
void setZeroLinger(QTcpSocket* socket)
{
#ifdef Q_OS_UNIX
    const linger off{1, 0};
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &off, sizeof off);
#else
    Q_UNUSED(socket);
#endif
}

// How long the start of a word cut off at the end of a read waits for its rest.
constexpr int WordHoldMs = 200;

// Bytes taken from a client per read.
constexpr qint64 MaxReadBytes = 64 * 1024;

// Replies a client may leave unread (about 95,000 of them) before it is dropped.
constexpr qint64 MaxPendingBytes = 1 << 20;

} // namespace

QString PeerText(const QHostAddress& address, quint16 port)
{
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped)
        return QStringLiteral("%1:%2").arg(QHostAddress(v4).toString()).arg(port);
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return QStringLiteral("[%1]:%2").arg(address.toString()).arg(port);
    return QStringLiteral("%1:%2").arg(address.toString()).arg(port);
}

TcpClient::TcpClient(QTcpSocket* socket, const TcpFaults& faults, WordAnswerer* box)
    : QObject(socket), m_box(box), m_faults(faults), m_socket(socket),
      m_peer(PeerText(socket->peerAddress(), socket->peerPort()))
{
    // A reply is one small write; it should leave at once, not wait for an ACK.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Each read is split and answered at once; a bounded read keeps a fast
    // sender waiting in the kernel instead of in this process.
    socket->setReadBufferSize(MaxReadBytes);
    connect(socket, &QTcpSocket::readyRead, this, &TcpClient::read);
    connect(socket, &QTcpSocket::disconnected, this, &TcpClient::gone);
    m_hold.setSingleShot(true);
    connect(&m_hold, &QTimer::timeout, this, [this] { answerWords(m_words.flush()); });
}

void TcpClient::enqueue(const QByteArray& bytes, bool counts)
{
    if (m_closing)
        return;
    m_queue.append({bytes, counts});
    m_queuedBytes += bytes.size();
    pump();
    dropIfFlooded();
}

void TcpClient::read()
{
    const QByteArray data = m_socket->readAll();
    if (m_closing)
        return;
    m_hold.stop();
    answerWords(m_words.feed(data));
    if (m_words.holding() && !m_closing)
        m_hold.start(WordHoldMs);
}

void TcpClient::answerWords(const QList<QByteArray>& words)
{
    for (const QByteArray& word : words) {
        // A fault closed the connection: the rest of the read goes unheard.
        if (m_closing)
            break;
        const auto reply = m_box->answer(word, QStringLiteral("tcp ") + m_peer);
        if (!reply)
            continue;
        if (m_faults.delayMs > 0) {
            m_delayedBytes += reply->size();
            QTimer::singleShot(m_faults.delayMs, this, [this, r = *reply] {
                m_delayedBytes -= r.size();
                enqueue(r, true);
            });
            dropIfFlooded();
        } else {
            enqueue(*reply, true);
        }
    }
}

// A client that sends words but never reads the replies would make them pile
// up here without end; past the bound it is dropped.
void TcpClient::dropIfFlooded()
{
    const qint64 pending = m_socket->bytesToWrite() + m_queuedBytes + m_delayedBytes;
    if (m_closing || pending <= MaxPendingBytes)
        return;
    m_closing = true;
    m_hold.stop();
    m_box->log(
        QStringLiteral("tcp %1 dropped: %2 bytes of replies unread").arg(m_peer).arg(pending));
    m_socket->abort();
}

void TcpClient::pump()
{
    const auto split = m_faults.splitMs;
    while (!m_splitting && !m_closing && !m_queue.isEmpty()) {
        const Pending next = m_queue.takeFirst();
        m_queuedBytes -= next.bytes.size();
        if (next.counts && split && next.bytes.size() > 1) {
            const qsizetype half = next.bytes.size() / 2;
            m_socket->write(next.bytes.left(half));
            m_socket->flush();
            m_splitting = true;
            QTimer::singleShot(*split, this, [this, rest = next.bytes.mid(half)] {
                m_splitting = false;
                m_socket->write(rest);
                m_socket->flush();
                replied();
                pump();
            });
            return;
        }
        m_socket->write(next.bytes);
        m_socket->flush();
        if (next.counts)
            replied();
    }
}

void TcpClient::replied()
{
    ++m_replies;
    if (m_faults.closeAfter > 0 && m_replies >= m_faults.closeAfter) {
        m_closing = true;
        m_box->log(QStringLiteral("tcp %1 closing after %2 replies").arg(m_peer).arg(m_replies));
        m_socket->disconnectFromHost();
    } else if (m_faults.resetAfter > 0 && m_replies >= m_faults.resetAfter) {
        m_closing = true;
        m_box->log(QStringLiteral("tcp %1 resetting after %2 replies").arg(m_peer).arg(m_replies));
        setZeroLinger(m_socket);
        m_socket->abort();
    }
}

void TcpClient::gone()
{
    m_closing = true;
    m_hold.stop();
    m_box->log(QStringLiteral("tcp %1 disconnected").arg(m_peer));
    m_socket->deleteLater();
}

} // namespace zervalo::sim
