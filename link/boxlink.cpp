#include "link/boxlink.h"

#include <QHostInfo>
#include <QNetworkDatagram>
#include <QPointer>
#include <QTcpSocket>
#include <QUdpSocket>

namespace {

class SystemResolver final : public HostResolver
{
public:
    void lookup(const QString& name, QObject* context, Done done) override
    {
        QHostInfo::lookupHost(name, context, [done = std::move(done)](const QHostInfo& info) {
            done(info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>{});
        });
    }
};

QHostAddress plain(const QHostAddress& a)
{
    bool v4 = false;
    const quint32 ip4 = a.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip4) : a;
}

// Each pass hands over at most this many datagrams before the event loop gets a
// turn, so a flood cannot starve the window. What is left makes the socket
// readable again, so its notifier starts the next pass.
constexpr int kDatagramsPerPass = 512;

} // namespace

std::unique_ptr<HostResolver> makeSystemResolver()
{
    return std::make_unique<SystemResolver>();
}

BoxLink::BoxLink(QObject* parent, std::unique_ptr<HostResolver> resolver)
    : QObject(parent), m_resolver(resolver ? std::move(resolver) : makeSystemResolver()),
      m_udp(new QUdpSocket(this)), m_tcp(new QTcpSocket(this))
{
    connect(m_udp, &QUdpSocket::readyRead, this, &BoxLink::readDatagrams);
    connect(m_udp, &QUdpSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError e) { raiseError(int(e), m_udp->errorString()); });
    connect(m_tcp, &QTcpSocket::readyRead, this, &BoxLink::readStream);
    connect(m_tcp, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
        // A graceful close by the box is no failure: the panel handles no close.
        if (e == QAbstractSocket::RemoteHostClosedError)
            return;
        raiseError(int(e), m_tcp->errorString());
    });
}

BoxLink::~BoxLink()
{
    // No Error events from sockets torn down with the link.
    m_udp->disconnect(this);
    m_tcp->disconnect(this);
}

void BoxLink::raiseError(int number, const QString& description)
{
    Q_EMIT Error(number, description);
}

void BoxLink::Close()
{
    m_connectPending = false;
    if (m_tcp->state() != QAbstractSocket::UnconnectedState)
        m_tcp->abort();
    if (m_udp->state() != QAbstractSocket::UnconnectedState)
        m_udp->close();
}

void BoxLink::SetRemoteHost(const QString& host)
{
    m_host = host;
    ++m_lookupGeneration;
    m_resolving = false;
    m_addresses.clear();

    QHostAddress literal;
    if (literal.setAddress(host)) {
        m_addresses.append(literal);
        return;
    }
    if (host.trimmed().isEmpty()) {
        raiseError(QAbstractSocket::HostNotFoundError, tr("No box address"));
        return;
    }
    m_resolving = true;
    const quint64 generation = m_lookupGeneration;
    m_resolver->lookup(host, this, [this, generation](const QList<QHostAddress>& found) {
        if (generation != m_lookupGeneration)
            return; // a later SetRemoteHost replaced this name
        m_resolving = false;
        for (const QHostAddress& a : found)
            if (a.protocol() == QAbstractSocket::IPv4Protocol ||
                a.protocol() == QAbstractSocket::IPv6Protocol)
                m_addresses.append(a);
        if (m_addresses.isEmpty()) {
            m_connectPending = false;
            raiseError(QAbstractSocket::HostNotFoundError, tr("Box address not found"));
            return;
        }
        if (m_connectPending) {
            m_connectPending = false;
            startTcpConnect();
        }
    });
}

void BoxLink::SetRemotePort(quint16 port)
{
    m_port = port;
}

void BoxLink::SetProtocol(int protocol)
{
    m_protocol = protocol == Tcp ? Tcp : Udp;
}

void BoxLink::Connect()
{
    if (m_protocol != Tcp)
        return;
    if (m_resolving) {
        m_connectPending = true;
        return;
    }
    if (m_addresses.isEmpty())
        return; // already reported when the host was set
    startTcpConnect();
}

void BoxLink::startTcpConnect()
{
    m_tcp->abort();
    m_tcp->connectToHost(m_addresses.first(), m_port);
}

