/*
 * Serves the daemon's HTTP API and web page on one or more listening sockets, each owned by a
 * ConnectionGuard. handleRequest queues every request per socket and hands it to route. route
 * checks page files, the login lockout, the path shape and the token, then either answers directly
 * or submits work to a BoxWorker. Answers return through a callback, and flush writes them
 * strictly in request order. Each Pending is shared between the queue and the callback, so a late
 * answer still finds its slot. WebSocket upgrades to the stream path go to StreamHub instead.
 */
#include "daemon/api.h"

#include "app/labels.h"
#include "daemon/boxworker.h"
#include "daemon/connectionguard.h"
#include "daemon/events.h"
#include "daemon/log.h"
#include "daemon/metrics.h"
#include "daemon/service.h"
#include "daemon/stream.h"
#include "daemon/views.h"

#include <QFile>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringDecoder>
#include <QUrlQuery>
#include <QWebSocket>

#include <algorithm>

namespace {

// Used when a switch request gives no off_ms, and always for the relay value PUT.
constexpr int DefaultOffMs = 2000;
// The upper bound for off_ms in a request body: ten minutes.
constexpr int MaxOffMs = 600000;
// The event page size when no limit is given, and the largest limit a request may ask for.
constexpr qsizetype DefaultEventLimit = 100;
constexpr qsizetype MaxEventLimit = 10000;
// Answers a connection may leave unread, in bytes, and requests it may have
// waiting for their answers.
constexpr qint64 MaxUnreadAnswers = 4 * 1024 * 1024;
// Once this many requests are already queued on one socket, the next one aborts the connection.
constexpr qsizetype MaxPipelined = 64;

// Percent-decoded path segments; nothing when one is not UTF-8 or is a dot segment.
std::optional<QStringList> segments(const QHttpServerRequest& request)
{
    // Splitting the still-encoded path keeps an encoded slash (%2F) inside its segment instead of
    // starting a new one. Index 0 is the empty text before the leading slash.
    const QByteArray path = request.url().path(QUrl::FullyEncoded).toLatin1();
    QStringList out;
    const QList<QByteArray> raw = path.split('/');
    for (qsizetype i = 1; i < raw.size(); ++i) {
        const QByteArray bytes = QByteArray::fromPercentEncoding(raw[i]);
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8(bytes);
        // A dot segment is refused rather than resolved, so "/api/v1/../metrics" answers "no such
        // path".
        if (utf8.hasError() || text == u"." || text == u"..")
            return std::nullopt;
        out << text;
    }
    // "/api/v1/boxes/" splits into api, v1, boxes and an empty segment, and the empty one is
    // dropped. A lone "/" keeps its single empty segment.
    if (out.size() > 1 && out.last().isEmpty())
        out.removeLast(); // a trailing slash
    return out;
}

QByteArray methodName(QHttpServerRequest::Method m)
{
    // Only the methods the router compares by name are spelled out. Any other method becomes OTHER
    // and fails every method check with 405.
    switch (m) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Options: return "OPTIONS";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    default: return "OTHER";
    }
}

HttpAnswer methodNotAllowed(const QByteArray& allow)
{
    HttpAnswer a = ErrorAnswer(405, QStringLiteral("method not allowed; allowed: %1")
                                        .arg(QString::fromLatin1(allow)));
    // The Allow header repeats the list from the message, for example "GET, PUT" for the relay
    // value path.
    a.headers.append(std::pair<QByteArray, QByteArray>("Allow", allow));
    return a;
}

HttpAnswer textAnswer(int status, const QByteArray& text)
{
    // Plain text, for the relay value paths that answer "1" or "0".
    HttpAnswer a;
    a.status = status;
    a.contentType = "text/plain; charset=utf-8";
    a.body = text;
    return a;
}

} // namespace

HttpAnswer JsonAnswer(int status, const QJsonObject& body)
{
    HttpAnswer a;
    a.status = status;
    // Compact JSON; the content type is left to HttpAnswer's default.
    a.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return a;
}

