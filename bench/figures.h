#pragma once

// The groups of figures zervalo-bench measures, one file each. Each adds its
// rows to the table.

#include "bench/options.h"
#include "bench/table.h"

#include <QString>

namespace bench {

// Figures 1 to 3 (throughput.cpp): closed-loop throughput over UDP and TCP
// against socat, the flat cost of a full log, and the bare receive loop.
void throughputFigures(const Options& o, Table& table);
// One contestant of the closed loop alone, for a profiler ("panel-udp" or "panel-tcp").
void profileClosedLoop(const Options& o);
// Figure 4 (startup.cpp): start-up wall time and peak memory against a reference window.
void startupFigures(const Options& o, Table& table, const QString& work);
// Figure 5 (click.cpp): from a click on 更新状态 to the word on the wire.
void clickFigures(const Options& o, Table& table);
// Figure 6 (logmem.cpp): the log's memory, measured in a fresh process of this program.
void logMemoryFigures(const Options& o, Table& table, const QString& self, const QString& work);
int logMemoryChild(const Options& o);
// Figure 7 (openloop.cpp): paced bursts at fixed rates, what each receiver
// got, the CPU it took, and whether the window stalls at its log's limit or
// on a copy of the whole log.
void openLoopFigures(const Options& o, Table& table);

} // namespace bench
