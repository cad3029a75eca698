#pragma once

#include "tests/common/fakeresolver.h"
#include "tests/common/loopback.h"
#include "tests/common/silentdialogs.h"
#include "ui/activitylogview.h"
#include "ui/netctrlbox.h"
#include "ui/panel.h"

#include <QPushButton>

inline const QDateTime kClock(QDate(2025, 1, 1), QTime(9, 5, 3));

// Lines in the log: each ends in CR LF.
inline int logLines(NetCtrlBox& w)
{
    return w.logView()->document()->blockCount() - 1;
}

// Runs the event loop until the log holds at least `lines` lines. Replies
// reach the log a moment after the link has them, at most once a frame.
inline bool waitForLogLines(NetCtrlBox& w, int lines, int ms = 5000)
{
    return QTest::qWaitFor([&] { return logLines(w) >= lines; }, ms);
}

inline QString lampsOn(const NetCtrlBox& w)
{
    LampStates lamps{};
    for (int i = 0; i < ChannelCount; ++i)
        lamps[i] = w.lamp(i) == NetCtrlBox::Lamp::On;
    return lampsOn(lamps);
}

// A panel started against a loopback box, with the settings on the command
// line ("%1" is the fake box's port). Prompts are recorded and cancelled,
// host names come from a table ("box.test" is loopback), and the clock is
// fixed unless asked otherwise.
struct StartedPanel {
    FakeResolver* resolver = new FakeResolver;
    FakeBox box;
    Panel panel{std::unique_ptr<HostResolver>(resolver)};
    QStringList prompts;

    explicit StartedPanel(const QString& options = QStringLiteral("/ip:127.0.0.1 /port:%1 /type:1"),
                          bool fixedClock = true)
    {
        resolver->table.insert(QStringLiteral("box.test"), {kLoopback});
        if (fixedClock)
            panel.setClock([] { return kClock; });
        panel.setDialogs({[this](QWidget*, const QString& t) {
                              prompts << t;
                              return QString();
                          },
                          [](QWidget*, const QString&) {}});
        panel.Form_Load(options.contains(QLatin1String("%1")) ? options.arg(box.port()) : options,
                        QStringLiteral("name.txt"));
    }
    NetCtrlBox& w() { return panel.window(); }
    void click(const char* name) { w().findChild<QPushButton*>(QLatin1String(name))->click(); }
    int errorLines() { return int(w().logText().count(QStringLiteral("网络出错\r\n"))); }

    // Sends get_status, answers it with `reply` and waits until it is logged.
    [[nodiscard]] bool roundTrip(const QByteArray& reply)
    {
        panel.Command1_Click();
        if (box.nextWord() != "get_status")
            return false;
        const int lines = logLines(w());
        box.reply(reply);
        return waitForLogLines(w(), lines + 1);
    }
};
