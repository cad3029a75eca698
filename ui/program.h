#pragma once

#include "ui/panel.h"

#include <QDateTime>

#include <QString>

#include <functional>

// Whether the user picked a widget style for this run, with -style or
// QT_STYLE_OVERRIDE. Call it before QApplication takes its own options out of
// the arguments.
bool StyleChosenAtLaunch(int argc, const char* const* argv);

// Whether the program can show a window where it was started: looked at
// before the application is made, since Qt aborts when it finds no display.
class DisplayCheck
{
public:
    DisplayCheck(int argc, const char* const* argv);
    // Keep the check until the application has its own connection: an X
    // server whose last client leaves resets itself, refusing new ones a while.
    ~DisplayCheck();
    DisplayCheck(const DisplayCheck&) = delete;
    DisplayCheck& operator=(const DisplayCheck&) = delete;

    // Why no window could be shown, in one line for the terminal; empty when
    // there is a display, or the platform chosen needs none (-platform or
    // QT_QPA_PLATFORM offscreen, vnc and the like).
    const QString& problem() const { return m_problem; }

private:
    QString m_problem;
    std::function<void()> m_release;
};

// Names, desktop entry id, icon, look and Qt's own texts of the application,
// before any window. The look is Qt's "Windows" style unless the user chose one.
void SetUpApplication(bool styleChosen);

// Qt's own texts (the dialogs' buttons, the edit boxes' context menus) in
// Chinese, like the rest of the window, whatever the system's language: loads
// the catalogue qtbase_zh_CN once. False when it is not installed; Qt's texts
// then stay in English.
bool InstallQtChineseTexts();

// The whole program: the application, its set-up, the panel and the event
// loop. `shown` runs once the window is shown, before the loop starts.
int RunProgram(int argc, char* argv[], const std::function<void(Panel&)>& shown = {});

// The program's own dialogs: the modal input prompt and the usage message box.
Panel::Dialogs StandardDialogs();

// The local time the reply lines are stamped with, in whole seconds.
std::function<QDateTime()> LocalSecondsClock();
