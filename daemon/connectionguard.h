#pragma once

#include "daemon/requestframer.h"

#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTimer>

#include <optional>

class QTcpSocket;

// The limits the service holds every client to.
struct ConnectionLimits {
    int maxConnections = 256;
    qint64 maxHeaderBytes = 16 * 1024;
    qint64 maxBodyBytes = 4 * 1024;
    int idleMs = 30000;
    // A request, and the first one from the moment of connecting, must arrive
    // whole within this time.
    int requestMs = 10000;
};

// How long a refused client may go on sending before its socket is closed.
inline constexpr int LingerMs = 2000;

// The listening socket in front of Qt's HTTP server. Qt 6.4's server takes
// whatever a client sends (any header size, any announced body, as slowly as
// it likes, on as many connections as it opens), so every connection is
// accepted here and its bytes looked at before Qt's parser reads them: the
// request line must be well formed, the head must end within the header
// limit, the announced body must fit, and a request must arrive in time.
// A client over a limit gets its status line (400, 408, 411, 413, 431, 501)
// and the connection is closed. At the connection cap the longest-idle
// connection is closed so that a newcomer gets in; idle connections go after
// idleMs. Requests the service is still answering do not count as idle.
// A connection upgraded to a WebSocket leaves the guard's care.
// Owns nothing but its bookkeeping: the sockets belong to Qt's server once
// taken (it deletes them on disconnect).
class ConnectionGuard : public QTcpServer
{
    Q_OBJECT
public:
    explicit ConnectionGuard(ConnectionLimits limits, QObject* parent = nullptr);

    // TLS on every connection, from the first byte.
    void setTls(const QSslConfiguration& configuration) { m_tls = configuration; }

    // The service is answering a request on this socket / has answered it.
    void setBusy(QTcpSocket* socket, bool busy);
    int connectionCount() const { return int(m_connections.size()); }

Q_SIGNALS:
    // A client broke a limit: for the log.
    void refused(const QString& peer, int status, const QString& why);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct Connection {
        QPointer<QTcpSocket> socket;
        RequestFramer framer;
        qint64 lastActive = 0;
        // When the request now arriving began (the first from the moment of
        // connecting); -1 between requests.
        qint64 requestStarted = 0;
        int busy = 0;
    };

    void look(QTcpSocket* socket);
    void refuse(QTcpSocket* socket, int status, const QString& why);
    void sweep();
    void makeRoom();
    void forget(QTcpSocket* socket);
    qint64 now() const { return m_clock.elapsed(); }

    ConnectionLimits m_limits;
    std::optional<QSslConfiguration> m_tls;
    QHash<QTcpSocket*, Connection> m_connections;
    QElapsedTimer m_clock;
    QTimer m_sweep;
};

// The status line's words for the statuses the service sends.
QByteArray ReasonPhrase(int status);
// A complete response with a JSON body {"error": what}, closing the connection.
QByteArray ClosingErrorResponse(int status, const QString& what);
