#pragma once

#include "link/inbox.h"

#include <QHostAddress>
#include <QList>
#include <QObject>

#include <memory>

class QSocketNotifier;
class QTcpSocket;

// The link's sockets, on a thread of their own so that replies are read as
// fast as the kernel delivers them, whatever the window is doing. Every call
// comes queued from BoxLink; replies go into the inbox, failures out through
// failed(). UDP words do not pass here: BoxLink sends them itself.
class LinkWorker : public QObject
{
    Q_OBJECT
public:
    // At most this much of a TCP stream makes one delivery.
    static constexpr qint64 MaxStreamRead = 64 * 1024;
    // Room for any UDP payload (65,507 bytes over IPv4, 65,527 over IPv6).
    static constexpr qsizetype MaxDatagram = 65536;

    explicit LinkWorker(std::shared_ptr<Inbox> inbox);
    ~LinkWorker() override;

    void start();
    void close();
    void setBoxAddresses(const QList<QHostAddress>& addresses);
    // `socket` numbers the connection's replies (Reply::socket).
    void connectTcp(const QHostAddress& address, quint16 port, quint64 socket);
    void sendTcp(const QByteArray& word);
    // Reads replies from this descriptor of the UDP socket (the caller sends
    // on its own descriptor of it) until close; closes it then.
    void adoptUdp(int descriptor, quint64 socket);
    // TCP: ends the connection in order, after what was written has gone.
    void disconnectTcp();
    // The inbox has room again.
    void resume();

    bool isConnected() const;

Q_SIGNALS:
    // Replies wait in the inbox.
    void arrived();
    // A failure, after the inbox's first `repliesBefore` replies.
    void failed(quint64 repliesBefore, int number, const QString& description);
    // TCP: the connection is up.
    void connected();
    // TCP: the box ended the connection in order (no failure).
    void closedByPeer();

private:
    void raise(int number, const QString& description);
    void readDatagrams();
    void closeUdp();
    void readStream();
    void deliver(QList<Reply>& batch, qsizetype bytes);
    void tcpConnected();
    void tcpFailed(int error);
    bool peerReset() const;
    void forgetPeer();

    std::shared_ptr<Inbox> m_inbox;
    // The UDP socket's reading descriptor and its notifier.
    int m_udpFd = -1;
    QSocketNotifier* m_udpNotifier = nullptr;
    // Room for the largest datagram, made at the first read.
    QByteArray m_datagram;
    QTcpSocket* m_tcp = nullptr;
    QList<QHostAddress> m_box;
    bool m_paused = false;
    // A second descriptor of the TCP connection: Qt closes its own before it
    // reports a close, and this one still tells a reset from an orderly close.
    int m_peerFd = -1;
    QString m_lastSenderText;
    QHostAddress m_lastSender;
    quint64 m_socket = 0;
};
