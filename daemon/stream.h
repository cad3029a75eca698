#pragma once

#include "app/channel.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QObject>

#include <array>
#include <memory>
#include <optional>
#include <unordered_map>

class BoxWorker;
class Lockout;
class QWebSocket;
class Service;
struct Event;
struct TokenConfig;

// The live stream at /api/v1/stream: WebSocket clients that send their token
// as their first message, then get the boxes they may see and every change
// and event as it happens. Nothing is sent before the token is checked, and
// wrong tokens count towards the same lockout as the HTTP API's. Lives on the
// service's thread and owns its sockets.
class StreamHub : public QObject
{
    Q_OBJECT
public:
    // At the cap, the oldest stream still to send its token is closed for a
    // newcomer; when every stream has shown one, the newcomer is refused.
    static constexpr int MaxStreams = 256;
    // A client that has not sent its token by then is closed.
    static constexpr int TokenWaitMs = 10000;
    static constexpr quint64 MaxMessageBytes = 4096;
    // A client that leaves this much unread is cut off.
    static constexpr qint64 MaxUnsentBytes = 4 * 1024 * 1024;
    static constexpr char Path[] = "/api/v1/stream";

    StreamHub(Service& service, Lockout& lockout, QObject* parent = nullptr);
    ~StreamHub() override;

    void take(std::unique_ptr<QWebSocket> socket);
    int count() const { return int(m_streams.size()); }

private:
    struct Stream {
        std::unique_ptr<QWebSocket> socket;
        QString peer;
        bool admitted = false;
        // The SHA-256 of the token it sent; empty for public reading.
        QByteArray tokenHash;
        // Its place in the order of arrival.
        quint64 since = 0;
    };
    // What a page shows of a box; a change of anything else is not sent.
    struct Shown {
        bool up = false;
        QDateTime lastReply; // only while down
        std::array<std::optional<bool>, ChannelCount> on;
        std::array<QDateTime, ChannelCount> changed;
    };

    void received(QWebSocket* socket, const QString& message);
    void admit(Stream& s, const QByteArray& token);
    void boxChanged(BoxWorker* box);
    void eventAdded(const Event& event);
    void reloaded();
    // The token the stream speaks for; nullptr for public reading or a token
    // no longer in the config (then *valid is false).
    const TokenConfig* tokenOf(const Stream& s, bool* valid) const;
    bool sees(const Stream& s, const QString& box) const;
    QByteArray snapshot(const char* type, const Stream& s) const;
    void send(Stream& s, const QByteArray& message);
    void refuse(Stream& s, int status, const QString& why, int retryAfter = 0);
    void drop(QWebSocket* socket);

    Service& m_service;
    Lockout& m_lockout;
    std::unordered_map<QWebSocket*, Stream> m_streams;
    QHash<const BoxWorker*, Shown> m_shown;
    quint64 m_arrivals = 0;
};
