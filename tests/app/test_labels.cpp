#include "app/channel.h"
#include "app/labels.h"

#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

namespace {

QByteArray gbk(const QString& s)
{
    QStringEncoder enc("GBK");
    return enc.encode(s);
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
        QTest::newRow("LF CR is two ends") << QByteArray("a\n\rb") << QStringList{"a", "", "b"};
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
        QTest::newRow("invalid UTF-8 is GBK")
            << QByteArray("\xB0\xA1\r\nx") << QStringList{QStringLiteral("啊"), "x"};
    }
    void decode()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, first);
        const QStringList labels = DecodeLabels(bytes);
        QCOMPARE(labels.size(), 24);
        QCOMPARE(labels.mid(0, first.size()), first);
        for (qsizetype i = first.size(); i < 24; ++i)
            QVERIFY2(labels[i].isEmpty(), qPrintable(labels[i]));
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
        QCOMPARE(ReadLabels(path).mid(0, 3), (QStringList{"a", "", "机房A"}));
        QCOMPARE(ReadLabels(dir.filePath(QStringLiteral("missing.txt"))),
                 QStringList(24, QString()));
        QCOMPARE(ReadLabels(dir.path()).size(), 24); // a folder, not a file
    }

    void caption_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("caption");
        QTest::newRow("press") << int(ChannelKey::Press) << 2 << "机房A"
                               << "机房A03开关";
        QTest::newRow("on") << int(ChannelKey::ForceOn) << 2 << "机房A"
                            << "机房A03开机";
        QTest::newRow("off") << int(ChannelKey::ForceOff) << 2 << "机房A"
                             << "机房A03关机";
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

QTEST_GUILESS_MAIN(TestLabels)
#include "test_labels.moc"
