#pragma once

#include <QJsonObject>

class BoxWorker;
struct Event;

// The JSON shapes of boxes, channels and events: one place for the API and
// the live stream, so that both show the same thing.
QJsonObject BoxJson(const BoxWorker& box);
QJsonObject ChannelJson(const BoxWorker& box, int index);
QJsonObject EventJson(const Event& event);
