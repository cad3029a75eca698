/*
 * Measures loopback reception of a stream of box replies by several receivers: the panel window
 * over UDP and TCP, socat as an outside reference, a bare QUdpSocket, a raw socket read by a
 * thread, and the panel fed by the box simulator process. Each receiver reports its running count
 * through a Progress, which the paced sender is also handed together with a window. Every function
 * returns a Run with counts, seconds and an error text.
 */
#include "bench/closedloop.h"

#include "link/reply.h"
#include "ui/netctrlbox.h"

#include <QCoreApplication>
#include <QNetworkDatagram>
#include <QTextBlock>
#include <QTextDocument>
#include <QUdpSocket>

#include <algorithm>
#include <thread>

#include <sys/socket.h>

namespace bench {

Run panelUdp(const std::vector<QByteArray>& replies, int window, int prefill)
{
    LoopbackPanel p(LoopbackPanel::Over::Udp);
    if (!p.error().empty())
        return failedRun(p.error());
    // Prefilling happens only when a nonzero count is asked for.
    if (prefill)
        p.prefill(prefill);

    Progress progress;
    const auto total = std::int64_t(replies.size());
    Run r;
    {
        // The block limits the LogCounter's life to the sending, so it ends before the log and
        // lamps are checked.
        LogCounter counting(p.log(), progress);
        r = serveWhileSending(progress, total, [&] {
            return sendDatagramsPaced(p.peer(), p.panelPort(), replies, window, progress, StallMs);
        });
    }
    // Over UDP each reply is one datagram, so replies and deliveries are the same count.
    r.replies = r.deliveries = progress.value();
    // Each reply counts as 11 bytes: 1000 replies give 11000.
    r.bytes = r.replies * 11;

    const std::int64_t good = matchingTailLines(p.log(), replies);
    // Only the last reply decides the lamps that should now show, read in Paired mode.
    const auto lamps = DecodeLamps(replies.back(), ChannelMode::Paired);
    bool lampsOk = true;
    for (int i = 0; i < ChannelCount; ++i)
        lampsOk &= p.window().lamp(i) ==
                   ((*lamps)[std::size_t(i)] ? NetCtrlBox::Lamp::On : NetCtrlBox::Lamp::Off);
    // Missing or wrong log lines plus one for any lamp mismatch: 998 of 1000 right lines and wrong
    // lamps give 3.
    r.wrong = total - good + (lampsOk ? 0 : 1);
    if (good != total || !lampsOk) {
        r.ok = false;
        r.error += " log check: " + std::to_string(good) + " of " + std::to_string(total) +
                   " lines right, lamps " + (lampsOk ? "right" : "wrong");
    }
    return r;
}

Run panelTcp(const std::vector<QByteArray>& replies, int window)
{
    LoopbackPanel p(LoopbackPanel::Over::Tcp);
    if (!p.error().empty())
        return failedRun(p.error());
    QTextDocument* doc = p.log();
    // Blocks already in the log before sending are left out of the delivery count.
    const int base = doc->blockCount();
    Progress progress;
    const auto totalBytes = std::int64_t(replies.size()) * 11;
    Run r;
    {
        // Counted in bytes, since a TCP read can join or split replies.
        LogCounter counting(doc, progress, LogCounter::Unit::Bytes);
        r = serveWhileSending(progress, totalBytes, [&] {
            // The window is given in bytes here: a window of 8 replies is 88 bytes.
            return sendStreamPaced(p.peer(), replies, std::int64_t(window) * 11, progress, StallMs);
        });
    }
    r.bytes = progress.value();
    r.replies = r.bytes / 11;
    // One new log block per delivery the panel logged, however many replies it held.
    r.deliveries = doc->blockCount() - base;

    // The hex dumps of the deliveries, put together, are every byte sent.
    QString logged, expected;
    logged.reserve(totalBytes * 2);
    expected.reserve(totalBytes * 2);
    const QString marker = QStringLiteral(" 信息: ");
    // The scan starts at the last block present before sending; blocks without the marker add
    // nothing.
    for (QTextBlock b = doc->findBlockByNumber(base - 1); b.isValid(); b = b.next()) {
        const QString text = b.text();
        const qsizetype at = text.indexOf(marker);
        if (at >= 0)
            logged += QStringView(text).mid(at + marker.size());
    }
    for (const QByteArray& reply : replies)
        expected += HexDump(reply);
    qsizetype same = 0;
    while (same < logged.size() && same < expected.size() && logged[same] == expected[same])
        ++same;
    // Wrong bytes run from the first differing hex character to the end, halved and rounded up: 20
    // matching characters of 22 expected give (22-20+1)/2 = 1.
    r.wrong = (std::max(logged.size(), expected.size()) - same + 1) / 2;
    // Any difference fails the run, including extra logged text.
    if (logged != expected) {
        r.ok = false;
        r.error += " log check: the logged bytes differ from the bytes sent";
    }
    return r;
}

Run socatClosedLoop(const std::vector<QByteArray>& replies, int window, bool tcp)
{
    // Port 0 leaves the choice of port to the system; the port is found afterwards.
    const QString address = tcp ? QStringLiteral("TCP4-LISTEN:0,bind=127.0.0.1")
                                : QStringLiteral("UDP4-RECV:0,bind=127.0.0.1");
    // With -x socat dumps what it receives as hex on its error output, which is piped to the
    // reader; -u copies one way only into /dev/null.
    Child child = spawn({QStringLiteral("socat"), QStringLiteral("-x"), QStringLiteral("-u"),
                         address, QStringLiteral("/dev/null")},
                        QString(), false, ErrorOutput::Pipe);
    const quint16 port = findLoopbackPort(child.pid, tcp ? "tcp" : "udp", 5000);
    // A zero port means the listening socket was not found.
    if (!port) {
        stop(child.pid);
        return failedRun("socat did not start");
    }
    Progress progress;
    const auto total = std::int64_t(replies.size());
    // Progress is measured in bytes for TCP and in dump records (datagrams) for UDP.
    const std::int64_t target = tcp ? total * 11 : total;
    DumpCount dump;
    // The reader turns socat's dump into progress, so it has to run before and during sending.
    std::thread reader(
        [&] { dump = readSocatDump(child.err.get(), progress, tcp, target, StallMs); });
    SendResult sent;
    if (tcp) {
        Fd conn = tcpConnect(port);
        sent = sendStreamPaced(conn.get(), replies, std::int64_t(window) * 11, progress, StallMs);
        reader.join();
    } else {
        Fd box = udpSocket();
        sent = sendDatagramsPaced(box.get(), port, replies, window, progress, StallMs);
        reader.join();
    }
    // The reader is joined before socat is stopped, so no dump output is cut off.
    stop(child.pid);
    Run r;
    r.ok = sent.ok && progress.value() >= target;
    r.error = sent.error;
    r.seconds = double(progress.lastNs() - sent.startNs) / 1e9;
    r.bytes = dump.bytes;
    // A TCP record can hold any number of bytes, so replies come from bytes; a UDP record is one
    // datagram.
    r.replies = tcp ? dump.bytes / 11 : dump.records;
    r.deliveries = dump.records;
    return r;
}

Run qtReceiveLoop(const std::vector<QByteArray>& replies, int window)
{
    QUdpSocket socket;
    socket.bind(QHostAddress::LocalHost, 0);
    Progress progress;
    std::int64_t count = 0;
    // Each readyRead drains every pending datagram, then reports the total once per batch.
    QObject::connect(&socket, &QUdpSocket::readyRead, [&] {
        while (socket.hasPendingDatagrams()) {
            const QNetworkDatagram d = socket.receiveDatagram();
            count += d.isValid();
        }
        progress.set(count);
    });
    Fd box = udpSocket();
    const auto total = std::int64_t(replies.size());
    Run r = serveWhileSending(progress, total, [&] {
        return sendDatagramsPaced(box.get(), socket.localPort(), replies, window, progress,
                                  StallMs);
    });
    r.replies = r.deliveries = progress.value();
    return r;
}

Run rawReceiveLoop(const std::vector<QByteArray>& replies, int window)
{
    Fd socket = udpSocket();
    // The timeout makes a blocking recv fail after a stall, which ends the reader thread.
    setReceiveTimeoutMs(socket.get(), StallMs);
    Progress progress;
    const auto total = std::int64_t(replies.size());
    std::thread reader([&] {
        char buffer[2048];
        std::int64_t count = 0;
        // Block for one, then take what else is there before telling the
        // sender: the same batching the event loop gives a QUdpSocket.
        while (count < total && ::recv(socket.get(), buffer, sizeof buffer, 0) >= 0) {
            ++count;
            // A non-blocking recv fails once the queue is empty, ending the batch.
            while (::recv(socket.get(), buffer, sizeof buffer, MSG_DONTWAIT) >= 0)
                ++count;
            progress.set(count);
        }
    });
    Fd box = udpSocket();
    const SendResult sent =
        sendDatagramsPaced(box.get(), localPort(socket.get()), replies, window, progress, StallMs);
    // Progress is read only after the reader has finished.
    reader.join();
    Run r;
    r.ok = sent.ok && progress.value() >= total;
    r.error = sent.error;
    r.seconds = double(progress.lastNs() - sent.startNs) / 1e9;
    r.replies = r.deliveries = progress.value();
    return r;
}

Run panelFromSimulator(int count)
{
    LoopbackPanel p(LoopbackPanel::Over::Udp);
    if (!p.error().empty())
        return failedRun(p.error());
    Progress progress;
    LogCounter counting(p.log(), progress);
    // Timing starts before the spawn, so the simulator's start-up counts toward the seconds.
    const std::int64_t start = nowNs();
    // The simulator listens on a system-chosen port and sends count replies to the panel's port.
    Child sim =
        spawn({QStringLiteral(ZERVALO_BENCH_BOX), QStringLiteral("--address"),
               QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QStringLiteral("0"),
               QStringLiteral("--flood"), QString::number(count), QStringLiteral("--flood-to"),
               QStringLiteral("127.0.0.1:%1").arg(p.panelPort())},
              QString(), false, ErrorOutput::Discard);
    // Until every line is there, or nothing new came for a while.
    while (progress.value() < count &&
           nowNs() - std::max(start, progress.lastNs()) < 2'000'000'000LL &&
           nowNs() - start < RunLimitMs * 1'000'000LL)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The simulator is stopped whether or not every line arrived.
    stop(sim.pid);
    Run r;
    r.replies = r.deliveries = progress.value();
    // Only an exact count of logged lines passes.
    r.ok = r.replies == count;
    // The seconds run to the last logged line, not to the end of the wait.
    r.seconds = double(progress.lastNs() - start) / 1e9;
    if (!r.ok)
        r.error = std::to_string(r.replies) + " of " + std::to_string(count) + " logged";
    return r;
}

} // namespace bench
