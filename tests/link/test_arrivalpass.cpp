#include "link/boxlink.h"
#include "tests/common/loopback.h"

#include <QTest>

// How the link hands over datagrams: in read passes, each closed by
// DataArrivalEnd, and never falling silent after a long pass.
class TestArrivalPass : public QObject
{
    Q_OBJECT

    // A link on a loopback port, with a box peer that knows the link's port.
    struct Bound {
        FakeBox box;
        BoxLink link;
        Bound()
        {
            ApplyLinkSettings(link, QStringLiteral("127.0.0.1"), QString::number(box.port()),
                              QStringLiteral("1"));
            link.Send("get_status");
            QCOMPARE(box.nextWord(), QByteArray("get_status"));
        }
    };

private Q_SLOTS:
    void endClosesEachPass()
    {
        Bound b;
        QStringList events;
        connect(&b.link, &BoxLink::DataArrival, this, [&] {
            events << (b.link.InArrivalPass() ? QStringLiteral("arrival")
                                              : QStringLiteral("arrival outside a pass"));
        });
        connect(&b.link, &BoxLink::DataArrivalEnd, this, [&] {
            events << (b.link.InArrivalPass() ? QStringLiteral("end inside a pass")
                                              : QStringLiteral("end"));
        });
        for (int i = 0; i < 5; ++i)
            b.box.reply(statusReply(0, 0, quint8(i)));
        QTRY_COMPARE(events.count(QStringLiteral("arrival")), 5);
        QTRY_COMPARE(events.last(), QStringLiteral("end"));
        QCOMPARE(events.count(QStringLiteral("arrival outside a pass")), 0);
        QCOMPARE(events.count(QStringLiteral("end inside a pass")), 0);
        QVERIFY(!b.link.InArrivalPass());
    }

    // Datagrams keep coming while a pass runs (each arrival brings the next),
    // so passes end at their size limit with data still waiting. After each
    // chain a lone datagram must still be heard: QUdpSocket signals no more
    // once a readyRead goes by without a read. Chains of several lengths, so
    // that some end within one pass and some within the next.
    void hearsAfterFullPasses()
    {
        Bound b;
        int arrivals = 0, toSend = 0;
        connect(&b.link, &BoxLink::DataArrival, this, [&] {
            ++arrivals;
            if (toSend > 0) {
                --toSend;
                b.box.reply(statusReply(0, 0, 1));
            }
        });
        for (const int chain : {700, 1000, 1300, 1600, 2100}) {
            arrivals = 0;
            toSend = chain - 1;
            b.box.reply(statusReply(0, 0, 1));
            QTRY_COMPARE(arrivals, chain);
            QTest::qWait(20); // let whatever else was started run dry
            b.box.reply(statusReply(0, 0, 2));
            QTRY_COMPARE_WITH_TIMEOUT(arrivals, chain + 1, 3000);
            QCOMPARE(b.link.ReadReceived(), statusReply(0, 0, 2));
        }
    }
};

QTEST_GUILESS_MAIN(TestArrivalPass)
#include "test_arrivalpass.moc"
