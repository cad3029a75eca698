/*
 * Serves live updates over WebSocket streams. take accepts a socket on Path, making room or
 * refusing it once MaxStreams are open, and gives it TokenWaitMs to send a first text message
 * holding a token. admit checks that token against the lockout and the configured tokens and sends
 * a hello snapshot. After that the hub pushes box messages when what a box shows changes, event
 * messages for each recorded event, and fresh snapshots after a reload, each only to admitted
 * streams whose token may see that box. m_streams owns each socket through a unique_ptr keyed by
 * its raw pointer; refuse closes a stream and drop forgets it.
 */
#include "daemon/stream.h"

#include "daemon/auth.h"
#include "daemon/boxworker.h"
#include "daemon/connectionguard.h"
#include "daemon/events.h"
#include "daemon/log.h"
#include "daemon/service.h"
#include "daemon/views.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QWebSocket>

namespace {

QByteArray compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

StreamHub::StreamHub(Service& service, Lockout& lockout, QObject* parent)
    : QObject(parent), m_service(service), m_lockout(lockout)
{
    connect(&service, &Service::boxChanged, this, &StreamHub::boxChanged);
    connect(&service, &Service::eventAdded, this, &StreamHub::eventAdded);
    connect(&service, &Service::reloaded, this, &StreamHub::reloaded);
}

StreamHub::~StreamHub()
{
    // The sockets' signals must not reach a hub half gone.
    for (auto& [socket, s] : m_streams)
        socket->disconnect(this);
}

void StreamHub::take(std::unique_ptr<QWebSocket> socket)
{
    QWebSocket* w = socket.get();
    const QString peer = w->peerAddress().toString();
    // The socket is handed to deleteLater and the unique_ptr released, so it is not deleted twice.
    if (w->requestUrl().path() != QLatin1String(Path)) {
        w->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("no such path"));
        w->deleteLater();
        socket.release();
        return;
    }
    if (m_streams.size() >= size_t(MaxStreams)) {
        // Room is made from those still to show a token, the oldest first;
        // streams of token holders are never closed for a newcomer.
        auto oldest = m_streams.end();
        // The victim is the stream with no token yet and the lowest arrival number.
        for (auto it = m_streams.begin(); it != m_streams.end(); ++it)
            if (!it->second.admitted && (oldest == m_streams.end() || it->second.since < oldest->second.since))
                oldest = it;
        if (oldest != m_streams.end()) {
            QWebSocket* victim = oldest->first;
            // drop erases the entry and only schedules deletion, so the pointer is still valid for
            // abort.
            drop(victim);
            victim->abort();
        }
    }
    // Still full here means every open stream holds a token.
    if (m_streams.size() >= size_t(MaxStreams)) {
        LogLine(QStringLiteral("stream: refused %1: %2 streams open").arg(peer).arg(MaxStreams));
        w->close(QWebSocketProtocol::CloseCodeTooMuchData, QStringLiteral("too many streams"));
        w->deleteLater();
        socket.release();
        return;
    }
    w->setMaxAllowedIncomingFrameSize(MaxMessageBytes);
    w->setMaxAllowedIncomingMessageSize(MaxMessageBytes);
    // operator[] creates a fresh Stream for this socket.
    Stream& s = m_streams[w];
    s.socket = std::move(socket);
    s.peer = peer;
    // Arrival numbers only rise, so a lower one is always the older stream.
    s.since = ++m_arrivals;
    connect(w, &QWebSocket::textMessageReceived, this,
            [this, w](const QString& message) { received(w, message); });
    connect(w, &QWebSocket::binaryMessageReceived, this, [this, w] {
        auto it = m_streams.find(w);
        if (it != m_streams.end())
            refuse(it->second, 400, QStringLiteral("binary messages are not taken"));
    });
    // Queued: a socket may go while the hub walks its streams.
    connect(w, &QWebSocket::disconnected, this, [this, w] { drop(w); }, Qt::QueuedConnection);
    // The timer's context is the socket, so it does not fire if the socket is deleted first.
    QTimer::singleShot(TokenWaitMs, w, [this, w] {
        auto it = m_streams.find(w);
        if (it != m_streams.end() && !it->second.admitted)
            refuse(it->second, 401, QStringLiteral("no token within %1 s").arg(TokenWaitMs / 1000));
    });
}

