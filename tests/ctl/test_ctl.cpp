/*
 * Runs the control client in-process through runCtl and makeSession against a SimulatedBox, a
 * FakeBox or a bare QTcpServer. Each test checks the exit code, the printed lines, the error
 * lines, the recorded JSON and the words the box received. Table-driven slots share the columns
 * from addRunColumns. For each row, runOnBox builds a fresh box, runs an optional step before,
 * drops what the box heard during that step, then runs the row's arguments. initTestCase writes a
 * GBK label file into a temporary folder that the label rows of verbs, status, json and usage
 * read, so it must run first, which QtTest guarantees. The session tests drive a FakeBox one word
 * at a time, using a QSignalSpy on finished to wait for the end and timers to measure the gaps.
 */
#include "tests/ctl/ctlrun.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QStringEncoder>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Splits a space-separated literal into separate arguments and drops empty pieces, so "get  1"
// still gives two. The text is decoded as Latin-1, so only ASCII literals belong here.
QStringList words(const char* text)
{
    return QString::fromLatin1(text).split(u' ', Qt::SkipEmptyParts);
}

// The arguments that reach the simulator over UDP or TCP.
QStringList boxArguments(const SimulatedBox& box, bool tcp)
{
    // Over TCP the client gets --tcp and the first port in box.tcp. Over UDP it gets only box.udp
    // and no transport flag, so the UDP rows depend on UDP being the client's default.
    if (tcp)
        return {QStringLiteral("--tcp"), QStringLiteral("--box"),
                QStringLiteral("127.0.0.1:%1").arg(box.tcp.first())};
    return {QStringLiteral("--box"), QStringLiteral("127.0.0.1:%1").arg(box.udp)};
}

// initTestCase writes this as channel 5's label, and the label rows pass it as the channel
// argument, where it must resolve to channel 5.
const QString kGbkLabel = QStringLiteral("机房A");

// The columns of a run against the simulator: its options, the transport, a
// run before on the same box, the arguments, the words heard, the lines printed.
void addRunColumns()
{
    // Rows stream their values in exactly this column order. failures_data adds exit and error
    // after these six columns.
    QTest::addColumn<QStringList>("boxOptions");
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("heard");
    QTest::addColumn<QStringList>("out");
}

// Runs `arguments` against a new simulator with `boxOptions`, after `before`
// on the same box. Returns the run and the words the box heard from it.
std::pair<CtlRun, QString> runOnBox(const QStringList& boxOptions, bool tcp,
                                    const QStringList& before, const QStringList& arguments)
{
    // A new box for every call, so state set by an earlier row, such as a channel left on, cannot
    // reach this one.
    SimulatedBox box(boxOptions);
    // If the step before fails, qFatal aborts the whole test binary instead of failing one row,
    // because the row would then test nothing.
    if (!before.isEmpty() && runCtl(boxArguments(box, tcp) + before).exit != ExitDone)
        qFatal("the step before failed: %s", qPrintable(before.join(u' ')));
    // Reading the words heard so far and discarding them leaves only the run's own words in the
    // result. This is why "paired off 1" expects reset_ch01_off alone after its "on 1" step.
    wordsHeard(box);
    CtlRun run = runCtl(boxArguments(box, tcp) + arguments);
    return {run, wordsText(wordsHeard(box))};
}

} // namespace

// Each slot uses its own box or fake. The label file in m_dir is the only thing shared; it lasts
// for the whole test and is only read.
class TestCtl : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString labelsFile() const { return m_dir.filePath(QStringLiteral("labels-gbk.txt")); }

