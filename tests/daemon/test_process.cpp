// zervalod as the program it is: started on a config file, signalled, asked
// over HTTP, against the box simulator on loopback.

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <csignal>
#include <memory>

namespace {

// Long enough for a loaded two-core machine; every wait ends as soon as its
// condition holds.
constexpr int Patience = 20000;

struct Word {
    int box = 0;
    QString text;
};

bool switching(const QList<Word>& words)
{
    for (const Word& w : words)
        if (w.text != u"get_status")
            return true;
    return false;
}

QString wordsText(const QList<Word>& words)
{
    QStringList out;
    for (const Word& w : words)
        out << QStringLiteral("%1:%2").arg(w.box).arg(w.text);
    return out.join(u' ');
}

// zervalo-box serving `count` boxes on loopback, and the words it logs. TCP
// needs fixed ports (the service finds the box's TCP port at its UDP port + 2):
// the block then starts at a UDP port the system just gave out, and another is
// tried when the simulator finds one of the block's ports taken.
class Rack
{
public:
    Rack(int count, const QStringList& options, bool fixedPorts)
    {
        for (int attempt = 0; attempt < 20 && m_udp.isEmpty(); ++attempt)
            tryStart(count, options, fixedPorts ? freeUdpPort() : 0);
        if (m_udp.isEmpty())
            qFatal("the simulator did not start");
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process,
                         [this] { readWords(); });
    }
    ~Rack()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
    }

    quint16 udp(int box) const { return m_udp.value(box); }

    // The words heard since the last call.
    QList<Word> take()
    {
        readWords();
        return std::exchange(m_words, {});
    }
    // Waits until box `box` has been heard `count` more times than so far
    // taken; the words stay to be taken.
    bool awaitWords(int box, int count)
    {
        return QTest::qWaitFor(
            [&] {
                int n = 0;
                for (const Word& w : m_words)
                    n += w.box == box;
                return n >= count;
            },
            Patience);
    }

private:
    static quint16 freeUdpPort()
    {
        QUdpSocket s;
        s.bind(QHostAddress::LocalHost, 0);
        return s.localPort() < 65000 ? s.localPort() : quint16(0);
    }

    void tryStart(int count, const QStringList& options, quint16 base)
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
        m_process.start(qEnvironmentVariable("ZERVALO_BOX"),
                        QStringList{"--address", "127.0.0.1", "--port", QString::number(base),
                                    "--boxes", QString::number(count)} +
                            options);
        static const QRegularExpression listening(
            QStringLiteral("^listening (?:box=\\d+ )?udp=(\\d+) tcp=[\\d,]+$"));
        QList<quint16> udp;
        while (udp.size() < count) {
            if (!m_process.canReadLine() && !m_process.waitForReadyRead(Patience))
                return; // a port of the block was taken: it has exited
            const auto m = listening.match(QString::fromLatin1(m_process.readLine()).trimmed());
            if (!m.hasMatch())
                return;
            udp << m.captured(1).toUShort();
        }
        while (!m_process.canReadLine() && m_process.waitForReadyRead(Patience)) {
        }
        m_process.readLine(); // the model line
        m_udp = udp;
    }

    void readWords()
    {
        static const QRegularExpression word(
            QStringLiteral("^\\S+ (?:box=(\\d+) )?(?:udp|tcp) \\S+ \"([^\"]*)\""));
        while (m_process.canReadLine()) {
            const auto m = word.match(QString::fromLatin1(m_process.readLine()));
            if (m.hasMatch())
                m_words << Word{m.captured(1).toInt(), m.captured(2)};
        }
    }

    QProcess m_process;
    QList<quint16> m_udp;
    QList<Word> m_words;
};

struct Token {
    QByteArray name;
    QByteArray role;
    QByteArray secret;

    QByteArray block() const
    {
        return "\n[[token]]\nname = \"" + name + "\"\nrole = \"" + role + "\"\nsha256 = \"" +
               QCryptographicHash::hash(secret, QCryptographicHash::Sha256).toHex() + "\"\n";
    }
};

