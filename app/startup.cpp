/*
 * Drives start-up through the small StartupHost interface, so it runs without widgets.
 * Command-line options set boxes first. Then each of the three link boxes still empty gets a
 * prompt, and what is still empty after that gets its default. Settings are applied once, and only
 * then are the channel labels loaded.
 */
#include "app/startup.h"

#include "app/labels.h"

namespace Prompts {
QString boxAddress()
{
    return QStringLiteral("程序启动时没有在命令参数输入IP,如:Quennix.exe /ip:192.168.1.199 "
                          "/port:5000 /type:1,请输入远程控制器IP");
}
QString port()
{
    return QStringLiteral("程序启动时没有在命令参数输入Port,如:Quennix.exe /ip:192.168.1.199 "
                          "/port:5000 /type:1,请输入远程控制器Port端口");
}
QString linkType()
{
    return QStringLiteral("程序启动时没有在命令参数输入Type,如:Quennix.exe /ip:192.168.1.199 "
                          "/port:5000 /type:1,请输入远程控制器种类：0=TCP 1=UDP");
}
} // namespace Prompts

void ApplyCommandLine(StartupHost& host, const QString& commandLine)
{
    for (const CommandLineStep& step : ReadCommandLine(commandLine)) {
        if (step.kind == CommandLineStep::ShowUsage) {
            host.showUsage(UsageText());
            continue;
        }
        // The log line goes out before the box changes, the order ApplyCommandLine promises.
        host.appendLog(step.logLine);
        host.setSettingText(step.box, step.value);
    }
}

void RunStartup(StartupHost& host, const QString& commandLine, const QString& labelFile)
{
    ApplyCommandLine(host, commandLine);

    struct Step {
        Setting box;
        QString prompt;
        // The reference points at the namespace-scope Defaults strings, which outlive this array.
        const QString& fallback;
    };
    const Step steps[] = {{Setting::BoxAddress, Prompts::boxAddress(), Defaults::BoxAddress},
                          {Setting::Port, Prompts::port(), Defaults::Port},
                          {Setting::LinkType, Prompts::linkType(), Defaults::LinkType}};
    // Every prompt comes before any default is filled in.
    for (const Step& s : steps)
        if (host.settingText(s.box).isEmpty())
            host.setSettingText(s.box, host.prompt(s.prompt));
    // A prompt answered with Cancel returns empty text, so the box gets its default here: no /PORT
    // and Cancel gives 5000.
    for (const Step& s : steps)
        if (host.settingText(s.box).isEmpty())
            host.setSettingText(s.box, s.fallback);

    // The link settings are read from the boxes when used, so applying must come after both passes
    // have filled them.
    host.applySettings();
    // A missing or unusable label file still yields 24 empty labels.
    host.setChannelLabels(ReadLabels(labelFile));
}
