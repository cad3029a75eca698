#include "ui/program.h"

#include "app/settings.h"
#include "ui/fonts.h"

#include <QApplication>
#include <QInputDialog>
#include <QLibrary>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPointer>
#include <QTranslator>

#include <cstdio>
#include <limits>
#include <optional>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

namespace {

// The value of one of Qt's own options, given as -name value or --name value.
QByteArray qtOptionValue(int argc, const char* const* argv, QByteArrayView name)
{
    QByteArray value;
    for (int i = 1; i + 1 < argc; ++i) {
        QByteArrayView arg(argv[i]);
        if (arg.startsWith("--"))
            arg = arg.sliced(1);
        if (arg == name)
            value = argv[++i];
    }
    return value;
}

// Opens a connection to the X server at `display` the way Qt's X11 plugin
// does, through libxcb, loaded here as that plugin loads it. Returns how to
// close it, or nothing when the server does not answer. When libxcb cannot be
// loaded, Qt tells what is wrong, so this does not.
std::optional<std::function<void()>> xServerAnswers(const QByteArray& display)
{
    QLibrary xcb(QStringLiteral("xcb"), 1);
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    const auto connect = reinterpret_cast<Connect>(xcb.resolve("xcb_connect"));
    const auto hasError = reinterpret_cast<HasError>(xcb.resolve("xcb_connection_has_error"));
    const auto disconnect = reinterpret_cast<Disconnect>(xcb.resolve("xcb_disconnect"));
    if (!connect || !hasError || !disconnect)
        return std::function<void()>();
    void* connection = connect(display.constData(), nullptr);
    if (hasError(connection) != 0) {
        disconnect(connection);
        return std::nullopt;
    }
    return [=] { disconnect(connection); };
}

// Whether a Wayland compositor takes a connection on its socket.
bool waylandAnswers(const QByteArray& socketName)
{
    const QByteArray path =
        socketName.startsWith('/') ? socketName : qgetenv("XDG_RUNTIME_DIR") + '/' + socketName;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (size_t(path.size()) >= sizeof address.sun_path)
        return false;
    std::copy(path.begin(), path.end(), address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return true; // cannot tell
    const bool answers =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answers;
}

} // namespace

DisplayCheck::DisplayCheck(int argc, const char* const* argv)
{
    QByteArray platforms = qtOptionValue(argc, argv, "-platform");
    if (platforms.isEmpty())
        platforms = qgetenv("QT_QPA_PLATFORM");
    bool x11 = platforms.isEmpty(), wayland = platforms.isEmpty();
    // A list of platforms, tried in turn, each perhaps with options after a colon.
    for (const QByteArray& entry : platforms.split(';')) {
        const QByteArray name = entry.split(':').constFirst().trimmed();
        if (name == "xcb")
            x11 = true;
        else if (name.startsWith("wayland"))
            wayland = true;
        else if (!name.isEmpty())
            return; // a platform that needs no display, or one Qt reports on itself
    }

    QStringList reasons;
    if (x11) {
        QByteArray display = qtOptionValue(argc, argv, "-display");
        const char* from = "-display";
        if (display.isEmpty()) {
            display = qgetenv("DISPLAY");
            from = "DISPLAY";
        }
        if (display.isEmpty()) {
            reasons << QStringLiteral("DISPLAY is unset");
        } else if (auto release = xServerAnswers(display)) {
            m_release = std::move(*release);
            return;
        } else {
            reasons << QStringLiteral("cannot open X display \"%1\" (%2)")
                           .arg(QString::fromLocal8Bit(display), QLatin1String(from));
        }
    }
    if (wayland) {
        const QByteArray socket = qgetenv("WAYLAND_DISPLAY");
        if (qEnvironmentVariableIsSet("WAYLAND_SOCKET"))
            return; // a connection handed over by the compositor
        if (socket.isEmpty())
            reasons << QStringLiteral("WAYLAND_DISPLAY is unset");
        else if (waylandAnswers(socket))
            return;
        else
            reasons << QStringLiteral("no Wayland compositor at \"%1\" (WAYLAND_DISPLAY)")
                           .arg(QString::fromLocal8Bit(socket));
    }
    m_problem = QStringLiteral("zervalo: no display: ") + reasons.join(QStringLiteral("; "));
}

DisplayCheck::~DisplayCheck()
{
    if (m_release)
        m_release();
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
    auto display = std::make_optional<DisplayCheck>(argc, argv);
    if (!display->problem().isEmpty()) {
        std::fprintf(stderr, "%s\n", display->problem().toLocal8Bit().constData());
        return 1;
    }
    const bool styleChosen = StyleChosenAtLaunch(argc, argv);
    QApplication app(argc, argv);
    display.reset(); // the application has its own connection now
    SetUpApplication(styleChosen);
    Panel panel;
    panel.Start();
    if (shown)
        shown(panel);
    return QApplication::exec();
}