void StreamHub::received(QWebSocket* socket, const QString& message)
{
    auto it = m_streams.find(socket);
    if (it == m_streams.end() || it->second.admitted)
        return; // after the token, the client has nothing to say
    // On anything but an object, object() is empty and the token value is undefined, which the
    // check below refuses.
    const QJsonDocument doc = QJsonDocument::fromJson(message.toUtf8());
    const QJsonValue token = doc.object().value(QStringLiteral("token"));
    if (!doc.isObject() || !(token.isString() || token.isNull())) {
        refuse(it->second, 400, QStringLiteral("the first message must be {\"token\": \"...\"}"));
        return;
    }
    // A JSON null becomes an empty token and is treated as no token at all.
    admit(it->second, token.toString().toUtf8());
}

void StreamHub::admit(Stream& s, const QByteArray& token)
{
    // The lockout is checked first, so a locked-out peer cannot fall back on public reading; the
    // wait goes out as retry_after.
    if (const int wait = m_lockout.lockedFor(s.peer)) {
        refuse(s, 429,
               QStringLiteral("too many failed logins from %1; wait %2 s").arg(s.peer).arg(wait),
               wait);
        return;
    }
    if (token.isEmpty()) {
        if (!m_service.config().publicRead) {
            refuse(s, 401, QStringLiteral("a token is needed"));
            return;
        }
    } else {
        if (!FindToken(m_service.config().tokens, "Bearer " + token)) {
            // Only a wrong token counts against the peer; sending none does not.
            m_lockout.failed(s.peer);
            LogLine(QStringLiteral("auth: wrong token from %1 (stream)").arg(s.peer));
            refuse(s, 401, QStringLiteral("the token is not valid"));
            return;
        }
        // Only the hash is kept; tokenOf finds the token again by it, so a reload that drops the
        // token ends the stream.
        s.tokenHash = QCryptographicHash::hash(token, QCryptographicHash::Sha256);
    }
    s.admitted = true;
    send(s, snapshot("hello", s));
}

const TokenConfig* StreamHub::tokenOf(const Stream& s, bool* valid) const
{
    *valid = true;
    // No hash means a public reader, valid only while public reading is on.
    if (s.tokenHash.isEmpty()) {
        *valid = m_service.config().publicRead;
        return nullptr;
    }
    for (const TokenConfig& t : m_service.config().tokens)
        if (t.sha256 == s.tokenHash)
            return &t;
    *valid = false;
    return nullptr;
}

bool StreamHub::sees(const Stream& s, const QString& box) const
{
    bool valid = false;
    const TokenConfig* t = tokenOf(s, &valid);
    // A null token is a public reader, who sees every box.
    return s.admitted && valid && (!t || t->mayTouch(box));
}

QByteArray StreamHub::snapshot(const char* type, const Stream& s) const
{
    bool valid = false;
    const TokenConfig* t = tokenOf(s, &valid);
    QJsonArray boxes;
    // The snapshot does not check validity itself; callers admit or check the stream first.
    for (const BoxWorker* b : m_service.boxes())
        if (!t || t->mayTouch(b->config().name))
            boxes.append(BoxJson(*b));
    // Public readers and tokens of any other role are shown as viewer.
    const bool operatorToken = t && t->role == Role::Operator;
    return compact(QJsonObject{
        {QStringLiteral("type"), QLatin1String(type)},
        {QStringLiteral("role"), operatorToken ? QStringLiteral("operator") : QStringLiteral("viewer")},
        {QStringLiteral("name"), t ? QJsonValue(t->name) : QJsonValue()},
        {QStringLiteral("poll_ms"), m_service.config().pollMs},
        {QStringLiteral("boxes"), boxes}});
}