HttpAnswer ErrorAnswer(int status, const QString& what)
{
    return JsonAnswer(status, QJsonObject{{QStringLiteral("error"), what}});
}

// The stream hub receives the same lockout object as the HTTP side, so both sides consult one
// record of failed logins.
ApiServer::ApiServer(Service& service, QObject* parent)
    : QAbstractHttpServer(parent), m_service(service),
      m_streams(std::make_unique<StreamHub>(service, m_lockout))
{
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, [this] {
        // Drains every waiting WebSocket, since one signal may stand for several connections.
        while (hasPendingWebSocketConnections())
            m_streams->take(nextPendingWebSocketConnection());
    });
}

ApiServer::~ApiServer() = default;

bool ApiServer::listenAll(QString* error)
{
    const ServiceConfig& c = m_service.config();
    std::optional<QSslConfiguration> tls;
    // TLS is used only when a certificate path is configured, and then it applies to every listen
    // address.
    if (!c.tlsCert.isEmpty()) {
        QFile cert(c.tlsCert);
        QFile key(c.tlsKey);
        if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read the TLS certificate or key");
            return false;
        }
        const QList<QSslCertificate> chain = QSslCertificate::fromData(cert.readAll());
        // The key is tried as EC first. If that fails, the file is read again from the start as
        // RSA, hence the seek.
        QSslKey privateKey(key.readAll(), QSsl::Ec);
        if (privateKey.isNull()) {
            key.seek(0);
            privateKey = QSslKey(key.readAll(), QSsl::Rsa);
        }
        if (chain.isEmpty() || privateKey.isNull()) {
            *error = QStringLiteral("the TLS certificate or key does not load (PEM expected)");
            return false;
        }
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.setLocalCertificateChain(chain);
        conf.setPrivateKey(privateKey);
        // Clients are not asked for certificates; access is decided by the tokens in allowed().
        conf.setPeerVerifyMode(QSslSocket::VerifyNone);
        tls = conf;
    }
    // One guard per listen address, all with the service limits. The first address that fails to
    // listen ends the loop with its error.
    for (const ListenAddress& l : c.listen) {
        auto* guard = new ConnectionGuard(m_service.limits(), this);
        if (tls)
            guard->setTls(*tls);
        if (!guard->listen(l.address, l.port)) {
            *error = QStringLiteral("cannot listen on %1: %2").arg(l.text(), guard->errorString());
            delete guard;
            return false;
        }
        connect(guard, &ConnectionGuard::refused, this,
                [](const QString& peer, int status, const QString& why) {
                    LogLine(QStringLiteral("http: refused %1 with %2: %3").arg(peer).arg(status).arg(why));
                });
        bind(guard);
        m_guards << guard;
    }
    return true;
}

QList<quint16> ApiServer::ports() const
{
    QList<quint16> out;
    // serverPort gives the port actually bound, which differs from the configured one when that
    // was 0.
    for (const ConnectionGuard* g : m_guards)
        out << g->serverPort();
    return out;
}

// Qt calls this only when handleRequest returns false, which happens only for a WebSocket upgrade
// to a path other than the stream.
void ApiServer::missingHandler(const QHttpServerRequest&, QTcpSocket*) {}

QString ApiServer::notTaken() const
{
    // The 503 message used when a submitted request was not carried out. It tells a stopping
    // service apart from a box that is no longer configured.
    return m_service.isStopping() ? QStringLiteral("the service is stopping")
                                  : QStringLiteral("the box was removed from the config");
}