private Q_SLOTS:
    void initTestCase()
    {
        // Line 5 names channel 5, in GBK with CR LF line ends; line 7 repeats a label.
        QStringList lines(ChannelCount);
        lines[4] = kGbkLabel;
        // Once trimmed, channels 7 and 8 both read "twin", which the "label twice" usage row
        // expects to be reported as 07, 08.
        lines[6] = QStringLiteral("  twin ");
        lines[7] = QStringLiteral("twin");
        QStringEncoder gbk("GBK");
        // Stops setup if this Qt build has no GBK encoder, rather than writing a file the label
        // rows would misread.
        QVERIFY(gbk.isValid());
        QFile f(labelsFile());
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The lines are joined, so the last line has no CR LF after it.
        f.write(gbk.encode(lines.join(QStringLiteral("\r\n"))));
    }

    // Each verb: the words the box hears and what is printed, for both box
    // models over UDP and TCP. `before` runs first on the same box.
    void verbs_data()
    {
        addRunColumns();

        // Without -c the client maps channel n to number (n+1)/2: odd channels use rst_ch and even
        // ones pwr_ch. So 1 gives rst_ch01, 02 gives pwr_ch01, 24 gives pwr_ch12, and label
        // channel 5 gives rst_ch03. A press keeps the channel's own number, as call_02_apress
        // shows.
        const QStringList paired{QStringLiteral("--paired")};
        const QStringList single{QStringLiteral("--single")};
        // With -c 12 each channel keeps its own number, from pwr_ch01 to pwr_ch24. Channels 24 and
        // 5 then print unknown, while channels 2 and 20 read back on.
        const QStringList c12{QStringLiteral("-c"), QStringLiteral("12")};
        // Every row is added twice, suffixed " udp" and " tcp". This keeps row names unique and
        // checks each verb on both transports.
        for (const bool tcp : {false, true}) {
            const char* t = tcp ? " tcp" : " udp";
            // Returns a pointer because an auto return type would copy the QTestData.
            // Dereferencing the pointer streams the values into the row that QTest keeps.
            auto row = [&](const char* name) {
                // cycle sends the off and then the on of the same word and prints one line for
                // each. box-reset prints nothing.
                return &QTest::newRow((QByteArray(name) + t).constData());
            };
            *row("paired get 1") << paired << tcp << QStringList() << words("get 1") << "get_status"
                                 << QStringList{"off"};
            *row("paired on 1") << paired << tcp << QStringList() << words("on 1") << "rst_ch01_on"
                                << QStringList{"on"};
            *row("paired on 02") << paired << tcp << QStringList() << words("on 02")
                                 << "pwr_ch01_on" << QStringList{"on"};
            *row("paired on 24") << paired << tcp << QStringList() << words("on 24")
                                 << "pwr_ch12_on" << QStringList{"on"};
            *row("paired off 1") << paired << tcp << words("on 1") << words("off 1")
                                 << "reset_ch01_off" << QStringList{"off"};
            *row("paired get 24 on") << paired << tcp << words("on 24") << words("get 24")
                                     << "get_status" << QStringList{"on"};
            *row("paired press 2") << paired << tcp << QStringList() << words("press 2")
                                   << "call_02_apress" << QStringList{"on"};
            *row("paired cycle 2") << paired << tcp << QStringList() << words("--off-ms 10 cycle 2")
                                   << "pwr_ch01_off pwr_ch01_on" << QStringList{"off", "on"};
            *row("paired box-reset") << paired << tcp << words("on 3") << words("box-reset")
                                     << "box_reset" << QStringList();
            *row("paired label") << paired << tcp << QStringList()
                                 << QStringList{"--labels", labelsFile(), "on", kGbkLabel}
                                 << "rst_ch03_on" << QStringList{"on"};
            *row("single on 1") << single << tcp << QStringList() << c12 + words("on 1")
                                << "pwr_ch01_on" << QStringList{"on"};
            *row("single on 2") << single << tcp << QStringList() << c12 + words("on 2")
                                << "pwr_ch02_on" << QStringList{"on"};
            *row("single off 2") << single << tcp << c12 + words("on 2") << c12 + words("off 2")
                                 << "pwr_ch02_off" << QStringList{"off"};
            *row("single on 24") << single << tcp << QStringList() << c12 + words("on 24")
                                 << "pwr_ch24_on" << QStringList{"unknown"};
            *row("single get 20") << single << tcp << c12 + words("on 20") << c12 + words("get 20")
                                  << "get_status" << QStringList{"on"};
            *row("single press 9") << single << tcp << QStringList() << c12 + words("press 9")
                                   << "call_09_apress" << QStringList{"on"};
            *row("single label") << single << tcp << QStringList()
                                 << c12 + QStringList{"--labels", labelsFile(), "on", kGbkLabel}
                                 << "pwr_ch05_on" << QStringList{"unknown"};
        }
    }
    void verbs()
    {
        QFETCH(QStringList, boxOptions);
        QFETCH(bool, tcp);
        QFETCH(QStringList, before);
        QFETCH(QStringList, arguments);
        QFETCH(QString, heard);
        QFETCH(QStringList, out);
        const auto [run, boxHeard] = runOnBox(boxOptions, tcp, before, arguments);
        // A wrong exit code shows the client's error lines as the failure message.
        QVERIFY2(run.exit == ExitDone, qPrintable(run.err.join(u'\n')));
        QCOMPARE(run.out, out);
        QCOMPARE(boxHeard, heard);
        // The client's own record of what it sent must match what the box heard, so none of these
        // rows allows a resend.
        QCOMPARE(wordsText(run.sent), heard);
        // A state that cannot be read back is said so, once per printed "unknown".
        QCOMPARE(run.err.size(), int(out.count(QStringLiteral("unknown"))));
    }

    void status_data()
    {
        QTest::addColumn<QStringList>("boxOptions");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("line2");
        QTest::addColumn<QString>("line5");
        QTest::addColumn<QString>("line6");
        QTest::newRow("paired") << QStringList{"--paired"} << words("-c 24") << "02 on"
                                << "05 off 机房A"
                                << "06 off";
        QTest::newRow("single") << QStringList{"--single"} << words("-c 12") << "02 on"
                                << "05 unknown 机房A"
                                << "06 unknown";
    }
    void status()
    {
        QFETCH(QStringList, boxOptions);
        QFETCH(QStringList, arguments);
        QFETCH(QString, line2);
        QFETCH(QString, line5);
        QFETCH(QString, line6);
        SimulatedBox box(boxOptions);
        // Channel 2 is switched on over UDP first, so the second status line must read on.
        QCOMPARE(runCtl(boxArguments(box, false) + arguments + words("on 2")).exit, 0);
        const CtlRun run =
            runCtl(boxArguments(box, false) + arguments +
                   QStringList{QStringLiteral("--labels"), labelsFile(), QStringLiteral("status")});
        QCOMPARE(run.exit, int(ExitDone));
        // status prints one line per channel, each beginning with the channel number in two
        // digits.
        QCOMPARE(run.out.size(), ChannelCount);
        QCOMPARE(run.out[0], QStringLiteral("01 off"));
        QCOMPARE(run.out[1], line2);
        QCOMPARE(run.out[4], line5);
        QCOMPARE(run.out[5], line6);
        // Labels print as they are compared: "  twin " is "twin".
        QVERIFY2(run.out[6].endsWith(u" twin") && !run.out[6].contains(u"  "),
                 qPrintable(run.out[6]));
        // The expected last line depends on the row: "06 unknown" begins with "06 u", so the
        // single row expects "24 unknown" and the paired row expects "24 off".
        QCOMPARE(run.out[23], line6.startsWith(u"06 u") ? QStringLiteral("24 unknown")
                                                        : QStringLiteral("24 off"));
        // Unknown states in status add no error lines, unlike verbs, where each printed unknown
        // adds one.
        QVERIFY(run.err.isEmpty());
    }

    // Read-backs that fail, silence, lost and short replies, a refused connect.
    void failures_data()
    {
        addRunColumns();
        // Exit and error extend the shared columns. An empty error matches any text, because
        // contains("") is true, so such rows only check that exactly one error line exists.
        QTest::addColumn<int>("exit");
        QTest::addColumn<QString>("error");

        // A 200 ms timeout keeps the silent rows short.
        const QStringList quick = words("--timeout 200");
        // The empty boxOptions in the first two rows leave the box at its default model. In the
        // cycle row, the off reads back as on, which ends the cycle before its on is sent, leaving
        // a single "on" line.
        for (const bool tcp : {false, true}) {
            // With short replies only, UDP hears get_status three times (the first try plus two
            // resends), while TCP sends once and reports the 10 bytes it received.
            const char* t = tcp ? " tcp" : " udp";
            auto row = [&](const char* name) {
                // A reply delivered in parts 50 ms apart still completes with no error on either
                // transport.
                return &QTest::newRow((QByteArray(name) + t).constData());
            };
            // A paired box read as single channels: the lamp of channel 2 is
            // another relay, so the word's reply and the get_status both deny it.
            *row("read-back fails")
                << QStringList() << tcp << QStringList() << words("-c 12 on 2")
                << "pwr_ch02_on get_status" << QStringList{"off"} << int(ExitOtherState)
                << "channel 02 shows off after pwr_ch02_on and get_status";
            *row("cycle stops at a failed off")
                << QStringList() << tcp << words("on 3") << words("-c 12 --off-ms 0 cycle 2")
                << "pwr_ch02_off get_status" << QStringList{"on"} << int(ExitOtherState)
                << "channel 02 shows on";
            *row("short replies only")
                << words("--short-reply 10") << tcp << QStringList() << quick + words("get 1")
                << (tcp ? "get_status" : "get_status get_status get_status") << QStringList()
                << int(ExitNoReply) << (tcp ? "only 10 bytes" : "only short replies");
            *row("split reply") << words("--split-ms 50") << tcp << QStringList() << words("on 2")
                                << "pwr_ch01_on" << QStringList{"on"} << int(ExitDone) << "";
        }
        // Every reply is dropped, so UDP sends the on three times. The error names the word, the
        // 200 ms timeout and the 3 tries.
        QTest::newRow("silence: on resent udp")
            << words("--drop-every 1") << false << QStringList() << quick + words("on 2")
            << "pwr_ch01_on pwr_ch01_on pwr_ch01_on" << QStringList() << int(ExitNoReply)
            << "no reply to pwr_ch01_on within 200 ms after 3 tries";
        // --retries 0 leaves a single try, so the box hears the off only once.
        QTest::newRow("silence: retries 0 udp")
            << words("--drop-every 1") << false << QStringList()
            << quick + words("--retries 0 off 2") << "pwr_ch01_off" << QStringList()
            << int(ExitNoReply) << "no reply to pwr_ch01_off";
        // A press is not resent even over UDP, and the error warns that it may still have reached
        // the box.
        QTest::newRow("silence: press sent once udp")
            << words("--drop-every 1") << false << QStringList() << quick + words("press 2")
            << "call_02_apress" << QStringList() << int(ExitNoReply)
            << "the press may have happened";
        // Over TCP the word goes out once, however long the box stays silent.
        QTest::newRow("silence: tcp sends once")
            << words("--drop-every 1") << true << QStringList() << quick + words("on 2")
            << "pwr_ch01_on" << QStringList() << int(ExitNoReply) << "no reply to pwr_ch01_on";
        // The box's second reply is dropped: that of the word after the get.
        QTest::newRow("reply lost once, resent udp")
            << words("--drop-every 2") << false << words("get 1") << quick + words("on 2")
            << "pwr_ch01_on pwr_ch01_on" << QStringList{"on"} << int(ExitDone) << "";
        // With --reset-after 1 the run ends in ExitNoReply and prints no lines. The empty error
        // column lets any single error line pass.
        QTest::newRow("reset after the reply tcp")
            << words("--reset-after 1") << true << QStringList() << words("-c 12 on 2")
            << "pwr_ch02_on" << QStringList() << int(ExitNoReply) << "";
    }
    void failures()
    {
        QFETCH(QStringList, boxOptions);
        QFETCH(bool, tcp);
        QFETCH(QStringList, before);
        QFETCH(QStringList, arguments);
        QFETCH(QString, heard);
        QFETCH(QStringList, out);
        QFETCH(int, exit);
        QFETCH(QString, error);
        const auto [run, boxHeard] = runOnBox(boxOptions, tcp, before, arguments);
        QCOMPARE(run.exit, exit);
        QCOMPARE(run.out, out);
        QCOMPARE(boxHeard, heard);
        // A successful run must print no error line at all.
        if (exit == ExitDone) {
            QVERIFY(run.err.isEmpty());
            return;
        }
        // One line that names the box and what failed.
        QCOMPARE(run.err.size(), 1);
        // The box address comes from the JSON the run recorded, so the prefix check follows
        // whatever address the client actually used.
        const QString box = run.json.value(QStringLiteral("box")).toString();
        QVERIFY(box.startsWith(u"127.0.0.1:"));
        // The line starts with the program's name, then the box address and the transport in
        // parentheses.
        QVERIFY2(run.err[0].startsWith(QStringLiteral("zervalo-ctl: %1 (%2): ")
                                           .arg(box, QLatin1String(tcp ? "tcp" : "udp"))),
                 qPrintable(run.err[0]));
        QVERIFY2(run.err[0].contains(error), qPrintable(run.err[0]));
        // The JSON object's exit field must equal the run's exit code.
        QCOMPARE(run.json.value(QStringLiteral("exit")).toInt(), exit);
    }

    void tcpRefused()
    {
        // The client is expected to be refused on the port that closedPort returns. It reports
        // this as ExitNoReply and prints nothing on standard output.
        const quint16 port = closedPort();
        const CtlRun run =
            runCtl({"--tcp", "--box", QStringLiteral("127.0.0.1:%1").arg(port), "get", "1"});
        QCOMPARE(run.exit, int(ExitNoReply));
        QVERIFY(run.out.isEmpty());
        QCOMPARE(run.err.size(), 1);
        QVERIFY2(run.err[0].contains(u"refused"), qPrintable(run.err[0]));
        // Names the port it tried, and how the box's TCP port follows from its UDP port.
        QVERIFY2(run.err[0].contains(QStringLiteral("127.0.0.1:%1 (tcp)").arg(port)),
                 qPrintable(run.err[0]));
        QVERIFY2(run.err[0].contains(u"UDP port + 2"), qPrintable(run.err[0]));
        // A refused connect records no word as sent.
        QVERIFY(run.sent.isEmpty());
    }

    // A box that accepts and closes before it answers.
    void tcpClosedEarly()
    {
        QTcpServer server;
        // Port 0 lets the system pick a free port, which serverPort reads back for the client's
        // address.
        QVERIFY(server.listen(kLoopback, 0));
        connect(&server, &QTcpServer::newConnection, &server, [&server] {
            QTcpSocket* peer = server.nextPendingConnection();
            // The peer is the context of this connection, so the handler goes away with the
            // socket. The handler answers the first read with five bytes and then closes.
            connect(peer, &QTcpSocket::readyRead, peer, [peer] {
                peer->write("ZVBOX"); // 5 bytes of a reply, then the end
                peer->disconnectFromHost();
            });
        });
        QElapsedTimer clock;
        clock.start();
        const CtlRun run =
            runCtl({"--tcp", "--timeout", "20000", "--box",
                    QStringLiteral("127.0.0.1:%1").arg(server.serverPort()), "get", "1"});
        // The close before a full reply counts as no reply, and the error names the word that went
        // unanswered.
        QCOMPARE(run.exit, int(ExitNoReply));
        QVERIFY2(run.err.value(0).contains(u"closed the connection before replying to get_status"),
                 qPrintable(run.err.join(u'\n')));
        QVERIFY(clock.elapsed() < 20000); // told by the close, not by the timeout
    }

    // Only the box's replies count. A datagram from 127.0.0.2 claiming the
    // other state comes first and is ignored.
    void foreignDatagramIgnored_data()
    {
        QTest::addColumn<bool>("boxAnswers");
        QTest::addColumn<int>("exit");
        QTest::addColumn<QStringList>("out");
        // When the box answers after the stranger, its "off" is printed and the stranger's
        // datagram changes nothing.
        QTest::newRow("box answers too") << true << int(ExitDone) << QStringList{"off"};
        QTest::newRow("only the stranger") << false << int(ExitNoReply) << QStringList();
    }
    void foreignDatagramIgnored()
    {
        QFETCH(bool, boxAnswers);
        QFETCH(int, exit);
        QFETCH(QStringList, out);
        FakeBox box;
        QUdpSocket stranger;
        // Binding another loopback address fails on some systems, so the test is skipped rather
        // than failed there.
        if (!stranger.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0))
            QSKIP("127.0.0.2 cannot be bound here");
        CtlRun run;
        // With zero retries and a 300 ms timeout, a single try times out when only the stranger
        // answers.
        const auto session =
            makeSession({"--timeout", "300", "--retries", "0", "--box",
                         QStringLiteral("127.0.0.1:%1").arg(box.port()), "get", "2"},
                        &run);
        QSignalSpy done(session.get(), &CtlSession::finished);
        session->start();
        // Waiting for the request first makes sure the stranger's datagram arrives after the
        // client has asked.
        QCOMPARE(box.nextWord(), QByteArray("get_status"));
        // Sent to panelAddress and panelPort, the address the box saw the client's word come from,
        // so the client's socket does receive it.
        stranger.writeDatagram(statusReply(0, 0, 0x02), box.panelAddress, box.panelPort);
        // The 50 ms pause lets the stranger's datagram arrive ahead of the box's reply.
        QTest::qWait(50);
        if (boxAnswers)
            box.reply(statusReply(0, 0, 0x00));
        QVERIFY(done.wait(5000));
        QCOMPARE(session->exitCode(), exit);
        QCOMPARE(run.out, out);
        if (!boxAnswers)
            QVERIFY2(run.err.value(0).contains(u"ignored 1 datagrams from other senders"),
                     qPrintable(run.err.join(u'\n')));
    }

    // cycle waits --off-ms between its off and its on.
    void cycleWaits()
    {
        FakeBox box;
        CtlRun run;
        const auto session =
            makeSession({"--off-ms", "400", "--box", QStringLiteral("127.0.0.1:%1").arg(box.port()),
                         "cycle", "2"},
                        &run);
        QSignalSpy done(session.get(), &CtlSession::finished);
        session->start();
        // The on must not be sent before the off has been answered.
        QCOMPARE(box.nextWord(), QByteArray("pwr_ch01_off"));
        box.reply(statusReply(0, 0, 0x00));
        // The clock starts once the off is answered, so the measured gap covers only the client's
        // wait.
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(box.nextWord(), QByteArray("pwr_ch01_on"));
        // 10 ms of slack allows for timer granularity: with --off-ms 400, the on may arrive no
        // earlier than 390 ms.
        QVERIFY2(clock.elapsed() >= 400 - 10, qPrintable(QString::number(clock.elapsed())));
        box.reply(statusReply(0, 0, 0x02));
        QVERIFY(done.wait(5000));
        QCOMPARE(session->exitCode(), int(ExitDone));
        QCOMPARE(run.out, (QStringList{"off", "on"}));
    }

    // A host name goes through the resolver: found, it is used; not found, exit 3.
    void hostNames()
    {
        SimulatedBox box;
        auto* resolver = new FakeResolver;
        // The fake resolver knows only box.test, which it maps to loopback.
        resolver->table.insert(QStringLiteral("box.test"), {kLoopback});
        CtlRun run = runCtl({"--box", QStringLiteral("box.test:%1").arg(box.udp), "on", "2"},
                            QStringLiteral("."), resolver);
        QCOMPARE(run.exit, int(ExitDone));
        // Exactly one lookup went through the injected resolver.
        QCOMPARE(run.lookups, 1);
        QCOMPARE(wordsText(wordsHeard(box)), QStringLiteral("pwr_ch01_on"));

        // This run has no fake resolver and the name cannot be found, so it exits with
        // ExitNoReply, sends nothing, and starts its one error line with the name as given.
        run = runCtl({"--box", QStringLiteral("nowhere.test:%1").arg(box.udp), "on", "2"});
        QCOMPARE(run.exit, int(ExitNoReply));
        QVERIFY(run.sent.isEmpty());
        QCOMPARE(run.err.size(), 1);
        QVERIFY2(run.err[0].startsWith(QStringLiteral("zervalo-ctl: nowhere.test:")),
                 qPrintable(run.err[0]));
    }

    void json()
    {
        SimulatedBox box;
        // The label argument resolves through the GBK label file to channel 5.
        const CtlRun run = runCtl({"--json", "--labels", labelsFile(), "--box",
                                   QStringLiteral("127.0.0.1:%1").arg(box.udp), "on", kGbkLabel});
        QCOMPARE(run.exit, int(ExitDone));
        QCOMPARE(run.out.size(), 1);
        // With --json the only printed line is the JSON object, which must equal the object the
        // run records.
        const QJsonObject o = QJsonDocument::fromJson(run.out[0].toUtf8()).object();
        QCOMPARE(o, run.json);
        QCOMPARE(o.value("box").toString(), QStringLiteral("127.0.0.1:%1").arg(box.udp));
        QCOMPARE(o.value("transport").toString(), QStringLiteral("udp"));
        QCOMPARE(o.value("mode").toString(), QStringLiteral("paired"));
        QCOMPARE(o.value("verb").toString(), QStringLiteral("on"));
        // The channel is the one the label chose, 5, while sent holds the paired word rst_ch03_on.
        QCOMPARE(o.value("channel").toInt(), 5);
        QCOMPARE(o.value("label").toString(), kGbkLabel);
        QCOMPARE(o.value("sent").toArray(), QJsonArray{"rst_ch03_on"});
        // The reply is given as hex text of the bytes the box sent.
        QCOMPARE(o.value("reply").toString(), QStringLiteral("5A56424F58535431000010"));
        QCOMPARE(o.value("states").toArray().size(), ChannelCount);
        QCOMPARE(o.value("states").toArray()[4].toString(), QStringLiteral("on"));
        QCOMPARE(o.value("states").toArray()[0].toString(), QStringLiteral("off"));
        QCOMPARE(o.value("labels").toArray()[4].toString(), kGbkLabel);
        QCOMPARE(o.value("state").toString(), QStringLiteral("on"));
        QCOMPARE(o.value("exit").toInt(), 0);
        // On success the error field is null, not an empty string.
        QVERIFY(o.value("error").isNull());
    }

    // Usage errors: exit 2, one line, no session. The binary's own run (and
    // that nothing reaches the wire) is checked in test_ctl_process.
    void usage_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");
        // The address uses closedPort, so nothing could answer even if a word were sent.
        const QString box = QStringLiteral("--box=127.0.0.1:%1").arg(closedPort());
        QTest::newRow("no box") << words("get 1") << "no box";
        QTest::newRow("no verb") << QStringList{box} << "no verb";
        QTest::newRow("unknown verb") << QStringList{box, "toggle", "1"} << "unknown verb";
        QTest::newRow("no channel") << QStringList{box, "on"} << "on needs a channel";
        QTest::newRow("channel 0") << QStringList{box, "on", "0"} << "channel 0 is outside 1 to 24";
        QTest::newRow("channel 25, labels at hand")
            << QStringList{box, "--labels", labelsFile(), "on", "25"}
            << "channel 25 is outside 1 to 24";
        // 005 is refused, although "on 02" is accepted in the verbs rows.
        QTest::newRow("channel 005") << QStringList{box, "on", "005"}
                                     << "channel 005 is outside 1 to 24";
        QTest::newRow("extra argument") << QStringList{box, "status", "5"} << "unexpected";
        // 70000 is above the largest port number, 65535.
        QTest::newRow("bad port") << words("--box 127.0.0.1:70000 get 1") << "not a port";
        QTest::newRow("empty host") << words("--box :5000 get 1") << "no host";
        QTest::newRow("timeout 0") << QStringList{box, "--timeout", "0", "get", "1"} << "--timeout";
        QTest::newRow("retries -1")
            << QStringList{box, "--retries", "-1", "get", "1"} << "--retries";
        QTest::newRow("unknown option") << QStringList{box, "--frob", "get", "1"} << "frob";
        // An unknown label lists the file's labels with their channel numbers, starting with 05
        // and kGbkLabel.
        QTest::newRow("unknown label")
            << QStringList{box, "--labels", labelsFile(), "get", "路由器"} << "labels: 05 机房A";
        // Two channels match "twin" once trimmed, so the argument is ambiguous and both channels
        // are named.
        QTest::newRow("label twice") << QStringList{box, "--labels", labelsFile(), "get", "twin"}
                                     << "more than one channel: 07, 08";
        QTest::newRow("label file missing")
            << QStringList{box, "--labels", m_dir.filePath("none.txt"), "status"} << "cannot read";
    }
    void usage()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        // Runs with m_dir as the working folder, which holds no name.txt.
        const CtlRun run = runCtl(arguments, m_dir.path());
        QCOMPARE(run.exit, int(ExitUsage));
        QCOMPARE(run.err.size(), 1);
        QVERIFY2(run.err[0].contains(error), qPrintable(run.err[0]));
        // A number out of range is no label's misspelling: no candidates.
        if (error.contains(u"outside"))
            QVERIFY2(!run.err[0].contains(u"labels"), qPrintable(run.err[0]));
    }

    void boxAddress_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        // Without a port the box is taken at port 5000. An IPv6 address needs brackets to carry a
        // port, and a bare "::1" is read as a host only.
        QTest::newRow("address") << "10.0.0.7"
                                 << "10.0.0.7" << 5000;
        QTest::newRow("address:port") << "10.0.0.7:5002"
                                      << "10.0.0.7" << 5002;
        QTest::newRow("name:port") << "box.test:7"
                                   << "box.test" << 7;
        QTest::newRow("ipv6") << "::1"
                              << "::1" << 5000;
        QTest::newRow("[ipv6]:port") << "[::1]:6000"
                                     << "::1" << 6000;
        QTest::newRow("[ipv6]") << "[::1]"
                                << "::1" << 5000;
    }
    void boxAddress()
    {
        QFETCH(QString, text);
        QFETCH(QString, host);
        QFETCH(int, port);
        QString h, error;
        quint16 p = 0;
        // On failure ParseBoxAddress returns false and its error text becomes the message.
        QVERIFY2(ParseBoxAddress(text, &h, &p, &error), qPrintable(error));
        QCOMPARE(h, host);
        QCOMPARE(int(p), port);
    }
};

// A QCoreApplication is enough here, since no test uses widgets.
QTEST_GUILESS_MAIN(TestCtl)
#include "test_ctl.moc"
