// The reference for the panel's start-up: the least a Qt program showing a
// window of Chinese text does. A bare main window with one label, in the font
// the panel uses, ending at the first idle moment (see idleprobe.h).

#include "bench/idleprobe.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Zervalo"));
    QFont font;
    font.setFamilies(
        {QStringLiteral("SimSun"), QStringLiteral("宋体"), QStringLiteral("Noto Serif CJK SC")});
    font.setPointSizeF(10.5);
    window.setFont(font);
    window.setCentralWidget(new QLabel(QStringLiteral("盒子IP地址 盒子端口 更新状态"), &window));
    window.show();
    QuitAtFirstIdle(&window);
    return QApplication::exec();
}