bool ApiServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    // Qt asks before it hands a WebSocket handshake to its own server: yes for
    // the stream (the token comes as its first message), no (closed) elsewhere.
    if (request.value("Upgrade").compare("websocket", Qt::CaseInsensitive) == 0)
        return request.url().path() == QLatin1String(StreamHub::Path);
    // The responder is made now, while the request is at hand, so the answer can be written
    // whenever it comes.
    auto pending = std::make_shared<Pending>();
    pending->socket = socket;
    pending->responder = std::make_unique<QHttpServerResponder>(makeResponder(request, socket));
    // Remembered per request: flush closes the socket after writing this request's answer.
    pending->close = request.value("Connection").toLower().contains("close");
    // The destroyed handler is added only once per socket, when its first request arrives, and it
    // drops that socket's whole queue.
    if (!m_pending.contains(socket))
        connect(socket, &QObject::destroyed, this, [this, socket] { m_pending.remove(socket); });
    auto& queue = m_pending[socket];
    // The over-limit request is not queued. Aborting the socket also ends the answers still
    // pending for it.
    if (queue.size() >= size_t(MaxPipelined)) {
        LogLine(QStringLiteral("http: closed %1: over %2 requests waiting on one connection")
                    .arg(socket->peerAddress().toString())
                    .arg(MaxPipelined));
        socket->abort();
        return true;
    }
    queue.push_back(pending);
    // guard is null for a socket that no ConnectionGuard owns. Otherwise the socket is marked busy
    // until this answer is in.
    auto* guard = qobject_cast<ConnectionGuard*>(socket->parent());
    if (guard)
        guard->setBusy(socket, true);
    const QString client = request.remoteAddress().toString();
    // route may call back at once or much later. The captured shared pointer keeps the Pending
    // alive, and a cleared socket means the client has gone.
    route(request, client, [this, pending, guard](HttpAnswer answer) {
        pending->answer = std::move(answer);
        if (!pending->socket)
            return; // the client has gone; its socket with it
        if (guard)
            guard->setBusy(pending->socket, false);
        flush(pending->socket);
    });
    return true;
}

