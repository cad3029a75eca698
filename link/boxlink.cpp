/*
 * BoxLink runs on the caller's thread and queues every TCP and reader operation to a LinkWorker on
 * its own QThread, while UDP words go out at once through m_udp. Host text becomes m_addresses
 * either at once, for a literal address, or after an asynchronous lookup that a generation count
 * guards. A TCP Connect made during a lookup waits in m_connectPending until the name resolves.
 * Replies come back through the shared Inbox; ReadReceived takes them, bounded by m_readLimit
 * while a worker failure is being raised.
 */
#include "link/boxlink.h"

#include "app/settings.h"
#include "link/inbox.h"
#include "link/linkworker.h"

#include <QAbstractSocket>
#include <QHostInfo>
#include <QThread>

namespace {

class SystemResolver final : public HostResolver
{
public:
    void lookup(const QString& name, QObject* context, Done done) override
    {
        // Any lookup error is turned into an empty list, which callers read as a name that did not
        // resolve.
        QHostInfo::lookupHost(name, context, [done = std::move(done)](const QHostInfo& info) {
            done(info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>{});
        });
    }
};

} // namespace

std::unique_ptr<HostResolver> makeSystemResolver()
{
    return std::make_unique<SystemResolver>();
}

// A null resolver means the system resolver. The worker has no parent, so it can move to the
// thread; deleteLater on finished removes it. start is queued before setAddresses, so the worker
// starts first and then receives the default address.
BoxLink::BoxLink(QObject* parent, std::unique_ptr<HostResolver> resolver)
    : QObject(parent), m_resolver(resolver ? std::move(resolver) : makeSystemResolver()),
      m_inbox(std::make_shared<Inbox>()), m_thread(new QThread(this)),
      m_worker(new LinkWorker(m_inbox)),
      m_host(Defaults::BoxAddress), m_addresses{QHostAddress(Defaults::BoxAddress)},
      m_port(Defaults::Port.toUShort())
{
    m_thread->setObjectName(QStringLiteral("box link"));
    m_worker->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    connect(m_worker, &LinkWorker::arrived, this, &BoxLink::DataArrival);
    connect(m_worker, &LinkWorker::failed, this, &BoxLink::workerFailed);
    connect(m_worker, &LinkWorker::connected, this, &BoxLink::Connected);
    connect(m_worker, &LinkWorker::closedByPeer, this, &BoxLink::ClosedByBox);
    m_thread->start();
    onWorker([](LinkWorker& w) { w.start(); });
    setAddresses(m_addresses);
}

BoxLink::~BoxLink()
{
    // No events from sockets torn down with the link.
    m_worker->disconnect(this);
    onWorker([](LinkWorker& w) { w.close(); });
    m_thread->quit();
    m_thread->wait();
}

// Runs a call on the sockets' thread, after every call made before it.
template <typename F> void BoxLink::onWorker(F&& call)
{
    QMetaObject::invokeMethod(
        m_worker, [w = m_worker, call = std::forward<F>(call)]() mutable { call(*w); },
        Qt::QueuedConnection);
}

void BoxLink::raiseError(int number, const QString& description)
{
    Q_EMIT Error(number, description);
}

void BoxLink::workerFailed(quint64 repliesBefore, int number, const QString& description)
{
    // The error line comes after the replies that came before the failure,
    // and before any that came after it.
    m_readLimit = repliesBefore;
    Q_EMIT Error(number, description);
    m_readLimit = std::numeric_limits<quint64>::max();
}

QList<Reply> BoxLink::ReadReceived(qsizetype maxBytes)
{
    Inbox::Taken t = m_inbox->take(maxBytes, m_readLimit);
    // Inbox reports when the worker has to be told to resume reading; the resume call is queued
    // behind every earlier worker call.
    if (t.resumeReceiver)
        onWorker([](LinkWorker& w) { w.resume(); });
    if (t.more)
        QMetaObject::invokeMethod(this, &BoxLink::DataArrival, Qt::QueuedConnection);
    return std::move(t.replies);
}

void BoxLink::Close()
{
    m_connectPending = false;
    m_udp.close();
    onWorker([](LinkWorker& w) { w.close(); });
}

