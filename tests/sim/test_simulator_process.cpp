// The zervalo-box program itself: its ports line, replies over both
// transports, its log lines, signals and the flood.
#include <QNetworkDatagram>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

#include <csignal>

namespace {

// Milliseconds each wait in this file allows before it gives up, whether for output, a datagram,
// TCP bytes or the process's end.
constexpr int Timeout = 5000;
const QHostAddress Loopback{QHostAddress::LocalHost};

// Runs zervalo-box on free ports and reads the ports it printed.
class BoxProcess
{
public:
    // The given arguments follow "--port 0", so a test can add a model, box count or flood options
    // without choosing ports itself. Only standard output is read here, because the error channel
    // goes straight to the test's own stderr.
    explicit BoxProcess(const QStringList& arguments)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(qEnvironmentVariable("ZERVALO_BOX"),
                        QStringList{QStringLiteral("--port"), QStringLiteral("0")} + arguments);
    }
    // Kills a program that a test left running and waits for it, so that no box outlives its test
    // case.
    ~BoxProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(Timeout);
        }
    }

    // Reads the first line: "listening udp=U tcp=T1,T2,T3,T4,T5".
    bool readPorts() { return readPorts(-1); }

    // Reads the line of box `index`, or of the only box when it is -1.
    bool readPorts(int index)
    {
        // An index of 2 gives the tag "box=2 ", and the pattern becomes "^listening box=2
        // udp=(\d+) tcp=(\d+(?:,\d+){4})$"; -1 gives an empty tag, which matches the single-box
        // line.
        const QString tag = index < 0 ? QString() : QStringLiteral("box=%1 ").arg(index);
        const QRegularExpression pattern(QStringLiteral("^listening %1udp=(\\d+) "
                                                        "tcp=(\\d+(?:,\\d+){4})$")
                                             .arg(tag));
        // Only the next line is tried, so the ports lines must be read in the order the program
        // prints them.
        const auto match = pattern.match(QString::fromLatin1(readLine()));
        if (!match.hasMatch())
            return false;
        udp = quint16(match.captured(1).toUInt());
        // The list is cleared first, so a later call replaces the previous box's ports instead of
        // adding to them.
        tcp.clear();
        for (const QString& port : match.captured(2).split(u','))
            tcp.append(quint16(port.toUInt()));
        return true;
    }

    // The next whole line of the program's output, without its end.
    QByteArray readLine()
    {
        // The loop checks again after each wake-up, because one chunk of output may hold only part
        // of a line. The spy is made before the wait, so output that arrives during the wait is
        // counted.
        while (!m_process.canReadLine()) {
            QSignalSpy output(&m_process, &QProcess::readyReadStandardOutput);
            if (!output.wait(Timeout))
                return {};
        }
        // Trimming removes the line end, so a line that is blank and a wait that timed out both
        // come back empty.
        return m_process.readLine().trimmed();
    }

    // Lines until one contains `text`; empty if none comes.
    QByteArray lineWith(const QByteArray& text)
    {
        // The loop stops at the first empty result, whether from a timeout or a blank line. Lines
        // before the match are used up and cannot be read again.
        for (QByteArray line = readLine(); !line.isEmpty(); line = readLine()) {
            if (line.contains(text))
                return line;
        }
        return {};
    }

    bool finished()
    {
        // The spy exists before the state is checked, so an exit that happens between the check
        // and the wait is still caught.
        QSignalSpy done(&m_process, &QProcess::finished);
        return m_process.state() == QProcess::NotRunning || done.wait(Timeout);
    }

    QProcess m_process;
    quint16 udp = 0;
    QList<quint16> tcp;
};

QByteArray nextDatagram(QUdpSocket& socket, QNetworkDatagram* from = nullptr)
{
    // The function waits only when nothing is queued, and it returns an empty array on timeout.
    // `from` is written only when a datagram was actually received.
    if (!socket.hasPendingDatagrams()) {
        QSignalSpy arrived(&socket, &QUdpSocket::readyRead);
        if (!arrived.wait(Timeout))
            return {};
    }
    const QNetworkDatagram datagram = socket.receiveDatagram();
    if (from)
        *from = datagram;
    return datagram.data();
}

