/*
 * Checks reply decoding against fixed byte strings: which lamps a status reply lights in the
 * paired and single channel modes, the uppercase hex dump of any reply, and the log line
 * DescribeReply builds with the lamps it attaches. DescribeReply is expected to give lamps only
 * for a reply from the box's address that is long enough to decode. Any other sender's reply is
 * marked with ForeignSuffix.
 */
#include "link/reply.h"
#include "tests/common/loopback.h"

#include <QTest>

class TestReply : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void lamps_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("paired");
        QTest::addColumn<QString>("on");
        // In paired mode each bit is one lamp, counted from the low bit up: byte 10 holds lamps 0
        // to 7, byte 9 lamps 8 to 15 and byte 8 lamps 16 to 23. So 0x80 in byte 8 is lamp 23.
        QTest::newRow("paired byte10 01") << statusReply(0, 0, 0x01) << true << "0";
        QTest::newRow("paired byte10 80") << statusReply(0, 0, 0x80) << true << "7";
        QTest::newRow("paired byte9 01") << statusReply(0, 0x01, 0) << true << "8";
        QTest::newRow("paired byte8 80") << statusReply(0x80, 0, 0) << true << "23";
        QTest::newRow("paired all")
            << statusReply(0xFF, 0xFF, 0xFF) << true
            << "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23";
        // In single mode only the even bits count, and each byte gives four lamps. 0x55 sets bits
        // 0, 2, 4 and 6, which are lamps 0 to 3, while 0xAA sets only odd bits and lights nothing.
        // Byte 9 gives lamps 8 to 11 and byte 8 lamps 16 to 19, so bit 6 of byte 8 is lamp 19.
        QTest::newRow("single 55") << statusReply(0, 0, 0x55) << false << "0,1,2,3";
        QTest::newRow("single AA") << statusReply(0, 0, 0xAA) << false << "";
        QTest::newRow("single all")
            << statusReply(0xFF, 0xFF, 0xFF) << false << "0,1,2,3,8,9,10,11,16,17,18,19";
        QTest::newRow("single byte8 bit6") << statusReply(0x40, 0, 0) << false << "19";
        // Bytes past the eleventh do not change the lamps.
        QTest::newRow("20 bytes, trailing ignored") << statusReply(0, 0x02, 0, 20) << true << "9";
        QTest::newRow("header ignored") << statusReply(0, 0, 0) << true << "";
    }
    void lamps()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, paired);
        QFETCH(QString, on);
        const auto l = DecodeLamps(bytes, paired ? ChannelMode::Paired : ChannelMode::Single);
        QVERIFY(l.has_value());
        QCOMPARE(lampsOn(*l), on);
    }

    void shortRepliesAreNotDecoded()
    {
        // Eleven bytes is the least that decodes. Every shorter length gives nothing even with all
        // bits set, while eleven zero bytes decode to no lamps lit.
        for (int n = 0; n < 11; ++n)
            QVERIFY(!DecodeLamps(QByteArray(n, '\xFF'), ChannelMode::Paired).has_value());
        QVERIFY(DecodeLamps(QByteArray(11, '\0'), ChannelMode::Single).has_value());
    }

    void dump_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("dump");
        // The dump is two uppercase hex digits per byte with no separator, so it is always twice
        // the byte count, and empty input gives an empty string.
        QTest::newRow("five") << QByteArray("\x00\x0A\x0B\x10\xFF", 5) << "000A0B10FF";
        QTest::newRow("empty") << QByteArray() << "";
        QTest::newRow("eleven") << QByteArray(11, '\x01') << QString(11, u'0').replace(u'0', "01");
        QTest::newRow("twenty") << QByteArray(20, '\xab') << QStringLiteral("AB").repeated(20);
    }
    void dump()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, dump);
        QCOMPARE(HexDump(bytes), dump);
        QCOMPARE(HexDump(bytes).size(), 2 * bytes.size());
    }

    void line_data()
    {
        QTest::addColumn<QDateTime>("when");
        QTest::addColumn<bool>("fromBox");
        QTest::addColumn<QString>("line");
        // The line puts the date month first, then two spaces, the time, the sender's address and
        // the hex dump, and ends in CRLF. A reply not from the box gets the foreign suffix before
        // the line end.
        const QDateTime newYear(QDate(2025, 1, 1), QTime(9, 5, 3));
        QTest::newRow("box") << newYear << true
                             << QStringLiteral(
                                    "01-01-2025  09:05:03 接收到 127.0.0.1 信息: 010BFF\r\n");
        QTest::newRow("foreign")
            << QDateTime(QDate(2024, 12, 31), QTime(23, 59, 59)) << false
            << QStringLiteral(
                   "12-31-2024  23:59:59 接收到 127.0.0.1 信息: 010BFF (已忽略:非盒子地址)\r\n");
    }
    void line()
    {
        QFETCH(QDateTime, when);
        QFETCH(bool, fromBox);
        QFETCH(QString, line);
        const Reply r{QByteArray("\x01\x0B\xFF"), QStringLiteral("127.0.0.1"), fromBox};
        QCOMPARE(DescribeReply(r, ChannelMode::Paired, when).line, line);
    }

    // Only the box's replies of 11 bytes or more set lamps, in the mode given.
    void describedLamps_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("fromBox");
        QTest::addColumn<bool>("paired");
        QTest::addColumn<QString>("on"); // "-" for no lamps
        // The same status reads differently in the two modes: paired lights lamps 0, 1 and 23,
        // single only lamp 0, because bit 1 of byte 10 and bit 7 of byte 8 are odd bits.
        QTest::newRow("box, paired") << statusReply(0x80, 0, 0x03) << true << true << "0,1,23";
        QTest::newRow("box, single") << statusReply(0x80, 0, 0x03) << true << false << "0";
        QTest::newRow("box, short") << QByteArray(10, '\xff') << true << true << "-";
        QTest::newRow("foreign") << statusReply(0xFF, 0xFF, 0xFF) << false << true << "-";
    }
    void describedLamps()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, fromBox);
        QFETCH(bool, paired);
        QFETCH(QString, on);
        const ReplyView v =
            DescribeReply({bytes, QStringLiteral("127.0.0.1"), fromBox},
                          paired ? ChannelMode::Paired : ChannelMode::Single, QDateTime());
        QCOMPARE(v.lamps ? lampsOn(*v.lamps) : QStringLiteral("-"), on);
        // Whatever the lamps, the line still ends in the dump, with the foreign suffix only for a
        // reply from another address.
        QVERIFY(v.line.endsWith(HexDump(bytes) + (fromBox ? QString() : ForeignSuffix) + "\r\n"));
    }
};

QTEST_GUILESS_MAIN(TestReply)
#include "test_reply.moc"
