#include "link/boxlink.h"
#include "link/inbox.h"
#include "tests/common/loopback.h"
#include "tests/common/replyreader.h"

#include <QTest>

#include <atomic>
#include <thread>

// How the link hands replies over from its receiving thread: every one, in
// order, once, whatever the caller's thread is doing; and never falling
// silent after a flood.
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
            if (box.nextWord() != "get_status")
                qFatal("the link sent nothing");
        }
    };

private Q_SLOTS:
    // Chains of replies, each answered reply bringing the next, of several
    // lengths; after each chain a lone datagram must still be heard: QUdpSocket
    // signals no more once a readyRead goes by without a read.
    void hearsAfterFloods()
    {
        Bound b;
        ReplyReader replies(b.link);
        for (const int chain : {700, 1000, 1300, 1600, 2100}) {
            b.box.reply(statusReply(0, 0, 1));
            for (int i = 1; i < chain; ++i) {
                QVERIFY(replies.next());
                b.box.reply(statusReply(0, 0, 1));
            }
            QVERIFY(replies.next());
            QTest::qWait(20); // let whatever else was started run dry
            b.box.reply(statusReply(0, 0, 2));
            const std::optional<Reply> lone = replies.next();
            QVERIFY(lone);
            QCOMPARE(lone->bytes, statusReply(0, 0, 2));
            QVERIFY(!replies.next(50));
        }
    }

    // The caller's thread sleeps while a burst comes in: nothing is lost, and
    // the replies come out in order, each once.
    void blockedCallerLosesNothing()
    {
        Bound b;
        constexpr int kCount = 20000;
        std::thread sender([&] {
            QUdpSocket s;
            // From the box's address, so the replies count as the box's.
            for (int i = 0; i < kCount; ++i) {
                QByteArray r = statusReply(0, 0, 0);
                r.append(reinterpret_cast<const char*>(&i), sizeof i);
                s.writeDatagram(r, b.box.panelAddress, b.box.panelPort);
                if (i % 200 == 199) // about 40,000 a second
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        QThread::msleep(500);
        sender.join();
        ReplyReader replies(b.link);
        for (int i = 0; i < kCount; ++i) {
            const std::optional<Reply> r = replies.next();
            QVERIFY2(r, qPrintable(QStringLiteral("reply %1 missing").arg(i)));
            int n = -1;
            memcpy(&n, r->bytes.constData() + 11, sizeof n);
            QCOMPARE(n, i);
        }
        QVERIFY(!replies.next(50));
    }

    // The inbox hands out at most what was asked for, never less than one
    // reply, and tells when the receiver may go on.
    void inboxTakesInPieces()
    {
        Inbox inbox;
        QList<Reply> batch{{QByteArray(100, 'a'), {}, true},
                           {QByteArray(100, 'b'), {}, true},
                           {QByteArray(100, 'c'), {}, true}};
        QVERIFY(inbox.put(batch, 300));
        QVERIFY(batch.isEmpty());
        QList<Reply> more{{QByteArray(1, 'd'), {}, true}};
        QVERIFY(!inbox.put(more, 1)); // told once until taken
        QCOMPARE(inbox.received(), quint64(4));

        Inbox::Taken t = inbox.take(150);
        QCOMPARE(t.replies.size(), 1);
        QVERIFY(t.more);
        t = inbox.take(1, 2); // at least one, but not past reply number 2
        QCOMPARE(t.replies.size(), 1);
        QCOMPARE(t.replies[0].bytes, QByteArray(100, 'b'));
        t = inbox.take(1000, 2);
        QCOMPARE(t.replies.size(), 0);
        t = inbox.take(1000);
        QCOMPARE(t.replies.size(), 2);
        QVERIFY(!t.more);
        QVERIFY(!t.resumeReceiver);
        QVERIFY(!inbox.full());
    }
};

QTEST_GUILESS_MAIN(TestArrivalPass)
#include "test_arrivalpass.moc"
