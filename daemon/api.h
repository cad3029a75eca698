#pragma once

#include "daemon/auth.h"
#include "daemon/webpage.h"

#include <QAbstractHttpServer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QTcpSocket>

#include <deque>
#include <functional>
#include <memory>

class BoxWorker;
class ConnectionGuard;
class Service;
class StreamHub;
struct ChannelState;
struct Event;

// An answer to one request, written when it is ready.
struct HttpAnswer {
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray cacheControl = "no-store";
};

// The HTTP face of the service: routes each request, checks who asks, and
// forwards switching and reading to the box workers. Answers that wait for a
// box go out in the order the requests came on their connection.
class ApiServer : public QAbstractHttpServer
{
    Q_OBJECT
public:
    explicit ApiServer(Service& service, QObject* parent = nullptr);
    ~ApiServer() override;

    // Listens on every configured address, with TLS when the config has it.
    bool listenAll(QString* error);
    QList<quint16> ports() const;

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    using Reply = std::function<void(HttpAnswer)>;

    struct Pending {
        QPointer<QTcpSocket> socket;
        std::unique_ptr<QHttpServerResponder> responder;
        std::optional<HttpAnswer> answer;
        // The client asked to close the connection after this answer.
        bool close = false;
    };

    void route(const QHttpServerRequest& request, const QString& client, Reply reply);
    // The page's own files, for anyone: they hold nothing secret.
    bool servePage(const QHttpServerRequest& request, const Reply& reply);
    // Who may do what; answers 401/403/429 itself and returns false.
    bool allowed(const QHttpServerRequest& request, const QString& client, const QString& box,
                 bool switching, const TokenConfig** token, const Reply& reply);
    void switchChannel(BoxWorker* box, int index, const QString& action, int offMs,
                       const QString& by, const QString& client, bool labgrid, Reply reply);
    void flush(QTcpSocket* socket);
    // Why a request that waited for a box was not carried out.
    QString notTaken() const;

    Service& m_service;
    Lockout m_lockout;
    WebPage m_page;
    std::unique_ptr<StreamHub> m_streams;
    QList<ConnectionGuard*> m_guards;
    QHash<QTcpSocket*, std::deque<std::shared_ptr<Pending>>> m_pending;
};

HttpAnswer JsonAnswer(int status, const QJsonObject& body);
HttpAnswer ErrorAnswer(int status, const QString& what);
