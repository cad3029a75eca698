#pragma once

#include "link/boxlink.h"

#include <QHash>
#include <QMetaObject>
#include <QPointer>

// Answers host names from a table, later on the event loop, or only when the
// test releases the held answers. Tests never ask the system resolver.
class FakeResolver : public HostResolver
{
public:
    QHash<QString, QList<QHostAddress>> table;
    bool hold = false;
    QList<std::function<void()>> held;
    int lookups = 0;

    void lookup(const QString& name, QObject* context, Done done) override
    {
        ++lookups;
        const QList<QHostAddress> found = table.value(name);
        QPointer<QObject> ctx(context);
        auto answer = [ctx, done, found] {
            if (ctx)
                done(found);
        };
        if (hold)
            held << answer;
        else
            QMetaObject::invokeMethod(context, answer, Qt::QueuedConnection);
    }

    void release()
    {
        const auto answers = std::exchange(held, {});
        for (const auto& answer : answers)
            answer();
    }
};
