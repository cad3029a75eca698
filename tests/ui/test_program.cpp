/*
 * Tests of what the program does around the panel: style choice from arguments and environment,
 * application set-up, the real dialogs, Qt's Chinese texts, the display check, and the clock used
 * for reply lines. Real modal dialogs are driven by a zero-delay timer, which fires inside the
 * dialog's own event loop and finds it as the active modal widget. Display checks run with the
 * environment set by EnvironmentFor and a listening QLocalServer in a temporary runtime folder,
 * which stands in for a Wayland compositor's socket. One test starts the built program as a child
 * process and reads its exit status and output.
 */
#include "link/reply.h"
#include "tests/common/startedpanel.h"
#include "ui/fonts.h"
#include "ui/netctrlbox.h"
#include "ui/program.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QLocalServer>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

// What the program does around the panel (ui/program.cpp): the display check
// before the application, the application's set-up, the real dialogs and the
// clock the reply lines are stamped with.
namespace {

// An X display number that nothing serves.
QString deadXDisplay()
{
    // Starting from 5123, returns the first number that has no socket file in /tmp/.X11-unix.
    int n = 5123;
    while (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
        ++n;
    return QStringLiteral(":%1").arg(n);
}

// Sets environment variables for a test and puts the old values back after it;
// a null value unsets the variable.
class EnvironmentFor
{
public:
    // Each variable's old state is recorded before it is changed. Both "was set" and the value are
    // kept, so a variable that was set to empty is restored as set rather than unset.
    EnvironmentFor(const QList<std::pair<const char*, QString>>& values)
    {
        for (const auto& [name, value] : values) {
            m_saved.append({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value.toLocal8Bit());
        }
    }
    ~EnvironmentFor()
    {
        for (const Saved& s : m_saved)
            s.wasSet ? qputenv(s.name, s.value) : qunsetenv(s.name);
    }

private:
    struct Saved {
        const char* name;
        bool wasSet;
        QByteArray value;
    };
    QList<Saved> m_saved;
};

} // namespace

class TestProgram : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void styleChosenAtLaunch_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("chosen");
        QTest::newRow("panel options only") << QStringList{"/ip:127.0.0.1", "/type:1"} << false;
        QTest::newRow("-style fusion") << QStringList{"-style", "fusion"} << true;
        QTest::newRow("--style=fusion") << QStringList{"/port:5000", "--style=fusion"} << true;
        QTest::newRow("-style=fusion") << QStringList{"-style=fusion"} << true;
        QTest::newRow("a caption that only looks like it") << QStringList{"-stylesheet"} << false;
        QTest::newRow("the program's own name") << QStringList{} << false;
    }
    void styleChosenAtLaunch()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, chosen);
        // argv[0] is "-style" itself, so a result of true from it alone would show the program
        // name being wrongly counted.
        QList<QByteArray> bytes{"-style"}; // argv[0], the program, never counts
        for (const QString& a : args)
            bytes << a.toLocal8Bit();
        QList<const char*> argv;
        for (const QByteArray& b : bytes)
            argv << b.constData();
        // A set QT_STYLE_OVERRIDE counts as a chosen style whatever the arguments, so it is
        // cleared first and then checked on its own.
        const QByteArray saved = qgetenv("QT_STYLE_OVERRIDE");
        qunsetenv("QT_STYLE_OVERRIDE");
        QCOMPARE(StyleChosenAtLaunch(int(argv.size()), argv.constData()), chosen);
        qputenv("QT_STYLE_OVERRIDE", "fusion");
        QVERIFY(StyleChosenAtLaunch(int(argv.size()), argv.constData()));
        qputenv("QT_STYLE_OVERRIDE", saved);
    }

    // The classic Windows look unless the user chose a style.
    void applicationStyle()
    {
        // With true the style already set, Fusion, is kept; with false it is replaced by
        // "windows".
        QApplication::setStyle(QStringLiteral("Fusion"));
        SetUpApplication(true);
        QCOMPARE(QApplication::style()->name(), QStringLiteral("fusion"));
        SetUpApplication(false);
        QCOMPARE(QApplication::style()->name(), QStringLiteral("windows"));
        // No display name of its own, which the platform would append to titles.
        QCOMPARE(QApplication::applicationDisplayName(), QApplication::applicationName());
        // Dialog text in the window's Song face at 9 points.
        QCOMPARE(QApplication::font().families(), InstalledSongFaces());
        QCOMPARE(QApplication::font().pointSizeF(), 9.0);
    }

    // The real message box: OK only, no icon, the program's title; closed by the test.
    void standardUsageBox()
    {
        QString title, text;
        QMessageBox::Icon icon = QMessageBox::Warning;
        int buttons = 0;
        // usage blocks until the box closes, so this zero-delay timer runs inside the box's event
        // loop and closes it.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            buttons = box->buttons().size();
            box->accept();
        });
        StandardDialogs().usage(nullptr, QStringLiteral("usage"));
        QCOMPARE(title, QStringLiteral("Zervalo"));
        QCOMPARE(text, QStringLiteral("usage"));
        QCOMPARE(icon, QMessageBox::NoIcon);
        QCOMPARE(buttons, 1);
    }

    void standardPrompt_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::addColumn<QString>("answer");
        QTest::newRow("OK") << true << "127.0.0.1";
        QTest::newRow("Cancel") << false << "";
    }
    void standardPrompt()
    {
        QFETCH(bool, accept);
        QFETCH(QString, answer);
        QString title, label;
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            title = dialog->windowTitle();
            label = dialog->labelText();
            // The entry starts empty, and on Cancel the typed text is not returned, only an empty
            // string.
            QVERIFY(dialog->textValue().isEmpty()); // the entry starts empty
            dialog->setTextValue(QStringLiteral("127.0.0.1"));
            accept ? dialog->accept() : dialog->reject();
        });
        QCOMPARE(StandardDialogs().prompt(nullptr, Prompts::port()), answer);
        QCOMPARE(title, QStringLiteral("Zervalo"));
        QCOMPARE(label, Prompts::port());
    }

    // With Qt's Chinese catalogue installed, Qt's own texts are Chinese too:
    // the prompt's buttons and a setting box's context menu.
    void qtTextsInChinese()
    {
        if (!InstallQtChineseTexts())
            QSKIP("qtbase_zh_CN is not installed (qt6-translations-l10n)");
        // A second call also succeeds.
        QVERIFY(InstallQtChineseTexts()); // once is enough
        QString ok, cancel;
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            auto* buttons = dialog->findChild<QDialogButtonBox*>();
            QVERIFY(buttons);
            ok = buttons->button(QDialogButtonBox::Ok)->text();
            cancel = buttons->button(QDialogButtonBox::Cancel)->text();
            dialog->reject();
        });
        StandardDialogs().prompt(nullptr, Prompts::boxAddress());
        QCOMPARE(ok, QStringLiteral("确定"));
        QCOMPARE(cancel, QStringLiteral("取消"));

        NetCtrlBox w;
        auto* box = w.findChild<QLineEdit*>(QStringLiteral("IP_text"));
        // createStandardContextMenu hands ownership of the menu to the caller, so unique_ptr
        // deletes it.
        std::unique_ptr<QMenu> menu(box->createStandardContextMenu());
        QStringList texts;
        for (const QAction* a : menu->actions())
            if (!a->isSeparator())
                texts << a->text().section(u'\t', 0, 0); // without its shortcut
        QVERIFY2(texts.contains(QStringLiteral("粘贴(&P)")), qPrintable(texts.join(u'|')));
    }

    // Whether a window can be shown, seen before the application is made.
    // "live" is a socket that takes connections, as a Wayland compositor's
    // does; "dead" an X display that nothing serves.
    void displayCheck_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("platform"); // QT_QPA_PLATFORM; null: unset
        QTest::addColumn<QString>("display");  // DISPLAY
        QTest::addColumn<QString>("wayland");  // WAYLAND_DISPLAY
        QTest::addColumn<QString>("problem");  // after "zervalo: no display: "
        const QString none;
        QTest::newRow("nothing set") << QStringList{} << none << none << none
                                     << "DISPLAY is unset; WAYLAND_DISPLAY is unset";
        QTest::newRow("X display not there")
            << QStringList{} << none << "dead" << none
            << "cannot open X display \"dead\" (DISPLAY); WAYLAND_DISPLAY is unset";
        QTest::newRow("-display not there") << QStringList{"-display", "dead"} << "xcb" << none
                                            << none << "cannot open X display \"dead\" (-display)";
        QTest::newRow("Wayland socket not there")
            << QStringList{} << none << none << "no-such-socket"
            << "DISPLAY is unset; no Wayland compositor at \"no-such-socket\" (WAYLAND_DISPLAY)";
        QTest::newRow("Wayland compositor there") << QStringList{} << none << none << "live"
                                                  << "";
        QTest::newRow("X chosen, only Wayland there") << QStringList{} << "xcb" << none << "live"
                                                      << "DISPLAY is unset";
        // With a list, one working platform is enough: X is dead here, but Wayland is live.
        QTest::newRow("a list of platforms") << QStringList{} << "xcb;wayland"
                                             << "dead"
                                             << "live"
                                             << "";
        // Options after the colon are ignored, and "wayland" alone is checked.
        QTest::newRow("options after a colon")
            << QStringList{} << "wayland:foo=1" << none << none << "WAYLAND_DISPLAY is unset";
        QTest::newRow("offscreen by variable")
            << QStringList{} << "offscreen" << none << none << "";
        QTest::newRow("offscreen by option")
            << QStringList{"-platform", "offscreen"} << "xcb" << none << none << "";
        QTest::newRow("--platform")
            << QStringList{"--platform", "vnc"} << none << none << none << "";
        // The -platform option wins over QT_QPA_PLATFORM's "offscreen".
        QTest::newRow("the option over the variable")
            << QStringList{"/ip:127.0.0.1", "-platform", "xcb"} << "offscreen" << none << none
            << "DISPLAY is unset";
    }
    void displayCheck()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, platform);
        QFETCH(QString, display);
        QFETCH(QString, wayland);
        QFETCH(QString, problem);
        const QString dead = deadXDisplay();
        QTemporaryDir runtime;
        QLocalServer compositor;
        QVERIFY(compositor.listen(runtime.filePath(QStringLiteral("wayland-live"))));
        // Rows use placeholders: "dead" becomes this run's unused X display, and "live" becomes
        // the name of the socket the server listens on.
        auto resolve = [&](QString s) {
            s.replace(QStringLiteral("dead"), dead);
            return s == QStringLiteral("live") ? QStringLiteral("wayland-live") : s;
        };
        // WAYLAND_SOCKET is always unset so that only WAYLAND_DISPLAY can point to a compositor.
        // XDG_RUNTIME_DIR points at the folder holding "wayland-live".
        const EnvironmentFor env(
            {{"QT_QPA_PLATFORM", platform},
             {"DISPLAY", display.isNull() ? display : resolve(display)},
             {"WAYLAND_DISPLAY", wayland.isNull() ? wayland : resolve(wayland)},
             {"WAYLAND_SOCKET", QString()},
             {"XDG_RUNTIME_DIR", runtime.path()}});
        QList<QByteArray> bytes{"zervalo"};
        for (const QString& a : args)
            bytes << resolve(a).toLocal8Bit();
        QList<const char*> argv;
        for (const QByteArray& b : bytes)
            argv << b.constData();
        // problem() is empty when a window can be shown, and otherwise one line starting "zervalo:
        // no display: ".
        const DisplayCheck check(int(argv.size()), argv.constData());
        QCOMPARE(check.problem(), problem.isEmpty()
                                      ? QString()
                                      : QStringLiteral("zervalo: no display: ") + resolve(problem));
    }

    // The real program, where no display can be opened: one line on the
    // terminal and status 1, not Qt's abort.
    void noDisplayEndsTheProgram_data()
    {
        QTest::addColumn<QString>("display"); // null: unset
        QTest::addColumn<QString>("line");
        QTest::newRow("DISPLAY and WAYLAND_DISPLAY unset")
            << QString() << "zervalo: no display: DISPLAY is unset; WAYLAND_DISPLAY is unset";
        QTest::newRow("DISPLAY names no display")
            << "dead"
            << "zervalo: no display: cannot open X display \"dead\" (DISPLAY); "
               "WAYLAND_DISPLAY is unset";
    }
    void noDisplayEndsTheProgram()
    {
        QFETCH(QString, display);
        QFETCH(QString, line);
        const QString program = qEnvironmentVariable("ZERVALO_PANEL");
        if (program.isEmpty())
            QSKIP("ZERVALO_PANEL (the built program) is not set; ctest sets it");
        const QString dead = deadXDisplay();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Clears every display variable the system has, so that only the row's DISPLAY decides.
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET"})
            env.remove(QLatin1String(name));
        if (!display.isNull())
            env.insert(QStringLiteral("DISPLAY"),
                       QString(display).replace(QStringLiteral("dead"), dead));
        const QTemporaryDir folder;
        QProcess p;
        p.setProcessEnvironment(env);
        // An empty working folder, so no name.txt from elsewhere is read.
        p.setWorkingDirectory(folder.path());
        p.start(program, {QStringLiteral("/ip:127.0.0.1"), QStringLiteral("/type:1")});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 1);
        // Nothing on standard output, and exactly the one expected line on standard error.
        QCOMPARE(p.readAllStandardOutput(), QByteArray());
        QCOMPARE(QString::fromLocal8Bit(p.readAllStandardError()),
                 QString(line).replace(QStringLiteral("dead"), dead) + u'\n');
    }

    // Local time in whole seconds, and a new second as it comes: the clock
    // converts once a second, never keeps an old one.
    void localSecondsClock()
    {
        // Drops the milliseconds, keeping the date and time zone.
        auto wholeSeconds = [](QDateTime t) {
            t.setTime(QTime(t.time().hour(), t.time().minute(), t.time().second()));
            return t;
        };
        const std::function<QDateTime()> clock = LocalSecondsClock();
        const QDateTime earliest = wholeSeconds(QDateTime::currentDateTime());
        const QDateTime first = clock();
        // A second may tick between reading "earliest" and calling the clock, so either value is
        // accepted.
        QVERIFY(first == earliest || first == wholeSeconds(QDateTime::currentDateTime()));
        QCOMPARE(first.timeSpec(), Qt::LocalTime);
        // Waits up to 2 s for the clock to report a new second, which shows it does not keep
        // returning an old value.
        QVERIFY(QTest::qWaitFor([&] { return clock() != first; }, 2000));
        const QDateTime next = clock();
        // A tick may fall between the clock call and reading the current time, so one second
        // earlier is also accepted.
        QVERIFY2(next == wholeSeconds(QDateTime::currentDateTime()) ||
                     next == wholeSeconds(QDateTime::currentDateTime()).addSecs(-1),
                 qPrintable(next.toString(Qt::ISODateWithMs)));
    }

    // The panel's reply lines carry that clock's time unless a test sets another.
    void replyLineShowsLocalTime()
    {
        // Built with false as the second argument, this panel's line is expected to carry the real
        // local time, not the fixed time the panel tests expect.
        StartedPanel s(QStringLiteral("/ip:127.0.0.1 /port:%1 /type:1"), false);
        const QString before = s.w().logText();
        const QByteArray reply = statusReply(0, 0, 1);
        const QDateTime earliest = QDateTime::currentDateTime();
        QVERIFY(s.roundTrip(reply));
        const QDateTime latest = QDateTime::currentDateTime();
        // Only the text logged after "before", which is the reply's line.
        const QString line = s.w().logText().mid(before.size());
        auto at = [&](const QDateTime& t) {
            return DescribeReply({reply, QStringLiteral("127.0.0.1"), true}, ChannelMode::Paired, t)
                .line;
        };
        // The reply may arrive across a second boundary, so the line may match the time from
        // before or after the round trip. DescribeReply formats the expected line the same way the
        // panel does.
        QVERIFY2(line == at(earliest) || line == at(latest), qPrintable(line));
    }
};

QTEST_MAIN(TestProgram)
#include "test_program.moc"
