/*
 * Ties the config, the box workers, the event log and the API server together on the main thread.
 * start keeps the config, makes the API server listen, logs where, then creates and starts one
 * worker per configured box. Each worker's occurred, changed and stopped signals lead to record,
 * boxChanged and workerStopped. reload updates tokens, timing and boxes in place, and shutdown
 * stops every worker and raises stopped once all are idle.
 */
#include "daemon/service.h"

#include "daemon/api.h"
#include "daemon/log.h"

#include <QHash>

#include <algorithm>

Service::Service(QObject* parent) : QObject(parent) {}

Service::~Service()
{
    // The server's pending answers refer to the workers: it goes first.
    m_api.reset();
    qDeleteAll(m_boxes);
}

Timing Service::timing() const
{
    // Built from m_config, so reload sets the timing fields before reconfiguring the workers.
    return Timing{m_config.pollMs, m_config.timeoutMs, m_config.retries};
}

bool Service::start(const ServiceConfig& config, QString* error)
{
    m_config = config;
    // If listening fails, false is returned before any box is started.
    m_api = std::make_unique<ApiServer>(*this);
    if (!m_api->listenAll(error))
        return false;
    QStringList where;
    for (const ListenAddress& l : m_config.listen)
        where << l.text();
    LogLine(QStringLiteral("zervalod: listening on %1%2 with %3 boxes and %4 tokens")
                .arg(where.join(QStringLiteral(", ")),
                     m_config.tlsCert.isEmpty() ? QString() : QStringLiteral(" (TLS)"))
                .arg(m_config.boxes.size())
                .arg(m_config.tokens.size()));
    // The warning appears when any address reaches beyond this machine and no certificate is set.
    if (!m_config.loopbackOnly() && m_config.tlsCert.isEmpty())
        LogLine(QStringLiteral("zervalod: warning: listening beyond this machine without TLS: "
                               "tokens cross the network in the clear"));
    for (const BoxConfig& b : m_config.boxes)
        addBox(b)->start();
    return true;
}

BoxWorker* Service::addBox(const BoxConfig& config)
{
    // The worker has no Qt parent; the service owns it through m_boxes and deletes it in its
    // destructor.
    auto* w = new BoxWorker(config, timing());
    connect(w, &BoxWorker::occurred, this, &Service::record);
    // The lambda captures the worker, so boxChanged says which box changed.
    connect(w, &BoxWorker::changed, this, [this, w] { Q_EMIT boxChanged(w); });
    connect(w, &BoxWorker::stopped, this, &Service::workerStopped);
    m_boxes << w;
    return w;
}

void Service::reload(const ServiceConfig& config)
{
    // The old config is kept only to compare listen and TLS at the end; those two fields are never
    // copied over, so they stay as started.
    const ServiceConfig old = m_config;
    m_config.pollMs = config.pollMs;
    m_config.timeoutMs = config.timeoutMs;
    m_config.retries = config.retries;
    m_config.publicRead = config.publicRead;
    m_config.tokens = config.tokens;
    m_config.boxes = config.boxes;
    for (BoxWorker* w : std::as_const(m_boxes)) {
        // Workers are matched by name; one whose name remains is reconfigured in place.
        const BoxConfig* now = config.box(w->config().name);
        if (now) {
            w->reconfigure(*now, timing());
            continue;
        }
        // What waits is answered; the run in flight finishes before it goes.
        LogLine(QStringLiteral("zervalod: box \"%1\" removed").arg(w->config().name));
        // Cut off from the service first, so the leaving worker's events and its stop no longer
        // reach record or workerStopped, then deleted once it has stopped.
        w->disconnect(this);
        connect(w, &BoxWorker::stopped, w, &QObject::deleteLater);
        w->stop();
    }
    // Removal from the list waits until after the loop, which walks m_boxes.
    m_boxes.removeIf([&](BoxWorker* w) { return !config.box(w->config().name); });
    for (const BoxConfig& b : config.boxes) {
        // box() searches m_boxes, which now holds the kept and newly added workers, so a name
        // listed twice in the config is added once.
        if (!box(b.name)) {
            LogLine(QStringLiteral("zervalod: box \"%1\" added").arg(b.name));
            addBox(b)->start();
        }
    }
    // Keep the config's order.
    QHash<QString, qsizetype> order;
    for (qsizetype i = 0; i < config.boxes.size(); ++i)
        order.insert(config.boxes[i].name, i);
    // Every worker left has its name in the config, so each finds its index in order.
    std::sort(m_boxes.begin(), m_boxes.end(), [&](BoxWorker* a, BoxWorker* b) {
        return order.value(a->config().name) < order.value(b->config().name);
    });
    // Compares only the number of listen addresses and the certificate.
    if (old.listen.size() != config.listen.size() || old.tlsCert != config.tlsCert)
        LogLine(QStringLiteral("zervalod: listen addresses and TLS change only with a restart"));
    LogLine(QStringLiteral("zervalod: config reloaded: %1 boxes, %2 tokens")
                .arg(m_boxes.size())
                .arg(m_config.tokens.size()));
    Q_EMIT reloaded();
}

BoxWorker* Service::box(const QString& name) const
{
    // The first worker with that name, or null.
    for (BoxWorker* w : m_boxes)
        if (w->config().name == name)
            return w;
    return nullptr;
}

QList<quint16> Service::ports() const
{
    // Empty before start has created the server.
    return m_api ? m_api->ports() : QList<quint16>{};
}

void Service::record(const Event& event)
{
    // The kept copy carries the id assigned by add, so the log line and the signal both use that
    // copy.
    const Event& e = m_events.add(event);
    LogLine(QStringLiteral("event %1: %2 channel %3 %4 by %5%6: %7")
                .arg(e.id)
                .arg(e.box)
                .arg(e.channel)
                .arg(e.action, e.by,
                     e.from.isEmpty() ? QString() : QStringLiteral(" from %1").arg(e.from),
                     e.result));
    Q_EMIT eventAdded(e);
}

void Service::shutdown()
{
    // A second call does nothing.
    if (m_stopping)
        return;
    m_stopping = true;
    LogLine(QStringLiteral("zervalod: stopping"));
    for (BoxWorker* w : std::as_const(m_boxes))
        w->stop();
    // Called directly, so stopped is raised at once when there are no boxes or all are already
    // idle.
    workerStopped();
}

void Service::workerStopped()
{
    // A worker stopping outside shutdown is ignored here.
    if (!m_stopping)
        return;
    for (const BoxWorker* w : std::as_const(m_boxes))
        if (!w->isIdle())
            return;
    // The flag keeps stopped to one emission, even when several workers report after all are idle.
    if (!m_stoppedRaised) {
        m_stoppedRaised = true;
        Q_EMIT stopped();
    }
}