// Collects bytes until at least 11 have arrived or a wait times out, so a reply split over several
// segments is joined. More than 11 bytes may be returned if more were already queued.
QByteArray tcpReply(QTcpSocket& socket, const QByteArray& word)
{
    socket.write(word);
    QByteArray reply;
    while (reply.size() < 11) {
        QSignalSpy arrived(&socket, &QTcpSocket::readyRead);
        // Bytes that are already buffered are read without waiting. The spy is made before the
        // check, so bytes that arrive in between still end the wait.
        if (socket.bytesAvailable() == 0 && !arrived.wait(Timeout))
            break;
        reply += socket.readAll();
    }
    return reply;
}

} // namespace

class TestSimulatorProcess : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Every test starts the program from this path, so an empty value fails the whole run at the
    // start.
    void initTestCase() { QVERIFY(!qEnvironmentVariableIsEmpty("ZERVALO_BOX")); }

    void serves_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QByteArray>("word");
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<int>("signal");
        QTest::newRow("paired, SIGTERM")
            << "--paired" << QByteArray("pwr_ch01_on") << QByteArray("000002") << int(SIGTERM);
        QTest::newRow("single, SIGINT")
            << "--single" << QByteArray("pwr_ch02_on") << QByteArray("000004") << int(SIGINT);
    }

    // A word over UDP, then get_status on each of the five TCP ports; every word
    // prints its line; the signal ends the program cleanly.
    void serves()
    {
        QFETCH(QString, model);
        QFETCH(QByteArray, word);
        QFETCH(QByteArray, status);
        QFETCH(int, signal);

        BoxProcess box({model});
        QVERIFY(box.readPorts());
        QUdpSocket udp;
        QVERIFY(udp.bind(Loopback, 0));
        udp.writeDatagram(word, Loopback, box.udp);
        QNetworkDatagram from;
        const QByteArray reply = nextDatagram(udp, &from);
        QCOMPARE(reply.size(), 11);
        // The three bytes from offset 8 onward of an 11-byte reply are compared in hex, for
        // example "000002" for the paired row.
        QCOMPARE(reply.mid(8).toHex(), status);
        // The reply must come from the box's listening UDP port, not from some other socket.
        QCOMPARE(from.senderPort(), int(box.udp));
        const QByteArray logged = box.lineWith(word);
        // With ' ' as the separator, toHex gives "00 00 02", which is the form the log line ends
        // with.
        QVERIFY2(logged.endsWith("status=" + reply.mid(8).toHex(' ')), logged.constData());
        QVERIFY(logged.contains(QByteArray::number(udp.localPort())));

        // Each of the five TCP ports must answer with the same status that the UDP word set, and
        // each answer must log its own line.
        for (const quint16 port : std::as_const(box.tcp)) {
            QTcpSocket tcp;
            tcp.connectToHost(Loopback, port);
            QCOMPARE(tcpReply(tcp, "get_status").mid(8).toHex(), status);
            QVERIFY(!box.lineWith("\"get_status\"").isEmpty());
        }

        ::kill(pid_t(box.m_process.processId()), signal);
        // The program must exit on its own after the signal, with a normal exit and code 0.
        QVERIFY(box.finished());
        QCOMPARE(box.m_process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(box.m_process.exitCode(), 0);
    }

    void boxes_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("target"); // the box spoken to
        QTest::newRow("one box") << 1 << 0;
        QTest::newRow("first of three") << 3 << 0;
        QTest::newRow("last of three") << 3 << 2;
    }

    // --boxes N prints a ports line per box; a word logs the box it went to
    // and changes that box alone. One box prints exactly what it always has.
    void boxes()
    {
        QFETCH(int, count);
        QFETCH(int, target);

        // A count of 1 passes no --boxes option, so the test also checks the output the program
        // gives without it.
        BoxProcess box(count == 1 ? QStringList{}
                                  : QStringList{QStringLiteral("--boxes"), QString::number(count)});
        QList<quint16> udp;
        QList<QList<quint16>> tcp;
        for (int k = 0; k < count; ++k) {
            // With one box the ports line has no "box=" tag (index -1). With several boxes the
            // lines must come in order, box 0 first.
            QVERIFY(box.readPorts(count == 1 ? -1 : k));
            udp.append(box.udp);
            tcp.append(box.tcp);
        }
        // A line starting with "model=" follows the last ports line.
        QVERIFY(box.readLine().startsWith("model="));

        QUdpSocket peer;
        QVERIFY(peer.bind(Loopback, 0));
        peer.writeDatagram("pwr_ch01_on", Loopback, udp[target]);
        QNetworkDatagram from;
        QCOMPARE(nextDatagram(peer, &from).mid(8).toHex(), QByteArray("000002"));
        QCOMPARE(from.senderPort(), int(udp[target]));
        const QByteArray tag =
            count == 1 ? QByteArray() : "box=" + QByteArray::number(target) + ' ';
        // The pattern requires the time as HH:MM:SS.mmm, then the box tag when there are several
        // boxes, then the peer's loopback address and port, the quoted word, and the status bytes
        // separated by spaces.
        const QRegularExpression logged(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} %1udp "
                                                       "127\\.0\\.0\\.1:%2 \"pwr_ch01_on\" "
                                                       "status=00 00 02$")
                                            .arg(QString::fromLatin1(tag))
                                            .arg(peer.localPort()));
        const QByteArray line = box.lineWith("pwr_ch01_on");
        QVERIFY2(logged.match(QString::fromLatin1(line)).hasMatch(), line.constData());

        for (int k = 0; k < count; ++k) {
            QTcpSocket socket;
            // Only the last of each box's five TCP ports is used here.
            socket.connectToHost(Loopback, tcp[k].last());
            // Only the target box reports the changed status; every other box must still read
            // "000000".
            const QByteArray status = k == target ? "000002" : "000000";
            QCOMPARE(tcpReply(socket, "get_status").mid(8).toHex(), status);
            const QByteArray answered = box.lineWith("\"get_status\"");
            if (count > 1)
                QVERIFY2(answered.contains(" box=" + QByteArray::number(k) + " tcp "),
                         answered.constData());
        }
    }

    void flood_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("size");
        QTest::newRow("2000 replies") << 2000 << 11;
        QTest::newRow("300 large") << 300 << 1400;
        QTest::newRow("50 short") << 50 << 4;
    }

    // Every datagram of the flood arrives, from the box's UDP port, and the
    // program says so and exits.
    void flood()
    {
        QFETCH(int, count);
        QFETCH(int, size);

        QUdpSocket sink;
        // The sink is bound before the program starts, because its port has to go into --flood-to.
        QVERIFY(sink.bind(Loopback, 0));
        const QString target = QStringLiteral("127.0.0.1:%1").arg(sink.localPort());
        BoxProcess box({QStringLiteral("--flood"), QString::number(count),
                        QStringLiteral("--flood-to"), target, QStringLiteral("--flood-size"),
                        QString::number(size)});
        QVERIFY(box.readPorts());

        // The fixed 11-byte start is padded with zero bytes, or cut, to `size`. For size 1400 it
        // is padded to 1400 bytes, for size 4 only its first four bytes remain, and for size 11 it
        // stays as it is.
        const QByteArray expected =
            QByteArray("ZVBOXST1\0\0\0", 11).leftJustified(size, '\0', true);
        int received = 0;
        QNetworkDatagram from;
        // `received` counts the leading datagrams that are correct and come from the box's UDP
        // port. A timeout gives an empty array, which never equals `expected`, so the loop ends
        // there.
        for (; received < count; ++received) {
            const QByteArray datagram = nextDatagram(sink, &from);
            if (datagram != expected || from.senderPort() != int(box.udp))
                break;
        }
        QCOMPARE(received, count);
        QCOMPARE(box.lineWith("flood"), QByteArray("flood done sent=") + QByteArray::number(count));
        QVERIFY(box.finished());
        QCOMPARE(box.m_process.exitCode(), 0);
        // Nothing may arrive beyond `count`, so the flood has to stop at exactly the number
        // requested.
        QVERIFY(!sink.hasPendingDatagrams());
    }
};

QTEST_GUILESS_MAIN(TestSimulatorProcess)
#include "test_simulator_process.moc"
