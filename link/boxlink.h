#pragma once

// How the link is threaded, in one place:
//
//   object / resource          thread              owner, lifetime
//   -------------------------  ------------------  ------------------------------------
//   BoxLink                    caller's (GUI, or   the panel's window, a zervalo-ctl run,
//                              the service's)      or a zervalod box worker
//   UdpPort (send descriptor)  caller's            BoxLink::m_udp; opened at the first
//                                                  Send after Close or RenewUdpSocket,
//                                                  closed by them
//   QThread "box link"         its own             BoxLink, for the link's life
//   LinkWorker                 "box link"          deleted when that thread finishes
//   UDP read descriptor        "box link"          LinkWorker, with its QSocketNotifier; a
//                                                  dup of UdpPort's socket handed over by
//                                                  adoptUdp, closed by close() or when
//                                                  the next one is adopted
//   QTcpSocket + peer dup      "box link"          LinkWorker; connectTcp .. close()
//   Inbox                      shared, mutex       shared_ptr held by both sides
//
// A word: UDP goes out at once from the caller's thread (UdpPort::send); TCP
// is queued to the worker, which writes it.
// A reply: the worker reads it (readDatagrams / readStream), stamps it with
// the socket's number and the sender check, puts it in the Inbox and raises
// arrived() once; BoxLink relays that as DataArrival on the caller's thread,
// where ReadReceived takes what has come. Failures travel the same way, after
// the replies that came before them.
// Every call from BoxLink to the worker is queued (onWorker), so they run in
// the order made.

#include "link/reply.h"
#include "link/udpport.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <limits>
#include <memory>

class Inbox;
class LinkWorker;
class QThread;

// Turns a host name into addresses without blocking. The seam lets tests give
// names without asking the system resolver (which would query the network).
class HostResolver
{
public:
    using Done = std::function<void(const QList<QHostAddress>&)>;
    virtual ~HostResolver() = default;
    // Calls done later, on the caller's event loop, unless context is gone by then.
    // An empty list means the name did not resolve.
    virtual void lookup(const QString& name, QObject* context, Done done) = 0;
};

// QHostInfo::lookupHost underneath.
std::unique_ptr<HostResolver> makeSystemResolver();

// The panel's one connection to the box: a UDP socket (default) or a TCP client.
// The sockets live on a thread of their own, which reads every reply as it
// comes; the caller's thread takes them from there with ReadReceived when it
// has time. UDP words go out from the caller's thread at once. Nothing here
// waits for the network.
class BoxLink : public QObject
{
    Q_OBJECT
public:
    enum Protocol { Tcp = 0, Udp = 1 };

    explicit BoxLink(QObject* parent = nullptr, std::unique_ptr<HostResolver> resolver = {});
    ~BoxLink() override;

    void Close();
    // UDP: the next Send opens a socket of its own, from a fresh port. The
    // reading thread keeps the old one until then (its replies carry the old
    // SocketNumber). Cheaper than Close, which also stops the reader at once.
    void RenewUdpSocket() { m_udp.close(); }
    // TCP: ends the connection in order (FIN, not a reset) once the words
    // written have gone. Close aborts instead.
    void Disconnect();
    void SetRemoteHost(const QString& host);
    void SetRemotePort(quint16 port);
    void SetProtocol(int protocol);
    int GetProtocol() const { return m_protocol; }
    void Connect();
    void Send(const QByteArray& word);

    // The replies that have arrived and not been read, oldest first: each a
    // datagram, or what one TCP read brought (at most 64 KiB). Stops once
    // maxBytes are taken (never before the first reply); DataArrival then
    // comes again for the rest.
    QList<Reply> ReadReceived(qsizetype maxBytes = std::numeric_limits<qsizetype>::max());

    QString RemoteHost() const { return m_host; }
    quint16 RemotePort() const { return m_port; }
    // TCP: whether the connection is up (for tests and diagnostics).
    bool IsConnected() const;
    // UDP: the local port replies come back to (0 while closed).
    quint16 LocalPort() const;
    // Whether the remote host has addresses to send to: a literal address at
    // once, a name once Resolved has been raised.
    bool HasAddress() const { return !m_addresses.isEmpty(); }
    // Numbers each socket the link opens (a UDP socket at the first Send after
    // Close, a TCP connection at Connect); replies carry it in Reply::socket.
    quint64 SocketNumber() const { return m_socket; }

Q_SIGNALS:
    // Replies wait for ReadReceived. Not raised again until they are read.
    void DataArrival();
    // A failure. The replies that came before it are read before raising Error
    // returns, by a handler that calls ReadReceived.
    void Error(int number, const QString& description);
    // The remote host's name resolved to usable addresses. A name that does
    // not resolve raises Error instead.
    void Resolved();
    // TCP: the connection is up.
    void Connected();
    // TCP: the box ended the connection in order. Replies that came before
    // are read before raising it returns, by a handler that calls ReadReceived.
    void ClosedByBox();

private:
    void raiseError(int number, const QString& description);
    void workerFailed(quint64 repliesBefore, int number, const QString& description);
    void startTcpConnect();
    void setAddresses(QList<QHostAddress> addresses);
    bool addressKnown();
    template <typename F> void onWorker(F&& call);

    std::unique_ptr<HostResolver> m_resolver;
    std::shared_ptr<Inbox> m_inbox;
    UdpPort m_udp; // opened at the first UDP send, closed by Close
    QThread* m_thread;
    LinkWorker* m_worker;
    int m_protocol = Udp;
    QString m_host;
    QList<QHostAddress> m_addresses;
    bool m_resolving = false;
    quint64 m_lookupGeneration = 0;
    bool m_connectPending = false;
    quint16 m_port;
    quint64 m_socket = 0;
    // While a worker's failure is raised: the replies before it, by number.
    quint64 m_readLimit = std::numeric_limits<quint64>::max();
};

// The apply button's operation (also run once by start-up), from the three
// setting texts as they read at the moment of the click:
//  1. Close; 2. a non-empty host text becomes the remote host as it is;
//  3. a non-empty port text becomes the remote port, if it is a whole number
//     1..65535 (blanks around it allowed), else the old port stays and Error is
//     raised; 4. exactly "0" selects TCP, anything else UDP; 5. TCP connects.
void ApplyLinkSettings(BoxLink& link, const QString& hostText, const QString& portText,
                       const QString& typeText);

// The port rule of ApplyLinkSettings: 0 for a text that is not a usable port.
quint16 ParsePortText(const QString& portText);
