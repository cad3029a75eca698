// zervalod's HTTP API against the simulator on loopback, through real HTTP.
#include "tests/daemon/servicefixture.h"

#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <sys/resource.h>

namespace {

// The switching words the simulator logged since the last call.
QStringList switchingWords(SimulatedBox& box)
{
    // Takes the simulator's whole stdout since the previous read, so each call consumes what it
    // returns; counts in a test cover only the steps since the last call. The 50 ms wait gives
    // freshly written lines time to arrive. Every double-quoted word beginning with pwr, rst, call
    // or reset is collected, in log order.
    QStringList words;
    box.process.waitForReadyRead(50);
    const QString log = QString::fromLatin1(box.process.readAllStandardOutput());
    static const QRegularExpression word(QStringLiteral("\"((?:pwr|rst|call|reset)[^\"]*)\""));
    for (auto it = word.globalMatch(log); it.hasNext();)
        words << it.next().captured(1);
    return words;
}

QJsonObject channel(const HttpResult& r, int number)
{
    // number is 1-based. A number past the end of the array gives an empty object, whose state
    // reads as an empty string.
    return r.json.value(QStringLiteral("channels")).toArray().at(number - 1).toObject();
}

// A box that answers every word with all relays off: it never switches.
struct RefusingBox {
    FakeBox box;
    // Each pending datagram gets one reply, so resends are answered too. The handler captures
    // this, so the object must stay where it was built, here on the test's stack.
    RefusingBox()
    {
        QObject::connect(&box.socket, &QUdpSocket::readyRead, &box.socket, [this] {
            while (box.socket.hasPendingDatagrams()) {
                box.next(0);
                box.reply(statusReply(0, 0, 0));
            }
        });
    }
};

} // namespace

