#include "ui/panel.h"

#include "app/commandline.h"
#include "app/leadingnumber.h"
#include "link/commandwords.h"
#include "link/statusreply.h"
#include "ui/aboutbox.h"
#include "ui/activitylogview.h"
#include "ui/netctrlbox.h"
#include "ui/twips.h"

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>

#include <limits>

namespace {

// The reply lines show whole seconds of local time. QDateTime::currentDateTime()
// looks the system time zone up again on every call (tzset() stats
// /etc/localtime), which under a flood costs more than the rest of a reply's
// line; converting once per second of UTC gives the same seconds.
class LocalSecondsClock
{
public:
    QDateTime operator()()
    {
        const qint64 second = QDateTime::currentSecsSinceEpoch();
        if (second != m_second) {
            m_second = second;
            m_local = QDateTime::fromSecsSinceEpoch(second, Qt::LocalTime);
        }
        return m_local;
    }

private:
    qint64 m_second = std::numeric_limits<qint64>::min();
    QDateTime m_local;
};

} // namespace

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

Panel::Panel(std::unique_ptr<HostResolver> resolver, QObject* parent)
    : QObject(parent), m_link(new BoxLink(this, std::move(resolver))),
      m_window(std::make_unique<NetCtrlBox>()), m_dialogs(StandardDialogs()),
      m_clock(LocalSecondsClock())
{
    NetCtrlBox* w = m_window.get();
    connect(w, &NetCtrlBox::channelClicked, this, &Panel::sendChannelWord);
    connect(w, &NetCtrlBox::refreshClicked, this, &Panel::Command1_Click);
    connect(w, &NetCtrlBox::resetBoxClicked, this, &Panel::Command_all_reset_Click);
    connect(w, &NetCtrlBox::applyClicked, this, &Panel::Command_change_IP_Click);
    connect(w, &NetCtrlBox::helpClicked, this, &Panel::help_Click);
    connect(w, &NetCtrlBox::closed, this, &Panel::windowClosed);
    connect(m_link, &BoxLink::DataArrival, this, &Panel::Winsock1_DataArrival);
    connect(m_link, &BoxLink::DataArrivalEnd, this, &Panel::showArrivals);
    connect(m_link, &BoxLink::Error, this, &Panel::Winsock1_Error);
}

Panel::~Panel()
{
    m_link->disconnect(this);
    if (m_about)
        m_about->close();
}

void Panel::Form_Load(const QString& commandLine, const QString& labelFile)
{
    RunStartup(*this, commandLine, labelFile);
}

void Panel::Start()
{
    // Qt has taken its own options (-platform and the like) out of the arguments.
    Form_Load(JoinArguments(QCoreApplication::arguments().mid(1)));
    m_window->show();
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

void SetUpApplication(bool styleChosen)
{
    QApplication::setApplicationName(QStringLiteral("zervalo"));
    QApplication::setApplicationDisplayName(ProgramTitle);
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

void Panel::windowClosed()
{
    showArrivals();
    // The link ends with its window: nothing is sent, logged or lit after this.
    m_link->disconnect(this);
    m_window->disconnect(this);
    m_link->Close();
}

void Panel::sendChannelWord(ChannelKey key, int index)
{
    switch (key) {
    case ChannelKey::Press:
        Command_ON_OFF_Click(index);
        break;
    case ChannelKey::ForceOn:
        Command_Force_ON_Click(index);
        break;
    case ChannelKey::ForceOff:
        Command_Force_OFF_Click(index);
        break;
    }
}

void Panel::Command_ON_OFF_Click(int index)
{
    m_link->Send(ChannelWord(ChannelKey::Press, index, {}));
}

void Panel::Command_Force_ON_Click(int index)
{
    m_link->Send(ChannelWord(ChannelKey::ForceOn, index, settingText(Setting::ChannelCount)));
}

void Panel::Command_Force_OFF_Click(int index)
{
    m_link->Send(ChannelWord(ChannelKey::ForceOff, index, settingText(Setting::ChannelCount)));
}

void Panel::Command1_Click()
{
    m_link->Send(StatusWord());
}

void Panel::Command_all_reset_Click()
{
    m_link->Send(ResetWord());
}

void Panel::Command_change_IP_Click()
{
    ApplyLinkSettings(*m_link, settingText(Setting::BoxAddress), settingText(Setting::Port),
                      settingText(Setting::LinkType));
}

void Panel::Winsock1_DataArrival()
{
    const QByteArray reply = m_link->ReadReceived();
    const bool fromBox = m_link->SenderIsBox();
    QString& line = m_arrivedLines;
    line += ReplyHeader(m_clock(), m_link->SenderAddress());
    line += HexDump(reply);
    if (!fromBox) {
        // Only the box may set the lamps; foreign traffic is shown, not decoded.
        line += ForeignSuffix;
    } else if (const auto lamps =
                   DecodeLamps(reply, ChannelModeOf(settingText(Setting::ChannelCount)))) {
        m_window->setLamps(*lamps);
    }
    line += LineEnd;
    // The line waits for the pass's end unless it would make the log trim its
    // oldest lines (which must happen right after the line that crosses the
    // limit, as if lines came one by one) or the waiting lines grow large (a
    // flood of big datagrams must not pile up a second copy of itself).
    constexpr qsizetype kMaxPending = qsizetype(1) << 16;
    if (!m_link->InArrivalPass() || m_arrivedLines.size() >= kMaxPending ||
        m_window->logView()->wouldTrim(m_arrivedLines.size()))
        showArrivals();
}

void Panel::showArrivals()
{
    if (!m_arrivedLines.isEmpty()) {
        m_window->AppendLog(m_arrivedLines);
        m_arrivedLines.resize(0); // keeps its buffer for the next pass
    }
}

void Panel::Winsock1_Error()
{
    showArrivals(); // the replies before the error come before its line
    m_window->AppendLog(ErrorLine);
}

AboutBox* Panel::aboutBox() const
{
    return m_about;
}

void Panel::help_Click()
{
    if (!m_about)
        m_about = new AboutBox;
    m_about->show();
    m_about->raise();
    m_about->activateWindow();
}

QString Panel::settingText(Setting s) const
{
    return m_window->settingText(s);
}

void Panel::setSettingText(Setting s, const QString& text)
{
    m_window->setSettingText(s, text);
}

void Panel::appendLog(const QString& piece)
{
    showArrivals();
    m_window->AppendLog(piece);
}

void Panel::showUsage(const QString& text)
{
    m_dialogs.usage(m_window.get(), text);
}

QString Panel::prompt(const QString& text)
{
    return m_dialogs.prompt(m_window.get(), text);
}

void Panel::applySettings()
{
    Command_change_IP_Click();
}

void Panel::setChannelLabels(const QStringList& labels)
{
    m_window->setChannelLabels(labels);
}
