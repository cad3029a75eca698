#include "ui/panel.h"

#include "app/leadingnumber.h"
#include "link/commandwords.h"
#include "link/statusreply.h"
#include "ui/aboutbox.h"
#include "ui/netctrlbox.h"

#include <QInputDialog>
#include <QMessageBox>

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
      m_clock([] { return QDateTime::currentDateTime(); })
{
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

void Panel::windowClosed()
{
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
    // One insertion per reply line: no other handler runs between its pieces.
    QString line = ReplyHeader(m_clock(), m_link->SenderAddress());
    line += HexDump(reply);
    if (!fromBox) {
        // Only the box may set the lamps; foreign traffic is shown, not decoded.
        line += ForeignSuffix;
    } else if (const auto lamps =
                   DecodeLamps(reply, ChannelModeOf(settingText(Setting::ChannelCount)))) {
        m_window->setLamps(*lamps);
    }
    line += LineEnd;
    m_window->AppendLog(line);
}

void Panel::Winsock1_Error()
{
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
