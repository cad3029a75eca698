#include "ui/panel.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    const bool styleChosen = StyleChosenAtLaunch(argc, argv);
    QApplication app(argc, argv);
    SetUpApplication(styleChosen);
    Panel panel;
    panel.Start();
    return QApplication::exec();
}
