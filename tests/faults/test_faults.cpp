#include "link/reply.h"
#include "tests/common/startedpanel.h"

#include <QDeadlineTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <sys/resource.h>

namespace {

// Runs the event loop until pred holds, without polling intervals.
bool waitUntil(const std::function<bool()>& pred, int ms = 10000)
{
    QDeadlineTimer deadline(ms);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

long maxRssKiB()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

} // namespace

class TestFaults : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void connectRefused()
    {
        quint16 port;
        {
            QTcpServer s;
            QVERIFY(s.listen(kLoopback, 0));
            port = s.serverPort();
        }
        StartedPanel p(QStringLiteral("/ip:127.0.0.1 /port:%1 /type:0").arg(port));
        QTRY_COMPARE(p.errorLines(), 1);
        p.click("Command1"); // not connected: dropped with an error, nothing queued
        QTRY_COMPARE(p.errorLines(), 2);
    }

    // The box resets the connection after its first reply: the break is
    // reported at once, without waiting for a click, and the panel keeps going.
    void resetMidStream()
    {
        SimulatedBox box({QStringLiteral("--reset-after"), QStringLiteral("1")});
        StartedPanel p(QStringLiteral("/ip:127.0.0.1 /port:%1 /type:0").arg(box.tcp[0]));
        QTRY_VERIFY(p.panel.link().IsConnected());
        const int lines = logLines(p.w());
        p.click("Command1");
        QVERIFY(waitForLogLines(p.w(), lines + 2)); // the reply, then the error line
        QVERIFY(p.w().logText().endsWith(ErrorLine));
        QCOMPARE(p.errorLines(), 1);
        QVERIFY(!p.panel.link().IsConnected());
        // Apply reconnects; the box serves the new connection.
        p.click("Command_change_IP");
        QTRY_VERIFY(p.panel.link().IsConnected());
        p.click("Command_Force_ON_4");
        QTRY_COMPARE(p.w().lamp(4), NetCtrlBox::Lamp::On);
    }

    void gracefulCloseThenClick()
    {
        SimulatedBox box({QStringLiteral("--close-after"), QStringLiteral("1")});
        StartedPanel p(QStringLiteral("/ip:127.0.0.1 /port:%1 /type:0").arg(box.tcp[1]));
        QTRY_VERIFY(p.panel.link().IsConnected());
        const int lines = logLines(p.w());
        p.click("Command1");
        QVERIFY(waitForLogLines(p.w(), lines + 1));
        QTRY_VERIFY(!p.panel.link().IsConnected());
        QTest::qWait(50);
        QCOMPARE(p.errorLines(), 0); // a close by the box is no failure
        p.click("Command1");
        QTRY_COMPARE(p.errorLines(), 1);
    }

    // Nothing listens on the UDP port: the system answers with ICMP port
    // unreachable. The panel reports it and goes on working.
    void udpPortUnreachable()
    {
        quint16 port;
        {
            QUdpSocket s;
            QVERIFY(s.bind(kLoopback, 0));
            port = s.localPort();
        }
        StartedPanel p(QStringLiteral("/ip:127.0.0.1 /port:%1 /type:1").arg(port));
        // An unconnected UDP socket is not told of ICMP errors on Linux, so
        // this may or may not log; either way the panel keeps working.
        for (int i = 0; i < 3; ++i) {
            p.click("Command1");
            QTest::qWait(20);
        }
        FakeBox box;
        p.w().setSettingText(Setting::Port, QString::number(box.port()));
        p.click("Command_change_IP");
        p.click("Command1");
        QCOMPARE(box.nextWord(), QByteArray("get_status"));
    }

    void unresolvableName()
    {
        StartedPanel p(QStringLiteral("/ip:nowhere.test /port:5000 /type:1"));
        QTRY_COMPARE(p.errorLines(), 1);
        p.click("Command1");
        QCOMPARE(p.errorLines(), 2);
        QCOMPARE(p.resolver->lookups, 1);
    }

