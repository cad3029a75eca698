#include "tests/common/specialfiles.h"
#include "ui/lamppictures.h"

#include <QTemporaryDir>
#include <QTest>

namespace {

const QString BuiltIn = QStringLiteral(":/red_wb.gif");

// A small picture unlike the built-in one, saved at `path`.
bool savePicture(const QString& path)
{
    QImage green(8, 6, QImage::Format_RGB32);
    green.fill(Qt::green);
    return green.save(path, "PNG");
}

bool isBuiltIn(const QPixmap& p)
{
    return p.toImage() == QPixmap(BuiltIn).toImage();
}

} // namespace

class TestLampPictures : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void fileWins()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("red_wb.gif"));
        QVERIFY(savePicture(path));
        const QPixmap p = LampPictures::load(path, BuiltIn);
        QCOMPARE(p.size(), QSize(8, 6));
        QCOMPARE(p.toImage().pixelColor(0, 0), QColor(Qt::green));
    }

    void fallsBack_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char* kind :
             {"fifo", "dev-zero", "folder", "missing", "too big", "not a picture"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }
    // Anything but a regular file holding a picture of sane size gives the
    // built-in picture at once: nothing waits for a writer or reads on and on.
    void fallsBack()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("red_wb.gif"));
        if (kind == QLatin1String("too big")) {
            // A good picture with zero bytes after it, past the bound (sparse).
            QVERIFY(savePicture(path));
            QFile f(path);
            QVERIFY(f.resize(LampPictures::MaxPictureBytes + 1));
        } else if (kind == QLatin1String("not a picture")) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("GIF89a but no more");
        } else {
            QVERIFY(makeSpecialFile(kind, path));
        }
        QImage read;
        QVERIFY(returnsDespiteFifo(path, [&] { read = LampPictures::readPicture(path); }));
        QVERIFY(read.isNull());
        QVERIFY(isBuiltIn(LampPictures::load(path, BuiltIn)));
    }

    // Just under the bound is still read.
    void largestFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("red_g.gif"));
        QVERIFY(savePicture(path));
        QFile f(path);
        QVERIFY(f.resize(LampPictures::MaxPictureBytes));
        QCOMPARE(LampPictures::load(path, BuiltIn).size(), QSize(8, 6));
    }
};

QTEST_MAIN(TestLampPictures)
#include "test_lamppictures.moc"
