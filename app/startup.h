#pragma once

#include "app/commandline.h"
#include "app/settings.h"

#include <QString>
#include <QStringList>

// What the start-up sequence needs of the window around it. Kept this small so
// the sequence runs in tests without widgets.
class StartupHost
{
public:
    virtual ~StartupHost() = default;
    virtual QString settingText(Setting s) const = 0;
    virtual void setSettingText(Setting s, const QString& text) = 0;
    virtual void appendLog(const QString& piece) = 0;
    // Modal message box with the usage text, OK only.
    virtual void showUsage(const QString& text) = 0;
    // Modal one-line input prompt; the empty text on Cancel.
    virtual QString prompt(const QString& text) = 0;
    // The apply button's operation: hands the three link settings to the link.
    virtual void applySettings() = 0;
    // Relabels the 72 channel buttons (9-point captions) from 24 labels.
    virtual void setChannelLabels(const QStringList& labels) = 0;
};

namespace Prompts {
QString boxAddress();
QString port();
QString linkType();
} // namespace Prompts

// Applies the recognised options of the command line in order: a setting
// option logs its line, then sets its box; /help shows the usage message.
void ApplyCommandLine(StartupHost& host, const QString& commandLine);

// The load handler of the main window: command line, prompts for what is still
// empty, defaults, apply once, then the labels from labelFile.
void RunStartup(StartupHost& host, const QString& commandLine, const QString& labelFile);
