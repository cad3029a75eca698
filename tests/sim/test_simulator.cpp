// The box logic in-process: a BoxServer on free loopback ports, spoken to over
// real UDP and TCP sockets.
#include "sim/boxoptions.h"
#include "sim/boxrack.h"
#include "sim/boxserver.h"
#include "sim/boxstate.h"

#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <memory>

using namespace zervalo::sim;

namespace {

// Upper bound in milliseconds for each wait on a socket or signal. It limits how long a failing
// check stalls, not how fast the box must answer.
constexpr int Timeout = 3000;

// A BoxServer or a BoxRack, started on free ports; null when it does not start.
template <typename Box> std::unique_ptr<Box> start(const QStringList& arguments)
{
    QString error;
    // "--port 0" comes first so the box binds free ports; the caller's own arguments follow it.
    const auto options = ParseBoxArguments(
        QStringList{QStringLiteral("--port"), QStringLiteral("0")} + arguments, &error);
    // A parse or start failure returns null with the reason logged, so each test only needs
    // QVERIFY on the pointer.
    if (!options) {
        qWarning() << "options:" << error;
        return {};
    }
    auto box = std::make_unique<Box>(*options);
    if (!box->start(&error)) {
        qWarning() << "start:" << error;
        return {};
    }
    return box;
}

std::unique_ptr<BoxServer> startBox(const QStringList& arguments)
{
    return start<BoxServer>(arguments);
}

// The test's end of one transport: UDP from a socket on a free port, or a TCP
// connection to one of the box's five ports.
class Peer
{
public:
    // TCP starts connecting to the box's tcpIndex-th port without waiting; UDP binds a free
    // loopback port and later sends to the box's UDP port. ready() tells when the peer can be
    // used.
    Peer(const QString& transport, const BoxServer& box, int tcpIndex = 0)
        : m_tcp(transport == QLatin1String("tcp")), m_boxPort(box.udpPort())
    {
        if (m_tcp) {
            m_socket.reset(new QTcpSocket);
            tcp()->connectToHost(QHostAddress(QHostAddress::LocalHost),
                                 box.tcpPorts().at(tcpIndex));
        } else {
            m_socket.reset(new QUdpSocket);
            udp()->bind(QHostAddress(QHostAddress::LocalHost), 0);
        }
    }

    bool ready()
    {
        if (!m_tcp)
            return udp()->state() == QAbstractSocket::BoundState;
        // The spy exists before the state check and no events run in between, so a connection that
        // completes after the check is still caught by the wait.
        QSignalSpy connected(tcp(), &QTcpSocket::connected);
        return tcp()->state() == QAbstractSocket::ConnectedState || connected.wait(Timeout);
    }

    void send(const QByteArray& word)
    {
        // On TCP the word is only queued here; it leaves when the event loop runs, which the waits
        // in reads() provide.
        if (m_tcp)
            tcp()->write(word);
        else
            udp()->writeDatagram(word, QHostAddress(QHostAddress::LocalHost), m_boxPort);
    }

    // What arrives until `bytes` have come, at least one read: one entry per
    // datagram (an empty one too) or per TCP read.
    QList<QByteArray> reads(qsizetype bytes)
    {
        QList<QByteArray> out;
        qsizetype total = 0;
        // The loop runs until at least one read is in and the byte count reaches `bytes`. If
        // nothing arrives within Timeout it returns what it has, so callers compare sizes rather
        // than trust the count.
        while (out.isEmpty() || total < bytes) {
            QByteArray got = take();
            if (got.isNull()) {
                QSignalSpy arrived(m_socket.get(), &QIODevice::readyRead);
                if (!arrived.wait(Timeout))
                    break;
                got = take();
            }
            // readyRead can fire with nothing left to take; the loop then simply waits again.
            if (got.isNull())
                continue;
            total += got.size();
            out.append(got);
        }
        return out;
    }

    // The next reply of `size` bytes, however the stream cut it.
    QByteArray reply(qsizetype size = ReplySize) { return reads(size).join(); }

    QByteArray exchange(const QByteArray& word)
    {
        send(word);
        return reply();
    }

    QTcpSocket* tcp() const { return static_cast<QTcpSocket*>(m_socket.get()); }

private:
    QUdpSocket* udp() const { return static_cast<QUdpSocket*>(m_socket.get()); }

    // One datagram or whatever the stream holds; null when nothing is there.
    QByteArray take()
    {
        if (m_tcp)
            return tcp()->bytesAvailable() > 0 ? tcp()->readAll() : QByteArray();
        if (!udp()->hasPendingDatagrams())
            return {};
        QByteArray data = udp()->receiveDatagram().data();
        // An empty datagram may come back as a null array. Turning it into an empty, non-null one
        // lets reads() count it as an entry rather than as nothing there, which the short-reply 0
        // row relies on.
        return data.isNull() ? QByteArray("") : data;
    }