bool BoxLink::addressKnown()
{
    if (!m_addresses.isEmpty())
        return true;
    raiseError(QAbstractSocket::HostNotFoundError,
               m_resolving ? tr("Box address not resolved yet") : tr("No usable box address"));
    return false;
}

bool BoxLink::ensureUdpOpen()
{
    if (m_udp->state() == QAbstractSocket::BoundState)
        return true;
    // Dual-stack, so an IPv6 box works too; IPv4 where the system has no IPv6.
    if (m_udp->bind(QHostAddress::Any, 0) || m_udp->bind(QHostAddress::AnyIPv4, 0))
        return true;
    raiseError(m_udp->error(), m_udp->errorString());
    return false;
}

void BoxLink::Send(const QByteArray& word)
{
    if (m_protocol == Tcp) {
        if (m_tcp->state() != QAbstractSocket::ConnectedState) {
            // Nothing is queued: the word is dropped and the operator told.
            raiseError(QAbstractSocket::OperationError, tr("Not connected to the box"));
            return;
        }
        m_tcp->write(word);
        return;
    }
    if (!addressKnown() || !ensureUdpOpen())
        return;
    if (m_udp->writeDatagram(word, m_addresses.first(), m_port) != word.size()) {
        // writeDatagram already emitted errorOccurred for a socket failure.
        if (m_udp->error() == QAbstractSocket::UnknownSocketError)
            raiseError(QAbstractSocket::DatagramTooLargeError, m_udp->errorString());
    }
}

bool BoxLink::IsConnected() const
{
    return m_tcp->state() == QAbstractSocket::ConnectedState;
}

quint16 BoxLink::LocalPort() const
{
    return m_udp->state() == QAbstractSocket::BoundState ? m_udp->localPort() : 0;
}

void BoxLink::readDatagrams()
{
    // Only readyRead starts a pass, never a queued call: QUdpSocket stops
    // signalling for good once a readyRead goes by without a read, which is what
    // happened when a queued drain had already emptied the socket.
    QPointer<BoxLink> self(this);
    m_inArrivalPass = true;
    for (int n = 0; n < kDatagramsPerPass && m_udp->hasPendingDatagrams(); ++n) {
        const QNetworkDatagram d = m_udp->receiveDatagram();
        if (!d.isValid())
            break; // a socket error (reported through errorOccurred), not data
        const QHostAddress from = plain(d.senderAddress());
        m_received = d.data();
        m_senderText = from.toString();
        m_senderIsBox = false;
        for (const QHostAddress& a : std::as_const(m_addresses))
            if (plain(a) == from) {
                m_senderIsBox = true;
                break;
            }
        Q_EMIT DataArrival(m_received.size());
        if (!self)
            return; // a handler destroyed the link
    }
    m_inArrivalPass = false;
    Q_EMIT DataArrivalEnd();
}

void BoxLink::readStream()
{
    m_received = m_tcp->readAll();
    if (m_received.isEmpty())
        return;
    m_senderText = plain(m_tcp->peerAddress()).toString();
    m_senderIsBox = true;
    Q_EMIT DataArrival(m_received.size());
}

quint16 ParsePortText(const QString& portText)
{
    const QString t = portText.trimmed();
    if (t.isEmpty())
        return 0;
    for (QChar c : t)
        if (c < u'0' || c > u'9')
            return 0;
    // Leading zeros do not count towards the five digits of a port.
    qsizetype first = 0;
    while (first + 1 < t.size() && t[first] == u'0')
        ++first;
    const QStringView digits = QStringView(t).mid(first);
    if (digits.size() > 5)
        return 0;
    const int v = digits.toInt();
    return v >= 1 && v <= 65535 ? quint16(v) : 0;
}

void ApplyLinkSettings(BoxLink& link, const QString& hostText, const QString& portText,
                       const QString& typeText)
{
    link.Close();
    if (!hostText.isEmpty())
        link.SetRemoteHost(hostText);
    if (!portText.isEmpty()) {
        if (const quint16 port = ParsePortText(portText))
            link.SetRemotePort(port);
        else
            Q_EMIT link.Error(QAbstractSocket::UnsupportedSocketOperationError,
                              QObject::tr("Not a port number: %1").arg(portText));
    }
    link.SetProtocol(typeText == u"0" ? BoxLink::Tcp : BoxLink::Udp);
    if (link.GetProtocol() == BoxLink::Tcp)
        link.Connect();
}
