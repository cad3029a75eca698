#include "daemon/connectionguard.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTcpSocket>

namespace {

constexpr QByteArrayView HeadEnd = "\r\n\r\n";

bool knownMethod(QByteArrayView m)
{
    for (QByteArrayView k : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"})
        if (m == k)
            return true;
    return false;
}

// Visible ASCII only: what a request target may hold once percent-encoded.
bool visibleAscii(QByteArrayView text)
{
    for (char ch : text)
        if (uchar(ch) <= 0x20 || uchar(ch) >= 0x7f)
            return false;
    return !text.isEmpty();
}

// A field value: anything but control characters (tab allowed).
bool fieldValue(QByteArrayView text)
{
    for (char ch : text)
        if ((uchar(ch) < 0x20 && ch != '\t') || uchar(ch) == 0x7f)
            return false;
    return true;
}

bool token(QByteArrayView text)
{
    static const QByteArrayView separators = "()<>@,;:\\\"/[]?={} \t";
    for (char ch : text)
        if (uchar(ch) <= 0x20 || uchar(ch) >= 0x7f || separators.contains(ch))
            return false;
    return !text.isEmpty();
}

// The request line: "METHOD /target HTTP/1.x". Returns 0 when it is sound.
int checkRequestLine(QByteArrayView line, QString* why)
{
    const QList<QByteArray> parts = line.toByteArray().split(' ');
    if (parts.size() != 3 || !token(parts[0])) {
        *why = QStringLiteral("malformed request line");
        return 400;
    }
    if (!knownMethod(parts[0])) {
        *why = QStringLiteral("unknown method");
        return 501;
    }
    if (!parts[1].startsWith('/') || !visibleAscii(parts[1])) {
        *why = QStringLiteral("malformed request target");
        return 400;
    }
    if (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0") {
        *why = QStringLiteral("unsupported HTTP version");
        return parts[2].startsWith("HTTP/") ? 505 : 400;
    }
    return 0;
}

} // namespace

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
    Connection c;
    c.socket = socket;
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
    const QByteArray data = socket->peek(socket->bytesAvailable());
    qsizetype pos = 0;
    while (pos < data.size()) {
        if (c.phase == Phase::Body) {
            const qint64 take = std::min<qint64>(c.bodyLeft, data.size() - pos);
            c.bodyLeft -= take;
            pos += take;
            if (c.bodyLeft == 0) {
                c.phase = Phase::Head;
                c.requestStarted = -1; // whole: the next one starts with its first byte
            }
            continue;
        }
        if (c.requestStarted < 0)
            c.requestStarted = now();
        const qsizetype before = c.head.size();
        const qsizetype room = m_limits.maxHeaderBytes + HeadEnd.size() - before;
        c.head += QByteArrayView(data).sliced(pos, std::min<qsizetype>(room, data.size() - pos));
        QString why;
        // The request line is judged as soon as it is there.
        const qsizetype lineEnd = c.head.indexOf("\r\n");
        if (lineEnd >= 0 && before <= lineEnd + 1) {
            if (const int status = checkRequestLine(QByteArrayView(c.head).first(lineEnd), &why)) {
                refuse(socket, status, why);
                return;
            }
        }
        const qsizetype end = c.head.indexOf(HeadEnd, std::max<qsizetype>(0, before - 3));
        if (end < 0) {
            if (c.head.size() > m_limits.maxHeaderBytes) {
                refuse(socket, 431, QStringLiteral("request head over %1 bytes")
                                        .arg(m_limits.maxHeaderBytes));
                return;
            }
            return;
        }
        pos += end + HeadEnd.size() - before;
        c.head.truncate(end + 2); // every line keeps its CR LF
        if (const auto status = checkHead(c, &why)) {
            refuse(socket, *status, why);
            return;
        }
        c.head.clear();
        if (c.bodyLeft > 0) {
            c.phase = Phase::Body;
        } else {
            c.requestStarted = -1;
        }
    }
}

std::optional<int> ConnectionGuard::checkHead(Connection& c, QString* why) const
{
    QList<QByteArray> lines = c.head.split('\n');
    lines.removeLast(); // after the last line's LF
    std::optional<qint64> length;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (!line.endsWith('\r')) {
            *why = QStringLiteral("header line without CR LF");
            return 400;
        }
        line.chop(1);
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !token(QByteArrayView(line).first(colon)) ||
            !fieldValue(QByteArrayView(line).sliced(colon + 1))) {
            *why = QStringLiteral("malformed header line");
            return 400;
        }
        const QByteArray name = line.left(colon).toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "transfer-encoding") {
            *why = QStringLiteral("a body must come with Content-Length");
            return 411;
        }
        if (name == "content-length") {
            static const QRegularExpression digits(QStringLiteral("^[0-9]{1,18}$"));
            if (!digits.match(QString::fromLatin1(value)).hasMatch() ||
                (length && *length != value.toLongLong())) {
                *why = QStringLiteral("malformed Content-Length");
                return 400;
            }
            length = value.toLongLong();
        }
    }
    if (length && *length > m_limits.maxBodyBytes) {
        *why = QStringLiteral("body over %1 bytes").arg(m_limits.maxBodyBytes);
        return 413;
    }
    c.bodyLeft = length.value_or(0);
    return std::nullopt;
}

void ConnectionGuard::refuse(QTcpSocket* socket, int status, const QString& why)
{
    m_connections.remove(socket);
    // Read here, so that Qt's parser never sees it.
    socket->read(socket->bytesAvailable());
    Q_EMIT refused(socket->peerAddress().toString(), status, why);
    if (socket->state() == QAbstractSocket::ConnectedState) {
        socket->write(ClosingErrorResponse(status, why));
        socket->disconnectFromHost();
        // A client that does not read its answer does not keep the socket.
        QTimer::singleShot(m_limits.requestMs, socket, &QAbstractSocket::abort);
    }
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
