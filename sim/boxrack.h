#pragma once

#include "sim/boxoptions.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

namespace zervalo::sim {

class BoxServer;

// The --boxes boxes of one process: each its own BoxServer with its own relays,
// on its own block of ports (BoxUdpPort). A single box is an untagged
// BoxServer, so it looks exactly like the program always has.
class BoxRack : public QObject
{
    Q_OBJECT
public:
    explicit BoxRack(const BoxOptions& options, QObject* parent = nullptr);

    // Starts every box; on failure none stays bound and *error names the box.
    bool start(QString* error);

    const QList<BoxServer*>& boxes() const { return m_boxes; }
    // One "listening ..." line per box, in box order.
    QStringList portsLines() const;

Q_SIGNALS:
    // The log lines of every box.
    void logLine(const QString& line);

private:
    QList<BoxServer*> m_boxes;
};

} // namespace zervalo::sim
