// zervalod's config: what loads, and every fault with its line.
#include "daemon/auth.h"
#include "daemon/config.h"
#include "daemon/events.h"

#include <QTemporaryDir>
#include <QTest>

namespace {

// Sixty-four 'a' characters form a well-formed sha256 value, so token blocks built from it pass
// the hash check and only the fault under test can fail.
const QByteArray Hash(64, 'a');

QByteArray token(const char* extra = "")
{
    return "[[token]]\nname = \"ops\"\nrole = \"operator\"\nsha256 = \"" + Hash + "\"\n" + extra;
}

} // namespace

// Each run gets its own temporary directory in m_dir. The label file written there is found
// through paths relative to a config path inside the same directory.
class TestConfig : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // Returns the written file's path. A failed open or a short write stops the whole run with
    // qFatal, because later tests depend on the file being present and complete.
    QString write(const QString& name, const QByteArray& text)
    {
        QFile f(m_dir.filePath(name));
        if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size())
            qFatal("cannot write %s", qPrintable(f.fileName()));
        return f.fileName();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The label file uses CRLF line ends and padded names. loads() expects "web-01" back, so
        // line ends and surrounding blanks must be dropped when it is read.
        write(QStringLiteral("rack1-name.txt"), "web-01\r\n  db-02 \r\n");
    }

    void loads()
    {
        // The token's `boxes` list names only rack1, which limits what the token may touch.
        // rack-2_b sets no port or transport, so it shows the defaults.
        const QByteArray text = "[server]\n"
                                "listen = [\"127.0.0.1:8480\", \"[::1]:8481\"]\n"
                                "poll = \"500ms\"\ntimeout = \"2s\"\nretries = 0\n"
                                "public_read = true\n"
                                "[[box]]\nname = \"rack1\"\naddress = \"127.0.0.1\"\nport = 5000\n"
                                "transport = \"tcp\"\nchannels = 8\nlabels = \"rack1-name.txt\"\n"
                                "[[box]]\nname = \"rack-2_b\"\naddress = \"::1\"\n" +
                                token("boxes = [\"rack1\"]\n");
        ConfigError e;
        // The config path need not exist, since the text is passed directly. Only its folder
        // matters, for resolving "rack1-name.txt".
        const auto c = ParseConfig(text, m_dir.filePath(QStringLiteral("z.toml")), &e);
        // On failure, the parser's own message with file and line becomes the test's message.
        QVERIFY2(c, qPrintable(e.text()));
        QCOMPARE(c->listen.size(), 2);
        QCOMPARE(c->listen[1].text(), QStringLiteral("[::1]:8481"));
        // Durations become milliseconds: "500ms" gives 500 and "2s" gives 2000.
        QCOMPARE(c->pollMs, 500);
        QCOMPARE(c->timeoutMs, 2000);
        // Zero retries is accepted, the low end of the 0 to 10 range enforced in faults().
        QCOMPARE(c->retries, 0);
        QVERIFY(c->publicRead);
        QCOMPARE(c->boxes.size(), 2);
        QVERIFY(c->boxes[0].tcp);
        QCOMPARE(c->boxes[0].channels, 8);
        // Relative label files are read beside the config.
        QCOMPARE(c->boxes[0].labels[0], QStringLiteral("web-01"));
        // The test expects 24 label entries, though the file holds two names.
        QCOMPARE(c->boxes[0].labels.size(), 24);
        // The second box set no port or transport: 5000 and not-TCP are what it gets.
        QCOMPARE(c->boxes[1].port, quint16(5000));
        QVERIFY(!c->boxes[1].tcp);
        QCOMPARE(c->tokens.size(), 1);
        // A token with a `boxes` list may touch only the boxes in that list.
        QVERIFY(c->tokens[0].mayTouch(QStringLiteral("rack1")));
        QVERIFY(!c->tokens[0].mayTouch(QStringLiteral("rack-2_b")));
    }

    void defaults()
    {
        ConfigError e;
        // Empty text is a complete config, and every value comes from the defaults checked below.
        const auto c = ParseConfig("", QStringLiteral("empty.toml"), &e);
        QVERIFY2(c, qPrintable(e.text()));
        QCOMPARE(c->listen.size(), 1);
        QCOMPARE(c->listen[0].text(), QStringLiteral("127.0.0.1:8480"));
        QCOMPARE(c->pollMs, 5000);
        QCOMPARE(c->timeoutMs, 1000);
        QCOMPARE(c->retries, 2);
        QVERIFY(!c->publicRead);
        QVERIFY(c->boxes.isEmpty());
    }

    // Each row gives the text, the 1-based line the fault must be reported on, and a piece of the
    // message. An empty `what` matches any message, because QString::contains("") is true.
    void faults_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("what");
        const QByteArray box = "[[box]]\nname = \"rack1\"\naddress = \"127.0.0.1\"\n";
        QTest::newRow("not TOML") << QByteArray("[server\n") << 1 << "";
        QTest::newRow("unknown top key") << QByteArray("\n\nport = 1\n") << 3 << "unknown key \"port\"";
        QTest::newRow("unknown server key")
            << QByteArray("[server]\npoll = \"1s\"\npol = \"2s\"\n") << 3 << "unknown key \"pol\"";
        QTest::newRow("unknown box key") << box + "colour = \"red\"\n" << 4 << "\"colour\"";
        QTest::newRow("bad duration")
            << QByteArray("[server]\n\npoll = \"5 s\"\n") << 3 << "not a duration";
        QTest::newRow("duration not a string")
            << QByteArray("[server]\ntimeout = 5\n") << 2 << "must be a string";
        QTest::newRow("retries out of range")
            << QByteArray("[server]\nretries = 11\n") << 2 << "retries in [server] must be 0 to 10";
        QTest::newRow("bad listen")
            << QByteArray("[server]\nlisten = [\"localhost:8480\"]\n") << 2 << "localhost:8480";
        QTest::newRow("listen port too big")
            << QByteArray("[server]\nlisten = [\"127.0.0.1:65536\"]\n") << 2 << "65536";
        QTest::newRow("v6 without brackets")
            << QByteArray("[server]\nlisten = [\"::1:8480\"]\n") << 2 << "::1:8480";
        QTest::newRow("cert without key")
            << QByteArray("[server]\ntls_cert = \"/etc/hostname\"\n") << 2 << "go together";
        QTest::newRow("unreadable cert")
            << QByteArray("[server]\ntls_cert = \"/nonexistent\"\ntls_key = \"/nonexistent\"\n") << 2
            << "cannot read \"/nonexistent\"";
        QTest::newRow("bad box name")
            << QByteArray("[[box]]\nname = \"Rack 1\"\naddress = \"127.0.0.1\"\n") << 2 << "Rack 1";
        QTest::newRow("name too long")
            << "[[box]]\nname = \"" + QByteArray(33, 'a') + "\"\naddress = \"127.0.0.1\"\n" << 2
            << "1 to 32";
        QTest::newRow("duplicate box") << box + box << 5 << "used twice";
        QTest::newRow("bad address")
            << QByteArray("[[box]]\nname = \"r\"\naddress = \"box.example\"\n") << 3
            << "not an IP address";
        QTest::newRow("bad port") << box + "port = 0\n" << 4 << "port in [[box]] must be 1 to";
        QTest::newRow("bad transport") << box + "transport = \"sctp\"\n" << 4 << "transport";
        // A missing file and a folder give the same message.
        QTest::newRow("unreadable labels") << box + "labels = \"none.txt\"\n" << 4
                                           << "cannot read the label file";
        QTest::newRow("labels a folder") << box + "labels = \".\"\n" << 4 << "cannot read the label file";
        // A token with no hash is reported at its name line, not at the header.
        QTest::newRow("token without hash")
            << QByteArray("[[token]]\nname = \"ops\"\nrole = \"viewer\"\n") << 2 << "has no sha256";
        QTest::newRow("short hash")
            << QByteArray("[[token]]\nname = \"ops\"\nrole = \"viewer\"\nsha256 = \"abc\"\n") << 4
            << "64 hex digits";
        QTest::newRow("bad role") << token().replace("operator", "admin") << 3 << "role";
        QTest::newRow("token for no box") << token("boxes = [\"rack9\"]\n") << 5 << "rack9";
        QTest::newRow("duplicate token") << token() + token() << 6 << "used twice";
        // "outside" is refused as a token name. test_faces shows the stream reporting `by` =
        // "outside" for changes made at the box itself.
        QTest::newRow("token called outside")
            << token().replace("\"ops\"", "\"outside\"") << 2 << "outside";
        QTest::newRow("box as a table")
            << QByteArray("[box]\nname = \"r\"\n") << 1 << "[[box]]";
        // Beyond this machine only with a token.
        QTest::newRow("open listen, no token")
            << QByteArray("[server]\nlisten = [\"0.0.0.0:8480\"]\n") << 1 << "needs at least one";
    }
    void faults()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, line);
        QFETCH(QString, what);
        const QString path = m_dir.filePath(QStringLiteral("zervalod.toml"));
        ConfigError e;
        // The path used here must also open the rendered text, as "path:line: ".
        QVERIFY(!ParseConfig(text, path, &e));
        QCOMPARE(e.line, line);
        QVERIFY2(e.what.contains(what), qPrintable(e.what));
        QVERIFY(e.text().startsWith(QStringLiteral("%1:%2: ").arg(path).arg(line)));
    }

    void openListenWithToken()
    {
        ConfigError e;
        QVERIFY2(ParseConfig("[server]\nlisten = [\"0.0.0.0:8480\"]\n" + token(), QStringLiteral("z"),
                             &e),
                 qPrintable(e.text()));
    }

    void unreadableFile()
    {
        ConfigError e;
        QVERIFY(!ReadConfig(m_dir.filePath(QStringLiteral("missing.toml")), &e));
        // A second ReadConfig reuses `e`, so only its return value is checked. Both a missing file
        // and a folder must fail.
        QVERIFY(e.text().endsWith(u"missing.toml: cannot read the config file"));
        QVERIFY(!ReadConfig(m_dir.path(), &e)); // a folder
    }

    void durations_data()
    {
        // value_or(-1) turns a rejected duration into -1. That keeps "0s", which yields 0,
        // distinct from a rejection.
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("ms");
        QTest::newRow("ms") << "500ms" << qint64(500);
        QTest::newRow("s") << "5s" << qint64(5000);
        // Minutes are accepted: "2m" gives 2 × 60000 = 120000 ms.
        QTest::newRow("m") << "2m" << qint64(120000);
        QTest::newRow("zero") << "0s" << qint64(0);
        QTest::newRow("no unit") << "5" << qint64(-1);
        QTest::newRow("fraction") << "1.5s" << qint64(-1);
        QTest::newRow("hours") << "1h" << qint64(-1);
        QTest::newRow("negative") << "-1s" << qint64(-1);
        QTest::newRow("blank") << " 5s" << qint64(-1);
    }
    void durations()
    {
        QFETCH(QString, text);
        QFETCH(qint64, ms);
        QCOMPARE(ParseDuration(text).value_or(-1), ms);
    }

    // The newest 10,000 events, numbered for the life of the process.
    void eventLog()
    {
        // Capacity + 5 adds drop the five oldest events. Channel numbers cycle through 1 to 24.
        EventLog log;
        for (int i = 0; i < EventLog::Capacity + 5; ++i)
            log.add(Event{0, {}, QStringLiteral("rack1"), i % 24 + 1, {}, {}, {}, {}});
        QCOMPARE(log.size(), EventLog::Capacity);
        const QList<Event> first = log.after(0, 3);
        QCOMPARE(first.size(), 3);
        // Ids come from the log, counting from 1, whatever is passed in: the oldest kept event is
        // the sixth added, so its id is 6.
        QCOMPARE(first[0].id, quint64(6));
        // Only ids Capacity+4 and Capacity+5 are newer than Capacity+3, so two come back even with
        // room for ten.
        QCOMPARE(log.after(EventLog::Capacity + 3, 10).size(), 2);
        QCOMPARE(log.after(EventLog::Capacity + 5, 10).size(), 0);
        // after(100, 1) returns the first event with an id above 100.
        QCOMPARE(log.after(100, 1)[0].id, quint64(101));
    }

    void tokens()
    {
        const QByteArray a = NewToken();
        QCOMPARE(a.size(), 43); // 32 bytes, URL-safe base64 without padding
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]+$")).match(QString::fromLatin1(a)).hasMatch());
        // Two calls must give different tokens.
        QVERIFY(a != NewToken());
        QList<TokenConfig> tokens(2);
        tokens[0].name = QStringLiteral("view");
        // TokenHash gives hex, and the config keeps raw bytes, hence fromHex.
        tokens[0].sha256 = QByteArray::fromHex(TokenHash("other"));
        tokens[1].name = QStringLiteral("ops");
        tokens[1].sha256 = QByteArray::fromHex(TokenHash(a));
        QCOMPARE(FindToken(tokens, "Bearer " + a)->name, QStringLiteral("ops"));
        // The scheme matches in any case, and extra spaces around the token are ignored.
        QCOMPARE(FindToken(tokens, "bearer   " + a + " ")->name, QStringLiteral("ops"));
        // For Basic, the user part ("lab") is ignored and the password is the token.
        QCOMPARE(FindToken(tokens, "Basic " + ("lab:" + a).toBase64())->name, QStringLiteral("ops"));
        QCOMPARE(FindToken(tokens, "Basic " + QByteArray("other:other").toBase64())->name,
                 QStringLiteral("view"));
        // One extra character makes the token unknown. A missing value, invalid base64, an unknown
        // scheme and an empty header all fail too.
        QVERIFY(!FindToken(tokens, "Bearer " + a + "x"));
        QVERIFY(!FindToken(tokens, "Bearer"));
        QVERIFY(!FindToken(tokens, "Basic !!!"));
        QVERIFY(!FindToken(tokens, "Basic " + a.toBase64())); // no colon
        QVERIFY(!FindToken(tokens, "Token " + a));
        QVERIFY(!FindToken(tokens, ""));
    }
};

QTEST_GUILESS_MAIN(TestConfig)
#include "test_config.moc"
