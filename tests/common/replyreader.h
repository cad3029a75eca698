#pragma once

#include "link/boxlink.h"

#include <QDeadlineTimer>
#include <QSignalSpy>

#include <optional>

// Takes a link's replies one at a time, whatever batches they come in.
struct ReplyReader {
    BoxLink& link;
    QList<Reply> pending;

    explicit ReplyReader(BoxLink& l) : link(l) {}

    // The next reply, or nothing when none comes within `ms`.
    std::optional<Reply> next(int ms = 3000)
    {
        const QDeadlineTimer deadline(ms);
        while (pending.isEmpty()) {
            pending = link.ReadReceived();
            if (!pending.isEmpty())
                break;
            QSignalSpy arrived(&link, &BoxLink::DataArrival);
            if (!arrived.wait(int(qMax<qint64>(1, deadline.remainingTime()))))
                return std::nullopt;
        }
        return pending.takeFirst();
    }
};
