/*
 * End-to-end tests of Panel and its NetCtrlBox window against a FakeBox on loopback. Most tests
 * use a StartedPanel, which bundles a panel, its window w(), a box and the prompts asked. Button
 * clicks go out as command words that the box hands back through nextWord. Replies built with
 * statusReply come back through roundTrip and show up as a log line of header and hex dump, and as
 * lamp states. Every test runs in a temporary folder of its own, because name.txt and the lamp
 * pictures are read from the current folder.
 */
#include "link/reply.h"
#include "tests/common/startedpanel.h"
#include "ui/aboutbox.h"
#include "ui/activitylogview.h"
#include "ui/fonts.h"
#include "ui/netctrlbox.h"
#include "ui/panel.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkDatagram>
#include <QPushButton>
#include <QSignalSpy>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QUdpSocket>

namespace {
// Every reply line expected from the loopback box begins with this exact text. The time in it
// never changes, so the panels these tests build must stamp lines with a fixed time rather than
// the real one.
const QString kHeader = QStringLiteral("01-01-2025  09:05:03 接收到 127.0.0.1 信息: ");
} // namespace

class TestPanel : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // The folder to go back to once all tests have run.
    QString m_oldDir;

private Q_SLOTS:
    void initTestCase()
    {
        // Run in a folder of our own: name.txt and the lamp pictures are read from it.
        m_oldDir = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_dir.path()));
    }
    void cleanupTestCase() { QDir::setCurrent(m_oldDir); }
    // Runs before each test, so a test sees name.txt or lamp pictures only if it writes them
    // itself.
    void init()
    {
        QFile::remove(QStringLiteral("name.txt"));
        QFile::remove(QStringLiteral("red_g.gif"));
        QFile::remove(QStringLiteral("red_wb.gif"));
    }

    void startupAnswersPrompts()
    {
        FakeBox box;
        Panel panel;
        QStringList asked;
        // Answers are taken in the order the prompts come: box address, then an empty port, then
        // link type. The empty port answer ends up as the port 5000 checked below.
        QStringList answers{QStringLiteral("127.0.0.1"), QString(), QStringLiteral("1")};
        bool shownDuringPrompt = false;
        // setDialogs takes a prompt function, which returns the answer, and a usage function. This
        // prompt also records whether the window was already showing when it was asked.
        panel.setDialogs({[&](QWidget*, const QString& t) {
                              asked << t;
                              shownDuringPrompt |= panel.window().isVisible();
                              return answers.takeFirst();
                          },
                          [](QWidget*, const QString&) {}});
        // An empty command line, so all three settings have to be asked for.
        panel.Form_Load(QString(), QStringLiteral("name.txt"));
        QCOMPARE(asked.size(), 3);
        QVERIFY(!shownDuringPrompt); // prompts come before the window
        QCOMPARE(panel.window().settingText(Setting::BoxAddress), QStringLiteral("127.0.0.1"));
        QCOMPARE(panel.window().settingText(Setting::Port), QStringLiteral("5000"));
        QCOMPARE(panel.window().settingText(Setting::LinkType), QStringLiteral("1"));
        QCOMPARE(panel.link().RemoteHost(), QStringLiteral("127.0.0.1"));
        QCOMPARE(panel.link().RemotePort(), quint16(5000));
        // Captions are set even without name.txt, all 72 in 9 points.
        QCOMPARE(panel.window().channelButton(ChannelKey::Press, 0)->text(),
                 QStringLiteral("01开关"));
        QCOMPARE(panel.window().channelButton(ChannelKey::ForceOff, 23)->text(),
                 QStringLiteral("24关机"));
        // ChannelKey(0..2) covers the three rows of 24 buttons, 72 in all.
        for (int key = 0; key < 3; ++key)
            for (int k = 0; k < 24; ++k)
                QCOMPARE(panel.window().channelButton(ChannelKey(key), k)->font().pointSizeF(),
                         9.0);
    }

    void labelsFromNameTxt()
    {
        QFile f(QStringLiteral("name.txt"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        // name.txt is GBK text, one line per channel starting at channel 1. The empty first line
        // leaves channel 1 with no prefix, and "  机房B" keeps its leading spaces on channel 2.
        // Channel 4 has no line and gets only its number and action.
        QStringEncoder gbk("GBK");
        f.write(gbk.encode(QStringLiteral("\r\n  机房B\r\n机房A\r\n")));
        f.close();
        StartedPanel s;
        QCOMPARE(s.w().channelButton(ChannelKey::Press, 0)->text(), QStringLiteral("01开关"));
        QCOMPARE(s.w().channelButton(ChannelKey::ForceOn, 1)->text(),
                 QStringLiteral("  机房B02开机"));
        QCOMPARE(s.w().channelButton(ChannelKey::ForceOff, 2)->text(),
                 QStringLiteral("机房A03关机"));
        QCOMPARE(s.w().channelButton(ChannelKey::ForceOff, 3)->text(), QStringLiteral("04关机"));
        // No prompts were asked, because the command line gave all three settings. Each accepted
        // option logs its own "set OK" line.
        QVERIFY(s.prompts.isEmpty());
        QCOMPARE(s.w().logText(),
                 QStringLiteral("/IP:127.0.0.1 set OK\r\n/PORT:%1 set OK\r\n/TYPE:1 set OK\r\n")
                     .arg(s.box.port()));
    }

    void clicksSendWords_data()
    {
        QTest::addColumn<QString>("count");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QByteArray>("word");
        // The word sent depends on the channel count read at click time and on the button's index.
        // In 24 mode index 4 gives "ch03", not index plus one.
        QTest::newRow("force on 4, paired") << "24"
                                            << "Command_Force_ON_4" << QByteArray("rst_ch03_on");
        QTest::newRow("force off 0, paired")
            << "24"
            << "Command_Force_OFF_0" << QByteArray("reset_ch01_off");
        QTest::newRow("force off 23, single")
            << "12"
            << "Command_Force_OFF_23" << QByteArray("pwr_ch24_off");
        QTest::newRow("press 8") << "12"
                                 << "Command_ON_OFF_8" << QByteArray("call_09_apress");
        QTest::newRow("refresh") << "24"
                                 << "Command1" << QByteArray("get_status");
        QTest::newRow("restart box") << "24"
                                     << "Command_all_reset" << QByteArray("box_reset");
    }
    void clicksSendWords()
    {
        QFETCH(QString, count);
        QFETCH(QString, button);
        QFETCH(QByteArray, word);
        StartedPanel s;
        // Text2 holds the channel count. It is read when a button is clicked, so changing it after
        // startup is enough.
        s.w().findChild<QLineEdit*>(QStringLiteral("Text2"))->setText(count); // read at click time
        auto* b = s.w().findChild<QPushButton*>(button);
        QVERIFY(b);
        QTest::mouseClick(b, Qt::LeftButton);
        // nextWord is the next datagram the box received.
        QCOMPARE(s.box.nextWord(), word);
    }

    void allOnAndAllOffDoNothing()
    {
        StartedPanel s;
        QTest::mouseClick(s.w().findChild<QPushButton*>(QStringLiteral("Command_all_on")),
                          Qt::LeftButton);
        QTest::mouseClick(s.w().findChild<QPushButton*>(QStringLiteral("Command_all_off")),
                          Qt::LeftButton);
        s.panel.Command1_Click();
        // If either button had sent anything, nextWord would return that word instead of
        // get_status.
        QCOMPARE(s.box.nextWord(), QByteArray("get_status")); // the first and only word
    }

    void applyButtonUsesCurrentTexts()
    {
        StartedPanel s;
        FakeBox other;
        // The new port only takes effect when Command_change_IP is clicked. After that, the
        // refresh reaches the second box instead of the first.
        s.w().setSettingText(Setting::Port, QString::number(other.socket.localPort()));
        QTest::mouseClick(s.w().findChild<QPushButton*>(QStringLiteral("Command_change_IP")),
                          Qt::LeftButton);
        s.panel.Command1_Click();
        QCOMPARE(other.nextWord(), QByteArray("get_status"));
    }

    void replyLinesAndLamps_data()
    {
        QTest::addColumn<QString>("count");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("on");
        // "on" lists the lit lamp indices. In 24 mode the last byte holds lamps 0–7, the middle
        // one 8–15 and the first 16–23: 0x80, 0x01, 0x80 lights 7, 8 and 23.
        QTest::newRow("paired 01") << "24" << statusReply(0, 0, 0x01) << "0";
        QTest::newRow("paired 80 01 80") << "24" << statusReply(0x80, 0x01, 0x80) << "7,8,23";
        // In 12 mode only the even bits count, bit 2k lighting the k-th lamp of that byte's group:
        // 0x55 lights 0–3, 0xAA lights none.
        QTest::newRow("single 55") << "12" << statusReply(0, 0, 0x55) << "0,1,2,3";
        QTest::newRow("single AA") << "12" << statusReply(0, 0, 0xAA) << "";
        QTest::newRow("single FF")
            << "12" << statusReply(0xFF, 0xFF, 0xFF) << "0,1,2,3,8,9,10,11,16,17,18,19";
        // A 20-byte reply is still read for its lamps.
        QTest::newRow("20 bytes") << "24" << statusReply(0, 0, 0x02, 20) << "1";
    }
    void replyLinesAndLamps()
    {
        QFETCH(QString, count);
        QFETCH(QByteArray, reply);
        QFETCH(QString, on);
        StartedPanel s;
        s.w().setSettingText(Setting::ChannelCount, count);
        const QString before = s.w().logText();
        QVERIFY(s.roundTrip(reply));
        // Each reply adds exactly one log line: the header, the HexDump of the bytes and CRLF.
        QCOMPARE(s.w().logText(), before + kHeader + HexDump(reply) + QStringLiteral("\r\n"));
        QCOMPARE(lampsOn(s.w()), on);
        for (int i = 0; i < ChannelCount; ++i)
            QVERIFY(s.w().lamp(i) != NetCtrlBox::Lamp::Unknown); // the first reply sets all 24
    }

    // The same bytes give 24 lit lamps in 24 mode and 12 in 12 mode, so the mode is read when each
    // reply arrives.
    void modeSwitchBetweenIdenticalReplies()
    {
        StartedPanel s;
        const QByteArray r = statusReply(0xFF, 0xFF, 0xFF);
        QVERIFY(s.roundTrip(r));
        QCOMPARE(lampsOn(s.w()).count(u',') + 1, 24);
        s.w().setSettingText(Setting::ChannelCount, QStringLiteral("12"));
        QVERIFY(s.roundTrip(r));
        QCOMPARE(lampsOn(s.w()), QStringLiteral("0,1,2,3,8,9,10,11,16,17,18,19"));
    }

    void shortRepliesKeepLamps()
    {
        StartedPanel s;
        QVERIFY(s.roundTrip(statusReply(0, 0, 0x01)));
        // An empty reply and a 5-byte one are both logged but change no lamp, so lamp 0 stays lit
        // from the first reply.
        for (const QByteArray& shortReply : {QByteArray(), QByteArray("\x00\x0A\x0B\x10\xFF", 5)}) {
            const QString before = s.w().logText();
            QVERIFY(s.roundTrip(shortReply));
            QCOMPARE(s.w().logText(),
                     before + kHeader + HexDump(shortReply) + QStringLiteral("\r\n"));
            QCOMPARE(lampsOn(s.w()), QStringLiteral("0"));
        }
    }

    void foreignDatagramChangesNoLamp()
    {
        StartedPanel s;
        QVERIFY(s.roundTrip(statusReply(0, 0, 0x01)));
        FakeBox stranger(QHostAddress(QStringLiteral("127.0.0.2")));
        const QString before = s.w().logText();
        stranger.socket.writeDatagram(statusReply(0xFF, 0xFF, 0xFF), kLoopback, s.box.panelPort);
        // This datagram does not go through roundTrip, so the test waits until one more log line
        // appears.
        QVERIFY(waitForLogLines(s.w(), logLines(s.w()) + 1));
        QCOMPARE(s.w().logText(),
                 before + QStringLiteral("01-01-2025  09:05:03 接收到 127.0.0.2 信息: ") +
                     HexDump(statusReply(0xFF, 0xFF, 0xFF)) +
                     QStringLiteral(" (已忽略:非盒子地址)\r\n"));
        QCOMPARE(lampsOn(s.w()), QStringLiteral("0"));
    }

    void errorLines()
    {
        StartedPanel s;
        QVERIFY(s.roundTrip(statusReply(0, 0, 0)));
        const QString before = s.w().logText();
        // Each Error logs the same fixed line whatever its arguments, and repeats are not merged.
        Q_EMIT s.panel.link().Error(1, QStringLiteral("x"));
        Q_EMIT s.panel.link().Error(1, QStringLiteral("x"));
        QCOMPARE(s.w().logText(), before + QStringLiteral("网络出错\r\n网络出错\r\n"));

        // A bad port at apply time is logged the same way.
        s.w().setSettingText(Setting::Port, QStringLiteral("70000"));
        s.panel.Command_change_IP_Click();
        QVERIFY(s.w().logText().endsWith(QStringLiteral("网络出错\r\n网络出错\r\n网络出错\r\n")));
    }

    void caretFollowsTyping()
    {
        StartedPanel s;
        ActivityLogView* log = s.w().logView();
        QTextCursor c = log->textCursor();
        // Position 3 lies inside "/IP", so the typed letter lands there ("z", since no Shift is
        // held). The caret then jumps back to the end.
        c.setPosition(3);
        log->setTextCursor(c);
        QTest::keyClick(log, Qt::Key_Z);
        QCOMPARE(log->textCursor().position(), log->document()->characterCount() - 1);
        QVERIFY2(s.w().logText().startsWith(QStringLiteral("/IPz:")),
                 qPrintable(s.w().logText().left(40)));
        // Typed text is part of the log; later lines go after it.
        QVERIFY(s.roundTrip(statusReply(0, 0, 0)));
        QVERIFY(s.w().logText().endsWith(kHeader + HexDump(statusReply(0, 0, 0)) +
                                         QStringLiteral("\r\n")));
        QCOMPARE(log->textCursor().position(), log->document()->characterCount() - 1);
    }

    void lampPictures()
    {
        // No pictures in the working folder: the built-in ones show the state.
        {
            StartedPanel s;
            QVERIFY(s.roundTrip(statusReply(0, 0, 0x01)));
            QVERIFY(!s.w().lampWidget(0)->pixmap().isNull());
            QVERIFY(!s.w().lampWidget(1)->pixmap().isNull());
            // The built-in pictures for on and off differ, so the state can be seen.
            QVERIFY(s.w().lampWidget(0)->pixmap().toImage() !=
                    s.w().lampWidget(1)->pixmap().toImage());
        }
        // Pictures of the working folder win, stretched to the lamp's size.
        QImage green(100, 50, QImage::Format_ARGB32);
        green.fill(Qt::green);
        QVERIFY(green.save(QStringLiteral("red_g.gif")) ||
                green.save(QStringLiteral("red_g.gif"), "PNG"));
        QFile::copy(QStringLiteral(":/red_wb.gif"), QStringLiteral("red_wb.gif"));
        StartedPanel s;
        QVERIFY(s.roundTrip(statusReply(0, 0, 0x01)));
        const QPixmap lit = s.w().lampWidget(0)->pixmap();
        QCOMPARE(lit.deviceIndependentSize().toSize(), QSize(27, 27));
        // The 100×50 picture is stretched to 27×27, so the centre pixel is green.
        QCOMPARE(QColor(lit.toImage().pixel(13, 13)), QColor(Qt::green));
        // An unreadable picture file falls back too.
        QFile bad(QStringLiteral("red_wb.gif"));
        bad.remove();
        QVERIFY(bad.open(QIODevice::WriteOnly));
        // A GIF header followed by junk cannot be read, so the unlit lamp falls back to a built-in
        // picture.
        bad.write("GIF89a garbage");
        bad.close();
        StartedPanel t;
        QVERIFY(t.roundTrip(statusReply(0, 0, 0)));
        QVERIFY(!t.w().lampWidget(0)->pixmap().isNull());
    }

    // What a screen reader hears: each lamp's name and its state, in both modes.
    void lampAccessibility()
    {
        StartedPanel s;
        s.w().show();
        // Name "=" Description, or an empty string when the widget has no accessible interface.
        auto described = [&](int k) {
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(s.w().lampWidget(k));
            return a ? a->text(QAccessible::Name) + u'=' + a->text(QAccessible::Description)
                     : QString();
        };
        // Before any reply, lamp 5 is reported as unknown.
        QCOMPARE(described(4), QStringLiteral("通道05=未知"));
        QVERIFY(s.roundTrip(statusReply(0, 0, 0x10)));
        QCOMPARE(described(4), QStringLiteral("通道05=开"));
        QCOMPARE(described(0), QStringLiteral("通道01=关"));
        s.w().setSettingText(Setting::ChannelCount, QStringLiteral("12"));
        QVERIFY(s.roundTrip(statusReply(0, 0, 0x10)));
        // In 12 mode 0x10 is bit 4, which by the even-bit rule lights lamp 2, not lamp 4.
        QCOMPARE(described(4), QStringLiteral("通道05=关"));
        QCOMPARE(described(2), QStringLiteral("通道03=开"));
        QCOMPARE(described(23), QStringLiteral("通道24=关"));

        // The setting boxes are named after the caption above them.
        QAccessibleInterface* ip = QAccessible::queryAccessibleInterface(
            s.w().findChild<QLineEdit*>(QStringLiteral("IP_text")));
        QCOMPARE(ip->text(QAccessible::Name), QStringLiteral("盒子IP地址"));
    }

    void closingTheWindowEndsTheLink()
    {
        StartedPanel s;
        s.w().show();
        s.panel.Command1_Click();
        QCOMPARE(s.box.nextWord(), QByteArray("get_status"));
        // Once the window is closed, clicks send nothing, and nextWord returns "<nothing>" when no
        // datagram came.
        s.w().close();
        s.click("Command1");
        QCOMPARE(s.box.nextWord(), QByteArray("<nothing>"));
        const QString before = s.w().logText();
        s.box.reply(statusReply(0, 0, 1)); // to where the link's socket was
        QTest::qWait(100);
        // After 100 ms the reply has been neither logged nor used to set any lamp.
        QCOMPARE(s.w().logText(), before);
        QCOMPARE(s.w().lamp(0), NetCtrlBox::Lamp::Unknown);
    }

    void aboutBox()
    {
        StartedPanel s;
        s.panel.help_Click();
        AboutBox* about = s.panel.aboutBox();
        QVERIFY(about);
        QVERIFY(about->isVisible());
        QVERIFY(!about->parentWidget());
        QCOMPARE(about->windowTitle(), QStringLiteral("关于"));
        // The window's Song face at 9 points.
        QTextEdit* box = about->textBox();
        QCOMPARE(box->font().families(), InstalledSongFaces());
        QCOMPARE(box->font().pointSizeF(), 9.0);
        QCOMPARE(about->text(), AboutBox::aboutText());
        QCOMPARE(about->text().count(QStringLiteral("\r\n")), 13);
        QVERIFY(about->text().startsWith(
            QStringLiteral("\r\n本程序是Korvell控制盒子局域网应用范例\r\n\r\n")));

        // All 13 lines show, in a box without scroll bars: the place of the
        // last line, from its top to where a 14th would begin, and that of the
        // e-mail line above it lie inside the viewport, and the e-mail line's
        // glyphs are drawn in its place.
        QVERIFY(QTest::qWaitForWindowExposed(about));
        const QTextDocument* doc = box->document();
        // 13 line breaks make 14 blocks, the last one empty.
        QCOMPARE(doc->blockCount(), 14); // the place after the last line break
        // Where a line stands: from its top to where the next one begins.
        auto span = [&](int line) {
            const QTextBlock block = doc->findBlockByNumber(line);
            return std::pair{block.layout()->position().y(), block.next().layout()->position().y()};
        };
        const QRect viewport = box->viewport()->rect();
        // Indexes 11 and 12 are the e-mail line and the last line.
        for (const int line : {11, 12}) {
            const auto [top, bottom] = span(line);
            // QRect::bottom is the last pixel row itself, hence the +1 for the end of the span.
            QVERIFY2(top >= viewport.top() && bottom <= viewport.bottom() + 1,
                     qPrintable(QStringLiteral("line %1 at %2..%3 of %4")
                                    .arg(line + 1)
                                    .arg(top)
                                    .arg(bottom)
                                    .arg(viewport.height())));
        }
        const QImage shown = box->viewport()->grab().toImage();
        // The paper colour is sampled near the bottom-right corner, where no text is drawn.
        const QRgb paper = shown.pixel(viewport.width() - 2, viewport.height() - 2);
        const auto [mailTop, mailBottom] = span(11);
        int inkRows = 0;
        // Counts pixel rows in the e-mail line's span that hold any non-paper pixel. At least 8
        // means glyphs were drawn there, not clipped away.
        for (int y = int(mailTop); y < int(mailBottom); ++y) {
            bool ink = false;
            for (int x = 0; !ink && x < shown.width(); ++x)
                ink = shown.pixel(x, y) != paper;
            inkRows += ink;
        }
        QVERIFY2(inkRows >= 8, qPrintable(QString::number(inkRows)));

        about->textBox()->insertPlainText(QStringLiteral("typed"));
        s.panel.help_Click(); // open: raised, not refilled
        QCOMPARE(s.panel.aboutBox(), about);
        QVERIFY(about->text().contains(QStringLiteral("typed")));

        // QPointer becomes null once the closed box is deleted, and QTRY_VERIFY waits for that
        // deferred deletion.
        QPointer<AboutBox> gone(about);
        about->close();
        QTRY_VERIFY(!gone);
        s.panel.help_Click(); // a fresh one, same text
        QCOMPARE(s.panel.aboutBox()->text(), AboutBox::aboutText());

        // The about box outlives the main window.
        s.w().show();
        s.w().close();
        QVERIFY(s.panel.aboutBox()->isVisible());
        s.panel.aboutBox()->close();
    }

    void usageBox()
    {
        FakeBox box;
        Panel panel;
        QStringList usages;
        panel.setDialogs({[](QWidget*, const QString&) { return QString(); },
                          [&](QWidget*, const QString& t) { usages << t; }});
        // "/help" and the unknown "/hello" each show the usage once, while the three valid options
        // each log "set OK".
        panel.Form_Load(QStringLiteral("/help /ip:127.0.0.1 /hello /port:%1 /type:1")
                            .arg(box.socket.localPort()));
        QCOMPARE(usages.size(), 2);
        QCOMPARE(panel.window().logText().count(QStringLiteral("set OK")), 3);
    }
};

QTEST_MAIN(TestPanel)
#include "test_panel.moc"