class TestApi : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The connection floods need more descriptors than the usual soft limit.
        rlimit l{};
        getrlimit(RLIMIT_NOFILE, &l);
        // Raises the soft limit to the hard limit, the most an unprivileged process may ask for.
        l.rlim_cur = l.rlim_max;
        setrlimit(RLIMIT_NOFILE, &l);
    }

    // Every verb over UDP and TCP, both modes: the answer is what the box did.
    void switching_data()
    {
        // Four rows: each transport with a 24-channel box (paired) and with an 8-channel one
        // (single), the latter simulator started with --single.
        QTest::addColumn<bool>("tcp");
        QTest::addColumn<int>("channels");
        QTest::newRow("udp paired") << false << 24;
        QTest::newRow("tcp paired") << true << 24;
        QTest::newRow("udp single") << false << 8;
        QTest::newRow("tcp single") << true << 8;
    }
    void switching()
    {
        QFETCH(bool, tcp);
        QFETCH(int, channels);
        // Any channel count below 24 counts as the single model, both for the simulator option and
        // for the expected mode.
        const bool single = channels < 24;
        auto box = boxWithTcp(single ? QStringList{"--single"} : QStringList{});
        ServiceConfig c = baseConfig();
        c.boxes = {makeBox(QStringLiteral("rack1"), box->udp, tcp, channels)};
        ServiceFixture d(c);

        HttpResult r = d.call("GET", QStringLiteral("/api/v1/boxes/rack1"), ViewerToken);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.json.value("transport").toString(), tcp ? "tcp" : "udp");
        QCOMPARE(r.json.value("mode").toString(), single ? "single" : "paired");

        const QString ch = QStringLiteral("/api/v1/boxes/rack1/channels/2/");
        r = d.call("POST", ch + "on", OperatorToken);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.json.value("result").toString(), QStringLiteral("confirmed"));
        QCOMPARE(r.json.value("state").toString(), QStringLiteral("on"));
        QCOMPARE(r.json.value("channel").toObject().value("changed_by").toString(),
                 QStringLiteral("ops"));
        // The same channel 2 goes out as different words: pwr_ch02_on in single mode and
        // pwr_ch01_on in paired mode. The call also drains the log, so later counts start fresh.
        QCOMPARE(switchingWords(*box),
                 QStringList{single ? "pwr_ch02_on" : "pwr_ch01_on"});

        // A cycle with off_ms 50 logs two switching words and leaves the channel on.
        r = d.call("POST", ch + "cycle", OperatorToken, R"({"off_ms": 50})");
        QCOMPARE(r.status, 200);
        QCOMPARE(r.json.value("state").toString(), QStringLiteral("on"));
        QCOMPARE(switchingWords(*box).size(), 2);

        r = d.call("POST", ch + "off", OperatorToken);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.json.value("state").toString(), QStringLiteral("off"));

        r = d.call("POST", ch + "press", OperatorToken);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.json.value("state").toString(), QStringLiteral("on")); // pressed, in the reply
        QCOMPARE(switchingWords(*box).size(), 2); // off, press

        // A channel without a lamp in the single model: switched, state unknown.
        if (single) {
            // Single model only; this adds a fifth event to the log checked below.
            r = d.call("POST", QStringLiteral("/api/v1/boxes/rack1/channels/6/on"), OperatorToken);
            QCOMPARE(r.status, 200);
            QCOMPARE(r.json.value("state").toString(), QStringLiteral("unknown"));
        }

        r = d.call("GET", QStringLiteral("/api/v1/events"), ViewerToken);
        const QJsonArray events = r.json.value("events").toArray();
        // Events come oldest first: on, cycle, off, press, and in single mode the channel 6 on as
        // well, so index 3 is the press. The address is the fixture's own loopback client.
        QCOMPARE(events.size(), single ? 5 : 4);
        QCOMPARE(events[0].toObject().value("action").toString(), QStringLiteral("on"));
        QCOMPARE(events[0].toObject().value("by").toString(), QStringLiteral("ops"));
        QCOMPARE(events[0].toObject().value("from").toString(), QStringLiteral("127.0.0.1"));
        QCOMPARE(events[1].toObject().value("action").toString(), QStringLiteral("cycle"));
        QCOMPARE(events[3].toObject().value("result").toString(), QStringLiteral("confirmed"));
    }

    // Status codes and shapes: one box with labels, the three tokens.
    void statuses_data()
    {
        // Each row is one request plus what its answer must hold. says is a substring looked for
        // in the raw body.
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("says");
        const QByteArray op = OperatorToken;
        const QByteArray view = ViewerToken;
        const QString ch = QStringLiteral("/api/v1/boxes/rack1/channels/");
        QTest::newRow("list") << QByteArray("GET") << "/api/v1/boxes" << view << QByteArray() << 200 << "rack1";
        QTest::newRow("box") << QByteArray("GET") << "/api/v1/boxes/rack1" << view << QByteArray() << 200 << "\"channels\"";
        // A leading zero still names channel 5, whose label is web-01 (index 4 in statuses).
        QTest::newRow("channel by number") << QByteArray("GET") << ch + "05" << view << QByteArray() << 200 << "web-01";
        // The target is a percent-encoded UTF-8 label. The row expects it to resolve to channel 3,
        // the one given the non-ASCII label at index 2.
        QTest::newRow("channel by label") << QByteArray("GET") << ch + "%E6%9C%BA%E6%88%BFA" << view
                                          << QByteArray() << 200 << "\"channel\":3";
        // The configured label has blanks around it, yet the bare name finds channel 6.
        QTest::newRow("label with blanks") << QByteArray("GET") << ch + "db-02" << view << QByteArray() << 200 << "\"channel\":6";
        QTest::newRow("switch by label") << QByteArray("POST") << ch + "web-01/on" << op << QByteArray() << 200 << "confirmed";
        // A viewer may refresh; among these rows only switching is refused to viewers.
        QTest::newRow("refresh by a viewer") << QByteArray("POST") << "/api/v1/boxes/rack1/refresh" << view << QByteArray() << 200 << "\"up\":true";
        QTest::newRow("events") << QByteArray("GET") << "/api/v1/events?after=0&limit=5" << view << QByteArray() << 200 << "\"events\"";
        // The /relay/<box>/<channel>/value routes read and write one relay, with 1 or 0 as the
        // body per the rows below.
        QTest::newRow("labgrid get") << QByteArray("GET") << "/relay/rack1/7/value" << view << QByteArray() << 200 << "0";
        // Missing and wrong tokens get different wording: needed versus not valid.
        QTest::newRow("no token") << QByteArray("GET") << "/api/v1/boxes" << QByteArray() << QByteArray() << 401 << "needed";
        QTest::newRow("wrong token") << QByteArray("GET") << "/api/v1/boxes" << QByteArray("nope") << QByteArray() << 401 << "not valid";
        QTest::newRow("viewer switching") << QByteArray("POST") << ch + "5/on" << view << QByteArray() << 403 << "may only read";
        QTest::newRow("viewer on labgrid put") << QByteArray("PUT") << "/relay/rack1/5/value" << view << QByteArray("1") << 403 << "may only read";
        // Rack2Token is an operator limited to rack2, so rack1 is refused with 403 naming the box,
        // not 404.
        QTest::newRow("token for another box") << QByteArray("GET") << "/api/v1/boxes/rack1" << Rack2Token << QByteArray() << 403 << "rack1";
        QTest::newRow("unknown box") << QByteArray("GET") << "/api/v1/boxes/rack9" << view << QByteArray() << 404 << "rack9";
        QTest::newRow("unknown path") << QByteArray("GET") << "/api/v2/boxes" << view << QByteArray() << 404 << "no such path";
        // Channel 25 gets a range message instead of a failed label lookup.
        QTest::newRow("channel 25") << QByteArray("GET") << ch + "25" << view << QByteArray() << 404 << "outside 1 to 24";
        QTest::newRow("unknown label") << QByteArray("GET") << ch + "mail-01" << view << QByteArray() << 404 << "labels: ";
        // Encoded dot segments are not collapsed into /api/v1/boxes/rack1; the row expects 404.
        QTest::newRow("dot dot") << QByteArray("GET") << "/api/v1/boxes/%2E%2E/rack1" << view << QByteArray() << 404 << "no such path";
        QTest::newRow("invalid UTF-8 label") << QByteArray("GET") << ch + "%FF%FE" << view << QByteArray() << 404 << "no such path";
        QTest::newRow("bad action") << QByteArray("POST") << ch + "5/toggle" << op << QByteArray() << 400 << "toggle";
        // Three malformed bodies (broken JSON, invalid UTF-8 and an array) share one message about
        // needing a JSON object.
        QTest::newRow("invalid JSON") << QByteArray("POST") << ch + "5/cycle" << op << QByteArray("{off_ms: 5") << 400 << "JSON object";
        QTest::newRow("invalid UTF-8 body") << QByteArray("POST") << ch + "5/cycle" << op << QByteArray("{\"a\": \"\xff\xfe\"}") << 400 << "JSON object";
        QTest::newRow("JSON not an object") << QByteArray("POST") << ch + "5/cycle" << op << QByteArray("[1]") << 400 << "JSON object";
        // off_ms must be a whole number of at least 0, so both -1 and 1.5 fail.
        QTest::newRow("off_ms negative") << QByteArray("POST") << ch + "5/cycle" << op << QByteArray(R"({"off_ms": -1})") << 400 << "off_ms";
        QTest::newRow("off_ms a fraction") << QByteArray("POST") << ch + "5/cycle" << op << QByteArray(R"({"off_ms": 1.5})") << 400 << "off_ms";
        QTest::newRow("labgrid put 2") << QByteArray("PUT") << "/relay/rack1/5/value" << op << QByteArray("2") << 400 << "1 or 0";
        QTest::newRow("events limit 0") << QByteArray("GET") << "/api/v1/events?limit=0" << view << QByteArray() << 400 << "limit";
        // Wrong verbs get 405 with a body naming the allowed verb.
        QTest::newRow("GET on an action") << QByteArray("GET") << ch + "5/on" << op << QByteArray() << 405 << "POST";
        QTest::newRow("DELETE a box") << QByteArray("DELETE") << "/api/v1/boxes/rack1" << op << QByteArray() << 405 << "GET";
    }
    void statuses()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, token);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, says);
        // The box and the service are built on the first row and reused by every later row through
        // the members, then freed in cleanupTestCase. rack2 points at a closed port, so Rack2Token
        // still has a configured box to belong to.
        if (!m_box) {
            m_box = boxWithTcp();
            // All labels are empty except indexes 2, 4 and 5, that is, channels 3, 5 and 6.
            QStringList labels(ChannelCount);
            labels[2] = QStringLiteral("机房A");
            labels[4] = QStringLiteral("web-01");
            labels[5] = QStringLiteral("  db-02 ");
            ServiceConfig c = baseConfig();
            c.boxes = {makeBox(QStringLiteral("rack1"), m_box->udp, false, 24, labels),
                       makeBox(QStringLiteral("rack2"), closedPort())};
            m_daemon = std::make_unique<ServiceFixture>(c);
            // The start-up read has come in.
            QTRY_VERIFY(m_daemon->service.box(QStringLiteral("rack1"))->isUp());
        }
        const HttpResult r = m_daemon->call(method, path, token, body);
        // The body doubles as the failure message, so a mismatch shows what the service said.
        QVERIFY2(r.status == status, r.body.constData());
        QVERIFY2(r.body.contains(says.toUtf8()), r.body.constData());
        // JSON error answers must carry a string error field; error answers of other types are not
        // checked for it.
        if (status >= 400 && r.header("content-type") == "application/json")
            QVERIFY(r.json.value("error").isString());
        // 401 answers must offer Basic in WWW-Authenticate, and 405 answers a non-empty Allow.
        if (status == 401)
            QVERIFY(r.header("www-authenticate").contains("Basic"));
        if (status == 405)
            QVERIFY(!r.header("allow").isEmpty());
    }

    void boxShape()
    {
        auto box = boxWithTcp();
        ServiceConfig c = baseConfig();
        c.boxes = {makeBox(QStringLiteral("rack1"), box->udp)};
        ServiceFixture d(c);
        QTRY_VERIFY(d.service.box(QStringLiteral("rack1"))->isUp());
        const HttpResult r = d.call("GET", QStringLiteral("/api/v1/boxes"), ViewerToken);
        const QJsonObject b = r.json.value("boxes").toArray().at(0).toObject();
        // QJsonObject::keys returns keys sorted, hence the alphabetical list. Any field added or
        // removed fails the check.
        QCOMPARE(b.keys(), (QStringList{"address", "channels", "last_reply", "mode", "name",
                                        "transport", "up"}));
        // last_reply is set once the start-up read has been answered, and it must parse as ISO
        // 8601 with milliseconds.
        QVERIFY(QDateTime::fromString(b.value("last_reply").toString(), Qt::ISODateWithMs).isValid());
        const QJsonObject ch = b.value("channels").toArray().at(0).toObject();
        QCOMPARE(ch.keys(), (QStringList{"changed", "changed_by", "channel", "label", "state"}));
        QCOMPARE(ch.value("state").toString(), QStringLiteral("off"));
        // A channel nobody switched has null changed and changed_by, and on a fresh box it reads
        // as off.
        QVERIFY(ch.value("changed").isNull());
        QVERIFY(ch.value("changed_by").isNull());
        // A token for another box sees none of this one.
        QCOMPARE(d.call("GET", QStringLiteral("/api/v1/boxes"), Rack2Token).json.value("boxes").toArray().size(), 0);
    }

    void contradictedAndSilent()
    {
        // The refusing box reports every relay off, and the simulator with --drop-every 1 is
        // expected to answer nothing. With a 150 ms timeout, each silent request costs little.
        RefusingBox refusing;
        auto silent = boxWithTcp({"--drop-every", "1"});
        ServiceConfig c = baseConfig(0, 150);
        c.boxes = {makeBox(QStringLiteral("stuck"), refusing.box.port()),
                   makeBox(QStringLiteral("silent"), silent->udp)};
        ServiceFixture d(c);
        HttpResult r = d.call("POST", QStringLiteral("/api/v1/boxes/stuck/channels/2/on"), OperatorToken);
        // 409 with result contradicted: the box answered but did not show the relay on, and the
        // reported state is the box's off.
        QCOMPARE(r.status, 409);
        QCOMPARE(r.json.value("result").toString(), QStringLiteral("contradicted"));
        QCOMPARE(r.json.value("state").toString(), QStringLiteral("off"));

        r = d.call("POST", QStringLiteral("/api/v1/boxes/silent/channels/2/on"), OperatorToken);
        // 504 with no_reply comes after the send and one resend (retries = 1), hence two logged
        // words below.
        QCOMPARE(r.status, 504);
        QCOMPARE(r.json.value("result").toString(), QStringLiteral("no_reply"));
        QVERIFY(r.json.value("error").toString().contains(u"no reply to pwr_ch01_on"));
        QCOMPARE(switchingWords(*silent).size(), 2); // resent once

        // press goes out once, even unanswered.
        r = d.call("POST", QStringLiteral("/api/v1/boxes/silent/channels/2/press"), OperatorToken);
        QCOMPARE(r.status, 504);
        QCOMPARE(switchingWords(*silent), QStringList{"call_02_apress"});
        // With no reply ever received, the box is down and last_reply is null.
        r = d.call("GET", QStringLiteral("/api/v1/boxes/silent"), ViewerToken);
        QCOMPARE(r.json.value("up").toBool(), false);
        QVERIFY(r.json.value("last_reply").isNull());
        // The relay route and a refresh, even one by a viewer, also turn the silence into 504.
        r = d.call("PUT", QStringLiteral("/relay/silent/2/value"), OperatorToken, "1");
        QCOMPARE(r.status, 504);
        r = d.call("POST", QStringLiteral("/api/v1/boxes/silent/refresh"), ViewerToken);
        QCOMPARE(r.status, 504);
    }

    // A change at the box that nobody here asked for is seen by the poll.
    void outsideChange()
    {
        auto box = boxWithTcp();
        // Polls every 100 ms. The datagram below goes straight to the simulator, bypassing the
        // service.
        ServiceConfig c = baseConfig(100);
        c.boxes = {makeBox(QStringLiteral("rack1"), box->udp)};
        ServiceFixture d(c);
        QTRY_VERIFY(d.service.box(QStringLiteral("rack1"))->isUp());
        QUdpSocket hand;
        // In paired mode this word is expected to show up as channel 8, in line with switching
        // sending channel 2 as pwr_ch01_on.
        hand.writeDatagram("pwr_ch04_on", kLoopback, box->udp);
        // The macro re-runs the GET on each try, until channel 8 reads on or 5 s have passed.
        QTRY_COMPARE_WITH_TIMEOUT(
            d.call("GET", QStringLiteral("/api/v1/boxes/rack1/channels/8"), ViewerToken).json.value("state").toString(),
            QStringLiteral("on"), 5000);
        const HttpResult r = d.call("GET", QStringLiteral("/api/v1/boxes/rack1/channels/8"), ViewerToken);
        QCOMPARE(r.json.value("changed_by").toString(), QStringLiteral("outside"));
        const QJsonArray events = d.call("GET", QStringLiteral("/api/v1/events"), ViewerToken).json.value("events").toArray();
        // Exactly one event, the outside change, and it has no client address.
        QCOMPARE(events.size(), 1);
        const QJsonObject e = events[0].toObject();
        QCOMPARE(e.value("by").toString(), QStringLiteral("outside"));
        QCOMPARE(e.value("channel").toInt(), 8);
        QCOMPARE(e.value("action").toString(), QStringLiteral("on"));
        QVERIFY(e.value("from").isNull());
        // The start-up read and the polls sent no switching word: the hand's is all.
        QCOMPARE(switchingWords(*box), QStringList{"pwr_ch04_on"});
    }

    // 50 clients at once on one box: each gets its own answer, and each
    // channel ends as the last request for it asked.
    void manyClientsOneBox()
    {
        // A 1000 ms timeout leaves room for 50 requests queued on one box.
        auto box = boxWithTcp();
        ServiceConfig c = baseConfig(0, 1000);
        c.boxes = {makeBox(QStringLiteral("rack1"), box->udp)};
        ServiceFixture d(c);
        struct Ask {
            int channel;
            bool on;
            std::unique_ptr<QTcpSocket> socket;
            QByteArray got;
        };
        std::vector<Ask> asks;
        // Worked example: i from 0 to 23 asks channels 1 to 24 on, 24 to 47 asks them off, and 48
        // and 49 ask channels 1 and 2 on again. Those two channels get three requests each, the
        // rest two.
        for (int i = 0; i < 50; ++i) {
            Ask a{i % 24 + 1, (i / 24) % 2 == 0, std::make_unique<QTcpSocket>(), {}};
            a.socket->connectToHost(kLoopback, d.port);
            asks.push_back(std::move(a));
        }
        // Raw sockets keep all 50 requests open at once, instead of letting a client library
        // ration them.
        for (Ask& a : asks) {
            a.socket->write(QStringLiteral("POST /api/v1/boxes/rack1/channels/%1/%2 HTTP/1.1\r\n"
                                           "Host: x\r\nAuthorization: Bearer %3\r\n"
                                           "Content-Length: 0\r\n\r\n")
                                .arg(a.channel)
                                .arg(a.on ? "on" : "off", QString::fromLatin1(OperatorToken))
                                .toLatin1());
        }
        // Answers are numbered in the order they are seen complete. The last one seen for a
        // channel sets the state that channel must end in.
        QHash<int, std::pair<qint64, bool>> lastAnswered; // channel -> (order, on)
        qint64 order = 0;
        QElapsedTimer t;
        t.start();
        int done = 0;
        while (done < 50 && t.elapsed() < 30000) {
            QTest::qWait(5);
            for (Ask& a : asks) {
                // An answer counts as complete once a JSON body follows the head and the bytes end
                // in '}', which fits the JSON bodies these requests get.
                if (a.got.contains("\r\n\r\n{") && a.got.endsWith('}'))
                    continue;
                a.got += a.socket->readAll();
                if (a.got.contains("\r\n\r\n{") && a.got.endsWith('}')) {
                    ++done;
                    lastAnswered[a.channel] = {++order, a.on};
                }
            }
        }
        QCOMPARE(done, 50);
        for (const Ask& a : asks) {
            QVERIFY2(statusOf(a.got) == 200, a.got.constData());
            const QJsonObject o = QJsonDocument::fromJson(a.got.mid(a.got.indexOf("\r\n\r\n") + 4)).object();
            QCOMPARE(o.value("channel").toObject().value("channel").toInt(), a.channel);
            QCOMPARE(o.value("state").toString(), a.on ? QStringLiteral("on") : QStringLiteral("off"));
        }
        // A refresh, which a viewer may make, returns every channel's state; each is compared with
        // the last answered request for that channel.
        const HttpResult r = d.call("POST", QStringLiteral("/api/v1/boxes/rack1/refresh"), ViewerToken);
        for (int ch = 1; ch <= 24; ++ch)
            QCOMPARE(channel(r, ch).value("state").toString(),
                     lastAnswered[ch].second ? QStringLiteral("on") : QStringLiteral("off"));
    }

    // A silent box slows nobody else; a full queue answers 503.
    void silentBoxAndQueue()
    {
        auto silent = boxWithTcp({"--drop-every", "1"});
        auto good = boxWithTcp();
        // With retries = 2 at 400 ms, each silent request is busy for three sends of 400 ms, about
        // 1.2 s, long enough to fill the queue.
        ServiceConfig c = baseConfig(0, 400);
        c.retries = 2;
        c.boxes = {makeBox(QStringLiteral("silent"), silent->udp),
                   makeBox(QStringLiteral("good"), good->udp)};
        ServiceFixture d(c);
        // One in flight and the queue full, from raw connections (QNetworkAccessManager
        // sends at most six at a time to one host).
        const auto post = [&](const QString& path) {
            // The sockets are returned and kept, since dropping one closes its connection together
            // with its request.
            auto s = std::make_unique<QTcpSocket>();
            s->connectToHost(kLoopback, d.port);
            s->write("POST " + path.toLatin1() + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                     OperatorToken + "\r\nContent-Length: 0\r\n\r\n");
            return s;
        };
        std::vector<std::unique_ptr<QTcpSocket>> queued;
        // QueueLimit + 1 requests: one is expected in flight and QueueLimit waiting, which
        // waiting() then confirms.
        for (int i = 0; i < BoxWorker::QueueLimit + 1; ++i)
            queued.push_back(post(QStringLiteral("/api/v1/boxes/silent/channels/1/on")));
        QTRY_COMPARE_WITH_TIMEOUT(d.service.box(QStringLiteral("silent"))->waiting(),
                                  BoxWorker::QueueLimit, 5000);
        // The other box answers at once all the same.
        QElapsedTimer t;
        t.start();
        const HttpResult fast = d.call("POST", QStringLiteral("/api/v1/boxes/good/channels/1/on"), OperatorToken);
        QCOMPARE(fast.status, 200);
        // Under a second, so the good box's request did not wait behind the silent box's queue.
        QVERIFY2(t.elapsed() < 1000, qPrintable(QString::number(t.elapsed())));
        // One more than the queue holds: 503 at once.
        const auto extra = post(QStringLiteral("/api/v1/boxes/silent/channels/1/off"));
        // The refusal must arrive while the silent requests are still unfinished.
        QTRY_VERIFY_WITH_TIMEOUT(extra->bytesAvailable() > 0, 3000);
        QCOMPARE(statusOf(extra->readAll()), 503);
    }

    // What a client sends that it must not: refused with its status, and the
    // service goes on.
    void badInput_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("status");
        const QByteArray auth = "Authorization: Bearer " + ViewerToken + "\r\n";
        // Most rows carry no token, yet expect the parsing error, not 401: malformed requests are
        // expected to be answered before missing tokens are.
        QTest::newRow("malformed request line") << QByteArray("GARBAGE\r\n\r\n") << 400;
        QTest::newRow("no target") << QByteArray("GET\r\n\r\n") << 400;
        QTest::newRow("HTTP/9.9") << QByteArray("GET / HTTP/9.9\r\n\r\n") << 505;
        QTest::newRow("unknown method") << QByteArray("BREW /api/v1/boxes HTTP/1.1\r\n\r\n") << 501;
        QTest::newRow("raw bytes in the target")
            << QByteArray("GET /api/v1/boxes/\xff\xfe HTTP/1.1\r\n\r\n") << 400;
        // Only 1 KiB follows the announced 1 GiB, so the 413 must come from the announced length
        // without waiting for the body.
        QTest::newRow("1 GiB body announced")
            << "POST /api/v1/boxes/rack1/channels/1/on HTTP/1.1\r\nHost: x\r\n" + auth +
                   "Content-Length: 1073741824\r\n\r\n" + QByteArray(1024, 'x')
            << 413;
        // These 5000 bytes are actually sent, and they still exceed the body limit.
        QTest::newRow("body of 5000") << "POST /api/v1/boxes/rack1/refresh HTTP/1.1\r\n" + auth +
                                             "Content-Length: 5000\r\n\r\n" + QByteArray(5000, ' ')
                                      << 413;
        QTest::newRow("100 KiB header")
            << "GET /api/v1/boxes HTTP/1.1\r\nX-Big: " + QByteArray(100 * 1024, 'a') + "\r\n\r\n" << 431;
        // 2000 small headers, each short, exceed the header limit only taken together.
        QByteArray many = "GET /api/v1/boxes HTTP/1.1\r\n";
        for (int i = 0; i < 2000; ++i)
            many += "X-" + QByteArray::number(i) + ": 1\r\n";
        QTest::newRow("2000 headers") << many + "\r\n" << 431;
        // A chunked body is refused with 411, Length Required.
        QTest::newRow("chunked body")
            << "POST /api/v1/boxes/rack1/refresh HTTP/1.1\r\n" + auth +
                   "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
            << 411;
        // Two conflicting Content-Length headers are rejected with 400.
        QTest::newRow("two lengths") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 1\r\n"
                                                   "Content-Length: 2\r\n\r\nab")
                                     << 400;
        QTest::newRow("header without colon")
            << QByteArray("GET /api/v1/boxes HTTP/1.1\r\nnonsense\r\n\r\n") << 400;
        // Unencoded dot segments do not resolve to /api/v1/boxes either; the row expects 404.
        QTest::newRow("dot dot") << "GET /api/v1/../v1/boxes HTTP/1.1\r\n" + auth + "\r\n" << 404;
        // The last two rows are valid; only the one with Connection: close expects the service to
        // close.
        QTest::newRow("well formed") << "GET /api/v1/boxes HTTP/1.1\r\n" + auth + "\r\n" << 200;
        QTest::newRow("asks to close") << "GET /api/v1/boxes HTTP/1.1\r\nConnection: close\r\n" + auth + "\r\n" << 200;
    }
    void badInput()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, status);
        ServiceConfig c = baseConfig();
        // The box's port is closed; none of these requests needs a reply from it.
        c.boxes = {makeBox(QStringLiteral("rack1"), closedPort())};
        ServiceFixture d(c);
        QTcpSocket s;
        s.connectToHost(kLoopback, d.port);
        s.write(bytes);
        QByteArray got;
        // Refused or asked to: the service closes the connection after its answer.
        const bool closes = (status != 200 && status != 404) || bytes.contains("Connection: close");
        // Each try appends what has arrived. It then waits for the close when one is expected,
        // otherwise for a whole answer.
        QTRY_VERIFY_WITH_TIMEOUT((got += s.readAll(), closes ? s.state() == QAbstractSocket::UnconnectedState
                                                             : wholeAnswer(got)),
                                 5000);
        got += s.readAll();
        QVERIFY2(statusOf(got) == status, got.left(200).constData());
        // Even a refused request must get a complete answer, matching its Content-Length, before
        // the close.
        QVERIFY(wholeAnswer(got));
        // Still serving.
        QCOMPARE(d.call("GET", QStringLiteral("/api/v1/boxes"), ViewerToken).status, 200);
    }

    // Slow senders, idle connections and a flood of them.
    void connections()
    {
        ServiceConfig c = baseConfig();
        ConnectionLimits limits;
        // Limits: 600 ms to receive a whole request, 1500 ms of idleness, and 256 connections.
        limits.requestMs = 600;
        limits.idleMs = 1500;
        limits.maxConnections = 256;
        ServiceFixture d(c, limits);

        // One byte at a time, never a whole request: cut off with 408.
        QTcpSocket slow;
        QByteArray answer;
        // Bytes are gathered through readyRead as they arrive, so the answer is kept even while
        // the loop below is still writing.
        connect(&slow, &QTcpSocket::readyRead, this, [&] { answer += slow.readAll(); });
        slow.connectToHost(kLoopback, d.port);
        QTRY_VERIFY(slow.state() == QAbstractSocket::ConnectedState);
        QElapsedTimer t;
        t.start();
        // It goes on sending after the answer: the answer must reach it all the same.
        const QByteArray request = "GET /api/v1/boxes HTTP/1.1\r\nX-Slow: " + QByteArray(100, 'a');
        for (int i = 0; i < request.size() && slow.state() == QAbstractSocket::ConnectedState; ++i) {
            slow.write(request.mid(i, 1));
            QTest::qWait(20);
        }
        QTRY_VERIFY_WITH_TIMEOUT(wholeAnswer(answer), 3000);
        QCOMPARE(statusOf(answer), 408);
        // The cut must come well inside the sending time: under 1500 ms from the first byte.
        QVERIFY(t.elapsed() < 1500);

        // 1000 idle connections: the newest get in, the oldest are closed.
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        // The pause every 100 connections lets the event loop accept them.
        for (int i = 0; i < 1000; ++i) {
            idle.push_back(std::make_unique<QTcpSocket>());
            idle.back()->connectToHost(kLoopback, d.port);
            if (i % 100 == 99)
                QTest::qWait(10);
        }
        // Waits until each socket has either connected or failed.
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(idle.begin(), idle.end(), [](const auto& s) {
                                     return s->state() != QAbstractSocket::ConnectingState;
                                 }),
                                 10000);
        t.restart();
        // A new connection with the viewer token still gets its 200 within 2 s, despite the 1000
        // others.
        QCOMPARE(rawExchange(d.port, "GET /api/v1/boxes HTTP/1.1\r\nAuthorization: Bearer " +
                                         ViewerToken + "\r\n\r\n")
                     .left(12),
                 QByteArray("HTTP/1.1 200"));
        QVERIFY(t.elapsed() < 2000);
        const auto open = [&] {
            return std::count_if(idle.begin(), idle.end(), [](const auto& s) {
                return s->state() == QAbstractSocket::ConnectedState;
            });
        };
        // Of the 1000, at most maxConnections may remain open once the service has closed the
        // oldest.
        QTRY_VERIFY2_WITH_TIMEOUT(open() <= 256, qPrintable(QString::number(open())), 5000);

        // And an idle one goes after idleMs.
        QTcpSocket lone;
        lone.connectToHost(kLoopback, d.port);
        QTRY_VERIFY(lone.state() == QAbstractSocket::ConnectedState);
        // Whatever the answer, the connection is then left idle and must be closed within 5 s.
        lone.write("GET /api/v1/boxes HTTP/1.1\r\n\r\n");
        QTRY_VERIFY_WITH_TIMEOUT(lone.bytesAvailable() > 0, 3000);
        lone.readAll();
        QTRY_VERIFY_WITH_TIMEOUT(lone.state() == QAbstractSocket::UnconnectedState, 5000);
    }

    // Answers leave in the order of the requests, however long each takes.
    void pipelining()
    {
        // With --delay-ms 200, the switching request is expected to take the longest of the three.
        auto box = boxWithTcp({"--delay-ms", "200"});
        ServiceConfig c = baseConfig(0, 1000);
        c.boxes = {makeBox(QStringLiteral("rack1"), box->udp)};
        ServiceFixture d(c);
        const QByteArray auth = "Authorization: Bearer " + OperatorToken + "\r\n";
        // Three requests in one write: a switch, the events list and an unknown path.
        const QByteArray slowFirst =
            "POST /api/v1/boxes/rack1/channels/3/on HTTP/1.1\r\n" + auth + "Content-Length: 0\r\n\r\n"
            "GET /api/v1/events HTTP/1.1\r\n" + auth + "\r\n"
            "GET /nowhere HTTP/1.1\r\n" + auth + "\r\n";
        QTcpSocket s;
        s.connectToHost(kLoopback, d.port);
        s.write(slowFirst);
        QByteArray got;
        // Counts status lines until all three answers have arrived.
        QTRY_VERIFY_WITH_TIMEOUT((got += s.readAll()).count("HTTP/1.1 ") == 3, 10000);
        const qsizetype first = got.indexOf("HTTP/1.1 200");
        // The switch's 200 must come first even though it takes longest, then the events, then the
        // 404.
        QVERIFY(first == 0 && got.indexOf("confirmed") < got.indexOf("\"events\""));
        QVERIFY(got.indexOf("\"events\"") < got.indexOf("HTTP/1.1 404"));

        // A client that sends and never reads is cut off, not buffered for.
        QTcpSocket greedy;
        greedy.connectToHost(kLoopback, d.port);
        QByteArray many;
        // 200 pipelined switch requests whose answers are never read. The test expects the service
        // to close this connection instead of buffering for it.
        for (int i = 0; i < 200; ++i)
            many += "POST /api/v1/boxes/rack1/channels/4/on HTTP/1.1\r\n" + auth + "Content-Length: 0\r\n\r\n";
        greedy.write(many);
        QTRY_COMPARE_WITH_TIMEOUT(greedy.state(), QAbstractSocket::UnconnectedState, 10000);
        QCOMPARE(d.call("GET", QStringLiteral("/api/v1/boxes"), ViewerToken).status, 200);
    }

    // Ten wrong tokens in a minute lock the address out, good tokens included.
    void lockout()
    {
        ServiceConfig c = baseConfig();
        ServiceFixture d(c);
        // Worked example: failures 1 to 9 get 401, a good token still passes, and the 10th failure
        // gets 401. Only then is even the operator refused with 429, so the success in between did
        // not reset the count.
        for (int i = 0; i < 9; ++i)
            QCOMPARE(d.call("GET", QStringLiteral("/api/v1/boxes"), "wrong").status, 401);
        QCOMPARE(d.call("GET", QStringLiteral("/api/v1/boxes"), OperatorToken).status, 200);
        QCOMPARE(d.call("GET", QStringLiteral("/api/v1/boxes"), "wrong").status, 401);
        const HttpResult r = d.call("GET", QStringLiteral("/api/v1/boxes"), OperatorToken);
        QCOMPARE(r.status, 429);
        // Retry-After is expected to lie between 51 and 60 seconds.
        const int wait = r.header("retry-after").toInt();
        QVERIFY2(wait > 50 && wait <= 60, r.header("retry-after").constData());
        // Missing tokens are not failures: they do not lock anyone out.
        ServiceFixture fresh(c);
        // A new Service starts with no failures counted, so the same loopback address is not
        // locked there.
        for (int i = 0; i < 12; ++i)
            QCOMPARE(fresh.call("GET", QStringLiteral("/api/v1/boxes")).status, 401);
        QCOMPARE(fresh.call("GET", QStringLiteral("/api/v1/boxes"), ViewerToken).status, 200);
    }

    void publicRead()
    {
        ServiceConfig c = baseConfig();
        // Public read lets GET go without a token. Switching still needs one, and a wrong token is
        // refused outright, not treated as none.
        c.publicRead = true;
        c.boxes = {makeBox(QStringLiteral("rack1"), closedPort())};
        ServiceFixture d(c);
        QCOMPARE(d.call("GET", QStringLiteral("/api/v1/boxes/rack1")).status, 200);
        QCOMPARE(d.call("POST", QStringLiteral("/api/v1/boxes/rack1/channels/1/on")).status, 401);
        QCOMPARE(d.call("GET", QStringLiteral("/api/v1/boxes"), "wrong").status, 401);
    }

    // TLS from the first byte, with the config's certificate and key.
    void tls()
    {
        // Needs openssl installed. The certificate is issued to localhost while the request goes
        // to 127.0.0.1.
        QTemporaryDir dir;
        QString cert;
        QString key;
        QVERIFY(makeCertificate(dir.path(), &cert, &key));
        ServiceConfig c = baseConfig();
        c.tlsCert = cert;
        c.tlsKey = key;
        ServiceFixture d(c);

        QNetworkRequest r(QUrl(QStringLiteral("https://127.0.0.1:%1/api/v1/boxes").arg(d.port)));
        r.setRawHeader("Authorization", "Bearer " + ViewerToken);
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        // The self-signed certificate serves as its own CA.
        ssl.setCaCertificates(QSslCertificate::fromPath(cert));
        ssl.setPeerVerifyMode(QSslSocket::VerifyNone); // issued to localhost, asked for 127.0.0.1
        r.setSslConfiguration(ssl);
        // Sent through the fixture's client and finish, because call only builds plain http URLs.
        const HttpResult ok = d.finish(d.http().get(r));
        QVERIFY2(ok.status == 200, ok.body.constData());
        QVERIFY(ok.json.contains(QStringLiteral("boxes")));
        // Plain HTTP on the TLS port gets no answer.
        QCOMPARE(statusOf(rawExchange(d.port, "GET /api/v1/boxes HTTP/1.1\r\n\r\n", 1000)), 0);
    }

    void cleanupTestCase()
    {
        // The service goes before the simulator it talks to.
        m_daemon.reset();
        m_box.reset();
    }

private:
    // Shared by all statuses rows; null until the first row runs.
    std::unique_ptr<SimulatedBox> m_box;
    std::unique_ptr<ServiceFixture> m_daemon;
};

// Runs without a GUI application. The moc include builds the Q_OBJECT class declared in this file.
QTEST_GUILESS_MAIN(TestApi)
#include "test_api.moc"
