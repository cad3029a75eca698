#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QTcpSocket;
class QUdpSocket;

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
// Everything runs on the caller's event loop; nothing here waits.
class BoxLink : public QObject
{
    Q_OBJECT
public:
    enum Protocol { Tcp = 0, Udp = 1 };

    explicit BoxLink(QObject* parent = nullptr, std::unique_ptr<HostResolver> resolver = {});
    ~BoxLink() override;

    void Close();
    void SetRemoteHost(const QString& host);
    void SetRemotePort(quint16 port);
    void SetProtocol(int protocol);
    int GetProtocol() const { return m_protocol; }
    void Connect();
    void Send(const QByteArray& word);

    // The delivery being handled: one datagram, or what one TCP read brought.
    QByteArray ReadReceived() const { return m_received; }
    // Dotted IPv4 text for IPv4 senders (never the ::ffff: mapped form).
    QString SenderAddress() const { return m_senderText; }
    // Whether that delivery came from the configured box address; TCP always does.
    bool SenderIsBox() const { return m_senderIsBox; }
    // True while a read pass hands over datagrams: DataArrivalEnd follows the
    // last of them before control returns to the event loop.
    bool InArrivalPass() const { return m_inArrivalPass; }

    QString RemoteHost() const { return m_host; }
    quint16 RemotePort() const { return m_port; }
    // TCP: whether the connection is up (for tests and diagnostics).
    bool IsConnected() const;
    // UDP: the local port replies come back to (0 while closed).
    quint16 LocalPort() const;

Q_SIGNALS:
    void DataArrival(qint64 bytes);
    // The read pass that emitted DataArrival is over: a handler may keep what
    // the deliveries of one pass bring and show it all at once here.
    void DataArrivalEnd();
    void Error(int number, const QString& description);

private:
    void raiseError(int number, const QString& description);
    bool ensureUdpOpen();
    void readDatagrams();
    void readStream();
    void startTcpConnect();
    bool addressKnown();

    std::unique_ptr<HostResolver> m_resolver;
    QUdpSocket* m_udp = nullptr;
    QTcpSocket* m_tcp = nullptr;
    int m_protocol = Udp;
    QString m_host = QStringLiteral("192.168.1.199");
    QList<QHostAddress> m_addresses{QHostAddress(QStringLiteral("192.168.1.199"))};
    bool m_resolving = false;
    quint64 m_lookupGeneration = 0;
    bool m_connectPending = false;
    quint16 m_port = 5000;

    QByteArray m_received;
    QString m_senderText;
    bool m_senderIsBox = false;
    bool m_inArrivalPass = false;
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
