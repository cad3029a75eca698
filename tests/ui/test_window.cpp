/*
 * Tests the main window's fixed layout, its captions and fonts, the drawing of channel buttons,
 * tooltips, tab order, lamps and the help menu. Geometry rows give each control's designed
 * rectangle in twips and expect the widget at those values divided by 15. Pixel tests render a
 * piece of text off screen in a button's font and colours (inkOf) and then search a grab of the
 * real button for it with a tolerant colour match (findWhole, samePixel). The search is limited to
 * the rectangle the style reserves for the label (contentsOf). Every test builds its own
 * NetCtrlBox, so no state carries over between tests.
 */
#include "ui/activitylogview.h"
#include "ui/fonts.h"
#include "ui/netctrlbox.h"
#include "ui/twips.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyleOptionButton>
#include <QTest>

#include <optional>

namespace {

// `text` as a button draws it: in the button's font and text colour on its
// face, cut to the bounds of its ink.
QImage inkOf(const QString& text, const QPushButton& b)
{
    // The image is the text's advance plus 8 pixels wide and its height plus 8 pixels tall,
    // leaving a 4-pixel margin on every side for glyph overhang. For example, an advance of 30 and
    // a height of 15 give a 38×23 image.
    const QFontMetrics fm(b.font());
    QImage image(fm.horizontalAdvance(text) + 8, fm.height() + 8,
                 QImage::Format_ARGB32_Premultiplied);
    const QColor face = b.palette().color(QPalette::Button);
    // Filling with the button face makes every pixel the pen changes differ from face.rgb(), so
    // the scan below can tell ink from background.
    image.fill(face);
    QPainter p(&image);
    p.setFont(b.font());
    p.setPen(b.palette().color(QPalette::ButtonText));
    // The baseline is at 4 plus the ascent, so the tallest glyphs start at the top margin.
    p.drawText(4, 4 + fm.ascent(), text);
    p.end();
    // The ink rectangle is the union of single-pixel rects for every pixel that differs from the
    // face. If nothing is drawn, it stays null and copy() returns the whole image.
    QRect ink;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != face.rgb())
                ink |= QRect(x, y, 1, 1);
    return image.copy(ink);
}

// Allows up to 32 levels of difference in each of red, green and blue and ignores alpha. For
// example, (200,100,50) and (230,120,20) differ by 30, 20 and 30, so they match.
bool samePixel(QRgb a, QRgb b)
{
    return qAbs(qRed(a) - qRed(b)) <= 32 && qAbs(qGreen(a) - qGreen(b)) <= 32 &&
           qAbs(qBlue(a) - qBlue(b)) <= 32;
}

// Where `part` appears whole inside `area` of `image`.
std::optional<QPoint> findWhole(const QImage& image, const QImage& part, QRect area)
{
    // Both loops stop where the part would cross the area's bottom or right edge. With area rows
    // 0..19 and a part 5 tall, the tops tried are 0..15. The first match in row-major order is
    // returned, and nullopt is returned when the part is larger than the area.
    for (int top = area.top(); top + part.height() - 1 <= area.bottom(); ++top)
        for (int left = area.left(); left + part.width() - 1 <= area.right(); ++left) {
            bool all = true;
            for (int y = 0; all && y < part.height(); ++y)
                for (int x = 0; all && x < part.width(); ++x)
                    all = samePixel(image.pixel(left + x, top + y), part.pixel(x, y));
            if (all)
                return QPoint(left, top);
        }
    return std::nullopt;
}

// The style's label rectangle for the button in its current state, in button coordinates. Caption
// ink must fall inside it.
QRect contentsOf(QPushButton& b)
{
    QStyleOptionButton option;
    option.initFrom(&b);
    return b.style()->subElementRect(QStyle::SE_PushButtonContents, &option, &b);
}

} // namespace

