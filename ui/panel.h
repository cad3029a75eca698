#pragma once

#include "app/labels.h"
#include "app/startup.h"
#include "link/boxlink.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>

#include <functional>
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
    void showArrivals();

    BoxLink* m_link;
    std::unique_ptr<NetCtrlBox> m_window;
    QPointer<AboutBox> m_about;
    Dialogs m_dialogs;
    std::function<QDateTime()> m_clock;
    // Log lines of the read pass under way, added together when it ends: one
    // insertion, one layout and one caret move per pass instead of per reply.
    QString m_arrivedLines;
};

// Whether the user picked a widget style for this run, with -style or
// QT_STYLE_OVERRIDE. Call it before QApplication takes its own options out of
// the arguments.
bool StyleChosenAtLaunch(int argc, const char* const* argv);

// Names, desktop entry id, icon and look of the application, before any
// window. The look is Qt's "Windows" style unless the user chose one.
void SetUpApplication(bool styleChosen);

// The whole program: the application, its set-up, the panel and the event
// loop. `shown` runs once the window is shown, before the loop starts.
int RunProgram(int argc, char* argv[], const std::function<void(Panel&)>& shown = {});

// The program's own dialogs: the modal input prompt and the usage message box.
Panel::Dialogs StandardDialogs();
