#include "ui/panel.h"

#include "app/commandline.h"
#include "link/commandwords.h"
#include "link/reply.h"
#include "ui/aboutbox.h"
#include "ui/netctrlbox.h"
#include "ui/program.h"

#include <QCoreApplication>

namespace {
// A frame of a 60 Hz screen: more often than this nobody sees a difference.
constexpr qint64 kFrameMs = 16;
// What one frame shows at most, so a flood of large deliveries cannot hold
// the window up; the rest follows in the next frame.
constexpr qsizetype kBytesPerFrame = 256 * 1024;
} // namespace

Panel::Panel(std::unique_ptr<HostResolver> resolver, QObject* parent)
    : QObject(parent), m_link(new BoxLink(this, std::move(resolver))),
      m_window(std::make_unique<NetCtrlBox>()), m_dialogs(StandardDialogs()),
      m_clock(LocalSecondsClock())
{
    m_nextFrame.setSingleShot(true);
    m_nextFrame.setTimerType(Qt::PreciseTimer);
    connect(&m_nextFrame, &QTimer::timeout, this, [this] { showArrivals(kBytesPerFrame); });
    NetCtrlBox* w = m_window.get();
    connect(w, &NetCtrlBox::channelClicked, this, &Panel::sendChannelWord);
    connect(w, &NetCtrlBox::refreshClicked, this, &Panel::Command1_Click);
    connect(w, &NetCtrlBox::resetBoxClicked, this, &Panel::Command_all_reset_Click);
    connect(w, &NetCtrlBox::applyClicked, this, &Panel::Command_change_IP_Click);
    connect(w, &NetCtrlBox::helpClicked, this, &Panel::help_Click);
    connect(w, &NetCtrlBox::closed, this, &Panel::windowClosed);
    connect(m_link, &BoxLink::DataArrival, this, &Panel::Winsock1_DataArrival);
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

void Panel::windowClosed()
{
    showArrivals();
    m_nextFrame.stop();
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
    if (m_nextFrame.isActive())
        return;
    // A reply after a quiet spell shows at once; a stream waits for the frame.
    const qint64 wait = m_sinceShown.isValid() ? kFrameMs - m_sinceShown.elapsed() : 0;
    if (wait <= 0)
        showArrivals(kBytesPerFrame);
    else
        m_nextFrame.start(int(wait));
}

void Panel::showArrivals(qsizetype maxBytes)
{
    m_nextFrame.stop();
    const QList<Reply> replies = m_link->ReadReceived(maxBytes);
    if (replies.isEmpty())
        return;
    m_sinceShown.start();
    const ChannelMode mode = ChannelModeOf(settingText(Setting::ChannelCount));
    const QDateTime now = m_clock();
    QString lines;
    std::optional<LampStates> lamps;
    for (const Reply& r : replies) {
        ReplyView view = DescribeReply(r, mode, now);
        lines += view.line;
        if (view.lamps)
            lamps = view.lamps; // every reply sets all lamps: the last one stands
    }
    if (lamps)
        m_window->setLamps(*lamps);
    m_window->AppendLog(lines);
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
