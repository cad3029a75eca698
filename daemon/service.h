#pragma once

#include "daemon/boxworker.h"
#include "daemon/config.h"
#include "daemon/connectionguard.h"
#include "daemon/events.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class ApiServer;

// The composition point of zervalod: the config in force, one worker per box,
// the event log and the HTTP server. Everything lives on the main thread; each
// box's link has its own thread for its sockets. Sockets and their owners:
// a box's UDP sockets and TCP connection, its BoxLink (on the link's thread);
// listening sockets, ApiServer's ConnectionGuards; HTTP connections, Qt's
// server (the guard watches them until a WebSocket handshake); WebSocket
// streams, ApiServer's StreamHub.
class Service : public QObject
{
    Q_OBJECT
public:
    explicit Service(QObject* parent = nullptr);
    ~Service() override;

    // The limits every connection is held to; before start (tests shorten them).
    void setLimits(const ConnectionLimits& limits) { m_limits = limits; }
    const ConnectionLimits& limits() const { return m_limits; }

    // Listens on every configured address and starts the boxes (a status read
    // each, nothing else). False, with *error, when a listen address fails.
    bool start(const ServiceConfig& config, QString* error);
    // Takes a new config: boxes added or removed, tokens and timing changed.
    // Sends no switching word. Listen addresses and TLS stay as started.
    void reload(const ServiceConfig& config);
    // Finishes the words in flight, answers what waits with 503; stopped follows.
    void shutdown();

    const ServiceConfig& config() const { return m_config; }
    BoxWorker* box(const QString& name) const;
    // In the config's order.
    const QList<BoxWorker*>& boxes() const { return m_boxes; }
    EventLog& events() { return m_events; }
    // The ports listened on, in the config's order.
    QList<quint16> ports() const;
    bool isStopping() const { return m_stopping; }

Q_SIGNALS:
    void stopped();
    // Any box's shown state changed, or an event was recorded.
    void boxChanged(BoxWorker* box);
    void eventAdded(const Event& event);
    // A new config has been taken (tokens, boxes or public reading may differ).
    void reloaded();

private:
    BoxWorker* addBox(const BoxConfig& config);
    void record(const Event& event);
    void workerStopped();
    Timing timing() const;

    ServiceConfig m_config;
    QList<BoxWorker*> m_boxes;
    EventLog m_events;
    ConnectionLimits m_limits;
    std::unique_ptr<ApiServer> m_api;
    bool m_stopping = false;
    bool m_stoppedRaised = false;
};
