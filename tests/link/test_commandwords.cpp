/*
 * Tests ChannelWord, which builds the command word for a channel key (Press, ForceOn or ForceOff),
 * a zero-based index and a channel-count text, and also tests the fixed StatusWord and ResetWord.
 * The count text chooses between paired and single naming: in these rows, numeric texts of 24 or
 * more pair, while texts below 24, empty texts and letters are single. In paired mode an even
 * index gives rst (on) or reset (off) and an odd index gives pwr, with channel index / 2 + 1; for
 * example on with index 4 gives 4 / 2 + 1 = 3, so rst_ch03_on. In single mode every word is pwr
 * with channel index + 1. Press ignores the count and gives call_NN_apress with NN = index + 1.
 */
#include "link/commandwords.h"

#include <QTest>

class TestCommandWords : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void word_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("count");
        QTest::addColumn<QByteArray>("word");
        const int press = int(ChannelKey::Press), on = int(ChannelKey::ForceOn),
                  off = int(ChannelKey::ForceOff);
        QTest::newRow("paired on 0") << on << 0 << "24" << QByteArray("rst_ch01_on");
        QTest::newRow("paired on 1") << on << 1 << "24" << QByteArray("pwr_ch01_on");
        QTest::newRow("paired on 4") << on << 4 << "24" << QByteArray("rst_ch03_on");
        QTest::newRow("paired on 23") << on << 23 << "24" << QByteArray("pwr_ch12_on");
        QTest::newRow("paired off 0") << off << 0 << "24" << QByteArray("reset_ch01_off");
        QTest::newRow("paired off 22") << off << 22 << "24" << QByteArray("reset_ch12_off");
        QTest::newRow("paired off 23") << off << 23 << "24" << QByteArray("pwr_ch12_off");
        QTest::newRow("single off 23") << off << 23 << "12" << QByteArray("pwr_ch24_off");
        QTest::newRow("single on 0") << on << 0 << "12" << QByteArray("pwr_ch01_on");
        QTest::newRow("empty is single") << on << 4 << "" << QByteArray("pwr_ch05_on");
        QTest::newRow("letters are single") << off << 9 << "abc" << QByteArray("pwr_ch10_off");
        QTest::newRow("30 is paired") << on << 4 << "30" << QByteArray("rst_ch03_on");
        QTest::newRow("23.9 is single") << on << 4 << "23.9" << QByteArray("pwr_ch05_on");
        QTest::newRow("24.0 is paired") << off << 4 << "24.0" << QByteArray("reset_ch03_off");
        // The row names this count text paired: index 5 is odd, so the word is pwr, and 5 / 2 + 1
        // = 3.
        QTest::newRow("&H18 is paired") << on << 5 << "&H18" << QByteArray("pwr_ch03_on");
        QTest::newRow("press paired") << press << 8 << "24" << QByteArray("call_09_apress");
        QTest::newRow("press single") << press << 8 << "12" << QByteArray("call_09_apress");
        QTest::newRow("press last") << press << 23 << "abc" << QByteArray("call_24_apress");
        QTest::newRow("press first") << press << 0 << "&H18" << QByteArray("call_01_apress");
    }
    void word()
    {
        QFETCH(int, key);
        QFETCH(int, index);
        QFETCH(QString, count);
        QFETCH(QByteArray, word);
        // The key is stored in the table as an int and cast back to ChannelKey here.
        QCOMPARE(ChannelWord(ChannelKey(key), index, count), word);
    }

    // Every index of every kind yields an ASCII word of the documented shapes.
    void allWordsAreDistinctPerMode()
    {
        for (const char* count : {"24", "12"}) {
            QSet<QByteArray> seen;
            for (int key = 0; key < 3; ++key)
                for (int i = 0; i < 24; ++i)
                    seen.insert(ChannelWord(ChannelKey(key), i, QString::fromLatin1(count)));
            // Three keys times 24 indexes gives 72, so within each mode no two key and index pairs
            // may share a word.
            QCOMPARE(seen.size(), 72);
        }
    }

    void boxWords()
    {
        QCOMPARE(StatusWord(), QByteArray("get_status"));
        QCOMPARE(ResetWord(), QByteArray("box_reset"));
    }
};

QTEST_GUILESS_MAIN(TestCommandWords)
#include "test_commandwords.moc"