void BoxLink::Disconnect()
{
    m_connectPending = false;
    onWorker([](LinkWorker& w) { w.disconnectTcp(); });
}

void BoxLink::setAddresses(QList<QHostAddress> addresses)
{
    m_addresses = addresses;
    onWorker([addresses = std::move(addresses)](LinkWorker& w) { w.setBoxAddresses(addresses); });
}

void BoxLink::SetRemoteHost(const QString& host)
{
    m_host = host;
    // Bumping the generation makes any lookup still running discard its result. Clearing the
    // addresses means a UDP Send during the lookup fails with "not resolved yet".
    ++m_lookupGeneration;
    m_resolving = false;
    setAddresses({});

    QHostAddress literal;
    if (literal.setAddress(host)) {
        setAddresses({literal});
        return;
    }
    // Text made only of blanks is reported at once instead of being passed to the resolver.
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
        QList<QHostAddress> usable;
        // Only IPv4 and IPv6 results are kept; if none remain, a waiting Connect is dropped and
        // Error is raised.
        for (const QHostAddress& a : found)
            if (a.protocol() == QAbstractSocket::IPv4Protocol ||
                a.protocol() == QAbstractSocket::IPv6Protocol)
                usable.append(a);
        setAddresses(usable);
        if (m_addresses.isEmpty()) {
            m_connectPending = false;
            raiseError(QAbstractSocket::HostNotFoundError, tr("Box address not found"));
            return;
        }
        Q_EMIT Resolved();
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
    // Every value except Tcp selects UDP.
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
    // Each connect gets the next socket number, captured by value so that the worker stamps this
    // connection's replies with it. Only the first address is tried.
    onWorker([a = m_addresses.first(), p = m_port, s = ++m_socket](LinkWorker& w) {
        w.connectTcp(a, p, s);
    });
}

bool BoxLink::addressKnown()
{
    if (!m_addresses.isEmpty())
        return true;
    raiseError(QAbstractSocket::HostNotFoundError,
               m_resolving ? tr("Box address not resolved yet") : tr("No usable box address"));
    return false;
}

void BoxLink::Send(const QByteArray& word)
{
    if (m_protocol == Tcp) {
        // TCP words are queued with no address check; the worker handles the state of the
        // connection.
        onWorker([word](LinkWorker& w) { w.sendTcp(word); });
        return;
    }
    if (!addressKnown())
        return;
    UdpPort::Failure failure;
    if (!m_udp.isOpen()) {
        int reader = -1;
        if (!m_udp.open(reader, failure)) {
            raiseError(failure.number, failure.description);
            return;
        }
        // The first UDP send after a close hands the worker a reader descriptor and a new socket
        // number.
        onWorker([reader, s = ++m_socket](LinkWorker& w) { w.adoptUdp(reader, s); });
    }
    if (!m_udp.send(word, m_addresses.first(), m_port, failure))
        raiseError(failure.number, failure.description);
}

bool BoxLink::IsConnected() const
{
    bool up = false;
    // This blocks the caller until the worker thread has run every call queued before it; called
    // from the worker's own thread it would deadlock.
    QMetaObject::invokeMethod(
        m_worker, [&] { up = m_worker->isConnected(); }, Qt::BlockingQueuedConnection);
    return up;
}

quint16 BoxLink::LocalPort() const
{
    return m_udp.localPort();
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
    // One digit is always kept. Example: "00080" skips three zeros to give "80", and "0000" keeps
    // "0", which is then rejected.
    while (first + 1 < t.size() && t[first] == u'0')
        ++first;
    const QStringView digits = QStringView(t).mid(first);
    // A cap of five digits keeps toInt from overflowing; "65536" still fails the range check.
    if (digits.size() > 5)
        return 0;
    const int v = digits.toInt();
    return v >= 1 && v <= 65535 ? quint16(v) : 0;
}

void ApplyLinkSettings(BoxLink& link, const QString& hostText, const QString& portText,
                       const QString& typeText)
{
    // Close runs first, so no old socket survives the change. An empty host text keeps the old
    // host, and a bad port keeps the old port after Error.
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