struct BoxEntry {
    QString name;
    quint16 port = 0;
    QString transport = QStringLiteral("udp");
    int channels = 24;
};

QByteArray configText(const QList<BoxEntry>& boxes, const QList<Token>& tokens,
                      const QByteArray& server = "poll = \"200ms\"\n")
{
    QByteArray text = "[server]\nlisten = [\"127.0.0.1:0\"]\n" + server;
    for (const BoxEntry& b : boxes)
        text += QStringLiteral("\n[[box]]\nname = \"%1\"\naddress = \"127.0.0.1\"\nport = %2\n"
                               "transport = \"%3\"\nchannels = %4\n")
                    .arg(b.name)
                    .arg(b.port)
                    .arg(b.transport)
                    .arg(b.channels)
                    .toUtf8();
    for (const Token& t : tokens)
        text += t.block();
    return text;
}

void writeFile(const QString& path, const QByteArray& text)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size())
        qFatal("cannot write %s", qPrintable(path));
}

struct Result {
    int exit = -1;
    QString out;
    QString err;
};

// zervalod run to its end, for the options that do not start the service.
Result runOnce(const QStringList& arguments)
{
    QProcess p;
    p.start(qEnvironmentVariable("ZERVALOD"), arguments);
    if (!p.waitForFinished(Patience))
        qFatal("zervalod did not finish");
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

// The service running on a config file; its log lines as they come.
class Daemon
{
public:
    explicit Daemon(const QString& config)
    {
        QObject::connect(&m_process, &QProcess::readyReadStandardError, &m_process,
                         [this] { m_log += QString::fromUtf8(m_process.readAllStandardError()); });
        m_process.start(qEnvironmentVariable("ZERVALOD"), {"--config", config});
    }
    ~Daemon()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // Waits for the port it listens on.
    bool started()
    {
        static const QRegularExpression ports(QStringLiteral("^zervalod: ports (\\d+)$"),
                                              QRegularExpression::MultilineOption);
        if (!logged(QStringLiteral("zervalod: ports ")) || !logged(QStringLiteral("\n")))
            return false;
        m_port = quint16(ports.match(m_log).captured(1).toUInt());
        return m_port != 0;
    }
    quint16 port() const { return m_port; }

    bool logged(const QString& text)
    {
        return QTest::qWaitFor([&] { return m_log.contains(text); }, Patience);
    }
    const QString& log() const { return m_log; }

    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    // The exit status once it has ended by itself; -1 for a crash or no end.
    int exitStatus()
    {
        if (!QTest::qWaitFor([&] { return !running(); }, Patience))
            return -1;
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

private:
    QProcess m_process;
    QString m_log;
    quint16 m_port = 0;
};

struct Answer {
    int status = 0;
    QByteArray body;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// HTTP to the service on loopback, each request as a client sends it.
class Client
{
public:
    explicit Client(quint16 port) : m_port(port) {}

    QNetworkReply* send(const QByteArray& method, const QString& path, const QByteArray& secret,
                        const QByteArray& body = {})
    {
        QNetworkRequest r(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path)));
        if (!secret.isEmpty())
            r.setRawHeader("Authorization", "Bearer " + secret);
        if (!body.isEmpty())
            r.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        QNetworkReply* reply = m_manager.sendCustomRequest(r, method, body);
        reply->setParent(&m_manager);
        return reply;
    }
    static Answer answer(QNetworkReply* reply)
    {
        if (!QTest::qWaitFor([reply] { return reply->isFinished(); }, Patience))
            return {};
        return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                reply->readAll()};
    }
    Answer ask(const QByteArray& method, const QString& path, const QByteArray& secret,
               const QByteArray& body = {})
    {
        return answer(send(method, path, secret, body));
    }
    QStringList boxNames(const QByteArray& secret)
    {
        QStringList names;
        for (const QJsonValue b : ask("GET", QStringLiteral("/api/v1/boxes"), secret)
                                      .json()
                                      .value(QStringLiteral("boxes"))
                                      .toArray())
            names << b.toObject().value(QStringLiteral("name")).toString();
        return names;
    }

private:
    QNetworkAccessManager m_manager;
    quint16 m_port;
};

