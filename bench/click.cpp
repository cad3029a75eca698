// Figure 5: from a click on 更新状态 in the shown window to the word's arrival
// at the box's socket on 127.0.0.1.

#include "bench/figures.h"
#include "bench/fixture.h"

#include "ui/netctrlbox.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QTest>

#include <cstdio>
#include <functional>

#include <sys/socket.h>

namespace bench {

void clickFigures(const Options& o, Table& table)
{
    std::printf("click to wire: %d clicks on 更新状态, each way\n", o.clicks);
    LoopbackPanel p(LoopbackPanel::Over::Udp);
    if (!p.error().empty()) {
        Table::note(QStringLiteral("!! click to wire: %1").arg(QString::fromStdString(p.error())));
        table.add(QStringLiteral("5. click to wire: words missing"), o.clicks, Unit::Count,
                  Target::atMost(0, QStringLiteral("none")));
        return;
    }
    auto* button = p.window().findChild<QPushButton*>(QStringLiteral("Command1"));
    int missing = 0;
    // Times `click` from its start to the word's arrival at the peer.
    auto measure = [&](const std::function<void()>& before, const std::function<void()>& click) {
        char buffer[64];
        std::vector<double> us;
        for (int i = -100; i < o.clicks; ++i) { // the first 100 warm up
            before();
            const std::int64_t t0 = nowNs();
            click();
            const ssize_t n = ::recv(p.peer(), buffer, sizeof buffer, 0);
            const std::int64_t t1 = nowNs();
            if (n != 10)
                ++missing;
            else if (i >= 0)
                us.push_back(double(t1 - t0) / 1e3);
            // The button's repaint and anything else queued, as between real clicks.
            QCoreApplication::processEvents();
        }
        return us;
    };
    auto none = [] {};
    // A person's click: the press went in earlier (its repaint is done), the
    // release is the click. Qt repaints the button before it emits clicked().
    const auto release = measure(
        [&] {
            QTest::mousePress(button, Qt::LeftButton);
            QCoreApplication::processEvents();
        },
        [&] { QTest::mouseRelease(button, Qt::LeftButton); });
    // Press and release back to back: both repaints on the way.
    const auto both = measure(none, [&] { QTest::mouseClick(button, Qt::LeftButton); });
    // QAbstractButton::click(): the panel's own path, no repaint.
    const auto programmatic = measure(none, [&] { button->click(); });
    table.add(QStringLiteral("5. click to wire: mouse release, median"), median(release), Unit::Us,
              Target::atMost(50, QStringLiteral("≤ 50 µs")));
    table.add(QStringLiteral("5. click to wire: mouse release, 99th percentile"),
              percentile(release, 99), Unit::Us);
    table.add(QStringLiteral("5. QTest::mouseClick (press + release), median"), median(both),
              Unit::Us);
    table.add(QStringLiteral("5. QAbstractButton::click(), median"), median(programmatic),
              Unit::Us);
    table.add(QStringLiteral("5. click to wire: words missing"), missing, Unit::Count,
              Target::atMost(0, QStringLiteral("none")));
}

} // namespace bench
