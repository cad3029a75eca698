#include "link/reply.h"
#include "tests/common/startedpanel.h"

#include <QTest>
#include <QTextDocument>

#include <thread>

// Replies reach the window at most once a frame, all that came since in one
// insertion. The log and the lamps must end up exactly as if each reply had
// been handled on its own.
namespace {

const QString kBox = QStringLiteral("127.0.0.1");

QString lineOf(const QByteArray& reply)
{
    return DescribeReply({reply, kBox, true}, ChannelMode::Paired, kClock).line;
}

// Sends all replies back to back and waits until the log has them.
[[nodiscard]] bool burst(StartedPanel& s, const QList<QByteArray>& replies)
{
    const int lines = logLines(s.w());
    for (const QByteArray& r : replies)
        s.box.reply(r);
    return waitForLogLines(s.w(), lines + int(replies.size()));
}

// Starts the panel and lets it send its first word, so the box knows where to answer.
void firstWord(StartedPanel& s)
{
    s.panel.Command1_Click();
    QCOMPARE(s.box.nextWord(), QByteArray("get_status"));
}

QList<QByteArray> someReplies(int n)
{
    QList<QByteArray> replies;
    for (int i = 0; i < n; ++i)
        replies << (i % 17 == 5 ? QByteArray("\x01\x02", 2) // too short: keeps the lamps
                                : statusReply(quint8(i), quint8(255 - i), quint8(i * 7)));
    return replies;
}

} // namespace

class TestReplyBatch : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void burstLogsEveryReply()
    {
        StartedPanel s;
        firstWord(s);
        s.w().show();
        const QString before = s.w().logText();
        int insertions = 0;
        connect(s.w().logView()->document(), &QTextDocument::contentsChange, this,
                [&] { ++insertions; });
        const QList<QByteArray> replies = someReplies(100);
        QVERIFY(burst(s, replies));
        QString expected = before;
        for (const QByteArray& r : replies)
            expected += lineOf(r);
        QCOMPARE(s.w().logText(), expected);
        QVERIFY2(insertions < 50, qPrintable(QString::number(insertions)));
        QCOMPARE(s.w().logView()->textCursor().position(),
                 s.w().logView()->document()->characterCount() - 1);
        // The lamps show the last reply that could be decoded.
        const auto lamps = DecodeLamps(replies.last(), ChannelMode::Paired);
        QVERIFY(lamps);
        QCOMPARE(lampsOn(s.w()), lampsOn(*lamps));
    }

    // The oldest lines go as when every line is added on its own.
    void trimsAsLineByLine()
    {
        StartedPanel s;
        firstWord(s);
        constexpr qsizetype kLimit = 3000;
        s.w().logView()->setCharacterLimit(kLimit);
        ActivityLogView lineByLine;
        lineByLine.setCharacterLimit(kLimit);
        lineByLine.AppendLog(s.w().logText());
        const QList<QByteArray> replies = someReplies(150);
        const int lines = logLines(s.w());
        for (const QByteArray& r : replies)
            s.box.reply(r);
        for (const QByteArray& r : replies)
            lineByLine.AppendLog(lineOf(r));
        QVERIFY(QTest::qWaitFor([&] { return s.w().logText().endsWith(lineOf(replies.last())); }));
        QVERIFY(logLines(s.w()) < lines + replies.size()); // trimmed
        QCOMPARE(s.w().logText(), lineByLine.logText());
    }

    // An error is logged after the replies that came before it.
    void errorKeepsItsPlace()
    {
        StartedPanel s;
        firstWord(s);
        const QString before = s.w().logText();
        const QList<QByteArray> replies = someReplies(3);
        QVERIFY(burst(s, replies));
        for (const QByteArray& r : replies)
            s.box.reply(r);
        QTest::qWait(50); // in the link, perhaps not yet shown
        Q_EMIT s.panel.link().Error(1, QStringLiteral("x"));
        QString expected = before;
        for (int round = 0; round < 2; ++round)
            for (const QByteArray& r : replies)
                expected += lineOf(r);
        QCOMPARE(s.w().logText(), expected + ErrorLine);
    }

    // The window's thread is held up for half a second while 20,000 replies
    // come: every one is logged afterwards, in order.
    void busyWindowLosesNothing()
    {
        StartedPanel s;
        firstWord(s);
        const int lines = logLines(s.w());
        constexpr int kCount = 20000;
        std::thread sender([&] {
            QUdpSocket socket;
            for (int i = 0; i < kCount; ++i) {
                socket.writeDatagram(statusReply(quint8(i >> 16), quint8(i >> 8), quint8(i)),
                                     s.box.panelAddress, s.box.panelPort);
                if (i % 200 == 199) // about 40,000 a second
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        QThread::msleep(500);
        sender.join();
        QVERIFY(waitForLogLines(s.w(), lines + kCount, 10000));
        const QStringList logged = s.w().logText().split(QStringLiteral("\r\n"));
        for (int i = 0; i < kCount; ++i)
            QCOMPARE(logged[lines + i].right(22),
                     HexDump(statusReply(quint8(i >> 16), quint8(i >> 8), quint8(i))));
        QCOMPARE(lampsOn(s.w()),
                 lampsOn(*DecodeLamps(statusReply(0, quint8((kCount - 1) >> 8), quint8(kCount - 1)),
                                      ChannelMode::Paired)));
    }
};

QTEST_MAIN(TestReplyBatch)
#include "test_replybatch.moc"
