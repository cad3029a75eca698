/*
 * Drives start-up against a recording host. RunStartup applies the command line, prompts for each
 * setting that is still empty, applies the settings and relabels the channels. FakeHost logs each
 * of those calls as an event so that a row can assert their order. Other slots check the argument
 * splitter, the option parser ApplyCommandLine, and the fixed usage and prompt texts. Settings
 * live in FakeHost::boxes, indexed by the Setting value, and are read back by position: address,
 * port, type, channel count.
 */
#include "app/commandline.h"
#include "app/startup.h"

#include <QTest>

// Records everything start-up does, in order, and answers prompts from a script.
class FakeHost : public StartupHost
{
public:
    // The first three settings start empty and the count starts at 24, so the sequence rows show
    // which defaults start-up fills in itself.
    QString boxes[4] = {{}, {}, {}, QStringLiteral("24")};
    // Taken from the front, one for each prompt call.
    QStringList answers; // one per prompt, in order
    QStringList events;
    // Every appended piece is concatenated here; each call also adds one "log" event, which
    // options() checks against the number of line feeds.
    QString log;
    QStringList labels;

    QString settingText(Setting s) const override { return boxes[int(s)]; }
    void setSettingText(Setting s, const QString& t) override { boxes[int(s)] = t; }
    void appendLog(const QString& piece) override
    {
        log += piece;
        events << QStringLiteral("log");
    }
    void showUsage(const QString& text) override
    {
        // Fails the test from inside the callback if start-up shows anything but the usage text.
        QCOMPARE(text, UsageText());
        events << QStringLiteral("usage");
    }
    QString prompt(const QString& text) override
    {
        // Prompts are told apart by comparing against the Prompts texts; an unknown one is
        // recorded as "prompt ?" and so breaks the event comparison.
        if (text == Prompts::boxAddress())
            events << QStringLiteral("prompt ip");
        else if (text == Prompts::port())
            events << QStringLiteral("prompt port");
        else if (text == Prompts::linkType())
            events << QStringLiteral("prompt type");
        else
            events << QStringLiteral("prompt ?");
        // Running out of answers returns an empty string, which the rows treat as a cancelled
        // prompt.
        return answers.isEmpty() ? QString() : answers.takeFirst();
    }
    void applySettings() override
    {
        // Snapshots the first three settings at the moment apply runs, so a row proves they were
        // final before it.
        events << QStringLiteral("apply %1|%2|%3").arg(boxes[0], boxes[1], boxes[2]);
    }
    void setChannelLabels(const QStringList& l) override
    {
        labels = l;
        events << QStringLiteral("labels");
    }
};

