#include "ui/program.h"

#include "app/settings.h"
#include "ui/fonts.h"

#include <QApplication>
#include <QInputDialog>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPointer>
#include <QTranslator>

#include <limits>

Panel::Dialogs StandardDialogs()
{
    Panel::Dialogs d;
    d.prompt = [](QWidget* parent, const QString& text) {
        bool ok = false;
        const QString answer =
            QInputDialog::getText(parent, ProgramTitle, text, QLineEdit::Normal, QString(), &ok);
        return ok ? answer : QString();
    };
    d.usage = [](QWidget* parent, const QString& text) {
        QMessageBox box(QMessageBox::NoIcon, ProgramTitle, text, QMessageBox::Ok, parent);
        box.exec();
    };
    return d;
}

std::function<QDateTime()> LocalSecondsClock()
{
    // QDateTime::currentDateTime() looks the system time zone up again on
    // every call (tzset() stats /etc/localtime), which under a flood costs
    // more than the rest of a reply's line; the log shows whole seconds, so
    // converting once per second of UTC gives the same text.
    return [second = std::numeric_limits<qint64>::min(), local = QDateTime()]() mutable {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        if (now != second) {
            second = now;
            local = QDateTime::fromSecsSinceEpoch(now, Qt::LocalTime);
        }
        return local;
    };
}

bool StyleChosenAtLaunch(int argc, const char* const* argv)
{
    if (!qEnvironmentVariableIsEmpty("QT_STYLE_OVERRIDE"))
        return true;
    for (int i = 1; i < argc; ++i) {
        const QByteArrayView arg(argv[i]);
        if (arg == "-style" || arg == "--style" || arg.startsWith("-style=") ||
            arg.startsWith("--style="))
            return true;
    }
    return false;
}

bool InstallQtChineseTexts()
{
    static QPointer<QTranslator> installed;
    if (installed)
        return true;
    auto* catalogue = new QTranslator(QCoreApplication::instance());
    if (!catalogue->load(QStringLiteral("qtbase_zh_CN"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete catalogue;
        return false;
    }
    QCoreApplication::installTranslator(catalogue);
    installed = catalogue;
    return true;
}

void SetUpApplication(bool styleChosen)
{
    QApplication::setApplicationName(QStringLiteral("zervalo"));
    // No display name: the platform would append it to every window title
    // but one that already ends in it, making the about box "关于 — Zervalo".
    QApplication::setDesktopFileName(QStringLiteral("org.zervalo.Zervalo"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/zervalo.png")));
    // Text without a font of its own (the prompts, the usage box) is in the
    // window's Song face at 9 points, the dialog font of the Chinese Windows
    // the tool was made for. It also spares loading a second face: a line
    // edit lays its text out once in the default font before it takes its own.
    QApplication::setFont(songFont(9));
    // The classic look of the Windows tool this panel replaces: etched frames
    // with the caption on the line, bevelled buttons. It is also the cheaper
    // one to draw: Fusion paints each frame from a stretched picture, and a
    // fill that tall is handed to a thread pool, started for the purpose.
    if (!styleChosen)
        QApplication::setStyle(QStringLiteral("Windows"));
    InstallQtChineseTexts();
}

int RunProgram(int argc, char* argv[], const std::function<void(Panel&)>& shown)
{
    const bool styleChosen = StyleChosenAtLaunch(argc, argv);
    QApplication app(argc, argv);
    SetUpApplication(styleChosen);
    Panel panel;
    panel.Start();
    if (shown)
        shown(panel);
    return QApplication::exec();
}
