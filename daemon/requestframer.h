#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// Where each request on a connection's byte stream begins and ends, and
// whether it keeps to the service's limits: the request line must be well
// formed, the head (blank line included) must fit maxHeadBytes, and an announced body must fit
// maxBodyBytes. It only frames and checks; Qt's parser reads the requests.
// Bytes may come in pieces of any size: the verdict is the same.
class RequestFramer
{
public:
    struct Refusal {
        int status; // 400, 411, 413, 431, 501 or 505
        QString why;
    };

    RequestFramer(qint64 maxHeadBytes, qint64 maxBodyBytes)
        : m_maxHead(maxHeadBytes), m_maxBody(maxBodyBytes)
    {
    }

    // Takes the next bytes of the stream. A refusal is final: feed no more.
    std::optional<Refusal> feed(QByteArrayView bytes);
    // A request has begun and has not yet arrived whole.
    bool inRequest() const { return m_inBody || !m_head.isEmpty(); }
    // Whole requests so far.
    qint64 requests() const { return m_requests; }
    // The last whole request was a WebSocket handshake: what follows is not
    // HTTP, and feed takes no more.
    bool upgraded() const { return m_upgraded; }

private:
    std::optional<Refusal> checkHead();

    qint64 m_maxHead;
    qint64 m_maxBody;
    QByteArray m_head;
    bool m_inBody = false;
    qint64 m_bodyLeft = 0;
    qint64 m_requests = 0;
    bool m_upgrade = false;
    bool m_upgraded = false;
};
