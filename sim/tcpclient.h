#pragma once

#include "sim/boxstate.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>

class QHostAddress;
class QTcpSocket;

namespace zervalo::sim {

// What a TCP connection asks of the box that accepted it.
class WordAnswerer
{
public:
    // Applies a word, logs it as coming from `from` and returns the reply, or
    // nothing when no reply is to go out.
    virtual std::optional<QByteArray> answer(const QByteArray& word, const QString& from) = 0;
    // One line for the operator.
    virtual void log(const QString& text) = 0;

protected:
    ~WordAnswerer() = default;
};

// The faults a connection plays out itself; all off by default.
struct TcpFaults {
    int delayMs = 0;
    std::optional<int> splitMs;
    int closeAfter = 0;
    int resetAfter = 0;
};

// A peer as the log shows it: "1.2.3.4:5" or "[::1]:5"; an IPv4-mapped
// address reads as IPv4.
QString PeerText(const QHostAddress& address, quint16 port);

// One accepted connection: its reads become words, its replies go out in order
// (a split reply holds back the ones after it), and it counts its replies for
// the close and reset faults. Lives as a child of its socket and goes with it.
class TcpClient : public QObject
{
public:
    TcpClient(QTcpSocket* socket, const TcpFaults& faults, WordAnswerer* box);

    QTcpSocket* socket() const { return m_socket; }
    const QString& peer() const { return m_peer; }

    // Queues bytes for the peer. counts: a reply to a word, as opposed to an
    // unasked status.
    void enqueue(const QByteArray& bytes, bool counts);

private:
    struct Pending {
        QByteArray bytes;
        bool counts;
    };

    void read();
    void answerWords(const QList<QByteArray>& words);
    void dropIfFlooded();
    void pump();
    void replied();
    void gone();

    WordAnswerer* m_box;
    TcpFaults m_faults;
    QTcpSocket* m_socket;
    QString m_peer;
    QList<Pending> m_queue;
    qint64 m_queuedBytes = 0;
    qint64 m_delayedBytes = 0;
    WordSplitter m_words;
    QTimer m_hold;
    bool m_splitting = false;
    bool m_closing = false;
    int m_replies = 0;
};

} // namespace zervalo::sim
