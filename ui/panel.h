#pragma once

#include "app/channel.h"
#include "app/startup.h"
#include "link/boxlink.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <limits>
#include <memory>

class AboutBox;
class NetCtrlBox;

// The one composition point: builds the link and the main window, wires the
// window's clicks to command words on the link and the link's events to the log
// and the lamps, and runs the start-up sequence.
class Panel : public QObject, private StartupHost
{
    Q_OBJECT
public:
    // Dialog seams: tests answer prompts and usage boxes without modal loops.
    struct Dialogs {
        std::function<QString(QWidget* parent, const QString& text)> prompt;
        std::function<void(QWidget* parent, const QString& text)> usage;
    };

    explicit Panel(std::unique_ptr<HostResolver> resolver = {}, QObject* parent = nullptr);
    ~Panel() override;

    void setDialogs(Dialogs dialogs) { m_dialogs = std::move(dialogs); }
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }

    // What the program does on launch: the load handler with the process's
    // arguments, then the window is shown.
    void Start();

    // The main window's load handler: runs before the window is first shown.
    void Form_Load(const QString& commandLine,
                   const QString& labelFile = QStringLiteral("name.txt"));

    NetCtrlBox& window() const { return *m_window; }
    BoxLink& link() const { return *m_link; }
    AboutBox* aboutBox() const;

    // Handlers, named after their control and event.
    void Command_ON_OFF_Click(int index);
    void Command_Force_ON_Click(int index);
    void Command_Force_OFF_Click(int index);
    void Command1_Click();
    void Command_all_reset_Click();
    void Command_change_IP_Click();
    void Winsock1_DataArrival();
    void Winsock1_Error();
    void help_Click();

private:
    // StartupHost
    QString settingText(Setting s) const override;
    void setSettingText(Setting s, const QString& text) override;
    void appendLog(const QString& piece) override;
    void showUsage(const QString& text) override;
    QString prompt(const QString& text) override;
    void applySettings() override;
    void setChannelLabels(const QStringList& labels) override;

    void sendChannelWord(ChannelKey key, int index);
    void windowClosed();
    // Logs the replies that have come and sets the lamps from them; all of
    // them, or one frame's worth.
    void showArrivals(qsizetype maxBytes = std::numeric_limits<qsizetype>::max());

    BoxLink* m_link;
    std::unique_ptr<NetCtrlBox> m_window;
    QPointer<AboutBox> m_about;
    Dialogs m_dialogs;
    std::function<QDateTime()> m_clock;
    // Replies are shown at most once a frame: all that came since in one
    // insertion, one caret move and one repaint.
    QTimer m_nextFrame;
    QElapsedTimer m_sinceShown;
};
