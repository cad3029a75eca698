#pragma once

// zervalo-bench's command line.

#include <QString>

class QCoreApplication;

namespace bench {

struct Options {
    // One group of figures, or empty for all of them.
    QString only;
    // How many times each figure is measured: the table shows the least, the
    // median and the largest, and judges the median.
    int repeat = 3;
    // Closed loop: replies per run and replies in flight. 256
    // eleven-byte datagrams fill a default 208 KiB receive buffer (each costs
    // about 830 bytes there, and the kernel hands freed space back late); 128
    // leave room, so no receiver loses one and none needs a larger buffer.
    int replies = 100'000;
    int window = 128;
    int clicks = 2000;
    int starts = 21;
    int prefill = 200'000;
    // Open loop: replies per burst.
    int burst = 20'000;
    // Log memory: the pace of the replies and how many in all.
    int logmemRate = 40'000;
    int logmemReplies = 1'000'000;
    bool logmemChild = false;
};

// The groups --only takes, in the order a full run measures them.
inline constexpr const char* Groups[] = {"throughput", "click", "startup", "logmem", "openloop"};

// Reads the application's arguments; on an error or --help, prints what is
// wrong or the usage and returns false with the exit status in *status.
bool ParseOptions(const QCoreApplication& app, Options* options, int* status);

} // namespace bench
