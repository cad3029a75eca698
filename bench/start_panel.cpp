// The panel's start-up exactly as main.cpp does it, ending at the first idle
// moment with the window shown (see idleprobe.h).

#include "bench/idleprobe.h"
#include "ui/netctrlbox.h"
#include "ui/panel.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    const bool styleChosen = StyleChosenAtLaunch(argc, argv);
    QApplication app(argc, argv);
    SetUpApplication(styleChosen);
    Panel panel;
    panel.Start();
    QuitAtFirstIdle(&panel.window());
    return QApplication::exec();
}
