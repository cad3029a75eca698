#include <QFile>
#include <QImage>
#include <QSet>
#include <QStringDecoder>
#include <QTest>

namespace {

QSet<QRgb> distinctColours(const QImage& img)
{
    QSet<QRgb> seen;
    const QImage argb = img.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y)
        for (int x = 0; x < argb.width(); ++x) {
            const QRgb p = argb.pixel(x, y);
            // every fully transparent pixel is the same colour on screen
            seen.insert(qAlpha(p) == 0 ? 0u : p);
        }
    return seen;
}

} // namespace

class TestAssets : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void picture_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("maxColours");
        QTest::addColumn<bool>("greyOnly");
        QTest::newRow("window icon") << ":/zervalo.png" << 32 << 16 << false;
        QTest::newRow("grey start-up lamp") << ":/lamp_grey.gif" << 90 << 32 << true;
        QTest::newRow("lit red lamp") << ":/red_g.gif" << 64 << 256 << false;
        QTest::newRow("unlit white lamp") << ":/red_wb.gif" << 64 << 256 << false;
    }

    // Every built-in picture is registered, square, round or framed on a
    // transparent background, and within its colour budget.
    void picture()
    {
        QFETCH(QString, path);
        QFETCH(int, size);
        QFETCH(int, maxColours);
        QFETCH(bool, greyOnly);

        QVERIFY2(QFile::exists(path), qPrintable(path + " is not in the resources"));
        const QImage img(path);
        QVERIFY2(!img.isNull(), qPrintable(path + " does not load"));
        QCOMPARE(img.size(), QSize(size, size));
        QVERIFY(img.hasAlphaChannel());
        if (img.format() == QImage::Format_Indexed8)
            QVERIFY2(img.colorCount() <= maxColours, qPrintable(QString::number(img.colorCount())));

        const QSet<QRgb> colours = distinctColours(img);
        QVERIFY2(colours.size() <= maxColours, qPrintable(QString::number(colours.size())));

        const int last = size - 1;
        for (const QPoint corner :
             {QPoint(0, 0), QPoint(last, 0), QPoint(0, last), QPoint(last, last)})
            QCOMPARE(qAlpha(img.pixel(corner)), 0);
        QCOMPARE(qAlpha(img.pixel(size / 2, size / 2)), 255);

        if (greyOnly)
            for (const QRgb p : colours)
                QVERIFY2(qAlpha(p) == 0 || (qRed(p) == qGreen(p) && qGreen(p) == qBlue(p)),
                         qPrintable(QString::number(p, 16)));
    }

    void lampColours()
    {
        // a spot on the glass below right of the highlight
        const QRgb lit = QImage(":/red_g.gif").pixel(40, 40);
        QVERIFY2(qRed(lit) > 150 && qGreen(lit) < 80 && qBlue(lit) < 80,
                 qPrintable(QString::number(lit, 16)));
        const QRgb unlit = QImage(":/red_wb.gif").pixel(32, 32);
        QVERIFY2(qRed(unlit) > 180 && qGreen(unlit) > 180 && qBlue(unlit) > 180,
                 qPrintable(QString::number(unlit, 16)));
    }

    void iconShowsBlackScreen()
    {
        const QImage icon(":/zervalo.png");
        QCOMPARE(icon.pixel(16, 12), qRgb(0, 0, 0));
    }

    // The sample label file is what the box's installations write: GBK with
    // CR LF, 24 lines, one of them empty and one with leading blanks.
    void sampleLabelFile()
    {
        QFile f(QStringLiteral(ZERVALO_ASSETS_DIR "/name.txt"));
        QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(f.fileName()));
        const QByteArray bytes = f.readAll();

        QCOMPARE(bytes.count("\r\n"), 24);
        QCOMPARE(bytes.count('\n'), 24);
        QCOMPARE(bytes.count('\r'), 24);
        QVERIFY(bytes.endsWith("\r\n"));

        // not valid UTF-8, so a reader takes the GBK path with it
        QStringDecoder utf8(QStringDecoder::Utf8);
        const QString asUtf8 = utf8.decode(bytes); // decode() is lazy until converted
        QVERIFY(utf8.hasError());

        QStringDecoder gbk("GBK");
        QVERIFY2(gbk.isValid(), "no GBK codec (Qt without ICU?)");
        const QString text = gbk.decode(bytes);
        QVERIFY(!gbk.hasError());

        QStringList lines = text.split(QStringLiteral("\r\n"));
        QCOMPARE(lines.takeLast(), QString());
        QCOMPARE(lines.size(), 24);
        QCOMPARE(lines.first(), QStringLiteral("机房A"));
        QCOMPARE(lines.last(), QStringLiteral("排风扇"));
        QVERIFY(lines.contains(QString()));
        QVERIFY(lines.contains(QStringLiteral("  备用电源")));
    }
};

QTEST_MAIN(TestAssets)
#include "test_assets.moc"