const Token Ops{"ops", "operator", "ops-secret-0123456789"};
const Token Desk{"desk", "viewer", "desk-secret-0123456789"};

} // namespace

class TestProcess : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString path(const QString& name) const { return m_dir.filePath(name); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(!qEnvironmentVariable("ZERVALOD").isEmpty());
        QVERIFY(!qEnvironmentVariable("ZERVALO_BOX").isEmpty());
        QVERIFY(m_dir.isValid());
        // A proxy from the environment would carry loopback requests elsewhere.
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    }

    // Taking over a box must not switch anything: the service reads the
    // status at start and while it polls, nothing else, until it stops.
    void startUpSendsNoSwitchingWord_data()
    {
        QTest::addColumn<QString>("transport");
        QTest::addColumn<bool>("paired");
        QTest::newRow("udp paired") << "udp" << true;
        QTest::newRow("udp single") << "udp" << false;
        QTest::newRow("tcp paired") << "tcp" << true;
        QTest::newRow("tcp single") << "tcp" << false;
    }
    void startUpSendsNoSwitchingWord()
    {
        QFETCH(QString, transport);
        QFETCH(bool, paired);
        Rack rack(1, {paired ? "--paired" : "--single"}, transport == u"tcp");
        const QString config = path(QStringLiteral("startup.toml"));
        writeFile(config,
                  configText({{"rack1", rack.udp(0), transport, paired ? 24 : 12}}, {Desk}));
        Daemon daemon(config);
        QVERIFY2(daemon.started(), qPrintable(daemon.log()));
        // Polled every 200 ms: five status reads take about a second.
        QVERIFY(rack.awaitWords(0, 5));

        Client client(daemon.port());
        const Answer a = client.ask("GET", QStringLiteral("/api/v1/boxes/rack1"), Desk.secret);
        QCOMPARE(a.status, 200);
        const QJsonObject box = a.json();
        QCOMPARE(box.value("transport").toString(), transport);
        QCOMPARE(box.value("mode").toString(), QString(paired ? "paired" : "single"));
        QCOMPARE(box.value("up").toBool(), true);
        const QJsonArray channels = box.value("channels").toArray();
        QCOMPARE(channels.size(), 24);
        // Channel 5 has no lamp in single mode.
        QCOMPARE(channels[0].toObject().value("state").toString(), QString("off"));
        QCOMPARE(channels[4].toObject().value("state").toString(),
                 QString(paired ? "off" : "unknown"));

        daemon.signal(SIGTERM);
        QCOMPARE(daemon.exitStatus(), 0);
        const QList<Word> words = rack.take();
        QVERIFY2(!switching(words), qPrintable(wordsText(words)));
    }

    // SIGTERM lets the run in flight end as the box confirms it, answers the
    // requests waiting behind it with 503 without sending their words, and
    // exits 0.
    void sigtermFinishesTheRunInFlight()
    {
        Rack rack(1, {"--delay-ms", "700"}, false);
        const QString config = path(QStringLiteral("sigterm.toml"));
        writeFile(config, configText({{"rack1", rack.udp(0)}}, {Ops},
                                     "poll = \"200ms\"\ntimeout = \"5s\"\n"));
        Daemon daemon(config);
        QVERIFY2(daemon.started(), qPrintable(daemon.log()));
        Client client(daemon.port());

        QList<QNetworkReply*> finished;
        const auto track = [&finished](QNetworkReply* r) {
            QObject::connect(r, &QNetworkReply::finished, r, [&finished, r] { finished << r; });
            return r;
        };
        QNetworkReply* cycle =
            track(client.send("POST", QStringLiteral("/api/v1/boxes/rack1/channels/2/cycle"),
                              Ops.secret, R"({"off_ms": 200})"));
        // Channel 2 is the power relay of unit 1: the cycle has begun once its
        // off word reaches the box (after any status read in flight).
        QVERIFY(QTest::qWaitFor(
            [&] {
                for (const Word& w : rack.take())
                    if (w.text == u"pwr_ch01_off")
                        return true;
                return false;
            },
            Patience));
        QList<QNetworkReply*> queued;
        for (const char* p :
             {"/api/v1/boxes/rack1/channels/4/on", "/api/v1/boxes/rack1/channels/6/off",
              "/api/v1/boxes/rack1/channels/8/press"})
            queued << track(client.send("POST", QLatin1String(p), Ops.secret));
        // Read at once: by its answer, the requests sent before it have come in.
        QCOMPARE(client.ask("GET", QStringLiteral("/api/v1/boxes/rack1"), Ops.secret).status, 200);
        QVERIFY2(!cycle->isFinished(), "the cycle ended before the signal: a longer --delay-ms");

        daemon.signal(SIGTERM);
        QCOMPARE(daemon.exitStatus(), 0);
        QVERIFY(QTest::qWaitFor([&] { return finished.size() == 4; }, Patience));
        for (QNetworkReply* r : queued) {
            const Answer a = Client::answer(r);
            QCOMPARE(a.status, 503);
            QCOMPARE(a.json().value("error").toString(), QString("the service is stopping"));
        }
        QCOMPARE(finished.last(), cycle);
        const Answer done = Client::answer(cycle);
        QCOMPARE(done.status, 200);
        QCOMPARE(done.json().value("result").toString(), QString("confirmed"));
        QCOMPARE(done.json().value("state").toString(), QString("on"));
        // The cycle's on word, and nothing after it: no queued word, no poll.
        const QList<Word> words = rack.take();
        QCOMPARE(wordsText(words), QStringLiteral("0:pwr_ch01_on"));
    }

    // SIGHUP takes boxes and tokens from the file again without switching
    // anything; a file with an error is refused with its line and the running
    // config goes on.
    void sighupReloads()
    {
        Rack rack(3, {}, false);
        const Token next{"next", "operator", "next-secret-0123456789"};
        const QString config = path(QStringLiteral("reload.toml"));
        writeFile(config, configText({{"rack1", rack.udp(0)}, {"rack2", rack.udp(1)}}, {Ops}));
        Daemon daemon(config);
        QVERIFY2(daemon.started(), qPrintable(daemon.log()));
        Client client(daemon.port());
        QCOMPARE(client.boxNames(Ops.secret), QStringList({"rack1", "rack2"}));
        QVERIFY(rack.awaitWords(1, 2));

        const QByteArray reloaded =
            configText({{"rack1", rack.udp(0)}, {"rack3", rack.udp(2)}}, {next});
        writeFile(config, reloaded);
        daemon.signal(SIGHUP);
        QVERIFY2(daemon.logged(QStringLiteral("config reloaded: 2 boxes, 1 tokens")),
                 qPrintable(daemon.log()));
        QCOMPARE(client.ask("GET", QStringLiteral("/api/v1/boxes"), Ops.secret).status, 401);
        QCOMPARE(client.boxNames(next.secret), QStringList({"rack1", "rack3"}));
        QCOMPARE(client.ask("GET", QStringLiteral("/api/v1/boxes/rack2"), next.secret).status, 404);
        QVERIFY(rack.awaitWords(2, 2));
        QList<Word> words = rack.take();
        QVERIFY2(!switching(words), qPrintable(wordsText(words)));

        // A poll interval that is no duration, on line 3.
        writeFile(config, QByteArray(reloaded).replace("poll = \"200ms\"", "poll = \"soon\""));
        daemon.signal(SIGHUP);
        QVERIFY2(daemon.logged(QStringLiteral("zervalod: reload refused, the running config stays: "
                                              "%1:3: poll in [server]: \"soon\" is not a duration")
                                   .arg(config)),
                 qPrintable(daemon.log()));
        QCOMPARE(client.boxNames(next.secret), QStringList({"rack1", "rack3"}));
        QCOMPARE(client.ask("GET", QStringLiteral("/api/v1/boxes"), Ops.secret).status, 401);
        QCOMPARE(
            client.ask("POST", QStringLiteral("/api/v1/boxes/rack3/channels/6/on"), next.secret)
                .status,
            200);
        // Polling goes on for the boxes kept and added; the removed one hears nothing.
        QVERIFY(rack.awaitWords(0, 3));
        QVERIFY(rack.awaitWords(2, 3));
        words = rack.take();
        QCOMPARE(
            std::count_if(words.cbegin(), words.cend(), [](const Word& w) { return w.box == 1; }),
            0);
        QCOMPARE(std::count_if(words.cbegin(), words.cend(),
                               [](const Word& w) { return w.text != u"get_status"; }),
                 1);
        daemon.signal(SIGTERM);
        QCOMPARE(daemon.exitStatus(), 0);
    }

    void checkGoodConfig()
    {
        const QString config = path(QStringLiteral("good.toml"));
        writeFile(config, configText({{"rack1", 5000}, {"rack2", 5007, "tcp", 12}}, {Ops, Desk}));
        const Result r = runOnce({"--check", "--config", config});
        QCOMPARE(r.exit, 0);
        QCOMPARE(r.out, QStringLiteral("%1: ok: 2 boxes, 2 tokens\n").arg(config));
        QCOMPARE(r.err, QString());
    }

    // A config that does not load names its file and line, for --check and at
    // start-up alike, and ends the program with EX_CONFIG.
    void badConfig_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error");
        QTest::newRow("unclosed list")
            << QByteArray("[server]\nlisten = [\"127.0.0.1:0\"\npoll = \"1s\"\n")
            << ":3: Error while parsing array: expected comma or "
               "closing ']', saw 'p'";
        QTest::newRow("misspelt key")
            << QByteArray("[server]\nlisten = [\"127.0.0.1:0\"]\npol = \"1s\"\n")
            << ":3: unknown key \"pol\" in [server]";
        QTest::newRow("host name")
            << QByteArray("[server]\nlisten = [\"127.0.0.1:0\"]\n\n[[box]]\nname = \"rack1\"\n"
                          "address = \"rack1.example\"\n")
            << ":6: box \"rack1\": address \"rack1.example\" is not an IP address";
        QTest::newRow("role") << QByteArray("[[token]]\nname = \"ops\"\nrole = \"admin\"\n")
                              << ":3: token \"ops\": role must be \"viewer\" or \"operator\"";
    }
    void badConfig()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        const QString config = path(QStringLiteral("bad.toml"));
        writeFile(config, text);
        for (const QStringList& arguments :
             {QStringList{"--check", "--config", config}, QStringList{"--config", config}}) {
            const Result r = runOnce(arguments);
            QCOMPARE(r.exit, 78);
            QCOMPARE(r.err, config + error + u'\n');
            QCOMPARE(r.out, QString());
        }
    }

    // A token is printed once; the config gets only its hash, in a block to paste.
    void newToken()
    {
        static const QRegularExpression shape(
            QStringLiteral("^Token for lab \\(shown once; the config keeps only its hash\\):\n"
                           "([A-Za-z0-9_-]{43})\n\n"
                           "(\\[\\[token\\]\\]\nname = \"lab\"\nrole = \"operator\"\nsha256 = "
                           "\"([0-9a-f]{64})\"\n)$"));
        QStringList tokens;
        for (int i = 0; i < 2; ++i) {
            const Result r = runOnce({"--new-token", "lab", "--role", "operator"});
            QCOMPARE(r.exit, 0);
            const auto m = shape.match(r.out);
            QVERIFY2(m.hasMatch(), qPrintable(r.out));
            QCOMPARE(Token({"lab", "operator", m.captured(1).toLatin1()}).block(),
                     u'\n' + m.captured(2).toLatin1());
            tokens << m.captured(1);
        }
        QVERIFY(tokens[0] != tokens[1]);
    }

    void version()
    {
        const Result r = runOnce({"--version"});
        QCOMPARE(r.exit, 0);
        QCOMPARE(r.out, QStringLiteral("zervalod " ZERVALO_VERSION "\n"));
    }
};

QTEST_GUILESS_MAIN(TestProcess)
#include "test_process.moc"