void ApiServer::flush(QTcpSocket* socket)
{
    auto it = m_pending.find(socket);
    if (it == m_pending.end())
        return;
    // Answers leave in the order their requests came.
    auto& queue = *it;
    // Writing stops at the first unanswered request, so a fast answer waits behind a slow one. For
    // example, if a switch request A is queued before a page request B, B's answer is held until
    // A's arrives, and then both are written.
    while (!queue.empty() && queue.front()->answer) {
        const std::shared_ptr<Pending> p = queue.front();
        queue.pop_front();
        // An answer whose socket has closed is dropped, and the next one is tried.
        if (!p->socket || !p->socket->isOpen())
            continue;
        const HttpAnswer& a = *p->answer;
        QHttpServerResponder& r = *p->responder;
        r.writeStatusLine(QHttpServerResponder::StatusCode(a.status));
        // A 304 carries no body, so it gets neither a content type nor a length.
        if (a.status != 304) {
            r.writeHeader("Content-Type", a.contentType);
            r.writeHeader("Content-Length", QByteArray::number(a.body.size()));
        }
        r.writeHeader("Cache-Control", a.cacheControl);
        // Nothing the service sends is to be framed, sniffed or referred on.
        r.writeHeader("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
        r.writeHeader("X-Content-Type-Options", "nosniff");
        r.writeHeader("Referrer-Policy", "no-referrer");
        for (const auto& [name, value] : a.headers)
            r.writeHeader(name, value);
        if (p->close)
            r.writeHeader("Connection", "close");
        r.writeBody(a.body);
        // Out now: the answer must not wait for the event loop (nor be lost at exit).
        p->socket->flush();
        // After a close, any answers still queued on this socket are not written.
        if (p->close) {
            p->socket->disconnectFromHost();
            return;
        }
        // Unwritten bytes accumulate when the client does not read. Past 4 MiB the connection is
        // aborted instead of buffering more.
        if (p->socket->bytesToWrite() > MaxUnreadAnswers) {
            // A client that asks and never reads costs nothing more.
            LogLine(QStringLiteral("http: closed %1: it leaves its answers unread")
                        .arg(p->socket->peerAddress().toString()));
            p->socket->abort();
            return;
        }
    }
}

bool ApiServer::allowed(const QHttpServerRequest& request, const QString& client,
                        const QString& box, bool switching, const TokenConfig** token,
                        const Reply& reply)
{
    *token = nullptr;
    const ServiceConfig& c = m_service.config();
    const QByteArray authorization = request.value("Authorization");
    // Only reads may go without a token, and only when publicRead is set. An Authorization header
    // that is sent is always checked, even for a public read.
    if (authorization.isEmpty() && c.publicRead && !switching)
        return true;
    const TokenConfig* t = FindToken(c.tokens, authorization);
    if (!t) {
        // Only a token that was sent and did not match counts toward the lockout; a missing token
        // does not.
        if (!authorization.isEmpty()) {
            m_lockout.failed(client);
            LogLine(QStringLiteral("auth: wrong token from %1").arg(client));
        }
        HttpAnswer a = ErrorAnswer(401, authorization.isEmpty()
                                            ? QStringLiteral("a token is needed")
                                            : QStringLiteral("the token is not valid"));
        a.headers.append(std::pair<QByteArray, QByteArray>("WWW-Authenticate", "Bearer realm=\"zervalod\""));
        // A browser answers a Basic challenge to its page's own requests with
        // a login box of its own; those requests say they are not navigation.
        const QByteArray fetchMode = request.value("Sec-Fetch-Mode");
        if (fetchMode.isEmpty() || fetchMode == "navigate")
            a.headers.append(std::pair<QByteArray, QByteArray>("WWW-Authenticate", "Basic realm=\"zervalod\""));
        reply(a);
        return false;
    }
    // Switching needs the Operator role. Any other role gets 403 even with a valid token.
    if (switching && t->role != Role::Operator) {
        reply(ErrorAnswer(403, QStringLiteral("token \"%1\" may only read").arg(t->name)));
        return false;
    }
    // An empty box name skips the per-box check. The list endpoints filter by box themselves.
    if (!box.isEmpty() && !t->mayTouch(box)) {
        reply(ErrorAnswer(403, QStringLiteral("token \"%1\" may not touch box \"%2\"")
                                   .arg(t->name, box)));
        return false;
    }
    *token = t;
    return true;
}

bool ApiServer::servePage(const QHttpServerRequest& request, const Reply& reply)
{
    // Page files are served before the lockout check, so a locked-out client still gets the page.
    const WebFile* f = m_page.file(request.url().path());
    if (!f)
        return false;
    if (request.method() != QHttpServerRequest::Method::Get) {
        reply(methodNotAllowed("GET"));
        return true;
    }
    HttpAnswer a;
    // Always asked again, and answered with 304 while it is the same file.
    a.cacheControl = "no-cache";
    a.headers.append(std::pair<QByteArray, QByteArray>("ETag", f->etag));
    // If-None-Match may list several tags. Each tag is trimmed, and a match on any of them gives
    // 304.
    const QList<QByteArray> known = request.value("If-None-Match").split(',');
    if (std::any_of(known.begin(), known.end(),
                    [&](const QByteArray& t) { return t.trimmed() == f->etag; })) {
        a.status = 304;
    } else {
        a.contentType = f->contentType;
        a.body = f->body;
    }
    reply(a);
    return true;
}

void ApiServer::route(const QHttpServerRequest& request, const QString& client, Reply reply)
{
    if (servePage(request, reply))
        return;
    // lockedFor gives the seconds left in the lockout; 0 lets the request through. That number
    // also becomes the Retry-After header.
    if (const int wait = m_lockout.lockedFor(client)) {
        HttpAnswer a = ErrorAnswer(429, QStringLiteral("too many failed logins from %1; wait %2 s")
                                            .arg(client)
                                            .arg(wait));
        a.headers.append(std::pair<QByteArray, QByteArray>("Retry-After", QByteArray::number(wait)));
        reply(a);
        return;
    }
    const auto parts = segments(request);
    if (!parts) {
        reply(ErrorAnswer(404, QStringLiteral("no such path")));
        return;
    }
    const QStringList& p = *parts;
    const QByteArray method = methodName(request.method());
    // Matches the whole path against a shape of fixed words and "*" wildcards, and the lengths
    // must be equal. For example, {api, v1, boxes, *} matches "/api/v1/boxes/lab" but not
    // "/api/v1/boxes".
    const auto is = [&](std::initializer_list<const char16_t*> shape) {
        if (qsizetype(shape.size()) != p.size())
            return false;
        qsizetype i = 0;
        for (const char16_t* s : shape) {
            if (QStringView(s) != u"*" && QStringView(s) != p[i])
                return false;
            ++i;
        }
        return true;
    };

    const TokenConfig* token = nullptr;
    // Both helpers send the 404 themselves on failure, so callers just return when they get null
    // or -1.
    const auto boxNamed = [&](const QString& name) -> BoxWorker* {
        BoxWorker* b = m_service.box(name);
        if (!b)
            reply(ErrorAnswer(404, QStringLiteral("no box named \"%1\"").arg(name)));
        return b;
    };
    const auto channelOf = [&](BoxWorker* b, const QString& text) {
        QString error;
        const int index = ResolveChannel(text, b->config().labels, &error);
        if (index < 0)
            reply(ErrorAnswer(404, error));
        return index;
    };

    if (is({u"api", u"v1", u"boxes"})) {
        if (method != "GET")
            return reply(methodNotAllowed("GET"));
        if (!allowed(request, client, {}, false, &token, reply))
            return;
        QJsonArray boxes;
        // With no token, which means a public read, every box is listed; a token sees only the
        // boxes it may touch.
        for (const BoxWorker* b : m_service.boxes())
            if (!token || token->mayTouch(b->config().name))
                boxes.append(BoxJson(*b));
        return reply(JsonAnswer(200, QJsonObject{{QStringLiteral("boxes"), boxes}}));
    }
    if (is({u"api", u"v1", u"boxes", u"*"})) {
        if (method != "GET")
            return reply(methodNotAllowed("GET"));
        // The token is checked against the named box before the box is looked up.
        if (!allowed(request, client, p[3], false, &token, reply))
            return;
        if (BoxWorker* b = boxNamed(p[3]))
            reply(JsonAnswer(200, BoxJson(*b)));
        return;
    }
    if (is({u"api", u"v1", u"boxes", u"*", u"refresh"})) {
        if (method != "POST")
            return reply(methodNotAllowed("POST"));
        if (!allowed(request, client, p[3], false, &token, reply))
            return;
        BoxWorker* b = boxNamed(p[3]);
        if (!b)
            return;
        // The QPointer lets the callback notice that the worker was deleted before its answer
        // came.
        QPointer<BoxWorker> box = b;
        BoxWorker::Request r;
        r.verb = Verb::Status;
        r.by = token ? token->name : QString();
        r.from = client;
        r.done = [this, box, reply](const BoxWorker::Outcome& o) {
            if (!box || o.result == BoxWorker::Result::ShuttingDown)
                return reply(ErrorAnswer(503, notTaken()));
            QJsonObject body = BoxJson(*box);
            // A status request that got no reply answers 504, carrying the error together with the
            // box's last known view.
            if (o.result == BoxWorker::Result::NoReply) {
                QJsonObject out{{QStringLiteral("error"), o.error},
                                {QStringLiteral("box"), body}};
                return reply(JsonAnswer(504, out));
            }
            reply(JsonAnswer(200, body));
        };
        // submit returns false when the box's queue is full, and then the request is refused at
        // once.
        if (!b->submit(std::move(r)))
            reply(ErrorAnswer(503, QStringLiteral("box \"%1\" has %2 requests waiting")
                                       .arg(p[3])
                                       .arg(BoxWorker::QueueLimit)));
        return;
    }
    if (is({u"api", u"v1", u"boxes", u"*", u"channels", u"*"})) {
        if (method != "GET")
            return reply(methodNotAllowed("GET"));
        if (!allowed(request, client, p[3], false, &token, reply))
            return;
        BoxWorker* b = boxNamed(p[3]);
        if (!b)
            return;
        const int index = channelOf(b, p[5]);
        if (index >= 0)
            reply(JsonAnswer(200, ChannelJson(*b, index)));
        return;
    }
    if (is({u"api", u"v1", u"boxes", u"*", u"channels", u"*", u"*"})) {
        static const QStringList actions{QStringLiteral("on"), QStringLiteral("off"),
                                         QStringLiteral("cycle"), QStringLiteral("press")};
        // The action word is checked before the method, so an unknown action answers 400 whatever
        // the method is.
        if (!actions.contains(p[6]))
            return reply(ErrorAnswer(400, QStringLiteral("no action \"%1\"; actions: on, off, "
                                                         "cycle, press")
                                              .arg(p[6])));
        if (method != "POST")
            return reply(methodNotAllowed("POST"));
        if (!allowed(request, client, p[3], true, &token, reply))
            return;
        int offMs = DefaultOffMs;
        const QByteArray body = request.body();
        // The body is optional; an empty or blank body keeps the default off time.
        if (!body.trimmed().isEmpty()) {
            QJsonParseError error;
            const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
            if (error.error != QJsonParseError::NoError || !doc.isObject())
                return reply(ErrorAnswer(400, QStringLiteral("the body must be a JSON object")));
            const QJsonValue v = doc.object().value(QStringLiteral("off_ms"));
            if (!v.isUndefined()) {
                // off_ms must be a JSON number with no fraction, from 0 to MaxOffMs. For example,
                // 1500 passes; 1500.5 fails because it differs from its int conversion; the string
                // "1500" fails isDouble.
                if (!v.isDouble() || v.toDouble() != double(v.toInt()) || v.toInt() < 0 ||
                    v.toInt() > MaxOffMs)
                    return reply(ErrorAnswer(400, QStringLiteral("off_ms must be a whole number "
                                                                 "0 to %1")
                                                      .arg(MaxOffMs)));
                offMs = v.toInt();
            }
        }
        BoxWorker* b = boxNamed(p[3]);
        if (!b)
            return;
        const int index = channelOf(b, p[5]);
        // allowed() with switching set succeeds only with a token, so token is never null here.
        if (index >= 0)
            switchChannel(b, index, p[6], offMs, token->name, client, false, reply);
        return;
    }
    if (is({u"api", u"v1", u"events"})) {
        if (method != "GET")
            return reply(methodNotAllowed("GET"));
        if (!allowed(request, client, {}, false, &token, reply))
            return;
        const QUrlQuery q(request.url());
        bool okAfter = true;
        bool okLimit = true;
        // A missing "after" starts from the oldest event. A value that does not parse as a whole
        // number clears the matching flag and turns the request into a 400.
        const quint64 after = q.hasQueryItem(QStringLiteral("after"))
                                  ? q.queryItemValue(QStringLiteral("after")).toULongLong(&okAfter)
                                  : 0;
        const qsizetype limit = q.hasQueryItem(QStringLiteral("limit"))
                                    ? q.queryItemValue(QStringLiteral("limit")).toLongLong(&okLimit)
                                    : DefaultEventLimit;
        if (!okAfter || !okLimit || limit < 1 || limit > MaxEventLimit)
            return reply(ErrorAnswer(400, QStringLiteral("after must be an event id and limit "
                                                         "1 to %1")
                                              .arg(MaxEventLimit)));
        QJsonArray events;
        quint64 from = after;
        // Events of boxes the token may not see are skipped, not counted.
        while (events.size() < limit) {
            const QList<Event> batch = m_service.events().after(from, limit);
            if (batch.isEmpty())
                break;
            for (const Event& e : batch) {
                from = e.id;
                if (token && !token->mayTouch(e.box))
                    continue;
                if (events.size() >= limit)
                    break;
                events.append(EventJson(e));
            }
        }
        return reply(JsonAnswer(200, QJsonObject{{QStringLiteral("events"), events}}));
    }
    if (is({u"metrics"})) {
        if (method != "GET")
            return reply(methodNotAllowed("GET"));
        if (!allowed(request, client, {}, false, &token, reply))
            return;
        QList<BoxWorker*> boxes = m_service.boxes();
        // With a token, the metrics cover only the boxes it may touch; a public read covers all of
        // them.
        if (token)
            boxes.removeIf([&](BoxWorker* b) { return !token->mayTouch(b->config().name); });
        HttpAnswer a;
        a.contentType = MetricsContentType;
        a.body = MetricsText(boxes);
        return reply(a);
    }
    // A plain-text value path. GET returns "1" or "0" for a channel, and PUT with body 1 or 0
    // switches it. A PUT counts as switching, so it always needs an operator token.
    if (is({u"relay", u"*", u"*", u"value"})) {
        const bool put = method == "PUT";
        if (method != "GET" && !put)
            return reply(methodNotAllowed("GET, PUT"));
        if (!allowed(request, client, p[1], put, &token, reply))
            return;
        BoxWorker* b = boxNamed(p[1]);
        if (!b)
            return;
        const int index = channelOf(b, p[2]);
        if (index < 0)
            return;
        if (!put) {
            // A channel whose state has never been read answers 503 rather than guessing a value.
            const std::optional<bool> on = b->channels()[index].on;
            if (!on)
                return reply(ErrorAnswer(503, QStringLiteral("channel %1 of box \"%2\" is not known "
                                                             "yet")
                                                  .arg(TwoDigits(index + 1), p[1])));
            return reply(textAnswer(200, *on ? "1" : "0"));
        }
        const QByteArray value = request.body().trimmed();
        if (value != "1" && value != "0")
            return reply(ErrorAnswer(400, QStringLiteral("the body must be 1 or 0")));
        switchChannel(b, index, value == "1" ? QStringLiteral("on") : QStringLiteral("off"),
                      DefaultOffMs, token->name, client, true, reply);
        return;
    }
    reply(ErrorAnswer(404, QStringLiteral("no such path")));
}

void ApiServer::switchChannel(BoxWorker* b, int index, const QString& action, int offMs,
                              const QString& by, const QString& client, bool labgrid, Reply reply)
{
    BoxWorker::Request r;
    // Any action other than on, off or cycle becomes Verb::Press. Both callers pass only checked
    // words.
    r.verb = action == u"on"      ? Verb::On
             : action == u"off"   ? Verb::Off
             : action == u"cycle" ? Verb::Cycle
                                  : Verb::Press;
    r.index = index;
    r.offMs = offMs;
    r.by = by;
    r.from = client;
    QPointer<BoxWorker> box = b;
    const QString name = b->config().name;
    r.done = [this, box, index, labgrid, reply, name, action, by, client](const BoxWorker::Outcome& o) {
        // Every outcome is logged with the token name and client before the answer is sent.
        LogLine(QStringLiteral("switch: %1 channel %2 %3 by %4 from %5: %6%7")
                    .arg(name, TwoDigits(index + 1), action, by, client, ResultText(o.result),
                         o.error.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(o.error)));
        if (o.result == BoxWorker::Result::ShuttingDown || !box)
            return reply(ErrorAnswer(503, notTaken()));
        // Confirmed gives 200, and a reply showing the other state gives 409. Every other result
        // gives 504.
        const int status = o.result == BoxWorker::Result::Confirmed      ? 200
                           : o.result == BoxWorker::Result::Contradicted ? 409
                                                                         : 504;
        // The value path answers plain "1" or "0" on success, or the JSON error otherwise.
        if (labgrid) {
            if (status == 200)
                return reply(textAnswer(200, o.state.value_or(false) ? "1" : "0"));
            return reply(ErrorAnswer(status, o.error));
        }
        QJsonObject body{{QStringLiteral("result"), ResultText(o.result)},
                         {QStringLiteral("state"), StateText(o.state)},
                         {QStringLiteral("channel"), ChannelJson(*box, index)}};
        if (!o.error.isEmpty())
            body.insert(QStringLiteral("error"), o.error);
        reply(JsonAnswer(status, body));
    };
    // A full queue answers 503 at once, and the callback is never called.
    if (!b->submit(std::move(r)))
        reply(ErrorAnswer(503, QStringLiteral("box \"%1\" has %2 requests waiting")
                                   .arg(name)
                                   .arg(BoxWorker::QueueLimit)));
}
