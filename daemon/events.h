#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <deque>

// A switch someone asked for, or a change seen at the box that nobody here asked for.
struct Event {
    quint64 id = 0;
    QDateTime time;
    QString box;
    int channel = 0; // 1..24
    // on, off, cycle, press; for a change seen at the box, the state it now shows.
    QString action;
    // The token's name, or "outside".
    QString by;
    // The client's address; empty for an outside change.
    QString from;
    // confirmed, contradicted, no_reply, shutting_down; "seen" for an outside change.
    QString result;
};

// The newest events, oldest first, numbered from 1 for the life of the process.
class EventLog
{
public:
    static constexpr qsizetype Capacity = 10000;

    // Numbers and keeps the event; returns it as kept.
    const Event& add(Event e);
    // Events with an id above `after`, oldest first, at most `limit`.
    QList<Event> after(quint64 after, qsizetype limit) const;
    qsizetype size() const { return qsizetype(m_events.size()); }

private:
    std::deque<Event> m_events;
    quint64 m_next = 1;
};
