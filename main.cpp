#include "app/commandline.h"
#include "ui/netctrlbox.h"
#include "ui/panel.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zervalo"));
    QApplication::setApplicationDisplayName(ProgramTitle);
    QApplication::setDesktopFileName(QStringLiteral("org.zervalo.Zervalo"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/zervalo.png")));

    Panel panel;
    // Qt has taken its own options (-platform and the like) out of the arguments.
    panel.Form_Load(JoinArguments(QApplication::arguments().mid(1)));
    panel.window().show();
    return QApplication::exec();
}