class TestWindow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each row holds an object name, the designed rectangle in twips and the object name of the
    // expected parent.
    void geometry_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("twips"); // left, top, width, height
        QTest::addColumn<QString>("parent");
        QTest::newRow("Frame1") << "Frame1" << QRect(240, 240, 3735, 5295) << "client";
        QTest::newRow("Frame3") << "Frame3" << QRect(7920, 240, 3735, 5295) << "client";
        QTest::newRow("Text1") << "Text1" << QRect(240, 6480, 12495, 1095) << "client";
        QTest::newRow("Label3") << "Label3" << QRect(11760, 3480, 1695, 975) << "client";
        QTest::newRow("Label2_0") << "Label2_0" << QRect(11760, 4680, 1695, 255) << "client";
        QTest::newRow("Label2_1") << "Label2_1" << QRect(11760, 2760, 1215, 255) << "client";
        QTest::newRow("Type_text") << "Type_text" << QRect(11760, 4920, 495, 330) << "client";
        QTest::newRow("Text2") << "Text2" << QRect(12600, 5520, 735, 315) << "client";
        QTest::newRow("Command1") << "Command1" << QRect(12120, 6000, 1215, 375) << "client";
        QTest::newRow("ON_OFF 0") << "Command_ON_OFF_0" << QRect(120, 360, 1095, 495) << "Frame1";
        // Channel buttons are split over the three frames: index 9 sits in Frame2 and index 23 in
        // Frame3.
        QTest::newRow("Force_ON 9")
            << "Command_Force_ON_9" << QRect(1320, 960, 1095, 495) << "Frame2";
        QTest::newRow("Force_OFF 23")
            << "Command_Force_OFF_23" << QRect(2520, 4560, 1095, 495) << "Frame3";
        QTest::newRow("Image1 0") << "Image1_0" << QRect(240, 6000, 405, 405) << "client";
        QTest::newRow("Image1 23") << "Image1_23" << QRect(11280, 6000, 405, 405) << "client";
        QTest::newRow("Label5") << "Label5" << QRect(4155, 5640, 3735, 375) << "client";
    }
    void geometry()
    {
        QFETCH(QString, name);
        QFETCH(QRect, twips);
        QFETCH(QString, parent);
        NetCtrlBox w;
        auto* widget = w.findChild<QWidget*>(name);
        QVERIFY2(widget, qPrintable(name));
        QCOMPARE(widget->parentWidget()->objectName(), parent);
        // Integer division by 15, the twips in one pixel at 96 DPI. For example, Frame1's
        // (240,240,3735,5295) becomes (16,16,249,353).
        QCOMPARE(widget->geometry(),
                 QRect(twips.x() / 15, twips.y() / 15, twips.width() / 15, twips.height() / 15));
    }

    // Each row holds an object name, the expected caption, title or edit text, and the expected
    // point size.
    void captionsAndFonts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<double>("points");
        QTest::newRow("Frame1") << "Frame1"
                                << "CH01-08" << 10.5;
        QTest::newRow("Frame2") << "Frame2"
                                << "CH09-16" << 10.5;
        QTest::newRow("Label4") << "Label4"
                                << "01  02  03  04  05  06  07  08" << 12.0;
        QTest::newRow("Label6") << "Label6"
                                << "17  18  19  20  21  22  23  24" << 12.0;
        QTest::newRow("all on") << "Command_all_on"
                                << "全部开机/重启" << 9.0;
        QTest::newRow("all off") << "Command_all_off"
                                 << "全部关机" << 9.0;
        QTest::newRow("reset") << "Command_all_reset"
                               << "重启盒子" << 9.0;
        QTest::newRow("Label1") << "Label1"
                                << "盒子IP地址" << 9.0;
        QTest::newRow("Label3")
            << "Label3"
            << "盒子端口为UDP端口 端口+1为HTTP端口   端口+2~6为TCP端口  部分24口用TCP连接才有反馈"
            << 9.0;
        QTest::newRow("Label2_0") << "Label2_0"
                                  << "协议(0=TCP,1=UDP)" << 9.0;
        QTest::newRow("apply") << "Command_change_IP"
                               << "更改" << 9.0;
        QTest::newRow("Label7") << "Label7"
                                << "端口数" << 9.0;
        QTest::newRow("refresh") << "Command1"
                                 << "更新状态" << 9.0;
        QTest::newRow("design press") << "Command_ON_OFF_5"
                                      << "通道1开/关" << 9.0;
        QTest::newRow("design on") << "Command_Force_ON_5"
                                   << "通道1强开" << 9.0;
        QTest::newRow("design off") << "Command_Force_OFF_5"
                                    << "通道1强关" << 9.0;
        // The address edit starts with no text.
        QTest::newRow("IP_text") << "IP_text"
                                 << "" << 10.5;
        QTest::newRow("Text2") << "Text2"
                               << "24" << 9.0;
    }
    void captionsAndFonts()
    {
        QFETCH(QString, name);
        QFETCH(QString, caption);
        QFETCH(double, points);
        NetCtrlBox w;
        QWidget* widget = w.findChild<QWidget*>(name);
        QVERIFY(widget);
        QString text;
        // The text is read from whichever of the four widget types matches. Any other type leaves
        // it empty, so the comparison passes only for an empty caption.
        if (auto* b = qobject_cast<QAbstractButton*>(widget))
            text = b->text();
        else if (auto* l = qobject_cast<QLabel*>(widget))
            text = l->text();
        else if (auto* g = qobject_cast<QGroupBox*>(widget))
            text = g->title();
        else if (auto* e = qobject_cast<QLineEdit*>(widget))
            text = e->text();
        QCOMPARE(text, caption);
        // Point sizes are compared exactly, so 10.5 must survive as a fractional size.
        QCOMPARE(widget->font().pointSizeF(), points);
        // One of the preferred faces is what gets drawn (fonts-noto-cjk is installed here).
        QVERIFY2(SongFaces().contains(QFontInfo(widget->font()).family()),
                 qPrintable(QFontInfo(widget->font()).family()));
    }

    // Whatever the label, the rendered button shows the channel number and the
    // action word whole and inside it; a label too long for two lines is cut
    // short with "…". pad: the label is lengthened with 配 until the caption
    // just fits the button's contents (1), or is one character wider (2).
    void captionsShowNumberAndAction_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("pad");
        QTest::addColumn<bool>("asPlainButton"); // short: drawn as every push button draws it
        QTest::addColumn<bool>("shortened");
        // Only rows with asPlainButton set are compared against an ordinary push button drawn with
        // the same caption.
        QTest::newRow("short") << "门禁" << 16 << 0 << true << false;
        QTest::newRow("empty label") << "" << 11 << 0 << true << false;
        QTest::newRow("exactly fitting") << "" << 4 << 1 << false << false;
        QTest::newRow("one character over") << "" << 5 << 2 << false << false;
        QTest::newRow("two lines") << "一号配电柜" << 7 << 0 << false << false;
        QTest::newRow("label ending in digits") << "配电柜209" << 0 << 0 << false << false;
        QTest::newRow("Latin run") << "ServerRoomB" << 6 << 0 << false << false;
        QTest::newRow("leading blanks") << "  备用电源" << 10 << 0 << false << false;
        QTest::newRow("too long for two lines")
            << "这是一个非常非常长的通道名称" << 23 << 0 << false << true;
        QTest::newRow("Latin run too long for a line")
            << "ABCDEFGHIJKLMNOPQRSTUVWXYZ" << 3 << 0 << false << true;
    }
    void captionsShowNumberAndAction()
    {
        QFETCH(QString, label);
        QFETCH(int, index);
        QFETCH(int, pad);
        QFETCH(bool, asPlainButton);
        QFETCH(bool, shortened);
        NetCtrlBox w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // The Press button of the channel gives the room the padded label must fit into.
        QPushButton* first = w.channelButton(ChannelKey::Press, index);
        if (pad > 0) {
            const QFontMetricsF fm(songFont(9));
            const qreal room = contentsOf(*first).width();
            // The measured string is the label, one more 配, the channel number (index + 1) and 开关.
            // The loop stops when one more 配 would overflow, so the caption just fits afterwards.
            while (fm.horizontalAdvance(label + QStringLiteral("配") + TwoDigits(index + 1) +
                                        QStringLiteral("开关")) <= room)
                label += QStringLiteral("配");
            // One 配 beyond the fit makes the caption exactly one character too wide.
            if (pad == 2)
                label += QStringLiteral("配");
        }
        // All other channels keep empty labels, so only this channel's captions change.
        QStringList labels(ChannelCount);
        labels[index] = label;
        w.setChannelLabels(labels);

        // All three buttons of the channel share the label and must pass the same checks.
        for (const ChannelKey key :
             {ChannelKey::Press, ChannelKey::ForceOn, ChannelKey::ForceOff}) {
            QPushButton* b = w.channelButton(key, index);
            const QString caption = b->text();
            QCOMPARE(caption, ButtonCaption(key, index, label));
            QCOMPARE(b->toolTip(), caption);
            const QImage shot = b->grab().toImage();
            const QRect inside = contentsOf(*b);
            // Both the channel number and the caption's last two characters must each be found
            // whole inside the contents rectangle, not clipped or split across lines.
            for (const QString& part : {TwoDigits(index + 1), caption.right(2)})
                QVERIFY2(findWhole(shot, inkOf(part, *b), inside),
                         qPrintable(QStringLiteral("%1 not whole in %2").arg(part, caption)));
            // The ellipsis must be drawn exactly when the row expects the caption to be shortened.
            QCOMPARE(bool(findWhole(shot, inkOf(QStringLiteral("…"), *b), inside)), shortened);

            // No ink between the contents and the button's edges: the same
            // button without a caption differs only inside its contents.
            b->setText(QString());
            // The same button grabbed without text serves as the reference for the pixels outside
            // the contents.
            const QImage bare = b->grab().toImage();
            b->setText(caption);
            // Pixels outside the contents are compared exactly, with no tolerance.
            for (int y = 0; y < shot.height(); ++y)
                for (int x = 0; x < shot.width(); ++x)
                    if (!inside.contains(x, y))
                        QVERIFY2(
                            shot.pixel(x, y) == bare.pixel(x, y),
                            qPrintable(
                                QStringLiteral("%1: ink at %2,%3").arg(caption).arg(x).arg(y)));

            if (asPlainButton) {
                // A plain button with the same caption, font, geometry and parent must give a
                // pixel-identical grab, so short captions get no special drawing.
                QPushButton plain(caption, b->parentWidget());
                plain.setFont(b->font());
                plain.setGeometry(b->geometry());
                QCOMPARE(plain.grab().toImage(), shot);
            }
        }
    }

    // Every channel button carries its whole caption as a tooltip.
    void tooltipsAreWholeCaptions()
    {
        NetCtrlBox w;
        QStringList labels;
        for (int k = 0; k < ChannelCount; ++k)
            labels << QStringLiteral("通道名称很长的第%1个").arg(k);
        // A label holding markup: its tooltip must escape the angle brackets and wrap the text in
        // a paragraph that keeps whitespace, so it shows literally. Channel index 2 appears as 03.
        labels[2] = QStringLiteral("<b>机房</b>");
        w.setChannelLabels(labels);
        for (const ChannelKey key : {ChannelKey::Press, ChannelKey::ForceOn, ChannelKey::ForceOff})
            for (int k = 0; k < ChannelCount; ++k) {
                QPushButton* b = w.channelButton(key, k);
                if (k == 2)
                    QCOMPARE(b->toolTip(), QStringLiteral("<p style='white-space:pre'>"
                                                          "&lt;b&gt;机房&lt;/b&gt;03%1</p>")
                                               .arg(b->text().right(2)));
                else
                    QCOMPARE(b->toolTip(), b->text());
            }
    }

    // The one-line labels keep their caption on their one line: a wrapped
    // tail would fall below the label's edge, out of sight.
    void oneLineCaptionsStayOnOneLine_data()
    {
        QTest::addColumn<QString>("name");
        // The four labels that are one line tall.
        for (const char* name : {"Label1", "Label2_1", "Label2_0", "Label7"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void oneLineCaptionsStayOnOneLine()
    {
        QFETCH(QString, name);
        NetCtrlBox w;
        auto* l = w.findChild<QLabel*>(name);
        QVERIFY(l);
        const QFontMetrics fm(l->font());
        // A label shorter than two line spacings can show only one line.
        QVERIFY(l->height() < 2 * fm.lineSpacing());
        // The lines the label draws, as it draws them.
        const int flags = int(l->alignment()) | (l->wordWrap() ? Qt::TextWordWrap : 0);
        // A height under two line spacings means the text stays on a single line.
        const int drawn = fm.boundingRect(QRect(0, 0, l->width(), 1000), flags, l->text()).height();
        QVERIFY2(drawn < 2 * fm.lineSpacing(), qPrintable(QString::number(drawn)));
    }

    // Asking for the first installed face alone draws with the face the full
    // list would have given, at every size the window uses.
    void installedFaceIsTheOneTheListGives()
    {
        const QStringList& asked = InstalledSongFaces();
        // Exactly one of the preferred faces is expected to be installed, and it must be one of
        // the listed faces.
        QCOMPARE(asked.size(), 1); // fonts-noto-cjk is installed here
        QVERIFY(SongFaces().contains(asked.first()));
        // At every size the window uses, the font built from the installed face alone must resolve
        // to the same family as a font given the whole list.
        for (const double points : {9.0, 10.5, 12.0}) {
            QFont everyFace = songFont(points);
            everyFace.setFamilies(SongFaces());
            QCOMPARE(QFontInfo(songFont(points)).family(), QFontInfo(everyFace).family());
        }
    }

    // Text is laid out a character at a time, each with its own advance, as on
    // the Windows the window was designed for: no pair is kerned closer.
    void charactersKeepTheirAdvances()
    {
        // Each string's advance must equal the sum of its characters' single advances, compared
        // exactly. AV and To are common kerning pairs.
        for (const double points : {9.0, 10.5, 12.0}) {
            const QFontMetricsF fm(songFont(points));
            for (const QString& text : {QStringLiteral("AV"), QStringLiteral("To"),
                                        QStringLiteral("CH01-08"), QStringLiteral("协议(0=TCP)")}) {
                qreal sum = 0;
                for (const QChar ch : text)
                    sum += fm.horizontalAdvance(QString(ch));
                QCOMPARE(fm.horizontalAdvance(text), sum);
            }
        }
    }

    void window()
    {
        NetCtrlBox w;
        QCOMPARE(w.windowTitle(), QStringLiteral("Zervalo"));
        QVERIFY(!w.windowIcon().isNull());
        // The central area is fixed at 907×522 pixels.
        QCOMPARE(w.centralWidget()->size(), QSize(907, 522));
        const QList<QAction*> menu = w.menuBar()->actions();
        QCOMPARE(menu.size(), 1);
        QCOMPARE(menu[0]->text(), QStringLiteral("帮助"));
        // The help entry is a bare action, and triggering it must emit helpClicked exactly once.
        QVERIFY(!menu[0]->menu()); // acts on click, no sub-items
        QSignalSpy help(&w, &NetCtrlBox::helpClicked);
        menu[0]->trigger();
        QCOMPARE(help.count(), 1);

        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QSize size = w.size();
        // Growing the window by 200 pixels each way must leave the central widget and the log box
        // where they were. The log box's rect is its twips row divided by 15.
        w.resize(size + QSize(200, 200)); // the layout is fixed
        QCoreApplication::processEvents();
        QCOMPARE(w.centralWidget()->size(), QSize(907, 522));
        QCOMPARE(w.findChild<QWidget*>(QStringLiteral("Text1"))->geometry(),
                 QRect(16, 432, 833, 73));
    }

    void tabOrder()
    {
        NetCtrlBox w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        // The list starts with the control that has focus after showing and ends with Text1 again,
        // so the last Tab must wrap around to the start.
        QStringList expected{"Text1",           "IP_text",        "Command_all_reset",
                             "Command_all_off", "Command_all_on", "Port_text"};
        // For channels from..to, this appends all Press buttons first, then all Force ON buttons,
        // then all Force OFF buttons.
        auto arrays = [&](int from, int to) {
            for (const char* a : {"Command_ON_OFF", "Command_Force_ON", "Command_Force_OFF"})
                for (int k = from; k <= to; ++k)
                    expected << QStringLiteral("%1_%2").arg(QLatin1String(a)).arg(k);
        };
        // Channels 0 and 16 each come as a triple of their three buttons. Channels 1–7, 8–15 and
        // 17–23 each come grouped by button kind.
        expected << "Command_ON_OFF_0"
                 << "Command_Force_ON_0"
                 << "Command_Force_OFF_0";
        arrays(1, 7);
        arrays(8, 15);
        expected << "Command_ON_OFF_16"
                 << "Command_Force_ON_16"
                 << "Command_Force_OFF_16";
        arrays(17, 23);
        expected << "Command_change_IP"
                 << "Type_text"
                 << "Command1"
                 << "Text2"
                 << "Text1";

        QStringList seen{QApplication::focusWidget() ? QApplication::focusWidget()->objectName()
                                                     : QStringLiteral("<none>")};
        // One Tab per remaining entry, recording the focused control's name after each press.
        for (qsizetype i = 1; i < expected.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            seen << QApplication::focusWidget()->objectName();
        }
        QCOMPARE(seen, expected);
    }

    // Each channel number stands centred over its lamp, whatever the font.
    void numbersAboveLamps()
    {
        NetCtrlBox w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QImage shot = w.centralWidget()->grab().toImage();
        // The background colour is sampled at a point taken to be free of any ink.
        const QColor bg = shot.pixelColor(2, 390);
        for (int k : {0, 7, 12, 23}) {
            const QRect lamp = w.lampWidget(k)->geometry();
            // Ink of the number row between this lamp's neighbours' midpoints.
            int left = INT_MAX, right = -1;
            // Scans a 31-pixel-wide column centred on the lamp, over rows 376 to 400, where the
            // number row is drawn.
            for (int x = lamp.center().x() - 15; x <= lamp.center().x() + 15; ++x)
                for (int y = 376; y < 376 + 25; ++y)
                    if (x >= 0 && x < shot.width() && shot.pixelColor(x, y) != bg) {
                        left = std::min(left, x);
                        right = std::max(right, x);
                    }
            QVERIFY2(right >= 0, "no number drawn");
            // The ink centre is the midpoint of the leftmost and rightmost inked columns. For
            // example, a lamp at x 15 and width 27 is centred at 28.5, and ink spanning 24..33 is
            // centred at 28.5 too.
            const double inkCentre = (left + right) / 2.0;
            QVERIFY2(qAbs(inkCentre - (lamp.x() + lamp.width() / 2.0)) <= 2.5,
                     qPrintable(QStringLiteral("lamp %1: ink %2..%3").arg(k).arg(left).arg(right)));
        }
    }

    void lampsStartGrey()
    {
        NetCtrlBox w;
        for (int k = 0; k < ChannelCount; ++k) {
            // Every lamp starts in the Unknown state with a 27×27 device-independent pixmap.
            QCOMPARE(w.lamp(k), NetCtrlBox::Lamp::Unknown);
            QCOMPARE(w.lampWidget(k)->pixmap().deviceIndependentSize().toSize(), QSize(27, 27));
        }
    }
};

// Generates main(), which creates the application and runs every private slot as a test.
QTEST_MAIN(TestWindow)
#include "test_window.moc"
