#pragma once

#include "sim/boxoptions.h"
#include "sim/boxstate.h"
#include "sim/tcpclient.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <array>
#include <optional>

class QTcpServer;
class QUdpSocket;

namespace zervalo::sim {

// The box on the network: one UDP socket and five TCP servers, all answering
// each word with the status. Runs on the caller's event loop and never waits.
class BoxServer : public QObject, private WordAnswerer
{
    Q_OBJECT
public:
    // index: the box's number among several, which its ports line and log
    // lines then carry as "box=K"; -1 for a box on its own.
    explicit BoxServer(BoxOptions options, int index = -1, QObject* parent = nullptr);
    ~BoxServer() override;

    // Binds every socket and starts the timers; the flood, if any, begins once
    // the event loop runs. On failure nothing stays bound.
    bool start(QString* error);

    quint16 udpPort() const;
    QList<quint16> tcpPorts() const;
    // "listening udp=U tcp=T1,T2,T3,T4,T5", or "listening box=K udp=U ..."
    QString portsLine() const;

    const BoxState& state() const { return m_state; }
    const BoxOptions& options() const { return m_options; }

Q_SIGNALS:
    // One line for the operator: a word and what it did, a connection, a release.
    void logLine(const QString& line);
    void relaysChanged(quint32 relays);
    // The flood is over; error is empty when every datagram went out.
    void floodFinished(qint64 sent, const QString& error);

private:
    // Applies a word, logs it and returns the reply, or nothing when the
    // drop fault takes this one.
    std::optional<QByteArray> answer(const QByteArray& word, const QString& from) override;
    QByteArray statusDatagram() const;
    void readDatagrams();
    void acceptClients(QTcpServer* server);
    // Sets the press timer for the earliest end of a press, or stops it.
    void armPressTimer();
    void releaseDue();
    void release(int relay);
    void pushStatus();
    void floodTurn();
    void reportChange(quint32 before);
    void log(const QString& text) override;

    BoxOptions m_options;
    BoxState m_state;
    QString m_tag;
    QUdpSocket* m_udp = nullptr;
    QList<QTcpServer*> m_servers;
    QList<TcpClient*> m_clients;
    // When each relay's press ends; Forever when it is not pressed. One timer
    // for them all: a timer a relay would be half of a box's memory, which
    // counts when one process serves hundreds of boxes.
    std::array<QDeadlineTimer, ChannelCount> m_pressEnds;
    QTimer m_pressTimer;
    QTimer m_statusTimer;
    qint64 m_replies = 0;
    QHostAddress m_lastPeer;
    quint16 m_lastPeerPort = 0;

    QTimer m_floodTimer;
    qint64 m_floodSent = 0;
    QElapsedTimer m_floodStall;
};

} // namespace zervalo::sim