void StreamHub::boxChanged(BoxWorker* box)
{
    if (m_streams.empty()) {
        // Nobody is watching, so nothing is sent and comparisons start again from defaults.
        m_shown.clear(); // nobody watches: a newcomer's hello shows all anyway
        return;
    }
    // Every poll moves the last reply; only what a page shows is sent.
    Shown now;
    now.up = box->isUp();
    // While the box is up, lastReply stays at its default, so a poll that only moves the reply
    // time compares equal and sends nothing.
    if (!now.up)
        now.lastReply = box->lastReply();
    for (int i = 0; i < int(now.on.size()); ++i) {
        now.on[i] = box->channels()[i].on;
        now.changed[i] = box->channels()[i].changed;
    }
    // The first look at a box creates a default entry, so its first real state is sent.
    Shown& before = m_shown[box];
    const bool same = before.up == now.up && before.lastReply == now.lastReply &&
                      before.on == now.on && before.changed == now.changed;
    if (same)
        return;
    before = now;
    const QString name = box->config().name;
    QByteArray message;
    for (auto& [socket, s] : m_streams) {
        if (!sees(s, name))
            continue;
        // The message is built once, only when some stream sees the box, and then shared.
        if (message.isEmpty())
            message = compact(QJsonObject{{QStringLiteral("type"), QStringLiteral("box")},
                                          {QStringLiteral("box"), BoxJson(*box)}});
        send(s, message);
    }
}

void StreamHub::eventAdded(const Event& event)
{
    QByteArray message;
    for (auto& [socket, s] : m_streams) {
        if (!sees(s, event.box))
            continue;
        if (message.isEmpty())
            message = compact(QJsonObject{{QStringLiteral("type"), QStringLiteral("event")},
                                          {QStringLiteral("event"), EventJson(event)}});
        send(s, message);
    }
}

void StreamHub::reloaded()
{
    // Cleared so each box's next change is compared against defaults and sent.
    m_shown.clear();
    for (auto& [socket, s] : m_streams) {
        // Streams still waiting for their token are left to finish admission.
        if (!s.admitted)
            continue;
        bool valid = false;
        tokenOf(s, &valid);
        // A stream whose token was removed, or a public reader once public reading is off, is
        // closed; the others get a fresh box list.
        if (!valid)
            refuse(s, 401, QStringLiteral("the token is no longer valid"));
        else
            send(s, snapshot("boxes", s));
    }
}

void StreamHub::send(Stream& s, const QByteArray& message)
{
    s.socket->sendTextMessage(QString::fromUtf8(message));
    // The backlog is measured after queuing; a client that falls too far behind loses the
    // connection.
    if (s.socket->bytesToWrite() > MaxUnsentBytes) {
        LogLine(QStringLiteral("stream: closed %1: it leaves its messages unread").arg(s.peer));
        s.socket->abort();
    }
}

void StreamHub::refuse(Stream& s, int status, const QString& why, int retryAfter)
{
    QJsonObject o{{QStringLiteral("type"), QStringLiteral("error")},
                  {QStringLiteral("status"), status},
                  {QStringLiteral("error"), why}};
    if (retryAfter > 0)
        o.insert(QStringLiteral("retry_after"), retryAfter);
    // Clearing admitted keeps sees() from pushing more to a stream that is closing.
    s.admitted = false;
    s.socket->sendTextMessage(QString::fromUtf8(compact(o)));
    // The close reason is cut short; the full text went in the error message.
    s.socket->close(QWebSocketProtocol::CloseCodePolicyViolated, why.left(120));
    // A client that never finishes the closing handshake loses the socket.
    QWebSocket* w = s.socket.get();
    QTimer::singleShot(LingerMs, w, [w] { w->abort(); });
}

void StreamHub::drop(QWebSocket* socket)
{
    auto it = m_streams.find(socket);
    if (it == m_streams.end())
        return;
    // Inside the socket's own signal: it goes once that has returned.
    QWebSocket* w = it->second.socket.release();
    m_streams.erase(it);
    // Any later signals from the socket no longer reach the hub.
    w->disconnect(this);
    w->deleteLater();
}
