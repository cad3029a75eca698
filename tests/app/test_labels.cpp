#include "app/channel.h"
#include "app/labels.h"
#include "tests/common/specialfiles.h"

#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

namespace {

QByteArray gbk(const QString& s)
{
    // Encodes test text as GBK, so that rows can hand the decoder bytes that are not UTF-8.
    QStringEncoder enc("GBK");
    return enc.encode(s);
}

// "通道1" to "通道24".
QStringList channelNames()
{
    QStringList names;
    for (int i = 1; i <= 24; ++i)
        names.append(QStringLiteral("通道%1").arg(i));
    return names;
}

// The first labels followed by empty ones, 24 in all.
QStringList padded(QStringList first)
{
    while (first.size() < 24)
        first.append(QString());
    return first;
}

} // namespace

class TestLabels : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void decode_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("first"); // the first labels; the rest must be empty
        QTest::newRow("empty file") << QByteArray() << QStringList{};
        QTest::newRow("CR LF") << gbk(QStringLiteral("机房A\r\n机房B\r\n"))
                               << QStringList{"机房A", "机房B"};
        QTest::newRow("CR alone") << QByteArray("a\rb\rc") << QStringList{"a", "b", "c"};
        QTest::newRow("LF alone") << QByteArray("a\nb\n") << QStringList{"a", "b"};
        // LF then CR counts as two line ends, so an empty label sits between a and b.
        QTest::newRow("LF CR is two ends") << QByteArray("a\n\rb") << QStringList{"a", "", "b"};
        // An empty first line still takes the first slot; blank lines are never dropped.
        QTest::newRow("empty first line") << QByteArray("\r\nB") << QStringList{"", "B"};
        QTest::newRow("leading blanks kept")
            << gbk(QStringLiteral("  机房C\r\n")) << QStringList{"  机房C"};
        QTest::newRow("GBK") << gbk(QStringLiteral("机房A\r\n配电柜"))
                             << QStringList{"机房A", "配电柜"};
        QTest::newRow("UTF-8") << QStringLiteral("机房A\n配电柜").toUtf8()
                               << QStringList{"机房A", "配电柜"};
        QTest::newRow("UTF-8 with BOM")
            << QByteArray("\xEF\xBB\xBF") + QStringLiteral("机房A").toUtf8()
            << QStringList{"机房A"};
        // Bytes that are not valid UTF-8 make the whole text decode as GBK.
        QTest::newRow("invalid UTF-8 is GBK")
            << QByteArray("\xB0\xA1\r\nx") << QStringList{QStringLiteral("啊"), "x"};
        // The code page comes from the 24 lines that are used, line 24 included.
        QTest::newRow("stray byte after line 24")
            << channelNames().join(u'\n').toUtf8() + "\n\xFF\xB0\r\n"
            << channelNames();
        QTest::newRow("GBK in line 24")
            << QByteArray("a\n").repeated(23) + "\xB0\xA1"
            << QStringList(23, QStringLiteral("a")) + QStringList{QStringLiteral("啊")};
        // The long line is cut to MaxLabelLength characters, and the label after it is still
        // found.
        QTest::newRow("long line cut")
            << QByteArray(5000, 'x') + "\r\nB" << QStringList{QString(MaxLabelLength, u'x'), "B"};
        // A long line is cut inside a character and its rest is never looked at:
        // neither the broken character nor a stray byte after it make it GBK.
        QTest::newRow("long UTF-8 line")
            << QStringLiteral("机").repeated(1500).toUtf8() + "\xFF\n" +
                   QStringLiteral("机房").toUtf8()
            << QStringList{QStringLiteral("机").repeated(MaxLabelLength), QStringLiteral("机房")};
        // Here the cut counts decoded characters, not GBK bytes: 3000 two-byte characters give
        // MaxLabelLength of them.
        QTest::newRow("long GBK line")
            << gbk(QStringLiteral("机").repeated(3000)) + "\n" + gbk(QStringLiteral("机房"))
            << QStringList{QStringLiteral("机").repeated(MaxLabelLength), QStringLiteral("机房")};
        // The emoji takes two UTF-16 units and would make the label MaxLabelLength + 1 units long.
        // The whole character is dropped, not half of it.
        QTest::newRow("cut between characters")
            << QByteArray(MaxLabelLength - 1, 'a') + QStringLiteral("\U0001F600").toUtf8()
            << QStringList{QString(MaxLabelLength - 1, u'a')};
    }
    void decode()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, first);
        // The decoder always returns 24 labels, so padded() turns each row's leading labels into
        // the full list.
        QCOMPARE(DecodeLabels(bytes), padded(first));
    }

    void onlyTwentyFourLinesAreRead()
    {
        QByteArray bytes;
        for (int i = 1; i <= 30; ++i)
            bytes += "L" + QByteArray::number(i) + "\r\n";
        const QStringList labels = DecodeLabels(bytes);
        QCOMPARE(labels.size(), 24);
        QCOMPARE(labels.last(), QStringLiteral("L24"));
    }

    void readFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("name.txt"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(gbk(QStringLiteral("a\r\n\r\n机房A")));
        f.close();
        // A missing file and a folder each still yield 24 labels.
        QCOMPARE(ReadLabels(path).mid(0, 3), (QStringList{"a", "", "机房A"}));
        QCOMPARE(ReadLabels(dir.filePath(QStringLiteral("missing.txt"))),
                 QStringList(24, QString()));
        QCOMPARE(ReadLabels(dir.path()).size(), 24); // a folder, not a file
    }

    void readSpecialFile_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char* kind : {"fifo", "dev-zero", "folder", "missing"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }
    // Anything but a regular file under the name gives empty labels at once:
    // nothing waits for a writer or reads an endless device.
    void readSpecialFile()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("name.txt"));
        QVERIFY(makeSpecialFile(kind, path));
        QStringList labels;
        // The read runs under returnsDespiteFifo and must give 24 empty labels for every kind.
        QVERIFY(returnsDespiteFifo(path, [&] { labels = ReadLabels(path); }));
        QCOMPARE(labels, QStringList(24, QString()));
    }

    void readLongLines_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qint64>("size"); // the file is then made this long (with zero bytes)
        QTest::addColumn<QStringList>("first");
        // 200 << 20 is 209,715,200 bytes, far more than the reader may take.
        constexpr qint64 huge = 200 << 20;
        // Space added by resize reads as zero bytes, so the huge line decodes to NUL characters
        // cut at MaxLabelLength.
        const QString zeros(MaxLabelLength, QChar(0));
        QTest::newRow("one 200 MB line") << QByteArray() << huge << QStringList{zeros};
        QTest::newRow("200 MB line after two")
            << QByteArray("A\r\nB\r\n") << huge << QStringList{"A", "B", zeros};
        // A line cut at MaxLabelLength is skipped up to its line end, so B and C still get their
        // own labels.
        QTest::newRow("10 KiB line skipped")
            << QByteArray(10240, 'x') + "\nB\nC" << qint64(0)
            << QStringList{QString(MaxLabelLength, u'x'), "B", "C"};
        // What follows a line longer than the whole read is never reached.
        QTest::newRow("line past the bound")
            << QByteArray(MaxLabelFileBytes, 'x') + "\nB" << qint64(0)
            << QStringList{QString(MaxLabelLength, u'x')};
        QTest::newRow("stray bytes after line 24")
            << channelNames().join(u"\r\n").toUtf8() + "\r\n\xFF" << qint64(1 << 20)
            << channelNames();
    }
    // A huge file is read only as far as 24 labels can need.
    void readLongLines()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(qint64, size);
        QFETCH(QStringList, first);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("name.txt"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(bytes), bytes.size());
        if (size > 0)
            QVERIFY(f.resize(size)); // sparse: costs no disk
        f.close();
        QCOMPARE(ReadLabels(path), padded(first));
    }

    void caption_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("caption");
        // A caption is the label, then the 1-based channel number in two digits, then the key's
        // word: index 2 gives 03, 11 gives 12 and 23 gives 24.
        QTest::newRow("press") << int(ChannelKey::Press) << 2 << "机房A"
                               << "机房A03开关";
        QTest::newRow("on") << int(ChannelKey::ForceOn) << 2 << "机房A"
                            << "机房A03开机";
        QTest::newRow("off") << int(ChannelKey::ForceOff) << 2 << "机房A"
                             << "机房A03关机";
        // An empty label leaves only the number and the word.
        QTest::newRow("empty label") << int(ChannelKey::Press) << 11 << ""
                                     << "12开关";
        QTest::newRow("blanks kept") << int(ChannelKey::ForceOff) << 23 << "  x"
                                     << "  x24关机";
    }
    void caption()
    {
        QFETCH(int, key);
        QFETCH(int, index);
        QFETCH(QString, label);
        QFETCH(QString, caption);
        QCOMPARE(ButtonCaption(ChannelKey(key), index, label), caption);
    }
};

// Runs the tests without a GUI. The moc include is needed because the Q_OBJECT class is declared
// in this .cpp file.
QTEST_GUILESS_MAIN(TestLabels)
#include "test_labels.moc"
