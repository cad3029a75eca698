#include "ui/panel.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    SetUpApplication();
    Panel panel;
    panel.Start();
    return QApplication::exec();
}
