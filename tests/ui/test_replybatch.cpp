#include "link/statusreply.h"
#include "tests/common/loopback.h"
#include "tests/common/silentdialogs.h"
#include "ui/activitylogview.h"
#include "ui/netctrlbox.h"
#include "ui/panel.h"

#include <QTest>
#include <QTextDocument>

// The replies of one read pass are logged with one insertion. The log and the
// lamps must end up exactly as if each reply had been handled on its own.
namespace {

const QDateTime kClock(QDate(2025, 1, 1), QTime(9, 5, 3));
const QString kBox = QStringLiteral("127.0.0.1");

struct Started {
    FakeBox box;
    Panel panel;
    int arrivals = 0;

    explicit Started(bool fixedClock = true)
    {
        if (fixedClock)
            panel.setClock([] { return kClock; });
        panel.setDialogs(SilentDialogs());
        panel.Form_Load(QStringLiteral("/ip:127.0.0.1 /port:%1 /type:1").arg(box.port()));
        QObject::connect(&panel.link(), &BoxLink::DataArrival, &panel, [this] { ++arrivals; });
        panel.Command1_Click();
        QCOMPARE(box.nextWord(), QByteArray("get_status"));
    }
    NetCtrlBox& w() { return panel.window(); }
    // Sends all replies back to back, so they wait together for one read pass.
    void burst(const QList<QByteArray>& replies)
    {
        arrivals = 0;
        for (const QByteArray& r : replies)
            box.reply(r);
        QTRY_COMPARE(arrivals, int(replies.size()));
    }
};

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
    void passLogsEveryReply()
    {
        Started s;
        s.w().show();
        const QString before = s.w().logText();
        int insertions = 0;
        connect(s.w().logView()->document(), &QTextDocument::contentsChange, this,
                [&] { ++insertions; });
        const QList<QByteArray> replies = someReplies(100);
        s.burst(replies);
        QString expected = before;
        for (const QByteArray& r : replies)
            expected += ReplyLine(kClock, kBox, r);
        QCOMPARE(s.w().logText(), expected);
        QVERIFY2(insertions < 50, qPrintable(QString::number(insertions)));
        QCOMPARE(s.w().logView()->textCursor().position(),
                 s.w().logView()->document()->characterCount() - 1);
        // The lamps show the last reply that could be decoded.
        const auto lamps = DecodeLamps(replies.last(), ChannelMode::Paired);
        QVERIFY(lamps);
        for (int k = 0; k < LampCount; ++k)
            QCOMPARE(s.w().lamp(k), (*lamps)[k] ? NetCtrlBox::Lamp::On : NetCtrlBox::Lamp::Off);
    }

    // The oldest lines go right after the line that crosses the limit, as
    // when every line is added on its own.
    void trimsAsLineByLine()
    {
        Started s;
        constexpr qsizetype kLimit = 3000;
        s.w().logView()->setCharacterLimit(kLimit);
        ActivityLogView lineByLine;
        lineByLine.setCharacterLimit(kLimit);
        lineByLine.AppendLog(s.w().logText());
        const QList<QByteArray> replies = someReplies(150);
        s.burst(replies);
        for (const QByteArray& r : replies)
            lineByLine.AppendLog(ReplyLine(kClock, kBox, r));
        QVERIFY(!lineByLine.logText().startsWith(QStringLiteral("/IP:"))); // trimmed
        QCOMPARE(s.w().logText(), lineByLine.logText());
    }

    // An error raised amid a pass is logged after the replies before it.
    void errorKeepsItsPlace()
    {
        Started s;
        const QString before = s.w().logText();
        BoxLink& link = s.panel.link();
        int seen = 0;
        connect(&link, &BoxLink::DataArrival, this, [&] {
            if (++seen == 3)
                Q_EMIT link.Error(1, QStringLiteral("x"));
        });
        const QList<QByteArray> replies = someReplies(6);
        s.burst(replies);
        QString expected = before;
        for (int i = 0; i < replies.size(); ++i) {
            expected += ReplyLine(kClock, kBox, replies[i]);
            if (i == 2)
                expected += ErrorLine;
        }
        QCOMPARE(s.w().logText(), expected);
    }

    // Without a clock set, a reply line shows the local time it was read at.
    void lineShowsLocalTime()
    {
        Started s(false);
        const QString before = s.w().logText();
        const QByteArray reply = statusReply(0, 0, 1);
        const QDateTime earliest = QDateTime::currentDateTime();
        s.burst({reply});
        const QDateTime latest = QDateTime::currentDateTime();
        const QString line = s.w().logText().mid(before.size());
        QVERIFY2(line == ReplyLine(earliest, kBox, reply) || line == ReplyLine(latest, kBox, reply),
                 qPrintable(line));
    }
};

QTEST_MAIN(TestReplyBatch)
#include "test_replybatch.moc"
