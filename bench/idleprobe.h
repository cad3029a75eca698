#pragma once

// Marks the end of start-up for the start-up benchmark: the first time the
// event loop is about to wait for something to do while the window is on
// screen, print "idle <monotonic ns> <peak RSS KiB>" and leave the loop.
// The peak is this program's own (VmHWM): the parent's wait4() figure would
// also count the pages of the benchmark it was forked from.

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

inline void QuitAtFirstIdle(QWidget* window)
{
    auto* dispatcher = QAbstractEventDispatcher::instance();
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, window, [window] {
        static bool done = false;
        if (done || !window->windowHandle() || !window->windowHandle()->isExposed())
            return;
        done = true;
        // steady_clock is CLOCK_MONOTONIC on Linux, the benchmark's clock too.
        const long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
        long peakKiB = 0;
        if (FILE* status = std::fopen("/proc/self/status", "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, status))
                if (std::strncmp(line, "VmHWM:", 6) == 0)
                    peakKiB = std::atol(line + 6);
            std::fclose(status);
        }
        std::printf("idle %lld %ld\n", now, peakKiB);
        std::fflush(stdout);
        QCoreApplication::quit();
    });
}
