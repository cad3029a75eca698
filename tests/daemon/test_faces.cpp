// zervalod's faces for people and monitoring: the web page's files, the live
// stream at /api/v1/stream, and /metrics, on real sockets on loopback.
#include "tests/daemon/servicefixture.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QWebSocket>

#include "daemon/stream.h"

#include <sys/resource.h>

#include <functional>

namespace {

// A client of the live stream that keeps every message it gets.
struct StreamClient {
    // Messages arrive asynchronously, so the helpers below spin the event loop while they wait.
    QWebSocket socket;
    // Each text message is parsed as a JSON object. Anything that is not an object is stored as an
    // empty object.
    QList<QJsonObject> messages;
    bool closed = false;

    explicit StreamClient(quint16 port, const QString& path = QStringLiteral("/api/v1/stream"))
        : StreamClient(QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(port).arg(path)))
    {
    }

    // For wss, the given TLS settings apply, and every SSL error is ignored so a self-made
    // certificate can connect. The socket is the context of each connection, so the lambdas end
    // with it. open() only starts the handshake.
    explicit StreamClient(const QUrl& url, const QSslConfiguration& tls = {})
    {
        if (url.scheme() == u"wss") {
            socket.setSslConfiguration(tls);
            QObject::connect(&socket, &QWebSocket::sslErrors, &socket,
                             [this](const QList<QSslError>&) { socket.ignoreSslErrors(); });
        }
        QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket,
                         [this](const QString& m) {
                             messages << QJsonDocument::fromJson(m.toUtf8()).object();
                         });
        QObject::connect(&socket, &QWebSocket::disconnected, &socket, [this] { closed = true; });
        socket.open(url);
    }

    bool opened()
    {
        // The spy exists before the state is read, and no events run between the two. A connection
        // finished in between is therefore still seen by wait().
        QSignalSpy connected(&socket, &QWebSocket::connected);
        return socket.state() == QAbstractSocket::ConnectedState || connected.wait(5000);
    }

    // The stream expects the token as the first message, in a JSON object {"token": ...}. An empty
    // array sends "", as the public-read test does.
    void sendToken(const QByteArray& token)
    {
        socket.sendTextMessage(QString::fromUtf8(
            QJsonDocument(QJsonObject{{"token", QString::fromUtf8(token)}}).toJson()));
    }

    // The first message of this type not yet taken that satisfies `test`; an
    // empty object when none comes in time.
    QJsonObject take(const QString& type,
                     const std::function<bool(const QJsonObject&)>& test = {}, int waitMs = 5000)
    {
        // Each pass scans all kept messages. When nothing matches, it waits 5 ms so new ones can
        // arrive. Because this is a do-while, waitMs = 0 still gives one full scan.
        QElapsedTimer t;
        t.start();
        do {
            for (qsizetype i = 0; i < messages.size(); ++i) {
                const QJsonObject m = messages[i];
                if (m.value("type").toString() == type && (!test || test(m))) {
                    // The match is removed, so the next call with the same type returns a later
                    // message.
                    messages.removeAt(i);
                    return m;
                }
            }
            QTest::qWait(5);
        } while (t.elapsed() < waitMs);
        return {};
    }

    bool waitClosed(int waitMs = 5000)
    {
        QElapsedTimer t;
        t.start();
        // Polls the flag set by `disconnected` every 5 ms until it is set or the time runs out.
        while (!closed && t.elapsed() < waitMs)
            QTest::qWait(5);
        return closed;
    }
};

QString channelState(const QJsonObject& box, int number)
{
    // Channels are numbered from 1 but stored from index 0. An absent channel gives an empty
    // string.
    return box.value("channels").toArray().at(number - 1).toObject().value("state").toString();
}

QStringList boxNames(const QJsonObject& message)
{
    QStringList names;
    // Box names are returned in the order the message lists them.
    for (const QJsonValue& b : message.value("boxes").toArray())
        names << b.toObject().value("name").toString();
    return names;
}

} // namespace

