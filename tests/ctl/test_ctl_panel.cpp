/*
 * Checks that the panel and the control client agree. For every count text, key and channel index,
 * the panel's button and the client's matching verb must send the same first word. For a set of
 * status replies, the panel's lamps and the client's JSON states must match, except where single
 * mode reports unknown. ctlWord runs one client session against a FakeBox, takes the first word,
 * answers it and waits for the end. initTestCase moves into an empty temporary folder and
 * cleanupTestCase moves back, so neither side reads a name.txt.
 */
#include "tests/common/startedpanel.h"
#include "tests/ctl/ctlrun.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

// The panel and zervalo-ctl on the same cases: the same word for a channel
// and a key, and the same lamps for a reply.
class TestCtlPanel : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // The working folder before initTestCase, restored by cleanupTestCase.
    QString m_oldDir;

    // The first word zervalo-ctl sends for `arguments`, answered with `reply`.
    static QByteArray ctlWord(const QStringList& arguments, const QByteArray& reply,
                              CtlRun* run = nullptr)
    {
        FakeBox box;
        CtlRun local;
        // Uses the caller's run when one is given, so exit and json can be read afterwards, and a
        // local one otherwise.
        CtlRun* r = run ? run : &local;
        const auto session =
            makeSession(QStringList{"--retries", "0", "--timeout", "200", "--box",
                                    QStringLiteral("127.0.0.1:%1").arg(box.port())} +
                            arguments,
                        r);
        // A null session means the arguments were rejected. Like "<no end>", this marker can never
        // equal a real word, so the comparison fails and shows why.
        if (!session)
            return "<usage error>";
        QSignalSpy done(session.get(), &CtlSession::finished);
        session->start();
        // The word is taken before the reply is sent, so the reply answers that word. Zero retries
        // keep it the only word.
        const QByteArray word = box.nextWord();
        box.reply(reply);
        if (!done.wait(5000))
            return "<no end>";
        // Exit and json are copied only after finished has fired.
        r->exit = session->exitCode();
        r->json = session->json();
        return word;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // No name.txt here: neither side reads one.
        m_oldDir = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_dir.path()));
    }
    void cleanupTestCase() { QDir::setCurrent(m_oldDir); }

    void sameWords_data()
    {
        QTest::addColumn<QString>("count");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("index");
        // These count texts, some of them not plain numbers and one empty, are passed unchanged to
        // the panel's /ch: and to the client's --channels, so both must read them the same way. 6
        // counts, 3 keys and 6 indexes make 108 rows.
        const QStringList counts{"24", "12", "30", "23.9", "&H18", ""};
        for (const QString& count : counts) {
            for (int key :
                 {int(ChannelKey::Press), int(ChannelKey::ForceOn), int(ChannelKey::ForceOff)}) {
                // Indexes are zero-based, as on the panel. The client gets index + 1.
                for (int index : {0, 1, 4, 8, 22, 23})
                    QTest::addRow("count '%s' key %d index %d", qPrintable(count), key, index)
                        << count << key << index;
            }
        }
    }
    void sameWords()
    {
        QFETCH(QString, count);
        QFETCH(int, key);
        QFETCH(int, index);
        StartedPanel p(QStringLiteral("/ip:127.0.0.1 /port:%1 /type:1 /ch:") + count);
        switch (ChannelKey(key)) {
        case ChannelKey::Press:
            p.panel.Command_ON_OFF_Click(index);
            break;
        case ChannelKey::ForceOn:
            p.panel.Command_Force_ON_Click(index);
            break;
        case ChannelKey::ForceOff:
            p.panel.Command_Force_OFF_Click(index);
            break;
        }
        const QByteArray panelWord = p.box.nextWord();
        // Indexed by the key's integer value, so the order must match ChannelKey's Press, ForceOn
        // and ForceOff.
        static const char* const verbs[] = {"press", "on", "off"};
        const QByteArray clientWord = ctlWord(
            {"--channels", count, QString::fromLatin1(verbs[key]), QString::number(index + 1)},
            statusReply(0, 0, 0));
        QCOMPARE(clientWord, panelWord);
    }

    void sameLamps_data()
    {
        QTest::addColumn<QString>("count");
        QTest::addColumn<QByteArray>("reply");
        // Five replies for each count. The last one is made 20 bytes long through statusReply's
        // fourth argument.
        for (const char* count : {"24", "12"}) {
            QTest::addRow("%s: 00 00 01", count) << count << statusReply(0, 0, 0x01);
            QTest::addRow("%s: 80 01 80", count) << count << statusReply(0x80, 0x01, 0x80);
            QTest::addRow("%s: 55 AA 55", count) << count << statusReply(0x55, 0xAA, 0x55);
            QTest::addRow("%s: FF FF FF", count) << count << statusReply(0xFF, 0xFF, 0xFF);
            QTest::addRow("%s: 20 bytes", count) << count << statusReply(0x0F, 0xF0, 0x3C, 20);
        }
    }
    void sameLamps()
    {
        QFETCH(QString, count);
        QFETCH(QByteArray, reply);
        StartedPanel p(QStringLiteral("/ip:127.0.0.1 /port:%1 /type:1 /ch:") + count);
        // The panel takes the reply first, then the client reads the same bytes.
        QVERIFY(p.roundTrip(reply));
        CtlRun run;
        QCOMPARE(ctlWord({"--channels", count, "--json", "status"}, reply, &run),
                 QByteArray("get_status"));
        QCOMPARE(run.exit, int(ExitDone));
        const QJsonArray states = run.json.value(QStringLiteral("states")).toArray();
        QCOMPARE(states.size(), ChannelCount);
        // In single mode, indexes whose i % 8 is 4 to 7 must be unknown. For example, i = 4
        // (channel 5) is unknown, while i = 8 (channel 9) follows the panel's lamp.
        for (int i = 0; i < ChannelCount; ++i) {
            const QString state = states[i].toString();
            const bool lampOn = p.w().lamp(i) == NetCtrlBox::Lamp::On;
            // Where the panel has no lamp bit the client says it cannot tell.
            const QString expected = ChannelModeOf(count) == ChannelMode::Single && i % 8 >= 4
                                         ? QStringLiteral("unknown")
                                     : lampOn ? QStringLiteral("on")
                                              : QStringLiteral("off");
            QVERIFY2(state == expected,
                     qPrintable(QStringLiteral("lamp %1: panel %2, ctl %3")
                                    .arg(i)
                                    .arg(QString::fromLatin1(lampOn ? "on" : "off"), state)));
            // An unknown state is allowed only where the panel shows its lamp off.
            if (state == u"unknown")
                QVERIFY(!lampOn);
        }
    }
};

// QTEST_MAIN is used here, unlike the other two files; QtTest picks the application type from the
// linked Qt modules.
QTEST_MAIN(TestCtlPanel)
#include "test_ctl_panel.moc"
