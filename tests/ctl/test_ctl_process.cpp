/*
 * Runs the built client as a child process, at the path given by ZERVALO_CTL, with display
 * variables and ZERVALO_BOX removed. This means it must run without a display and sees only the
 * box a test hands it. The tests check that usage errors put nothing on the wire, that the box can
 * come from the environment and labels from name.txt in the working folder, that silence exits 3,
 * and that --help and --version print what is expected. runProgram waits up to 30 seconds for each
 * process and returns its exit code and its full output, decoded as UTF-8.
 */
#include "tests/common/loopback.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

namespace {

struct Result {
    // Stays -1 when the process did not exit normally, for example after a crash.
    int exit = -1;
    QString out;
    QString err;
};

// The zervalo-ctl program, run in `folder` with ZERVALO_BOX set to `box`
// (unset when empty) and no display.
Result runProgram(const QStringList& arguments, const QString& box = {}, const QString& folder = {})
{
    QProcess p;
    // Display variables are removed so that the program must run headless. ZERVALO_BOX is removed
    // so that only the box argument can reach it.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("ZERVALO_BOX"));
    if (!box.isEmpty())
        env.insert(QStringLiteral("ZERVALO_BOX"), box);
    p.setProcessEnvironment(env);
    if (!folder.isEmpty())
        p.setWorkingDirectory(folder);
    p.start(qEnvironmentVariable("ZERVALO_CTL"), arguments);
    // A hung program aborts the whole test binary instead of stalling it.
    if (!p.waitForFinished(30000))
        qFatal("zervalo-ctl did not finish");
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

} // namespace

class TestCtlProcess : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Every test needs the program's path, so a missing variable fails at the start.
    void initTestCase() { QVERIFY(!qEnvironmentVariable("ZERVALO_CTL").isEmpty()); }

    // Usage errors: exit 2, one line on standard error, and nothing on the wire.
    void usageSendsNothing_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("boxInEnvironment");
        QTest::newRow("no box anywhere") << QStringList{"get", "1"} << false;
        QTest::newRow("channel 25") << QStringList{"get", "25"} << true;
        QTest::newRow("unknown verb") << QStringList{"toggle", "1"} << true;
        QTest::newRow("missing channel") << QStringList{"cycle"} << true;
        QTest::newRow("unknown label") << QStringList{"on", "nowhere"} << true;
        QTest::newRow("bad timeout") << QStringList{"--timeout", "x", "on", "1"} << true;
        QTest::newRow("unknown option") << QStringList{"-x", "status"} << true;
    }
    void usageSendsNothing()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, boxInEnvironment);
        // The box listens even in the row that withholds its address, so a stray word would still
        // show up.
        FakeBox box;
        const Result r =
            runProgram(arguments, boxInEnvironment ? QStringLiteral("127.0.0.1:%1").arg(box.port())
                                                   : QString());
        QCOMPARE(r.exit, 2);
        QVERIFY(r.out.isEmpty());
        // Exactly one line on standard error.
        QCOMPARE(r.err.count(u'\n'), 1);
        QVERIFY2(r.err.startsWith(QStringLiteral("zervalo-ctl: ")), qPrintable(r.err));
        // nextWord(200) yields "<nothing>" when no word arrives within 200 ms.
        QCOMPARE(box.nextWord(200), QByteArray("<nothing>"));
    }

    // The box from the environment, labels from name.txt of the working
    // folder, lines on standard output.
    void environmentAndNameTxt()
    {
        SimulatedBox box;
        QTemporaryDir folder;
        // Index 5 is channel 6. The file is written in GBK with CR LF, like the label file of the
        // in-process tests.
        QStringList lines(24);
        lines[5] = QStringLiteral("路由器");
        QFile f(folder.filePath(QStringLiteral("name.txt")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QStringEncoder("GBK").encode(lines.join(QStringLiteral("\r\n"))));
        f.close();
        const QString address = QStringLiteral("127.0.0.1:%1").arg(box.udp);
        // The label resolves through name.txt in the working folder, and the box comes from
        // ZERVALO_BOX.
        Result r = runProgram({"on", QStringLiteral("路由器")}, address, folder.path());
        QCOMPARE(r.exit, 0);
        QCOMPARE(r.out, QStringLiteral("on\n"));
        QVERIFY(r.err.isEmpty());

        r = runProgram({"status"}, address, folder.path());
        QCOMPARE(r.exit, 0);
        // The sixth status line shows channel 6 on, with its label.
        QCOMPARE(r.out.split(u'\n')[5], QStringLiteral("06 on 路由器"));

        // --box wins over the environment.
        r = runProgram({"--box", address, "--json", "get", "6"}, QStringLiteral("127.0.0.9:1"),
                       folder.path());
        QCOMPARE(r.exit, 0);
        const QJsonObject o = QJsonDocument::fromJson(r.out.toUtf8()).object();
        QCOMPARE(o.value("state").toString(), QStringLiteral("on"));
        QCOMPARE(o.value("label").toString(), QStringLiteral("路由器"));
        // JSON output is a single line.
        QCOMPARE(r.out.count(u'\n'), 1);
    }

    void silenceExits3()
    {
        // Every reply is dropped, and a press is not resent, so the run gives up after one try.
        SimulatedBox box({"--drop-every", "1"});
        const Result r = runProgram({"--box", QStringLiteral("127.0.0.1:%1").arg(box.udp),
                                     "--timeout", "100", "press", "3"});
        QCOMPARE(r.exit, 3);
        QVERIFY(r.out.isEmpty());
        QCOMPARE(r.err.count(u'\n'), 1);
        QVERIFY2(r.err.contains(u"the press may have happened"), qPrintable(r.err));
    }

    void helpAndVersion()
    {
        Result r = runProgram({"--help"});
        QCOMPARE(r.exit, 0);
        // Help must name every option and the box-reset verb.
        for (const char* option : {"--box", "--tcp", "--channels", "--timeout", "--retries",
                                   "--off-ms", "--labels", "--json", "--help", "--version"})
            QVERIFY2(r.out.contains(QLatin1String(option)), option);
        QVERIFY(r.out.contains(u"box-reset"));
        r = runProgram({"--version"});
        QCOMPARE(r.exit, 0);
        // The version line starts with the program's name.
        QVERIFY(r.out.startsWith(u"zervalo-ctl "));
    }
};

QTEST_GUILESS_MAIN(TestCtlProcess)
#include "test_ctl_process.moc"
