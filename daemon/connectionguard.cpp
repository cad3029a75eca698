#include "daemon/connectionguard.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSslSocket>
#include <QTcpSocket>

#include <sys/socket.h>

#include <algorithm>


QByteArray ReasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    }
    return "Error";
}

QByteArray ClosingErrorResponse(int status, const QString& what)
{
    const QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("error"), what}}).toJson(QJsonDocument::Compact);
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + ReasonPhrase(status) +
           "\r\nContent-Type: application/json\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

ConnectionGuard::ConnectionGuard(ConnectionLimits limits, QObject* parent)
    : QTcpServer(parent), m_limits(limits)
{
    m_clock.start();
    m_sweep.setInterval(std::min(1000, std::max(10, m_limits.requestMs / 4)));
    connect(&m_sweep, &QTimer::timeout, this, &ConnectionGuard::sweep);
    m_sweep.start();
}

void ConnectionGuard::incomingConnection(qintptr descriptor)
{
    makeRoom();
    QTcpSocket* socket = nullptr;
    if (m_tls) {
        auto* ssl = new QSslSocket(this);
        ssl->setSslConfiguration(*m_tls);
        socket = ssl;
    } else {
        socket = new QTcpSocket(this);
    }
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    Connection c{socket, RequestFramer(m_limits.maxHeaderBytes, m_limits.maxBodyBytes)};
    c.lastActive = c.requestStarted = now();
    m_connections.insert(socket, c);
    // Connected before Qt's server connects its own: this look comes first.
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { look(socket); });
    connect(socket, &QObject::destroyed, this, [this, socket] { m_connections.remove(socket); });
    if (auto* ssl = qobject_cast<QSslSocket*>(socket))
        ssl->startServerEncryption();
    addPendingConnection(socket);
}

void ConnectionGuard::makeRoom()
{
    while (m_connections.size() >= m_limits.maxConnections) {
        // The longest idle goes; one being answered only when every one is.
        auto victim = m_connections.end();
        for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
            if (victim == m_connections.end() || (victim->busy && !it->busy) ||
                (bool(victim->busy) == bool(it->busy) && it->lastActive < victim->lastActive))
                victim = it;
        }
        QPointer<QTcpSocket> socket = victim->socket;
        m_connections.erase(victim);
        if (socket)
            socket->abort();
    }
}

void ConnectionGuard::setBusy(QTcpSocket* socket, bool busy)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    it->busy += busy ? 1 : -1;
    it->lastActive = now();
}

void ConnectionGuard::look(QTcpSocket* socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    Connection& c = *it;
    c.lastActive = now();
    const qint64 before = c.framer.requests();
    const bool wasIn = c.framer.inRequest();
    if (const auto refusal = c.framer.feed(socket->peek(socket->bytesAvailable()))) {
        refuse(socket, refusal->status, refusal->why);
        return;
    }
    if (c.framer.upgraded()) {
        // A WebSocket handshake: the stream's owner holds it to its own limits
        // from here on, and nothing that follows is HTTP.
        m_connections.erase(it);
        disconnect(socket, nullptr, this, nullptr);
        return;
    }
    // A request's time runs from its first byte until it is whole.
    if (!c.framer.inRequest())
        c.requestStarted = c.framer.requests() > 0 ? -1 : c.requestStarted;
    else if (!wasIn || c.framer.requests() != before)
        c.requestStarted = now();
}

void ConnectionGuard::refuse(QTcpSocket* socket, int status, const QString& why)
{
    m_connections.remove(socket);
    // Read here, so that Qt's parser never sees it; nor anything that follows.
    socket->read(socket->bytesAvailable());
    disconnect(socket, &QIODevice::readyRead, nullptr, nullptr);
    Q_EMIT refused(socket->peerAddress().toString(), status, why);
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    connect(socket, &QIODevice::readyRead, socket,
            [socket] { socket->read(socket->bytesAvailable()); });
    socket->write(ClosingErrorResponse(status, why));
    socket->flush();
    if (!qobject_cast<QSslSocket*>(socket) && socket->bytesToWrite() == 0) {
        // A lingering close: the answer goes out with FIN, and what the client
        // is still sending (a body it announced, the rest of a head) is read
        // and dropped. Closing at once would answer those bytes with a reset,
        // which can destroy the answer before the client has read it.
        ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
    } else {
        socket->disconnectFromHost();
    }
    // Bounded: a client that keeps sending, or never reads, loses the socket.
    QTimer::singleShot(std::min(m_limits.requestMs, LingerMs), socket, &QAbstractSocket::abort);
}

void ConnectionGuard::sweep()
{
    const qint64 t = now();
    QList<QTcpSocket*> late;
    QList<QPointer<QTcpSocket>> idle;
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        if (!it->socket) {
            it = m_connections.erase(it);
            continue;
        }
        if (!it->busy) {
            if (it->requestStarted >= 0 && t - it->requestStarted > m_limits.requestMs)
                late << it->socket;
            else if (it->requestStarted < 0 && t - it->lastActive > m_limits.idleMs)
                idle << it->socket;
        }
        ++it;
    }
    for (QTcpSocket* s : late)
        refuse(s, 408, QStringLiteral("the request did not arrive within %1 s")
                           .arg(m_limits.requestMs / 1000.0));
    for (const QPointer<QTcpSocket>& s : idle) {
        m_connections.remove(s.data());
        if (s)
            s->abort();
    }
}
