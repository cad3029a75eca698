// The panel's start-up exactly as main.cpp does it, ending at the first idle
// moment with the window shown (see idleprobe.h).

#include "bench/idleprobe.h"
#include "ui/netctrlbox.h"
#include "ui/program.h"

int main(int argc, char* argv[])
{
    return RunProgram(argc, argv, [](Panel& panel) { QuitAtFirstIdle(&panel.window()); });
}
