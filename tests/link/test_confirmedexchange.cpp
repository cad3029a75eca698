// The confirmed exchange against a box whose replies come late, twice or out
// of order: every verb either confirms what the box did or says it got no reply.
#include "link/confirmedexchange.h"
#include "sim/boxstate.h"
#include "tests/common/loopback.h"

#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

using zervalo::sim::BoxModel;
using zervalo::sim::BoxState;

namespace {

// A box on loopback that acts on each word at once and sends its reply (the
// status as it stood then) as the row says: after a delay, more than once, or
// with every other reply held back so that later ones overtake it.
class ScriptedBox : public QObject
{
public:
    struct Script {
        int delayMs = 0;
        int copies = 1;
        int copyGapMs = 0;
        // Odd-numbered replies wait this much longer.
        int holdOddMs = 0;
    };

    explicit ScriptedBox(Script script) : m_script(script)
    {
        if (!m_socket.bind(kLoopback, 0))
            qFatal("cannot bind a UDP port: %s", qPrintable(m_socket.errorString()));
        connect(&m_socket, &QUdpSocket::readyRead, this, &ScriptedBox::take);
    }
    quint16 port() const { return m_socket.localPort(); }
    const BoxState& state() const { return m_state; }
    const QList<QByteArray>& words() const { return m_words; }

private:
    void take()
    {
        while (m_socket.hasPendingDatagrams()) {
            const QNetworkDatagram d = m_socket.receiveDatagram();
            m_words << d.data();
            m_state.apply(d.data());
            const QByteArray reply = m_state.reply();
            const int wait =
                m_script.delayMs + (m_words.size() % 2 == 0 ? m_script.holdOddMs : 0);
            for (int c = 0; c < m_script.copies; ++c)
                QTimer::singleShot(wait + c * m_script.copyGapMs, this,
                                   [this, reply, to = d.senderAddress(), port = d.senderPort()] {
                                       m_socket.writeDatagram(reply, to, port);
                                   });
        }
    }

    Script m_script;
    QUdpSocket m_socket;
    BoxState m_state{BoxModel::Paired};
    QList<QByteArray> m_words;
};

constexpr int Timeout = 150;

} // namespace

class TestConfirmedExchange : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void repliesOutOfStep_data()
    {
        QTest::addColumn<Verb>("verb");
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<int>("copies");
        QTest::addColumn<int>("copyGapMs");
        QTest::addColumn<int>("holdOddMs");
        QTest::addColumn<bool>("startOn");
        QTest::addColumn<int>("outcome");

        const int ok = ConfirmedExchange::Confirmed;
        const int none = ConfirmedExchange::NoReply;
        // Replies later than the timeout but within the resends: each word is
        // sent again and again, and the late replies to earlier sends must not
        // answer the next word (off, then on, then its get_status).
        const int late = Timeout * 2 + Timeout / 6;
        QTest::newRow("cycle, every reply late") << Verb::Cycle << late << 1 << 0 << 0 << true << ok;
        QTest::newRow("on, every reply late") << Verb::On << late << 1 << 0 << 0 << false << ok;
        QTest::newRow("off, every reply late") << Verb::Off << late << 1 << 0 << 0 << true << ok;
        QTest::newRow("get, every reply late") << Verb::Get << late << 1 << 0 << 0 << true << ok;
        QTest::newRow("press, reply late: sent once, no reply")
            << Verb::Press << late << 1 << 0 << 0 << false << none;
        QTest::newRow("on, reply after the last resend's timeout")
            << Verb::On << Timeout * 4 << 1 << 0 << 0 << false << none;
        // A second copy of each reply arrives after the next word has gone.
        QTest::newRow("cycle, every reply twice")
            << Verb::Cycle << 0 << 2 << Timeout / 2 << 0 << true << ok;
        QTest::newRow("off then on twice, within one word")
            << Verb::Cycle << 10 << 3 << 5 << 0 << false << ok;
        // Every other reply is overtaken by the next one.
        QTest::newRow("cycle, replies reordered")
            << Verb::Cycle << 0 << 1 << 0 << Timeout + Timeout / 2 << true << ok;
        QTest::newRow("on, replies reordered")
            << Verb::On << 0 << 1 << 0 << Timeout + Timeout / 2 << false << ok;
    }
    void repliesOutOfStep()
    {
        QFETCH(Verb, verb);
        QFETCH(int, delayMs);
        QFETCH(int, copies);
        QFETCH(int, copyGapMs);
        QFETCH(int, holdOddMs);
        QFETCH(bool, startOn);
        QFETCH(int, outcome);

        ScriptedBox box({delayMs, copies, copyGapMs, holdOddMs});
        // Channel 2 is unit 1's power relay (relay 1) in the paired model.
        constexpr int index = 1;
        if (startOn)
            const_cast<BoxState&>(box.state()).setRelay(index, true);

        BoxLink link;
        ExchangeRequest r;
        r.verb = verb;
        r.index = index;
        r.host = QStringLiteral("127.0.0.1");
        r.port = box.port();
        r.timeoutMs = Timeout;
        r.retries = 2;
        r.offMs = 20;
        ConfirmedExchange x(link, r);
        QSignalSpy finished(&x, &ConfirmedExchange::finished);
        x.start();
        QVERIFY(finished.wait(20000));
        QCOMPARE(int(x.outcome()), outcome);

        const bool boxShows = box.state().relay(index);
        if (outcome == ConfirmedExchange::Confirmed) {
            // What it confirms is what the box did.
            QVERIFY(x.stateRead());
            QCOMPARE(x.state(), std::optional<bool>(boxShows));
            if (verb == Verb::On || verb == Verb::Cycle)
                QVERIFY(boxShows);
            if (verb == Verb::Off)
                QVERIFY(!boxShows);
        } else {
            QVERIFY2(x.error().contains(u"no reply"), qPrintable(x.error()));
        }
        if (verb == Verb::Press)
            QCOMPARE(x.sent(), QList<QByteArray>{"call_02_apress"});
    }

    // Each new word leaves from a port of its own; resends of a word share it.
    void freshPortPerWord()
    {
        ScriptedBox box({0, 1, 0, 0});
        BoxLink link;
        ExchangeRequest r;
        r.verb = Verb::Cycle;
        r.index = 1;
        r.host = QStringLiteral("127.0.0.1");
        r.port = box.port();
        r.timeoutMs = 2000;
        r.offMs = 0;
        QList<quint16> ports;
        ConfirmedExchange x(link, r);
        connect(&x, &ConfirmedExchange::stateShown, this,
                [&] { ports << link.LocalPort(); });
        QSignalSpy finished(&x, &ConfirmedExchange::finished);
        x.start();
        QVERIFY(finished.wait(10000));
        QCOMPARE(int(x.outcome()), int(ConfirmedExchange::Confirmed));
        QCOMPARE(ports.size(), 2);
        QVERIFY(ports[0] != 0 && ports[1] != 0);
        QVERIFY(ports[0] != ports[1]);
    }
};

QTEST_GUILESS_MAIN(TestConfirmedExchange)
#include "test_confirmedexchange.moc"
