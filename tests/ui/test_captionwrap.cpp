/*
 * Checks where CaptionLines breaks a caption made of a label followed by a tail, returning either
 * one line or two. A font is used in which narrow characters take one cell and wide characters
 * take two, so the room on a line and every expected line can be counted in whole cells.
 * initTestCase first confirms that the installed font really has these widths, since every row in
 * lines_data depends on them. Each row gives the label, the tail, the number of cells on a line,
 * and the expected first and second lines.
 */
#include "ui/captionwrap.h"

#include <QFontInfo>
#include <QGuiApplication>
#include <QTest>

namespace {

// A face in which every Latin letter, digit and blank is one cell of 6 pixels
// and every Han character and "…" two: widths below are counted in cells.
QFont cellFont()
{
    QFont f;
    f.setFamilies({QStringLiteral("Noto Sans Mono CJK SC")});
    f.setPixelSize(12);
    f.setStyleStrategy(QFont::PreferNoShaping); // as the window's captions are laid out
    return f;
}

// The width in pixels of one narrow cell at the 12-pixel size. A row allowing 12 cells gives
// CaptionLines 72 pixels.
constexpr qreal kCell = 6;

} // namespace

// Where a channel caption breaks. The pixels the buttons draw are checked in
// test_window; this is the text of each line.
class TestCaptionWrap : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        const QFontMetricsF fm(cellFont());
        // If a different family is substituted, the cell counts below no longer hold, so the test
        // stops here.
        QCOMPARE(QFontInfo(cellFont()).family(), QStringLiteral("Noto Sans Mono CJK SC"));
        for (const char16_t* cell : {u"A", u"i", u"0", u"-", u" "})
            QCOMPARE(fm.horizontalAdvance(QString::fromUtf16(cell)), kCell);
        for (const char16_t* wide : {u"门", u"…"})
            QCOMPARE(fm.horizontalAdvance(QString::fromUtf16(wide)), 2 * kCell);
    }

    void lines_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("tail"); // channel number and action word
        QTest::addColumn<int>("cells");    // room on a line
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second"); // empty: one line
        QTest::newRow("empty label") << ""
                                     << "01开关" << 12 << "01开关"
                                     << "";
        QTest::newRow("short, Han") << "门禁"
                                    << "17开关" << 12 << "门禁17开关"
                                    << "";
        QTest::newRow("exact, Han") << "一号配"
                                    << "08开关" << 12 << "一号配08开关"
                                    << "";
        // The label takes 8 cells and the tail 6, which is 14 in all against 12 cells of room. The
        // first line keeps "一号配电08" at 10 cells and moves "开关" to the second line.
        QTest::newRow("one character over, Han") << "一号配电"
                                                 << "08开关" << 12 << "一号配电08"
                                                 << "开关";
        QTest::newRow("two lines, Han") << "三楼东侧配电柜"
                                        << "05开机" << 12 << "三楼东侧配电"
                                        << "柜05开机";
        // The 28-cell label cannot fit on two 12-cell lines alongside the 6-cell tail. The second
        // line is "非常" (4 cells), then "…" (2 cells), then the tail (6 cells), which makes exactly
        // 12.
        QTest::newRow("too long, Han") << "这是一个非常非常长的通道名称"
                                       << "24关机" << 12 << "这是一个非常"
                                       << "非常…24关机";
        QTest::newRow("exact, Latin ending in digits") << "web-01"
                                                       << "03开关" << 12 << "web-0103开关"
                                                       << "";
        QTest::newRow("digits stay with the number") << "db-02"
                                                     << "11开机" << 10 << "db-0211"
                                                     << "开机";
        QTest::newRow("two lines, Latin run kept whole") << "ServerRoomB"
                                                         << "07开机" << 12 << "ServerRoomB"
                                                         << "07开机";
        QTest::newRow("Latin run wider than a line") << "ABCDEFGHIJKLMNOP"
                                                     << "04开关" << 12 << "ABCDEFGHIJKL"
                                                     << "MNOP04开关";
        QTest::newRow("too long, Latin") << "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         << "04开关" << 12 << "ABCDEFGHIJKL"
                                         << "MNOP…04开关";
        QTest::newRow("blank at the break dropped") << "一号配电柜 B"
                                                    << "09开机" << 12 << "一号配电柜"
                                                    << "B09开机";
        // With 4 cells of room the label shrinks to "…" alone (2 cells), followed by "17" (2
        // cells), and "开关" goes to the second line.
        QTest::newRow("room for the tail only") << "门禁"
                                                << "17开关" << 4 << "…17"
                                                << "开关";
        // With 3 cells of room, less than the tail's 6, the label is dropped and the tail stays
        // whole on one line.
        QTest::newRow("narrower than the tail") << "门禁"
                                                << "17开关" << 3 << "17开关"
                                                << "";
    }
    void lines()
    {
        QFETCH(QString, label);
        QFETCH(QString, tail);
        QFETCH(int, cells);
        QFETCH(QString, first);
        QFETCH(QString, second);
        const QStringList expected =
            second.isEmpty() ? QStringList{first} : QStringList{first, second};
        // label.size() marks where the tail starts in the joined caption, and cells * kCell is the
        // width in pixels.
        QCOMPARE(CaptionLines(label + tail, label.size(), QFontMetricsF(cellFont()), cells * kCell),
                 expected);
    }
};

QTEST_MAIN(TestCaptionWrap)
#include "test_captionwrap.moc"