class TestFaces : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The page's files: to anyone, with headers that keep the page to itself,
    // and revalidated rather than fetched again.
    void pageFiles_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("type");
        QTest::newRow("page") << "/" << QByteArray("text/html; charset=utf-8");
        QTest::newRow("script") << "/app.js" << QByteArray("text/javascript; charset=utf-8");
        QTest::newRow("style") << "/style.css" << QByteArray("text/css; charset=utf-8");
        QTest::newRow("icon") << "/icon.svg" << QByteArray("image/svg+xml");
    }
    void pageFiles()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, type);
        // Page files are fetched without a token, so they are open to anyone.
        ServiceFixture d(baseConfig());
        const HttpResult r = d.call("GET", path);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.header("content-type"), type);
        QVERIFY(!r.body.isEmpty());
        QCOMPARE(r.header("content-security-policy"), QByteArray("default-src 'self'; frame-ancestors 'none'"));
        QCOMPARE(r.header("x-content-type-options"), QByteArray("nosniff"));
        QCOMPARE(r.header("referrer-policy"), QByteArray("no-referrer"));
        QCOMPARE(r.header("cache-control"), QByteArray("no-cache"));
        const QByteArray etag = r.header("etag");
        // The ETag is a quoted string of more than ten characters.
        QVERIFY(etag.startsWith('"') && etag.size() > 10);

        QNetworkRequest again(d.url(path));
        // A list with another tag first checks that any entry in If-None-Match matches, not just
        // the first.
        again.setRawHeader("If-None-Match", "\"other\", " + etag);
        const HttpResult cached = d.finish(d.http().get(again));
        QCOMPARE(cached.status, 304);
        QVERIFY(cached.body.isEmpty());
        // The page's files answer GET only.
        QCOMPARE(d.call("POST", path).status, 405);
    }

    // The API's answers are never cached, and browsers' own requests get no
    // Basic challenge (which would open the browser's login box).
    void apiHeaders_data()
    {
        QTest::addColumn<QByteArray>("fetchMode");
        QTest::addColumn<bool>("basic");
        // Requests without Sec-Fetch-Mode, or with "navigate", get a Basic challenge. The page's
        // own fetches ("cors", "same-origin") get only Bearer.
        QTest::newRow("curl") << QByteArray() << true;
        QTest::newRow("address bar") << QByteArray("navigate") << true;
        QTest::newRow("page's fetch") << QByteArray("cors") << false;
        QTest::newRow("same origin") << QByteArray("same-origin") << false;
    }
    void apiHeaders()
    {
        QFETCH(QByteArray, fetchMode);
        QFETCH(bool, basic);
        ServiceFixture d(baseConfig());
        QNetworkRequest r(d.url(QStringLiteral("/api/v1/boxes")));
        if (!fetchMode.isEmpty())
            r.setRawHeader("Sec-Fetch-Mode", fetchMode);
        const HttpResult a = d.finish(d.http().get(r));
        // No token is sent, so every row is refused. The checks concern only the headers of the
        // refusal.
        QCOMPARE(a.status, 401);
        QCOMPARE(a.header("cache-control"), QByteArray("no-store"));
        QCOMPARE(a.header("x-content-type-options"), QByteArray("nosniff"));
        QVERIFY(a.header("www-authenticate").contains("Bearer"));
        QCOMPARE(a.header("www-authenticate").contains("Basic"), basic);
    }

    // A client with a token gets the boxes it may see, then every change and
    // event as it happens, and nothing of the boxes it may not see.
    void streamLive()
    {
        // Each simulated box listens on UDP, and makeBox points the config at that port.
        auto box1 = boxWithTcp();
        auto box2 = boxWithTcp();
        ServiceConfig c = baseConfig(100);
        c.boxes = {makeBox(QStringLiteral("rack1"), box1->udp),
                   makeBox(QStringLiteral("rack2"), box2->udp)};
        // Shorter than the test: a stream is not an idle HTTP connection.
        ConnectionLimits limits;
        limits.idleMs = 300;
        ServiceFixture d(c, limits);
        // The boxes must be up before the clients connect, so the first hello already shows up =
        // true.
        QTRY_VERIFY(d.service.box(QStringLiteral("rack1"))->isUp());
        QTRY_VERIFY(d.service.box(QStringLiteral("rack2"))->isUp());

        StreamClient ops(d.port);
        StreamClient rack2(d.port);
        StreamClient watcher(d.port);
        QVERIFY(ops.opened() && rack2.opened() && watcher.opened());
        // Three scopes: operator for every box, rack2's token for rack2 only, and a viewer.
        ops.sendToken(OperatorToken);
        rack2.sendToken(Rack2Token);
        watcher.sendToken(ViewerToken);
        const QJsonObject hello = ops.take("hello");
        QCOMPARE(hello.value("role").toString(), QStringLiteral("operator"));
        QCOMPARE(hello.value("name").toString(), QStringLiteral("ops"));
        QCOMPARE(boxNames(hello), (QStringList{"rack1", "rack2"}));
        QCOMPARE(hello.value("boxes").toArray()[0].toObject().value("up").toBool(), true);
        const QJsonObject rack2Hello = rack2.take("hello");
        QCOMPARE(boxNames(rack2Hello), QStringList{"rack2"});
        QCOMPARE(watcher.take("hello").value("role").toString(), QStringLiteral("viewer"));

        // This is twice the 300 ms idle limit. The check at the end shows the streams outlived it.
        QTest::qWait(600); // past the HTTP idle limit
        QCOMPARE(d.call("POST", QStringLiteral("/api/v1/boxes/rack1/channels/5/on"), OperatorToken).status, 200);
        // The operator's own switch arrives as an event with result "confirmed", and then as a box
        // update with channel 5 on.
        const QJsonObject event = ops.take("event").value("event").toObject();
        QCOMPARE(event.value("box").toString(), QStringLiteral("rack1"));
        QCOMPARE(event.value("channel").toInt(), 5);
        QCOMPARE(event.value("action").toString(), QStringLiteral("on"));
        QCOMPARE(event.value("by").toString(), QStringLiteral("ops"));
        QCOMPARE(event.value("result").toString(), QStringLiteral("confirmed"));
        QVERIFY(!ops.take("box", [](const QJsonObject& m) {
                        return channelState(m.value("box").toObject(), 5) == u"on";
                    }).isEmpty());
        // A viewer also hears events on boxes it may see.
        QVERIFY(!watcher.take("event").isEmpty());

        // A hand at the box: seen by the poll and pushed.
        QUdpSocket hand;
        // The datagram goes straight to the box, past the daemon. The change can reach the stream
        // only through polling.
        hand.writeDatagram("pwr_ch02_on", kLoopback, box2->udp);
        const auto rack2Channel4On = [](const QJsonObject& m) {
            const QJsonObject b = m.value("box").toObject();
            return b.value("name").toString() == u"rack2" && channelState(b, 4) == u"on";
        };
        QVERIFY(!rack2.take("box", rack2Channel4On).isEmpty());
        // A change the daemon did not make is reported with `by` "outside".
        QCOMPARE(rack2.take("event").value("event").toObject().value("by").toString(),
                 QStringLiteral("outside"));
        // rack2's token heard nothing of rack1.
        for (const QJsonObject& m : rack2.messages)
            QVERIFY(!QJsonDocument(m).toJson().contains("rack1"));

        // The box stops answering: shown as down, with its last reply.
        box1.reset();
        // Destroying box1 stops its replies. ops waits for an update with up = false, whose
        // last_reply still holds the time of the last answer.
        const QJsonObject down = ops.take("box", [](const QJsonObject& m) {
            return !m.value("box").toObject().value("up").toBool();
        });
        QCOMPARE(down.value("box").toObject().value("name").toString(), QStringLiteral("rack1"));
        QVERIFY(!down.value("box").toObject().value("last_reply").toString().isEmpty());
        QVERIFY(!ops.closed && !rack2.closed && !watcher.closed);
    }

    // Wrong tokens and wrong first messages close the stream with the reason,
    // and count towards the lockout as the API's do.
    void streamRefusals_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<int>("status");
        // A wrong or empty token gives 401. A first message that is not JSON, or whose token is
        // not text, gives 400.
        QTest::newRow("wrong token") << R"({"token":"wrong"})" << 401;
        QTest::newRow("no token") << R"({"token":""})" << 401;
        QTest::newRow("not JSON") << "hello" << 400;
        QTest::newRow("token not text") << R"({"token":7})" << 400;
    }
    void streamRefusals()
    {
        QFETCH(QString, first);
        QFETCH(int, status);
        ServiceFixture d(baseConfig());
        StreamClient s(d.port);
        QVERIFY(s.opened());
        // Raw text, not sendToken, so malformed first messages can be sent.
        s.socket.sendTextMessage(first);
        QVERIFY(s.waitClosed());
        // The error message arrives before the close, so a zero wait finds it among the messages
        // already kept.
        QCOMPARE(s.take("error", {}, 0).value("status").toInt(), status);
        QVERIFY(s.take("hello", {}, 0).isEmpty());
    }

    // Only the stream's path becomes a WebSocket, and only a WebSocket
    // handshake leaves the HTTP limits: another upgrade stays an HTTP
    // connection, closed when idle.
    void streamOtherPath()
    {
        ConnectionLimits limits;
        limits.idleMs = 300;
        ServiceFixture d(baseConfig(), limits);
        // A WebSocket handshake on any other path fails.
        StreamClient s(d.port, QStringLiteral("/api/v1/boxes"));
        QVERIFY(!s.opened());
        QVERIFY(s.socket.state() != QAbstractSocket::ConnectedState);

        QTcpSocket other;
        other.connectToHost(kLoopback, d.port);
        QVERIFY(other.waitForConnected(5000));
        // An upgrade to something other than WebSocket is answered as plain HTTP without a token,
        // so 401. The connection is then closed when idle.
        other.write("GET /api/v1/boxes HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                    "Upgrade: h2c\r\n\r\n");
        QSignalSpy closed(&other, &QTcpSocket::disconnected);
        QVERIFY(closed.wait(5000));
        QCOMPARE(statusOf(other.readAll()), 401);
    }

    void streamLockout()
    {
        ServiceFixture d(baseConfig());
        // Each refusal is allowed to close before the next begins, so all MaxFailures failures are
        // counted.
        for (int i = 0; i < Lockout::MaxFailures; ++i) {
            StreamClient s(d.port);
            QVERIFY(s.opened());
            s.sendToken("wrong");
            QVERIFY(s.waitClosed());
        }
        StreamClient good(d.port);
        QVERIFY(good.opened());
        good.sendToken(OperatorToken);
        const QJsonObject e = good.take("error");
        // The right token is refused too, with retry_after above 50.
        QCOMPARE(e.value("status").toInt(), 429);
        QVERIFY(e.value("retry_after").toInt() > 50);
        // The same lockout blocks the HTTP API, so stream and API failures share one count.
        QCOMPARE(d.call("GET", QStringLiteral("/api/v1/boxes"), OperatorToken).status, 429);
    }

    // At the cap, a newcomer takes the place of the oldest stream that has
    // not shown a token: silent clients cannot keep token holders out.
    void streamCap()
    {
        rlimit l{};
        getrlimit(RLIMIT_NOFILE, &l);
        // The soft limit on open files is raised to the hard limit. Client and server ends of
        // MaxStreams connections live in this one process.
        l.rlim_cur = l.rlim_max;
        setrlimit(RLIMIT_NOFILE, &l);
        ServiceFixture d(baseConfig());
        std::vector<std::unique_ptr<StreamClient>> silent;
        for (int i = 0; i < StreamHub::MaxStreams; ++i) {
            silent.push_back(std::make_unique<StreamClient>(d.port));
            QVERIFY(silent.back()->opened());
        }
        StreamClient late(d.port);
        QVERIFY(late.opened());
        late.sendToken(OperatorToken);
        QVERIFY(!late.take("hello").isEmpty());
        // Only the oldest silent stream is dropped to make room for the late client.
        QVERIFY(silent.front()->waitClosed());
        QVERIFY(!silent[1]->closed);
    }

    // A reload redraws every stream, and ends those whose token has gone.
    void streamReload()
    {
        ServiceConfig c = baseConfig();
        // closedPort() gives a box that never answers, so nothing here depends on box replies.
        c.boxes = {makeBox(QStringLiteral("rack1"), closedPort())};
        ServiceFixture d(c);
        StreamClient ops(d.port);
        StreamClient watcher(d.port);
        QVERIFY(ops.opened() && watcher.opened());
        ops.sendToken(OperatorToken);
        watcher.sendToken(ViewerToken);
        QVERIFY(!ops.take("hello").isEmpty());
        QVERIFY(!watcher.take("hello").isEmpty());

        // Removing the token named "watcher" must end the stream that used ViewerToken with 401.
        // The operator's stream gets a fresh "boxes" list that includes rack9.
        c.tokens.removeIf([](const TokenConfig& t) { return t.name == u"watcher"; });
        c.boxes << makeBox(QStringLiteral("rack9"), closedPort());
        d.service.reload(c);
        QCOMPARE(boxNames(ops.take("boxes")), (QStringList{"rack1", "rack9"}));
        QCOMPARE(watcher.take("error").value("status").toInt(), 401);
        QVERIFY(watcher.waitClosed());
        QVERIFY(!ops.closed);
    }

    // With TLS the stream is wss on the same port.
    void streamOverTls()
    {
        QTemporaryDir dir;
        ServiceConfig c = baseConfig();
        // Writes a certificate and key into the temporary folder and sets their paths in the
        // config.
        QVERIFY(makeCertificate(dir.path(), &c.tlsCert, &c.tlsKey));
        ServiceFixture d(c);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyNone); // issued to localhost, asked for 127.0.0.1
        // The stream uses the same port as HTTP, with the wss scheme.
        StreamClient s(QUrl(QStringLiteral("wss://127.0.0.1:%1/api/v1/stream").arg(d.port)), tls);
        QVERIFY(s.opened());
        s.sendToken(ViewerToken);
        QCOMPARE(s.take("hello").value("role").toString(), QStringLiteral("viewer"));
    }

    // Public reading: lamps without a token, as a viewer.
    void streamPublicRead()
    {
        ServiceConfig c = baseConfig();
        c.publicRead = true;
        ServiceFixture d(c);
        StreamClient s(d.port);
        QVERIFY(s.opened());
        // With publicRead, an empty token is accepted as a viewer, and hello's name is JSON null.
        s.sendToken({});
        const QJsonObject hello = s.take("hello");
        QCOMPARE(hello.value("role").toString(), QStringLiteral("viewer"));
        QVERIFY(hello.value("name").isNull());
    }

    // Prometheus text: a token needed, only the token's boxes, no sample for
    // what is not known, label values escaped, counters that count.
    void metrics()
    {
        auto box = boxWithTcp();
        // rack1 has labels for channels 1 to 3. rack2 sits on a closed port and never replies.
        ServiceConfig c = baseConfig(0);
        QStringList labels{QStringLiteral("web-01"), QStringLiteral("机房A"),
                           QStringLiteral("say \"hi\" \\ now")};
        c.boxes = {makeBox(QStringLiteral("rack1"), box->udp, false, 24, labels),
                   makeBox(QStringLiteral("rack2"), closedPort())};
        ServiceFixture d(c);
        QTRY_VERIFY(d.service.box(QStringLiteral("rack1"))->isUp());
        // Waiting for one unanswered poll makes sure rack2 has been tried before the metrics are
        // read.
        QTRY_VERIFY(d.service.box(QStringLiteral("rack2"))->stats().pollsNoReply > 0);
        QCOMPARE(d.call("POST", QStringLiteral("/api/v1/boxes/rack1/channels/2/on"), OperatorToken).status, 200);

        // /metrics is not open to anyone: it needs a token.
        QCOMPARE(d.call("GET", QStringLiteral("/metrics")).status, 401);
        const HttpResult r = d.call("GET", QStringLiteral("/metrics"), ViewerToken);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.header("content-type"), QByteArray("text/plain; version=0.0.4; charset=utf-8"));
        const QString text = QString::fromUtf8(r.body);
        // Matches whole lines, so "…} 0" cannot match inside "…} 01".
        const auto has = [&](const QString& line) {
            return text.split(u'\n').contains(line);
        };
        QVERIFY(has(R"(zervalo_relay_on{box="rack1",channel="1",label="web-01"} 0)"));
        QVERIFY(has(R"(zervalo_relay_on{box="rack1",channel="2",label="机房A"} 1)"));
        // Quote and backslash escaped.
        QVERIFY(has(QStringLiteral("zervalo_relay_on{box=\"rack1\",channel=\"3\",label=\"say "
                                   "\\\"hi\\\" \\\\ now\"} 0")));
        // rack2 never replied, so it has no relay samples, and no timestamp below.
        QVERIFY(!text.contains(R"(zervalo_relay_on{box="rack2")"));
        QVERIFY(has(R"(zervalo_box_up{box="rack1"} 1)"));
        QVERIFY(has(R"(zervalo_box_up{box="rack2"} 0)"));
        QVERIFY(text.contains(R"(zervalo_box_last_reply_timestamp_seconds{box="rack1"} )"));
        QVERIFY(!text.contains(R"(zervalo_box_last_reply_timestamp_seconds{box="rack2"})"));
        QVERIFY(has(R"(zervalo_switch_total{box="rack1",action="on",result="confirmed"} 1)"));
        QVERIFY(has(R"(zervalo_poll_total{box="rack1",result="ok"} 1)"));
        QVERIFY(has(QStringLiteral(R"(zervalo_build_info{version="%1"} 1)").arg(ZERVALO_VERSION)));
        // The switch's word and the start-up read each had a reply.
        const auto count = QRegularExpression(
            QStringLiteral(R"(^zervalo_box_reply_duration_seconds_count\{box="rack1"\} (\d+)$)"),
            QRegularExpression::MultilineOption).match(text);
        QVERIFY(count.hasMatch() && count.captured(1).toInt() >= 2);
        // The +Inf bucket must equal the count found above, as Prometheus histograms require.
        QVERIFY(has(QStringLiteral(R"(zervalo_box_reply_duration_seconds_bucket{box="rack1",le="+Inf"} %1)")
                        .arg(count.captured(1))));
        // Lines end with LF only.
        QVERIFY(!text.contains(u'\r'));

        // A token limited to rack2 sees only rack2's series.
        const QString rack2Only = QString::fromUtf8(d.call("GET", QStringLiteral("/metrics"), Rack2Token).body);
        QVERIFY(!rack2Only.contains(u"rack1"));
        QVERIFY(rack2Only.contains(R"(zervalo_box_up{box="rack2"} 0)"));
    }
};

QTEST_GUILESS_MAIN(TestFaces)
#include "test_faces.moc"
