#pragma once

#include <QByteArray>
#include <QList>

class BoxWorker;

// The boxes as Prometheus text (exposition format 0.0.4): lamps, whether
// each box answers, its reply times, and what its switches and polls came to.
QByteArray MetricsText(const QList<BoxWorker*>& boxes);

inline constexpr char MetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";
