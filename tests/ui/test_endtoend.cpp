/*
 * Starts the box simulator, loads a real Panel pointed at it over UDP or TCP, clicks one named
 * button, and waits until the matching lamp shows On. The simulator's ports decide which port goes
 * into the Form_Load string. After the click, every other lamp must be Off, and the log must show
 * the simulator's reply. Each row chooses the transport, the model, the channel count, the button
 * and the lamp it expects to light.
 */
#include "tests/common/loopback.h"
#include "tests/common/silentdialogs.h"
#include "ui/netctrlbox.h"
#include "ui/panel.h"

#include <QPushButton>
#include <QTest>

// The real panel against the box simulator: a click lights the switched lamp.
class TestEndToEnd : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void clickLightsLamp_data()
    {
        QTest::addColumn<bool>("tcp");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("count");
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("lamp");
        QTest::newRow("udp paired force on 4") << false << "--paired"
                                               << "24"
                                               << "Command_Force_ON_4" << 4;
        QTest::newRow("udp single force on 9") << false << "--single"
                                               << "12"
                                               << "Command_Force_ON_9" << 9;
        QTest::newRow("tcp paired force on 5") << true << "--paired"
                                               << "24"
                                               << "Command_Force_ON_5" << 5;
        QTest::newRow("tcp paired press 20") << true << "--paired"
                                             << "24"
                                             << "Command_ON_OFF_20" << 20;
    }
    void clickLightsLamp()
    {
        QFETCH(bool, tcp);
        QFETCH(QString, model);
        QFETCH(QString, count);
        QFETCH(QString, button);
        QFETCH(int, lamp);
        SimulatedBox box({model});
        Panel panel;
        // Dialogs are silenced so that a dialog cannot block the test while it runs without a
        // user.
        panel.setDialogs(SilentDialogs());
        // TCP uses /type:0 and the third of the box's five TCP ports, while UDP uses /type:1 and
        // the box's UDP port. For example, the "tcp paired force on 5" row gives "/port:<tcp[2]>
        // /type:0 /ch:24".
        panel.Form_Load(QStringLiteral("/ip:127.0.0.1 /port:%1 /type:%2 /ch:%3")
                            .arg(tcp ? box.tcp[2] : box.udp)
                            .arg(tcp ? 0 : 1)
                            .arg(count));
        NetCtrlBox& w = panel.window();
        w.show();
        // Over TCP the click happens only after the link reports that it is connected.
        if (tcp)
            QTRY_VERIFY(panel.link().IsConnected());
        QTest::mouseClick(w.findChild<QPushButton*>(button), Qt::LeftButton);
        // The lamp may turn on only after the reply arrives, so the test polls for up to 5000 ms.
        QTRY_COMPARE_WITH_TIMEOUT(w.lamp(lamp), NetCtrlBox::Lamp::On, 5000);
        for (int k = 0; k < ChannelCount; ++k)
            if (k != lamp)
                QCOMPARE(w.lamp(k), NetCtrlBox::Lamp::Off);
        // The log must contain the reply's bytes in hex, received from 127.0.0.1.
        QVERIFY(w.logText().contains(QStringLiteral(" 接收到 127.0.0.1 信息: 5A56424F58535431")));
        QVERIFY(!w.logText().contains(QStringLiteral("网络出错")));
    }
};

QTEST_MAIN(TestEndToEnd)
#include "test_endtoend.moc"
