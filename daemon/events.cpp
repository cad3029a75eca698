#include "daemon/events.h"

#include <algorithm>

const Event& EventLog::add(Event e)
{
    e.id = m_next++;
    if (qsizetype(m_events.size()) == Capacity)
        m_events.pop_front();
    m_events.push_back(std::move(e));
    return m_events.back();
}

QList<Event> EventLog::after(quint64 after, qsizetype limit) const
{
    // Ids rise by one along the deque, so the first one wanted is found by arithmetic.
    QList<Event> out;
    if (m_events.empty() || limit <= 0)
        return out;
    const quint64 first = m_events.front().id;
    const quint64 start = after < first ? 0 : after - first + 1;
    for (quint64 i = start; i < m_events.size() && out.size() < limit; ++i)
        out.append(m_events[size_t(i)]);
    return out;
}