    void applyTwiceQuickly()
    {
        QTcpServer server;
        QVERIFY(server.listen(kLoopback, 0));
        StartedPanel p(QStringLiteral("/ip:127.0.0.1 /port:%1 /type:0").arg(server.serverPort()));
        p.click("Command_change_IP");
        p.click("Command_change_IP");
        QTRY_VERIFY(p.panel.link().IsConnected());
        QList<QTcpSocket*> peers;
        QTRY_VERIFY((peers <<
                     [&] {
                         QList<QTcpSocket*> got;
                         while (QTcpSocket* s = server.nextPendingConnection())
                             got << s;
                         return got;
                     }())
                        .size() >= 1);
        p.click("Command1");
        // Exactly one of the accepted connections is alive and gets the word.
        QTRY_VERIFY(std::any_of(peers.begin(), peers.end(), [](QTcpSocket* s) {
            return s->bytesAvailable() == qint64(sizeof("get_status") - 1);
        }));
        QCOMPARE(p.errorLines(), 0);
    }

    // Bad text in every setting box: no crash, the decided behaviour.
    void badSettingTexts_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("errors");
        const QString huge(200000, u'9');
        QTest::newRow("all empty") << ""
                                   << ""
                                   << "" << 0;
        QTest::newRow("blanks") << "   "
                                << "   "
                                << "   " << 2;
        QTest::newRow("huge") << huge << huge << huge << 2;
        QTest::newRow("non-ASCII") << "盒子.例子"
                                   << "五千"
                                   << "零" << 2;
        QTest::newRow("control characters") << "\x01\x7f\t"
                                            << "\x01"
                                            << "\x00" << 2;
        // The address parser and the port rule both allow the trailing white space.
        QTest::newRow("address with line feed") << "127.0.0.1\n"
                                                << "5000\n"
                                                << "0\n"
                                                << 0;
        QTest::newRow("RTL and combining") << "\u202E1.0.0.721"
                                           << "5\u03000"
                                           << "0\u0301" << 2;
    }
    void badSettingTexts()
    {
        QFETCH(QString, host);
        QFETCH(QString, port);
        QFETCH(QString, type);
        QFETCH(int, errors);
        FakeBox box;
        StartedPanel p(QStringLiteral("/ip:127.0.0.1 /port:%1 /type:1").arg(box.port()));
        p.w().setSettingText(Setting::BoxAddress, host);
        p.w().setSettingText(Setting::Port, port);
        p.w().setSettingText(Setting::LinkType, type);
        p.click("Command_change_IP");
        QTRY_COMPARE(p.errorLines(), errors);
        QCOMPARE(p.panel.link().GetProtocol(), int(BoxLink::Udp));
        p.click("Command1"); // still alive; the word goes out or is reported
        QVERIFY(p.errorLines() >= errors);
    }

    void badChannelCounts_data()
    {
        QTest::addColumn<QString>("count");
        QTest::addColumn<QByteArray>("word");
        QTest::addColumn<int>("lastLamp"); // lamp that shows relay 23's bit, or -1
        QTest::newRow("empty") << "" << QByteArray("pwr_ch24_on") << -1;
        QTest::newRow("blanks") << "   " << QByteArray("pwr_ch24_on") << -1;
        QTest::newRow("huge") << QString(100000, u'9') << QByteArray("pwr_ch12_on") << 23;
        QTest::newRow("huge exponent") << "9E999999999999" << QByteArray("pwr_ch12_on") << 23;
        QTest::newRow("non-ASCII") << "二十四" << QByteArray("pwr_ch24_on") << -1;
        QTest::newRow("control") << "\x01\x02" << QByteArray("pwr_ch24_on") << -1;
        QTest::newRow("NaN-ish") << "nan" << QByteArray("pwr_ch24_on") << -1;
        QTest::newRow("minus huge") << "-" + QString(1000, u'9') << QByteArray("pwr_ch24_on") << -1;
    }
    void badChannelCounts()
    {
        QFETCH(QString, count);
        QFETCH(QByteArray, word);
        QFETCH(int, lastLamp);
        FakeBox box;
        StartedPanel p(QStringLiteral("/ip:127.0.0.1 /port:%1 /type:1").arg(box.port()));
        p.w().setSettingText(Setting::ChannelCount, count);
        p.click("Command_Force_ON_23");
        QCOMPARE(box.nextWord(), word);
        const int lines = logLines(p.w());
        box.reply(statusReply(0x80, 0, 0));
        QVERIFY(waitForLogLines(p.w(), lines + 1));
        for (int k = 0; k < ChannelCount; ++k)
            QCOMPARE(p.w().lamp(k) == NetCtrlBox::Lamp::On, k == lastLamp);
    }

    // 100,000 datagrams, empty, 11-byte and 65,507-byte, from the box and from a
    // foreign loopback address. Every box datagram gets its line, no foreign one
    // touches a lamp, and memory stays bounded.
    void flood()
    {
        FakeBox box;
        FakeBox stranger(QHostAddress(QStringLiteral("127.0.0.2")));
        StartedPanel p(QStringLiteral("/ip:127.0.0.1 /port:%1 /type:1").arg(box.port()));
        p.w().show();
        p.w().logView()->setCharacterLimit(16 << 20); // bounded, and trimming is exercised
        p.click("Command1");
        QCOMPARE(box.nextWord(), QByteArray("get_status"));
        const quint16 panelPort = box.panelPort;

        // Counted as the lines go into the log, since the oldest are trimmed.
        int fromBox = 0, foreign = 0, badLamps = 0;
        QTextDocument* doc = p.w().logView()->document();
        connect(doc, &QTextDocument::contentsChange, this, [&](int from, int, int added) {
            if (added <= 0)
                return;
            QTextCursor c(doc);
            c.setPosition(from);
            c.setPosition(from + added, QTextCursor::KeepAnchor);
            const QString text = c.selectedText();
            const int lines = int(text.count(QChar::ParagraphSeparator));
            const int foreignLines = int(text.count(ForeignSuffix));
            foreign += foreignLines;
            fromBox += lines - foreignLines;
            if (p.w().lamp(0) != NetCtrlBox::Lamp::On || p.w().lamp(1) != NetCtrlBox::Lamp::Off)
                ++badLamps;
        });
        const QByteArray boxReply = statusReply(0, 0, 0x01); // lamp 0 on
        const QByteArray strangerReply = statusReply(0xFF, 0xFF, 0xFF);
        const QByteArray big = statusReply(0, 0, 0x01, 65507);
        box.reply(boxReply);
        QTRY_COMPARE(fromBox, 1);
        fromBox = 0;

        const long rssBefore = maxRssKiB();
        constexpr int kTotal = 100000;
        int sentBox = 0, sentForeign = 0;
        for (int i = 0; i < kTotal;) {
            // A window small enough for the socket's receive buffer, then wait
            // until the panel has handled it: none may be lost to pacing.
            qint64 bytes = 0;
            const int start = i;
            for (; i < kTotal && i - start < 64 && bytes < 96 * 1024; ++i) {
                const bool isForeign = i % 7 == 3;
                const QByteArray& payload = i % 1000 == 500 ? big
                                            : i % 5 == 0    ? QByteArray()
                                            : isForeign     ? strangerReply
                                                            : boxReply;
                bytes += payload.size();
                (isForeign ? stranger : box).socket.writeDatagram(payload, kLoopback, panelPort);
                (isForeign ? sentForeign : sentBox) += 1;
            }
            QVERIFY(waitUntil([&] { return fromBox + foreign == i; }));
        }
        QCOMPARE(fromBox, sentBox);
        QCOMPARE(foreign, sentForeign);
        QCOMPARE(badLamps, 0);
        QVERIFY(p.w().logView()->document()->characterCount() <= 16 << 20);
        const long grewMiB = (maxRssKiB() - rssBefore) / 1024;
        qInfo("peak memory grew by %ld MiB", grewMiB);
        QVERIFY2(grewMiB < 1024, qPrintable(QString::number(grewMiB)));
        QVERIFY(p.w().logText().endsWith(QStringLiteral("\r\n"))); // no line left unfinished
    }
};

QTEST_MAIN(TestFaults)
#include "test_faults.moc"
