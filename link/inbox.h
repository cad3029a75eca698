#pragma once

#include "link/reply.h"

#include <QList>
#include <QMutex>

#include <limits>

// Replies on their way from the link's receiving thread to the window's. The
// receiver appends as fast as the kernel delivers; the window takes what has
// come when it has time. Bounded: past its limit the receiver stops reading
// and leaves the rest in the socket until the window has taken some.
class Inbox
{
public:
    static constexpr qsizetype MaxBytes = qsizetype(32) << 20;
    static constexpr qsizetype MaxReplies = qsizetype(1) << 18;

    // Receiver side. Returns whether the window must be told: it is not while
    // an earlier notice is still unanswered.
    bool put(QList<Reply>& batch, qsizetype bytes)
    {
        QMutexLocker lock(&m_mutex);
        m_received += quint64(batch.size());
        m_replies.append(std::move(batch));
        batch.clear();
        m_bytes += bytes;
        const bool tell = !m_told;
        m_told = true;
        return tell;
    }
    // Whether the receiver should stop reading for now; it then waits for a resume.
    bool full()
    {
        QMutexLocker lock(&m_mutex);
        m_receiverWaiting = m_bytes >= MaxBytes || m_replies.size() >= MaxReplies;
        return m_receiverWaiting;
    }
    // How many replies have come in so far, counted from the link's start.
    quint64 received()
    {
        QMutexLocker lock(&m_mutex);
        return m_received;
    }

    struct Taken {
        QList<Reply> replies;
        bool more = false;           // replies are left: take again later
        bool resumeReceiver = false; // the receiver stopped for room and may go on
    };
    // Window side: oldest first, until `maxBytes` are taken (at least one
    // reply) or the reply numbered `upTo` (exclusive) is reached.
    Taken take(qsizetype maxBytes, quint64 upTo = std::numeric_limits<quint64>::max())
    {
        QMutexLocker lock(&m_mutex);
        Taken t;
        const quint64 firstNumber = m_received - quint64(m_replies.size());
        qsizetype n = 0;
        qsizetype bytes = 0;
        while (n < m_replies.size() && firstNumber + quint64(n) < upTo &&
               (n == 0 || bytes + m_replies[n].bytes.size() <= maxBytes)) {
            bytes += m_replies[n].bytes.size();
            ++n;
        }
        if (n == m_replies.size()) {
            t.replies.swap(m_replies);
        } else {
            t.replies = m_replies.first(n);
            m_replies.remove(0, n);
        }
        m_bytes -= bytes;
        t.more = !m_replies.isEmpty();
        m_told = t.more;
        t.resumeReceiver = m_receiverWaiting && n > 0;
        if (t.resumeReceiver)
            m_receiverWaiting = false;
        return t;
    }

private:
    QMutex m_mutex;
    QList<Reply> m_replies;
    qsizetype m_bytes = 0;
    quint64 m_received = 0;
    bool m_told = false;
    bool m_receiverWaiting = false;
};