class TestStartup : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void sequence_data()
    {
        QTest::addColumn<QString>("commandLine");
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<QStringList>("events");
        const QString apply = QStringLiteral("apply %1|%2|%3");

        // The empty second answer keeps the default port 5000 while the other two answers are
        // taken, so cancelling one prompt does not cancel the rest.
        QTest::newRow("answered, cancelled, answered")
            << "" << QStringList{"10.0.0.7", "", "0"} << QStringList{"10.0.0.7", "5000", "0", "24"}
            << QStringList{"prompt ip", "prompt port", "prompt type",
                           apply.arg("10.0.0.7", "5000", "0"), "labels"};
        QTest::newRow("all cancelled")
            << "" << QStringList{} << QStringList{"192.168.1.199", "5000", "1", "24"}
            << QStringList{"prompt ip", "prompt port", "prompt type",
                           apply.arg("192.168.1.199", "5000", "1"), "labels"};
        // Each applied option logs a line first, so the events start with "log" before the
        // remaining prompts.
        QTest::newRow("address option skips its prompt")
            << "/ip:127.0.0.1" << QStringList{"5001"} << QStringList{"127.0.0.1", "5001", "1", "24"}
            << QStringList{"log", "prompt port", "prompt type", apply.arg("127.0.0.1", "5001", "1"),
                           "labels"};
        // "/ip:" with nothing after it still logs, but it leaves the address empty, so the address
        // prompt follows.
        QTest::newRow("empty address option prompts")
            << "/ip:" << QStringList{"127.0.0.9"} << QStringList{"127.0.0.9", "5000", "1", "24"}
            << QStringList{"log",
                           "prompt ip",
                           "prompt port",
                           "prompt type",
                           apply.arg("127.0.0.9", "5000", "1"),
                           "labels"};
        // A blank answer is stored as given and not trimmed, since only an empty answer counts as
        // cancelled.
        QTest::newRow("a blank is not empty")
            << "" << QStringList{" "} << QStringList{" ", "5000", "1", "24"}
            << QStringList{"prompt ip", "prompt port", "prompt type", apply.arg(" ", "5000", "1"),
                           "labels"};
        // With all four options given, no prompt is shown; the count never gets a prompt of its
        // own.
        QTest::newRow("all options, no prompt")
            << "/ip:127.0.0.1 /port:502 /type:0 /ch:12" << QStringList{}
            << QStringList{"127.0.0.1", "502", "0", "12"}
            << QStringList{"log",   "log", "log", "log", apply.arg("127.0.0.1", "502", "0"),
                           "labels"};
        // Help shows the usage text and start-up carries on with every prompt; help itself logs
        // nothing.
        QTest::newRow("help then prompts")
            << "/help" << QStringList{} << QStringList{"192.168.1.199", "5000", "1", "24"}
            << QStringList{"usage",
                           "prompt ip",
                           "prompt port",
                           "prompt type",
                           apply.arg("192.168.1.199", "5000", "1"),
                           "labels"};
        // The misspelled option leaves the type empty, so the type prompt is asked and its answer
        // 0 is used.
        QTest::newRow("/TYP:1 empties the type")
            << "/ip:127.0.0.1 /port:1 /TYP:1" << QStringList{"0"}
            << QStringList{"127.0.0.1", "1", "0", "24"}
            << QStringList{"log",   "log", "log", "prompt type", apply.arg("127.0.0.1", "1", "0"),
                           "labels"};
        // An empty count stays empty and is not prompted for, yet the labels are still set.
        QTest::newRow("/CH: empties the count, no prompt")
            << "/ip:127.0.0.1 /port:1 /type:1 /CH:" << QStringList{}
            << QStringList{"127.0.0.1", "1", "1", ""}
            << QStringList{"log", "log", "log", "log", apply.arg("127.0.0.1", "1", "1"), "labels"};
    }
    void sequence()
    {
        QFETCH(QString, commandLine);
        QFETCH(QStringList, answers);
        QFETCH(QStringList, boxes);
        QFETCH(QStringList, events);
        FakeHost host;
        host.answers = answers;
        // The label path points nowhere, so every row runs without a label file.
        RunStartup(host, commandLine, QStringLiteral("/nonexistent/name.txt"));
        for (int i = 0; i < 4; ++i)
            QCOMPARE(host.boxes[i], boxes[i]);
        QCOMPARE(host.events, events);
        QCOMPARE(host.labels.size(), 24); // a missing label file still relabels
    }

    void split_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QStringList>("args");
        // The first element is always an empty string placed before any argument, even for an
        // empty or blank line.
        QTest::newRow("empty") << "" << 10 << QStringList{""};
        QTest::newRow("blanks only") << " \t  " << 10 << QStringList{""};
        QTest::newRow("runs of blanks and tabs")
            << "  /a \t\t/b   /c\t" << 10 << QStringList{"", "/a", "/b", "/c"};
        // Only blanks and tabs separate arguments; quotes stay in the text and do not group words.
        QTest::newRow("quotes are characters")
            << "\"/ip:1 2\"" << 10 << QStringList{"", "\"/ip:1", "2\""};
        QTest::newRow("other white space belongs to an argument")
            << "a\nb\u00A0c" << 10 << QStringList{"", "a\nb\u00A0c"};
        // The limit counts arguments after the leading empty one: twelve words with a limit of 10
        // keep "1" to "10".
        QTest::newRow("limit drops the rest")
            << "1 2 3 4 5 6 7 8 9 10 11 12" << 10
            << QStringList{"", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
        // A limit of 0 keeps just the leading empty element.
        QTest::newRow("limit 0") << "a b" << 0 << QStringList{""};
    }
    void split()
    {
        QFETCH(QString, line);
        QFETCH(int, limit);
        QFETCH(QStringList, args);
        QCOMPARE(SplitArguments(line, limit), args);
    }

    void options_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("boxes"); // ip, port, type, count; "-" = untouched
        QTest::addColumn<QString>("log");
        QTest::addColumn<int>("usages");
        QTest::newRow("empty") << "" << QStringList{"-", "-", "-", "-"} << "" << 0;
        QTest::newRow("all four")
            << "/ip:10.0.0.7 /port:502 /type:0 /ch:12" << QStringList{"10.0.0.7", "502", "0", "12"}
            << "/IP:10.0.0.7 set OK\r\n/PORT:502 set OK\r\n/TYPE:0 set OK\r\n/CH:12 set OK\r\n"
            << 0;
        // Values are upper-cased before they are stored and logged, and the log names the option
        // in upper case.
        QTest::newRow("upper-cased value")
            << "/ip:abc" << QStringList{"ABC", "-", "-", "-"} << "/IP:ABC set OK\r\n"
            << 0;
        QTest::newRow("type tcp") << "/type:tcp" << QStringList{"-", "-", "TCP", "-"}
                                  << "/TYPE:TCP set OK\r\n"
                                  << 0;
        QTest::newRow("blanks and tabs")
            << " \t/ip:1  \t /ch:3\t " << QStringList{"1", "-", "-", "3"}
            << "/IP:1 set OK\r\n/CH:3 set OK\r\n"
            << 0;
        // Ten words come first, so /ip:1 is the eleventh argument and falls past the limit of ten;
        // with one word fewer it gets through.
        QTest::newRow("eleventh is not applied")
            << "a b c d e f g h i j /ip:1" << QStringList{"-", "-", "-", "-"} << "" << 0;
        QTest::newRow("tenth is applied")
            << "a b c d e f g h i /ip:1" << QStringList{"1", "-", "-", "-"} << "/IP:1 set OK\r\n"
            << 0;
        // "/TYPE=1" and "/TYPO:1" both set the type to 1, while "/TYP:1" sets it empty, so the
        // value is cut at a fixed place after the name, not after the colon.
        QTest::newRow("/TYPE=1") << "/TYPE=1" << QStringList{"-", "-", "1", "-"}
                                 << "/TYPE=1 set OK\r\n"
                                 << 0;
        QTest::newRow("/TYPO:1") << "/typo:1" << QStringList{"-", "-", "1", "-"}
                                 << "/TYPO:1 set OK\r\n"
                                 << 0;
        QTest::newRow("/TYP:1") << "/TYP:1" << QStringList{"-", "-", "", "-"} << "/TYP:1 set OK\r\n"
                                << 0;
        // A recognised option with no value still logs and empties its setting.
        QTest::newRow("short /PORT")
            << "/PORT" << QStringList{"-", "", "-", "-"} << "/PORT set OK\r\n"
            << 0;
        QTest::newRow("/CH: empty") << "/CH:" << QStringList{"-", "-", "-", ""} << "/CH: set OK\r\n"
                                    << 0;
        // An argument must begin with the slash itself; quoted, dash-led, bare or over-long names
        // change nothing and log nothing.
        QTest::newRow("quoted") << "\"/ip:1\"" << QStringList{"-", "-", "-", "-"} << "" << 0;
        QTest::newRow("dash and bare")
            << "-ip:1 ip:1 /IP /IPX:1" << QStringList{"-", "-", "-", "-"} << "" << 0;
        // A repeated option logs twice and the last value wins.
        QTest::newRow("port twice") << "/port:502 /port:503" << QStringList{"-", "503", "-", "-"}
                                    << "/PORT:502 set OK\r\n/PORT:503 set OK\r\n"
                                    << 0;
        // Each help argument shows the usage once, /hello counts as help too, and the usage is
        // never logged.
        QTest::newRow("help in any case")
            << "/help /HELP /Help" << QStringList{"-", "-", "-", "-"} << "" << 3;
        QTest::newRow("hello is help") << "/hello" << QStringList{"-", "-", "-", "-"} << "" << 1;
        // Help arguments mixed with other options neither stop those options nor get logged.
        QTest::newRow("--help and -h")
            << "--help /ip:1 -h" << QStringList{"1", "-", "-", "-"} << "/IP:1 set OK\r\n"
            << 2;
        QTest::newRow("--HELP and -H") << "--HELP -H" << QStringList{"-", "-", "-", "-"} << "" << 2;
        // The dash forms match only -h and --help as whole words, in either case.
        QTest::newRow("only the whole word")
            << "--helpme -hx -help --h" << QStringList{"-", "-", "-", "-"} << "" << 0;
    }
    void options()
    {
        QFETCH(QString, line);
        QFETCH(QStringList, boxes);
        QFETCH(QString, log);
        QFETCH(int, usages);
        FakeHost host;
        // Marks every setting "-" so that a row can tell an untouched setting from one that was
        // set empty.
        for (QString& box : host.boxes)
            box = QStringLiteral("-");
        ApplyCommandLine(host, line);
        QCOMPARE(QStringList(std::begin(host.boxes), std::end(host.boxes)), boxes);
        QCOMPARE(host.log, log);
        QCOMPARE(host.events.count(QStringLiteral("usage")), usages);
        // Ties the event count to the log: one appendLog call for each logged CR LF line.
        QCOMPARE(host.events.count(QStringLiteral("log")), log.count(u'\n'));
    }

    void usageText()
    {
        const QString t = UsageText();
        // The usage text is six lines, each ending in CR LF.
        QCOMPARE(t.count(QStringLiteral("\r\n")), 6);
        QVERIFY(t.endsWith(QStringLiteral("/help 本帮助\r\n")));
        QVERIFY(t.contains(QStringLiteral("/TYPE:X (0=TCP,1=UDP) \r\n")));
        QVERIFY(t.contains(QStringLiteral("/CH:xx(通道数目2-24) \r\n")));
        QVERIFY(t.startsWith(
            QStringLiteral("Vornak.exe 命令行参数\uFF08command line parameter:\uFF09\r\n")));
    }

    void promptTexts()
    {
        // Only fragments of each prompt are checked, so the wording around them may change.
        QVERIFY(Prompts::linkType().contains(QStringLiteral("种类\uFF1A0=TCP 1=UDP")));
        QVERIFY(Prompts::boxAddress().endsWith(QStringLiteral(",请输入远程控制器IP")));
        QVERIFY(Prompts::port().startsWith(
            QStringLiteral("程序启动时没有在命令参数输入Port,如:Quennix.exe "
                           "/ip:192.168.1.199 /port:5000 /type:1,")));
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "test_startup.moc"
