/*
 * Builds one BoxServer per requested box, each with its UDP port shifted by BoxUdpPort and a box=K
 * tag only when there are several, and forwards all their log lines through one signal. start then
 * binds the boxes in order.
 */
#include "sim/boxrack.h"

#include "sim/boxserver.h"

namespace zervalo::sim {

BoxRack::BoxRack(const BoxOptions& options, QObject* parent) : QObject(parent)
{
    m_boxes.reserve(options.boxes);
    for (int k = 0; k < options.boxes; ++k) {
        BoxOptions own = options;
        own.port = BoxUdpPort(options.port, k);
        auto* box = new BoxServer(own, options.boxes > 1 ? k : -1, this);
        connect(box, &BoxServer::logLine, this, &BoxRack::logLine);
        m_boxes.append(box);
    }
}

bool BoxRack::start(QString* error)
{
    for (qsizetype k = 0; k < m_boxes.size(); ++k) {
        if (m_boxes[k]->start(error))
            continue;
        if (m_boxes.size() > 1)
            *error = QStringLiteral("box %1: %2").arg(k).arg(*error);
        // Closes what the boxes before it bound.
        qDeleteAll(m_boxes);
        // After a failure the rack holds no boxes, so boxes() and portsLines are empty.
        m_boxes.clear();
        return false;
    }
    return true;
}

QStringList BoxRack::portsLines() const
{
    QStringList lines;
    for (const BoxServer* box : m_boxes)
        lines.append(box->portsLine());
    return lines;
}

} // namespace zervalo::sim