    bool m_tcp;
    quint16 m_boxPort;
    // Owns the socket. tcp() and udp() cast it according to m_tcp, which is fixed at construction.
    std::unique_ptr<QAbstractSocket> m_socket;
};

QByteArray statusOf(const QByteArray& reply)
{
    // Bytes 8 to 10, after the 8-byte header, are the relay status.
    return reply.mid(8, 3);
}

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// The status bytes for a set of relays.
QByteArray relaysStatus(quint32 relays)
{
    // Packed big-endian over three bytes, with relay n as bit n. For example, 0x000802 (relays 1
    // and 11) gives 00 08 02.
    const char bytes[3] = {char(relays >> 16), char(relays >> 8), char(relays)};
    return QByteArray(bytes, 3);
}

const QStringList Transports{QStringLiteral("udp"), QStringLiteral("tcp")};

} // namespace

class TestSimulator : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void words_data()
    {
        QTest::addColumn<QString>("transport");
        QTest::addColumn<int>("tcpIndex");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArrayList>("words");
        QTest::addColumn<QByteArray>("status");

        struct Row {
            const char* name;
            const char* model;
            QByteArrayList words;
            const char* status;
        };
        // In paired mode unit NN's reset relay is 2(NN-1) and its power relay is 2(NN-1)+1, so
        // pwr_ch12 is relay 23. In single mode channels sit on even relays: channel 2 is 0x04,
        // channel 9 is 0x100 and channel 20 is relay 22, while channels 5, 8 and 24 and all rst
        // words change nothing. Unknown or upper-case words are answered with the status
        // unchanged.
        const QList<Row> rows{
            {"rst_ch01_on is relay 0", "--paired", {"rst_ch01_on"}, "000001"},
            {"pwr_ch01_on is relay 1", "--paired", {"pwr_ch01_on"}, "000002"},
            {"rst_ch12_on is relay 22", "--paired", {"rst_ch12_on"}, "400000"},
            {"pwr_ch12_on is relay 23", "--paired", {"pwr_ch12_on"}, "800000"},
            {"reset_ch01_off", "--paired", {"rst_ch01_on", "reset_ch01_off"}, "000000"},
            {"pwr_ch05_off", "--paired", {"pwr_ch05_on", "pwr_ch06_on", "pwr_ch05_off"}, "000800"},
            {"no unit 13 or 00",
             "--paired",
             {"pwr_ch13_on", "rst_ch00_on", "call_25_apress"},
             "000000"},
            {"get_status", "--paired", {"rst_ch03_on", "get_status"}, "000010"},
            {"box_reset", "--paired", {"pwr_ch01_on", "pwr_ch12_on", "box_reset"}, "000000"},
            {"unknown answered",
             "--paired",
             {"pwr_ch02_on", "hello", "PWR_CH01_ON", "\x01\xff"},
             "000008"},
            {"single pwr_ch01_on", "--single", {"pwr_ch01_on"}, "000001"},
            {"single pwr_ch02_on", "--single", {"pwr_ch02_on"}, "000004"},
            {"single pwr_ch04_on", "--single", {"pwr_ch04_on"}, "000040"},
            {"single pwr_ch05 absent", "--single", {"pwr_ch05_on", "pwr_ch08_on"}, "000000"},
            {"single pwr_ch09_on", "--single", {"pwr_ch09_on"}, "000100"},
            {"single pwr_ch20_on", "--single", {"pwr_ch20_on", "pwr_ch24_on"}, "400000"},
            {"single pwr_ch01_off",
             "--single",
             {"pwr_ch01_on", "pwr_ch02_on", "pwr_ch01_off"},
             "000004"},
            {"single rst words idle", "--single", {"rst_ch01_on", "reset_ch02_off"}, "000000"},
        };
        // n runs on across both transports, so the TCP rows cycle through every one of the box's
        // TCP ports.
        int n = 0;
        for (const QString& transport : Transports) {
            for (const Row& row : rows) {
                QTest::addRow("%s %s", qPrintable(transport), row.name)
                    << transport << n++ % TcpPortCount << QStringList{QLatin1String(row.model)}
                    << row.words << hex(row.status);
            }
        }
    }

    // Every word gets one well-formed reply; the last one carries the expected status.
    void words()
    {
        QFETCH(QString, transport);
        QFETCH(int, tcpIndex);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArrayList, words);
        QFETCH(QByteArray, status);

        const auto box = startBox(arguments);
        QVERIFY(box);
        Peer peer(transport, *box, tcpIndex);
        QVERIFY(peer.ready());
        QByteArray reply;
        // Each word is exchanged on its own, so every word must get its own full reply with the
        // fixed header before the next goes out.
        for (const QByteArray& word : words) {
            reply = peer.exchange(word);
            QCOMPARE(reply.size(), ReplySize);
            QCOMPARE(reply.left(8), ReplyHeader.toByteArray());
        }
        QCOMPARE(statusOf(reply).toHex(), status.toHex());
        // The last reply and the box's own state must agree, so a reply built from stale state
        // fails here.
        QCOMPARE(box->state().statusBytes().toHex(), status.toHex());
    }

    void splitWords_data()
    {
        QTest::addColumn<QByteArray>("read");
        QTest::addColumn<QByteArrayList>("words");
        // Known words are cut out of a read, and bytes between them become one unknown word. A
        // trailing start of a word stays as a word of its own, since SplitWords has no later read
        // to wait for. pwr_chAB_on is passed on whole.
        QTest::newRow("one") << QByteArray("get_status") << QByteArrayList{"get_status"};
        QTest::newRow("two") << QByteArray("get_statusget_status")
                             << QByteArrayList{"get_status", "get_status"};
        QTest::newRow("on then off") << QByteArray("pwr_ch01_onpwr_ch01_off")
                                     << QByteArrayList{"pwr_ch01_on", "pwr_ch01_off"};
        QTest::newRow("junk between") << QByteArray("reset_ch01_offxyzbox_reset")
                                      << QByteArrayList{"reset_ch01_off", "xyz", "box_reset"};
        QTest::newRow("junk first")
            << QByteArray("??call_24_apress") << QByteArrayList{"??", "call_24_apress"};
        QTest::newRow("cut word") << QByteArray("rst_ch01_onget_st")
                                  << QByteArrayList{"rst_ch01_on", "get_st"};
        QTest::newRow("no digits") << QByteArray("pwr_chAB_on") << QByteArrayList{"pwr_chAB_on"};
        QTest::newRow("empty") << QByteArray("") << QByteArrayList{};
    }
    void splitWords()
    {
        QFETCH(QByteArray, read);
        QFETCH(QByteArrayList, words);
        QCOMPARE(SplitWords(read), words);
    }

    void wordSplitter_data()
    {
        QTest::addColumn<QByteArrayList>("reads");
        QTest::addColumn<QByteArrayList>("words"); // what the reads give, in order
        QTest::addColumn<QByteArray>("held");      // what is left when no more comes
        // feed() returns only words it is sure of. A read ending in the start of a known word is
        // held until the next read completes it or refutes it. A refuted start goes out joined to
        // what followed, as get_stxx shows, and a complete word such as pwr_ch01_on or box_reset
        // is not held.
        QTest::newRow("word in two")
            << QByteArrayList{"get_st", "atus"} << QByteArrayList{"get_status"} << QByteArray();
        QTest::newRow("word in three") << QByteArrayList{"pwr_ch0", "1_o", "ff"}
                                       << QByteArrayList{"pwr_ch01_off"} << QByteArray();
        QTest::newRow("one byte then the rest") << QByteArrayList{"c", "all_07_apress"}
                                                << QByteArrayList{"call_07_apress"} << QByteArray();
        QTest::newRow("whole word then a start")
            << QByteArrayList{"rst_ch01_onget_st", "atus"}
            << QByteArrayList{"rst_ch01_on", "get_status"} << QByteArray();
        QTest::newRow("junk then a start") << QByteArrayList{"xyzget_st", "atus"}
                                           << QByteArrayList{"xyz", "get_status"} << QByteArray();
        QTest::newRow("start refuted")
            << QByteArrayList{"get_st", "xx"} << QByteArrayList{"get_stxx"} << QByteArray();
        QTest::newRow("digits refuted") << QByteArrayList{"call_1", "x_apress"}
                                        << QByteArrayList{"call_1x_apress"} << QByteArray();
        QTest::newRow("on is whole, off would go on")
            << QByteArrayList{"pwr_ch01_on"} << QByteArrayList{"pwr_ch01_on"} << QByteArray();
        QTest::newRow("a word ending like a start is whole")
            << QByteArrayList{"box_reset"} << QByteArrayList{"box_reset"} << QByteArray();
        // A start with nothing after it stays held; holding() reports it and flush() gives it back
        // as a word.
        QTest::newRow("lone start")
            << QByteArrayList{"get_st"} << QByteArrayList{} << QByteArray("get_st");
        QTest::newRow("junk and a lone start")
            << QByteArrayList{"??reset_ch1"} << QByteArrayList{"??"} << QByteArray("reset_ch1");
        QTest::newRow("junk only")
            << QByteArrayList{"hello"} << QByteArrayList{"hello"} << QByteArray();
        // Cut anywhere, the stream gives the words that one read of it gives
        // (a longer stretch of junk may come as two unknown words).
        const QByteArray stream("pwr_ch01_on?get_statusbox_resetreset_ch02_off");
        // The stream has a single byte of junk, so no cut can split it in two, and every cut must
        // match SplitWords on the whole stream.
        for (qsizetype cut = 1; cut < stream.size(); ++cut) {
            QTest::addRow("cut at %d", int(cut))
                << QByteArrayList{stream.left(cut), stream.mid(cut)} << SplitWords(stream)
                << QByteArray();
        }
    }
    void wordSplitter()
    {
        QFETCH(QByteArrayList, reads);
        QFETCH(QByteArrayList, words);
        QFETCH(QByteArray, held);
        WordSplitter splitter;
        QByteArrayList got;
        for (const QByteArray& read : reads)
            got += splitter.feed(read);
        QCOMPARE(got, words);
        // After the reads, holding() must be true only when something is left, and flush() must
        // leave the splitter empty.
        QCOMPARE(splitter.holding(), !held.isEmpty());
        QCOMPARE(splitter.flush(), held.isEmpty() ? QByteArrayList{} : QByteArrayList{held});
        QVERIFY(!splitter.holding());
    }

    void tcpWordAcrossSegments_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second"); // empty: nothing follows
        QTest::addColumn<QString>("logged");    // what the box makes of it
        QTest::addColumn<int>("minimumMs");
        // The box logs each word in quotes with the status it answered; only the part from the
        // first quote on is compared.
        QTest::newRow("rest comes")
            << QByteArray("get_st") << QByteArray("atus") << "\"get_status\" status=00 00 00" << 0;
        QTest::newRow("press word") << QByteArray("call_0") << QByteArray("1_apress")
                                    << "\"call_01_apress\" status=00 00 01" << 0;
        // Given up waiting, the box answers the start alone, as any unknown word.
        QTest::newRow("nothing follows")
            << QByteArray("get_st") << QByteArray() << "\"get_st\" status=00 00 00 unknown" << 150;
    }

    // A word cut in two TCP segments a moment apart is still one word with one reply.
    void tcpWordAcrossSegments()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        QFETCH(QString, logged);
        QFETCH(int, minimumMs);

        const auto box = startBox({});
        QVERIFY(box);
        Peer peer(QStringLiteral("tcp"), *box);
        QVERIFY(peer.ready());
        QSignalSpy lines(box.get(), &BoxServer::logLine);
        QElapsedTimer clock;
        clock.start();
        peer.send(first);
        // flush() pushes the first part out now, so it reaches the box as a segment of its own
        // rather than together with the second.
        QVERIFY(peer.tcp()->flush());
        if (!second.isEmpty()) {
            // Well inside the time the box waits for the rest of a word.
            QTimer::singleShot(60, peer.tcp(), [&peer, second] {
                peer.send(second);
                peer.tcp()->flush();
            });
        }
        // Exactly one reply must arrive. In the nothing-follows row it must not come before the
        // box has waited minimumMs for the rest of the word.
        QCOMPARE(peer.reply().size(), ReplySize);
        QVERIFY2(clock.elapsed() >= minimumMs, qPrintable(QString::number(clock.elapsed())));
        // No second reply follows.
        QSignalSpy more(peer.tcp(), &QTcpSocket::readyRead);
        // Silence for 400 ms shows the two segments were not answered as two words.
        QVERIFY(!more.wait(400));
        QStringList words;
        for (const QList<QVariant>& line : std::as_const(lines)) {
            const QString text = line.at(0).toString();
            // Only log lines that name a quoted word are collected.
            if (text.contains(u'"'))
                words.append(text.mid(text.indexOf(u'"')));
        }
        QCOMPARE(words, QStringList{logged});
    }

    // Words written in one go reach the box as one read and still get a reply each.
    void tcpWordsRunTogether()
    {
        const auto box = startBox({});
        QVERIFY(box);
        Peer peer(QStringLiteral("tcp"), *box, 4);
        QVERIFY(peer.ready());
        // These are three words: the ? between the two known words is an unknown word and is
        // answered with the status unchanged. The replies therefore show 000001, 000001 and
        // 000003. The fifth TCP port is used.
        peer.send("rst_ch01_on?pwr_ch01_on");
        const QByteArray replies = peer.reply(3 * ReplySize);
        QCOMPARE(replies.size(), 3 * ReplySize);
        QCOMPARE(statusOf(replies.mid(0, ReplySize)).toHex(), QByteArray("000001"));
        QCOMPARE(statusOf(replies.mid(ReplySize, ReplySize)).toHex(), QByteArray("000001"));
        QCOMPARE(statusOf(replies.mid(2 * ReplySize)).toHex(), QByteArray("000003"));
    }

    // A box going away mid-reply (the second half still waiting) drops its
    // clients cleanly.
    void shutdownWithClient()
    {
        auto box = startBox({QStringLiteral("--split-ms"), QStringLiteral("1000")});
        QVERIFY(box);
        Peer peer(QStringLiteral("tcp"), *box);
        QVERIFY(peer.ready());
        QSignalSpy disconnected(peer.tcp(), &QTcpSocket::disconnected);
        peer.send("get_status");
        // With a 1000 ms split only the first five header bytes arrive before the box is
        // destroyed.
        QCOMPARE(peer.reads(1).join(), ReplyHeader.toByteArray().left(5));
        // Destroying the server while the second half is still pending must close the client's
        // connection.
        box.reset();
        QVERIFY(disconnected.wait(Timeout));
    }

    void press_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QByteArray>("word");
        QTest::addColumn<QByteArray>("during");
        QTest::newRow("paired lamp 1")
            << "--paired" << QByteArray("call_01_apress") << hex("000001");
        QTest::newRow("paired lamp 24")
            << "--paired" << QByteArray("call_24_apress") << hex("800000");
        QTest::newRow("single lamp 2")
            << "--single" << QByteArray("call_02_apress") << hex("000004");
        QTest::newRow("single lamp 12")
            << "--single" << QByteArray("call_12_apress") << hex("004000");
        QTest::newRow("single lamp 5 absent")
            << "--single" << QByteArray("call_05_apress") << hex("000000");
    }

    // A press holds its relay on for the press time, then lets go unasked.
    void press()
    {
        QFETCH(QString, model);
        QFETCH(QByteArray, word);
        QFETCH(QByteArray, during);
        // A short press time keeps the test quick. The release is checked against 90% of it to
        // allow for timer slack.
        constexpr int PressMs = 120;

        const auto box = startBox({model, QStringLiteral("--press-ms"), QString::number(PressMs)});
        QVERIFY(box);
        Peer peer(QStringLiteral("udp"), *box);
        QVERIFY(peer.ready());
        QSignalSpy changed(box.get(), &BoxServer::relaysChanged);
        QElapsedTimer clock;
        clock.start();
        // In paired mode call_NN presses relay NN-1, so 24 gives 0x800000. In single mode channel
        // 2 is 0x04, channel 12 is 0x4000 and channel 5 is absent.
        QCOMPARE(statusOf(peer.exchange(word)).toHex(), during.toHex());
        if (during == hex("000000")) {
            // A press on an absent channel changes nothing, so no relaysChanged signal is emitted.
            QCOMPARE(changed.size(), 0);
            return;
        }
        // The press has been signalled once by the time its reply arrives. The release comes
        // later, unasked, with all relays off.
        QCOMPARE(changed.size(), 1);
        QVERIFY(changed.wait(Timeout));
        QCOMPARE(changed.last().at(0).toUInt(), 0u);
        QVERIFY2(clock.elapsed() >= PressMs * 9 / 10, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(statusOf(peer.exchange("get_status")).toHex(), QByteArray("000000"));
    }

    // Presses under way together each let go at their own end, and pressing a
    // held relay again holds it from then on: relay 2 ends before relay 0.
    void pressesOverlap()
    {
        const auto box = startBox({QStringLiteral("--press-ms"), QStringLiteral("400")});
        QVERIFY(box);
        Peer peer(QStringLiteral("udp"), *box);
        QVERIFY(peer.ready());
        QSignalSpy changed(box.get(), &BoxServer::relaysChanged);
        QElapsedTimer clock;
        clock.start();
        // With a 400 ms press the timeline runs as follows. Relay 0 goes on at 0 (0x1) and relay 2
        // at 100 (0x5). Relay 0 is pressed again at 200 with no change signalled. Relay 2 goes off
        // at 500 (0x1) and relay 0 at 600 (0x0).
        QCOMPARE(statusOf(peer.exchange("call_01_apress")).toHex(), QByteArray("000001"));
        QTimer::singleShot(100, box.get(), [&peer] { peer.send("call_03_apress"); });
        QTimer::singleShot(200, box.get(), [&peer] { peer.send("call_01_apress"); });
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 4, Timeout);
        QList<quint32> relays;
        for (const QList<QVariant>& change : std::as_const(changed))
            relays.append(change.at(0).toUInt());
        QCOMPARE(relays, (QList<quint32>{0x1, 0x5, 0x1, 0x0}));
        // The 580 ms bound leaves 20 ms of slack below the re-pressed relay 0's release at 600. A
        // release at 400, ignoring the second press, would fail it.
        QVERIFY2(clock.elapsed() >= 580, qPrintable(QString::number(clock.elapsed())));
    }

    void replyShape_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("transport");
        QTest::addColumn<QList<int>>("readSizes");
        QTest::addColumn<int>("minimumMs");
        const QString delay = QStringLiteral("--delay-ms"), split = QStringLiteral("--split-ms"),
                      cut = QStringLiteral("--short-reply");
        // The expected read sizes are: a delay keeps one 11-byte read but makes it late; a split
        // on TCP sends 5 then 6 bytes and has no effect on UDP; a short reply keeps only its first
        // N bytes, down to an empty datagram for 0.
        QTest::newRow("plain udp") << QStringList{} << "udp" << QList<int>{11} << 0;
        QTest::newRow("plain tcp") << QStringList{} << "tcp" << QList<int>{11} << 0;
        QTest::newRow("delay udp") << QStringList{delay, "150"} << "udp" << QList<int>{11} << 140;
        QTest::newRow("delay tcp") << QStringList{delay, "150"} << "tcp" << QList<int>{11} << 140;
        QTest::newRow("split tcp") << QStringList{split, "150"} << "tcp" << QList<int>{5, 6} << 140;
        QTest::newRow("split is tcp only")
            << QStringList{split, "150"} << "udp" << QList<int>{11} << 0;
        QTest::newRow("short udp") << QStringList{cut, "5"} << "udp" << QList<int>{5} << 0;
        QTest::newRow("short tcp") << QStringList{cut, "5"} << "tcp" << QList<int>{5} << 0;
        QTest::newRow("short empty udp") << QStringList{cut, "0"} << "udp" << QList<int>{0} << 0;
    }

    // How replies arrive under the delay, split and short-reply faults. Each
    // word is sent twice: bytes left over from the first would spoil the second.
    void replyShape()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, transport);
        QFETCH(QList<int>, readSizes);
        QFETCH(int, minimumMs);

        const auto box = startBox(arguments);
        QVERIFY(box);
        Peer peer(transport, *box);
        QVERIFY(peer.ready());
        // This is the status reply as the box would send it now. Each round's reads must join to
        // its first `total` bytes.
        const QByteArray full = box->state().reply();
        qsizetype total = 0;
        for (const int size : readSizes)
            total += size;
        for (int round = 0; round < 2; ++round) {
            QElapsedTimer clock;
            clock.start();
            peer.send("get_status");
            // reads() stops as soon as `total` bytes are in. Any extra bytes from the first round
            // would then show up in the second round's sizes.
            const QList<QByteArray> reads = peer.reads(total);
            QList<int> sizes;
            for (const QByteArray& read : reads)
                sizes.append(int(read.size()));
            QCOMPARE(sizes, readSizes);
            QCOMPARE(reads.join(), full.left(total));
            QVERIFY2(clock.elapsed() >= minimumMs, qPrintable(QString::number(clock.elapsed())));
        }
    }

    void dropEvery_data()
    {
        QTest::addColumn<QString>("transport");
        for (const QString& transport : Transports)
            QTest::newRow(qPrintable(transport)) << transport;
    }

    // With --drop-every 3, words 3 and 6 go unanswered and the rest answer in order.
    void dropEvery()
    {
        QFETCH(QString, transport);
        const auto box = startBox({QStringLiteral("--drop-every"), QStringLiteral("3")});
        QVERIFY(box);
        Peer peer(transport, *box);
        QVERIFY(peer.ready());

        QList<QByteArray> expected;
        quint32 relays = 0;
        // Word nn switches on power relay 2(nn-1)+1. Dropped words 3 and 6 still change the
        // relays, so the reply to word 4 already shows relays 1, 3, 5 and 7, which is 00 00 AA.
        for (int nn = 1; nn <= 7; ++nn) {
            peer.send(QByteArray("pwr_ch0") + QByteArray::number(nn) + "_on");
            relays |= 1u << (2 * (nn - 1) + 1);
            if (nn % 3 != 0)
                expected.append(relaysStatus(relays));
        }
        // Word 8 is answered; nothing may come between the replies and its own.
        peer.send("get_status");
        expected.append(relaysStatus(relays));

        // Six replies are expected, for words 1, 2, 4, 5, 7 and 8. Reading them as one run fails
        // if an extra or missing reply shifts the rest.
        const QByteArray replies = peer.reply(expected.size() * ReplySize);
        QCOMPARE(replies.size(), expected.size() * ReplySize);
        for (qsizetype i = 0; i < expected.size(); ++i)
            QCOMPARE(statusOf(replies.mid(i * ReplySize, ReplySize)).toHex(), expected[i].toHex());
    }

    void closeAfter_data()
    {
        QTest::addColumn<QString>("option");
        QTest::newRow("close") << "--close-after";
        QTest::newRow("reset") << "--reset-after";
    }

    // The connection ends right after its second reply; the box serves the next one.
    void closeAfter()
    {
        QFETCH(QString, option);
        // With 2 the box ends the connection once it has sent the second reply, in both the close
        // and the reset variant.
        const auto box = startBox({option, QStringLiteral("2")});
        QVERIFY(box);
        // A second connection shows the box still accepts clients after ending one.
        for (int connection = 0; connection < 2; ++connection) {
            Peer peer(QStringLiteral("tcp"), *box);
            QVERIFY(peer.ready());
            QSignalSpy disconnected(peer.tcp(), &QTcpSocket::disconnected);
            QCOMPARE(peer.exchange("get_status").size(), ReplySize);
            QCOMPARE(disconnected.size(), 0);
            QCOMPARE(peer.exchange("pwr_ch01_on").size(), ReplySize);
            // The disconnect may already have been recorded while reply() was waiting.
            QVERIFY(disconnected.size() == 1 || disconnected.wait(Timeout));
        }
    }

    // A client that sends words and never reads its replies is dropped once
    // they pile up; the box goes on serving the others.
    void clientThatNeverReads()
    {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
        // Under AddressSanitizer the flood now and then stalls for over 30 s
        // before the box drops the client; the release build checks it.
        QSKIP("flood too slow to judge under AddressSanitizer");
#endif
#endif
        const auto box = startBox({});
        QVERIFY(box);
        Peer other(QStringLiteral("tcp"), *box, 1);
        QVERIFY(other.ready());
        QSignalSpy lines(box.get(), &BoxServer::logLine);

        QTcpSocket flooder;
        // Qt's own buffer would read for the test; keep what it takes small.
        flooder.setReadBufferSize(4096);
        QSignalSpy connected(&flooder, &QTcpSocket::connected);
        flooder.connectToHost(QHostAddress(QHostAddress::LocalHost), box->tcpPorts().at(0));
        QVERIFY(connected.wait(Timeout));
        flooder.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        QSignalSpy gone(&flooder, &QTcpSocket::disconnected);

        // Each write is 64,000 bytes of get_status words. The loop stops when the box drops the
        // flooder or after 256 MiB.
        const QByteArray chunk = QByteArray("get_status").repeated(6400);
        constexpr qint64 Limit = 256 << 20; // far past any bound the box may keep
        qint64 sent = 0;
        while (gone.isEmpty() && sent < Limit) {
            flooder.write(chunk);
            sent += chunk.size();
            // Written, or dropped: waiting for bytesWritten alone would sit out
            // its whole timeout once the box has dropped the client.
            QTRY_VERIFY_WITH_TIMEOUT(!gone.isEmpty() || flooder.bytesToWrite() == 0, 10 * Timeout);
            // The others are served all along.
            if (sent % (chunk.size() * 64) == 0)
                QCOMPARE(other.exchange("get_status").size(), ReplySize);
        }
        // The flooder must have been dropped, and the box must have logged a line containing
        // "dropped".
        QVERIFY2(!gone.isEmpty(), qPrintable(QString::number(sent)));
        bool dropped = false;
        for (const QList<QVariant>& line : std::as_const(lines))
            dropped = dropped || line.at(0).toString().contains(QStringLiteral("dropped"));
        QVERIFY(dropped);
        // Afterwards the other client can still drive relays: pwr_ch01_on sets relay 1, giving
        // 000002.
        QCOMPARE(other.exchange("pwr_ch01_on").size(), ReplySize);
        QCOMPARE(statusOf(other.exchange("get_status")).toHex(), QByteArray("000002"));
    }

    void statusEvery_data()
    {
        QTest::addColumn<QString>("transport");
        for (const QString& transport : Transports)
            QTest::newRow(qPrintable(transport)) << transport;
    }

    // Unasked statuses follow the first word, each showing the current relays.
    void statusEvery()
    {
        QFETCH(QString, transport);
        // A 40 ms period keeps the two unasked statuses well within Timeout.
        const auto box = startBox({QStringLiteral("--status-every"), QStringLiteral("40")});
        QVERIFY(box);
        Peer peer(transport, *box);
        QVERIFY(peer.ready());
        peer.send("pwr_ch01_on");
        // A TCP client may get unasked statuses before its reply; skip those.
        int replies = 0;
        // Replies are read until one shows relay 1 on (000002), at most ten. Unasked statuses sent
        // before the word was handled still show it off.
        while (statusOf(peer.reply()) != hex("000002"))
            QVERIFY(++replies < 10);
        // The next two 11-byte replies come unasked and must equal the box's current status reply.
        const QByteArray pushed = peer.reply(2 * ReplySize);
        QCOMPARE(pushed, box->state().reply().repeated(2));
    }

    void boxes_data()
    {
        QTest::addColumn<QString>("transport");
        QTest::addColumn<int>("tcpIndex");
        QTest::newRow("udp") << "udp" << 0;
        for (int i = 0; i < TcpPortCount; ++i)
            QTest::addRow("tcp port %d", i + 1) << "tcp" << i;
    }

    // Boxes of one process each answer on their own ports with their own
    // relays, and each logs the words it got as box=K.
    void boxes()
    {
        QFETCH(QString, transport);
        QFETCH(int, tcpIndex);
        constexpr int Count = 3;
        // The rack is parsed and started the same way as a single box, with three boxes on free
        // ports.
        const auto rack = start<BoxRack>({QStringLiteral("--boxes"), QString::number(Count)});
        QVERIFY(rack);
        QCOMPARE(rack->boxes().size(), Count);
        QSignalSpy lines(rack.get(), &BoxRack::logLine);

        QSet<quint16> ports;
        for (int k = 0; k < Count; ++k) {
            const BoxServer& box = *rack->boxes().at(k);
            QStringList tcp;
            for (const quint16 port : box.tcpPorts()) {
                tcp.append(QString::number(port));
                ports.insert(port);
            }
            ports.insert(box.udpPort());
            QCOMPARE(rack->portsLines().at(k), QStringLiteral("listening box=%1 udp=%2 tcp=%3")
                                                   .arg(k)
                                                   .arg(box.udpPort())
                                                   .arg(tcp.join(u',')));
        }
        // Each box's UDP port and all its TCP ports must be distinct across the whole rack: 3 × (1
        // + TcpPortCount) ports.
        QCOMPARE(ports.size(), Count * (1 + TcpPortCount));

        // Box k switches power relay k on, then every box is asked.
        for (int k = 0; k < Count; ++k) {
            Peer peer(transport, *rack->boxes().at(k), tcpIndex);
            QVERIFY(peer.ready());
            const QByteArray word = "pwr_ch0" + QByteArray::number(k + 1) + "_on";
            // Word pwr_ch0K_on switches relay 2(K-1)+1, so box k, sent K = k+1, shows 2 << 2k. For
            // example, box 2 shows 0x20.
            QCOMPARE(statusOf(peer.exchange(word)), relaysStatus(2u << (2 * k)));
        }
        for (int k = 0; k < Count; ++k) {
            Peer peer(transport, *rack->boxes().at(k), tcpIndex);
            QVERIFY(peer.ready());
            // Each box still shows only its own relay, so the boxes share no relay state.
            QCOMPARE(statusOf(peer.exchange("get_status")), relaysStatus(2u << (2 * k)));
        }

        QStringList words;
        // A matching line starts with a time to the millisecond, then box=K, the transport, one
        // more field and the quoted word. Box index, transport and word are compared.
        static const QRegularExpression tagged(QStringLiteral(
            "^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} box=(\\d) (udp|tcp) \\S+ \"([^\"]+)\" "));
        for (const QList<QVariant>& line : std::as_const(lines)) {
            const auto match = tagged.match(line.at(0).toString());
            if (match.hasMatch())
                words.append(match.captured(1) + u' ' + match.captured(2) + u' ' +
                             match.captured(3));
        }
        QStringList expected;
        // The expected order is the three power words by box, then the three get_status words by
        // box.
        for (const char* word : {"pwr_ch0%1_on", "get_status"}) {
            for (int k = 0; k < Count; ++k)
                expected.append(QStringLiteral("%1 %2 ").arg(k).arg(transport) +
                                QString::fromLatin1(word).arg(k + 1));
        }
        QCOMPARE(words, expected);
    }

    // The layout --help and the manual promise: box K from P + 7K.
    void boxPorts_data()
    {
        QTest::addColumn<int>("base");
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("udp");
        // The UDP port is base + 7 × index, so 58536 + 7 × 999 = 65529. Base 0 stays 0, so every
        // box still binds free ports.
        QTest::newRow("first") << 5000 << 0 << 5000;
        QTest::newRow("second") << 5000 << 1 << 5007;
        QTest::newRow("last of 1000") << 58536 << 999 << 65529;
        QTest::newRow("free ports") << 0 << 7 << 0;
    }
    void boxPorts()
    {
        QFETCH(int, base);
        QFETCH(int, index);
        QFETCH(int, udp);
        QCOMPARE(BoxUdpPort(quint16(base), index), quint16(udp));
        QCOMPARE(BoxPortStride, TcpPortOffset + TcpPortCount);
    }

    void options_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("accepted");
        auto row = [](const char* name, const char* arguments, bool accepted) {
            QTest::newRow(name) << QString::fromLatin1(arguments).split(u' ', Qt::SkipEmptyParts)
                                << accepted;
        };
        row("defaults", "", true);
        row("single", "--single --press-ms 50", true);
        row("both models", "--paired --single", false);
        // The accepted and refused pairs fix the top port. 65529 is the last base one box accepts,
        // so its ports reach base + 6. With N boxes the last box starts at base + 7(N-1), and for
        // two boxes 65522 + 7 + 6 = 65535 is the limit.
        row("last port", "--port 65529", true);
        row("tcp past 65535", "--port 65530", false);
        row("address name", "--address box.example", false);
        row("short 11", "--short-reply 11", false);
        row("close and reset", "--close-after 1 --reset-after 1", false);
        // A flood needs a loopback target of the same address family as --address, a non-zero port
        // and a single box. localhost is accepted, but other names and LAN addresses are refused.
        row("flood loopback", "--flood 5 --flood-to 127.0.0.1:9", true);
        row("flood localhost", "--flood 5 --flood-to localhost:9", true);
        row("flood v6", "--address ::1 --flood 5 --flood-to [::1]:9", true);
        row("flood panel default", "--flood 5 --flood-to 192.168.1.199:5000", false);
        row("flood lan", "--flood 5 --flood-to 10.0.0.1:9", false);
        row("flood name", "--flood 5 --flood-to box.example:9", false);
        row("flood port 0", "--flood 5 --flood-to 127.0.0.1:0", false);
        row("flood no target", "--flood 5", false);
        row("flood wrong family", "--flood 5 --flood-to [::1]:9", false);
        row("flood size", "--flood 5 --flood-to 127.0.0.1:9 --flood-size 65508", false);
        row("one box", "--boxes 1", true);
        row("1000 boxes", "--boxes 1000", true);
        // The box count must be a number from 1 to 1000.
        row("no boxes", "--boxes 0", false);
        row("1001 boxes", "--boxes 1001", false);
        row("boxes not a number", "--boxes two", false);
        row("two boxes reach 65535", "--boxes 2 --port 65522", true);
        row("two boxes past 65535", "--boxes 2 --port 65523", false);
        row("1000 boxes reach 65535", "--boxes 1000 --port 58536", true);
        row("1000 boxes past 65535", "--boxes 1000 --port 58537", false);
        row("1000 boxes free ports", "--boxes 1000 --port 0", true);
        row("flood one box", "--boxes 1 --flood 5 --flood-to 127.0.0.1:9", true);
        row("flood two boxes", "--boxes 2 --flood 5 --flood-to 127.0.0.1:9", false);
    }
    void options()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, accepted);
        QString error;
        const auto options = ParseBoxArguments(arguments, &error);
        QVERIFY2(options.has_value() == accepted, qPrintable(error));
        // Error text is set exactly when the arguments are refused.
        QCOMPARE(error.isEmpty(), accepted);
        if (arguments.isEmpty()) {
            QCOMPARE(options->port, quint16(5000));
            QCOMPARE(options->address, QHostAddress(QHostAddress::LocalHost));
            QCOMPARE(options->model, BoxModel::Paired);
            QCOMPARE(options->pressMs, 500);
            QCOMPARE(options->boxes, 1);
        }
        // Any accepted flood target is loopback, however it was written.
        if (accepted && options->floodCount > 0)
            QVERIFY(options->floodAddress.isLoopback());
    }
};

QTEST_GUILESS_MAIN(TestSimulator)
#include "test_simulator.moc"
