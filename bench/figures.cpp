// zervalo-bench: the performance figures of the README, measured side by side
// in one run so that a busy machine slows the panel and its references alike.
//
//   zervalo-bench [--only throughput|click|startup|logmem] [--replies N] [--rounds R]
//                 [--window W] [--clicks N] [--starts N] [--prefill N]
//   zervalo-bench --only panel-udp|panel-tcp ...   the panel alone, for a profiler
//
// Every socket is on 127.0.0.1; the panel is always given a loopback box
// address on its command line before it sends or connects anything.

#include "bench/common.h"

#include "link/statusreply.h"
#include "ui/activitylogview.h"
#include "ui/netctrlbox.h"
#include "ui/panel.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QNetworkDatagram>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QUdpSocket>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace bench;

namespace {

struct Options {
    QString only;
    int replies = 100'000;
    int rounds = 5;
    // Replies in flight. 256 eleven-byte datagrams fill a default 208 KiB
    // receive buffer (each costs about 830 bytes there, and the kernel hands
    // freed space back late); 128 leave room, so no receiver loses one and
    // none needs a larger buffer.
    int window = 128;
    int clicks = 2000;
    int starts = 21;
    int prefill = 200'000;
    bool logmemChild = false;
};

constexpr int StallMs = 5000;
constexpr int RunLimitMs = 120'000; // no single run goes on longer

// Aborts rather than let a prompt fill in the default (non-loopback) box address.
Panel::Dialogs noDialogs()
{
    return {[](QWidget*, const QString& text) -> QString {
                std::fprintf(stderr, "bench: unexpected prompt: %s\n", qPrintable(text));
                std::abort();
            },
            [](QWidget*, const QString&) {}};
}

// Starts a panel against 127.0.0.1:port like `zervalo /ip:127.0.0.1 /port:P /type:T`,
// with its window shown on the offscreen platform.
void startPanel(Panel& panel, quint16 port, int type)
{
    panel.setDialogs(noDialogs());
    panel.Form_Load(QStringLiteral("/ip:127.0.0.1 /port:%1 /type:%2").arg(port).arg(type));
    if (panel.link().RemoteHost() != u"127.0.0.1" || panel.link().RemotePort() != port) {
        std::fprintf(stderr, "bench: panel not on loopback\n");
        std::abort();
    }
    panel.window().show();
    if (!QTest::qWaitForWindowExposed(&panel.window()))
        std::fprintf(stderr, "bench: window not exposed\n");
    QCoreApplication::processEvents();
}

QString hex(const QByteArray& b)
{
    return QString::fromLatin1(b.toHex().toUpper());
}

// The log as it would be after `lines` reply lines, built through AppendLog in
// pieces like those a flood brings.
void prefillLog(NetCtrlBox& w, const std::vector<QByteArray>& replies, int lines)
{
    const QDateTime when = QDateTime::currentDateTime();
    QString chunk;
    for (int i = 0; i < lines; ++i) {
        chunk +=
            ReplyLine(when, QStringLiteral("127.0.0.1"), replies[std::size_t(i) % replies.size()]);
        if ((i + 1) % 512 == 0 || i + 1 == lines) {
            w.AppendLog(chunk);
            chunk.clear();
        }
    }
    QCoreApplication::processEvents();
}

struct Run {
    bool ok = false;
    double seconds = 0;
    std::int64_t replies = 0;    // replies (UDP) or bytes / 11 (TCP)
    std::int64_t deliveries = 0; // log lines or dump records
    std::int64_t bytes = 0;
    std::string error;
    double repliesPerSecond() const { return ok && seconds > 0 ? double(replies) / seconds : 0; }
    double deliveriesPerSecond() const
    {
        return ok && seconds > 0 ? double(deliveries) / seconds : 0;
    }
};

// Runs `sender` on its own thread while this thread's event loop serves the
// receiver, until progress reaches target or the sender gives up.
Run serveWhileSending(Progress& progress, std::int64_t target,
                      const std::function<SendResult()>& sender)
{
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(20);
    SendResult sent;
    std::atomic<bool> senderDone{false};
    const std::int64_t deadline = nowNs() + RunLimitMs * 1'000'000LL;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        // Done, or the sender gave up, or everything was sent and the
        // receiver has stopped getting anywhere (replies lost), or too late.
        const bool stalled = senderDone && nowNs() - progress.lastNs() > StallMs * 1'000'000LL;
        if (nowNs() > deadline)
            progress.cancel();
        if (progress.value() >= target || (senderDone && !sent.ok) || stalled || nowNs() > deadline)
            loop.quit();
    });
    std::thread thread([&] {
        sent = sender();
        senderDone = true;
    });
    poll.start();
    loop.exec();
    thread.join();
    Run r;
    r.ok = sent.ok && progress.value() >= target;
    r.error = sent.error;
    if (sent.ok && !r.ok)
        r.error = "all sent, " + std::to_string(progress.value()) + " of " +
                  std::to_string(target) + " handled: lost";
    r.seconds = double(progress.lastNs() - sent.startNs) / 1e9;
    return r;
}

// The panel binds its socket with its first word: clicks refresh and returns
// the port its get_status came from, or 0 when none came.
// Counts the lines the log gains from now on into `progress`, as the log
// itself counts them. Disconnect the result when the run is over.
QMetaObject::Connection countNewLines(QTextDocument* doc, Progress& progress)
{
    const int base = doc->blockCount();
    return QObject::connect(doc, &QTextDocument::blockCountChanged,
                            [&progress, base](int blocks) { progress.set(blocks - base); });
}

quint16 panelPortFromStatus(NetCtrlBox& w, int boxFd)
{
    w.findChild<QPushButton*>(QStringLiteral("Command1"))->click();
    char word[64];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        ::recvfrom(boxFd, word, sizeof word, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n != 10 || QByteArray(word, 10) != "get_status")
        return 0;
    return ntohs(from.sin_port);
}

// Figure 1 and 2 (UDP): the real window and link, replies from 127.0.0.1.
Run panelUdp(const std::vector<QByteArray>& replies, const Options& o, int prefill)
{
    Fd box = udpSocket();
    setReceiveTimeoutMs(box.get(), 3000);
    Panel panel;
    startPanel(panel, localPort(box.get()), 1);
    NetCtrlBox& w = panel.window();
    if (prefill)
        prefillLog(w, replies, prefill);

    const quint16 panelPort = panelPortFromStatus(w, box.get());
    if (!panelPort)
        return {false, 0, 0, 0, 0, "no get_status from the panel"};

    QTextDocument* doc = w.logView()->document();
    const int base = doc->blockCount();
    Progress progress;
    const auto counting = countNewLines(doc, progress);
    const auto total = std::int64_t(replies.size());
    Run r = serveWhileSending(progress, total, [&] {
        return sendDatagramsPaced(box.get(), panelPort, replies, o.window, progress, StallMs);
    });
    QObject::disconnect(counting);
    r.replies = r.deliveries = progress.value();
    r.bytes = r.replies * 11;

    // Every reply has its own line, in order, with its own hex dump.
    QTextBlock b = doc->findBlockByNumber(base - 1);
    std::int64_t good = 0;
    const QString header = QStringLiteral(" 接收到 127.0.0.1 信息: ");
    for (std::size_t k = 0; k < replies.size() && b.isValid(); ++k, b = b.next()) {
        const QString text = b.text();
        good += text.endsWith(hex(replies[k])) && text.contains(header);
    }
    const auto lamps = DecodeLamps(replies.back(), ChannelMode::Paired);
    bool lampsOk = true;
    for (int i = 0; i < LampCount; ++i)
        lampsOk &=
            w.lamp(i) == ((*lamps)[std::size_t(i)] ? NetCtrlBox::Lamp::On : NetCtrlBox::Lamp::Off);
    if (good != total || !lampsOk) {
        r.ok = false;
        r.error += " log check: " + std::to_string(good) + " of " + std::to_string(total) +
                   " lines right, lamps " + (lampsOk ? "right" : "wrong");
    }
    return r;
}

// Figure 1 (TCP): the panel connected to our listener on 127.0.0.1.
Run panelTcp(const std::vector<QByteArray>& replies, const Options& o)
{
    Fd listener = tcpListener();
    Panel panel;
    startPanel(panel, localPort(listener.get()), 0);
    NetCtrlBox& w = panel.window();
    const std::int64_t until = nowNs() + 5'000'000'000;
    while (!panel.link().IsConnected() && nowNs() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (!panel.link().IsConnected())
        return {false, 0, 0, 0, 0, "panel did not connect"};
    Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const int one = 1;
    ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    QTextDocument* doc = w.logView()->document();
    const int base = doc->blockCount();
    Progress progress;
    // DataArrival's handler in the panel was connected first, so by the time
    // this one runs the delivery has its log line.
    const auto counting = QObject::connect(&panel.link(), &BoxLink::DataArrival,
                                           [&](qint64 bytes) { progress.add(bytes); });
    const auto totalBytes = std::int64_t(replies.size()) * 11;
    Run r = serveWhileSending(progress, totalBytes, [&] {
        return sendStreamPaced(conn.get(), replies, std::int64_t(o.window) * 11, progress, StallMs);
    });
    QObject::disconnect(counting);
    r.bytes = progress.value();
    r.replies = r.bytes / 11;
    r.deliveries = doc->blockCount() - base;

    // The hex dumps of the deliveries, put together, are every byte sent.
    QString logged, expected;
    logged.reserve(totalBytes * 2);
    expected.reserve(totalBytes * 2);
    const QString marker = QStringLiteral(" 信息: ");
    for (QTextBlock b = doc->findBlockByNumber(base - 1); b.isValid(); b = b.next()) {
        const QString text = b.text();
        const qsizetype at = text.indexOf(marker);
        if (at >= 0)
            logged += QStringView(text).mid(at + marker.size());
    }
    for (const QByteArray& reply : replies)
        expected += hex(reply);
    if (logged != expected) {
        r.ok = false;
        r.error += " log check: the logged bytes differ from the bytes sent";
    }
    return r;
}

// Figure 1, the reference: socat dumping each datagram (or TCP read) in hex to a pipe.
Run socat(const std::vector<QByteArray>& replies, const Options& o, bool tcp)
{
    const QString address = tcp ? QStringLiteral("TCP4-LISTEN:0,bind=127.0.0.1")
                                : QStringLiteral("UDP4-RECV:0,bind=127.0.0.1");
    Child child = spawn({QStringLiteral("socat"), QStringLiteral("-x"), QStringLiteral("-u"),
                         address, QStringLiteral("/dev/null")},
                        QString(), false, ErrorOutput::Pipe);
    const quint16 port = findLoopbackPort(child.pid, tcp ? "tcp" : "udp", 5000);
    if (!port) {
        stop(child.pid);
        return {false, 0, 0, 0, 0, "socat did not start"};
    }
    Progress progress;
    const auto total = std::int64_t(replies.size());
    const std::int64_t target = tcp ? total * 11 : total;
    DumpCount dump;
    std::thread reader(
        [&] { dump = readSocatDump(child.err.get(), progress, tcp, target, StallMs); });
    SendResult sent;
    if (tcp) {
        Fd conn = tcpConnect(port);
        sent = sendStreamPaced(conn.get(), replies, std::int64_t(o.window) * 11, progress, StallMs);
        reader.join();
    } else {
        Fd box = udpSocket();
        sent = sendDatagramsPaced(box.get(), port, replies, o.window, progress, StallMs);
        reader.join();
    }
    stop(child.pid);
    Run r;
    r.ok = sent.ok && progress.value() >= target;
    r.error = sent.error;
    r.seconds = double(progress.lastNs() - sent.startNs) / 1e9;
    r.bytes = dump.bytes;
    r.replies = tcp ? dump.bytes / 11 : dump.records;
    r.deliveries = dump.records;
    return r;
}

// Figure 3: the floor, a receive loop that only counts. Qt's QUdpSocket on the
// event loop, as the panel uses it.
Run qtReceiveLoop(const std::vector<QByteArray>& replies, const Options& o)
{
    QUdpSocket socket;
    socket.bind(QHostAddress::LocalHost, 0);
    Progress progress;
    std::int64_t count = 0;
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
        return sendDatagramsPaced(box.get(), socket.localPort(), replies, o.window, progress,
                                  StallMs);
    });
    r.replies = r.deliveries = progress.value();
    return r;
}

// Figure 3: the floor without Qt, a blocking recv() loop on its own thread.
Run rawReceiveLoop(const std::vector<QByteArray>& replies, const Options& o)
{
    Fd socket = udpSocket();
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
            while (::recv(socket.get(), buffer, sizeof buffer, MSG_DONTWAIT) >= 0)
                ++count;
            progress.set(count);
        }
    });
    Fd box = udpSocket();
    const SendResult sent = sendDatagramsPaced(box.get(), localPort(socket.get()), replies,
                                               o.window, progress, StallMs);
    reader.join();
    Run r;
    r.ok = sent.ok && progress.value() >= total;
    r.error = sent.error;
    r.seconds = double(progress.lastNs() - sent.startNs) / 1e9;
    r.replies = r.deliveries = progress.value();
    return r;
}

// The product's own simulator as the sender: zervalo-box --flood paces by
// time (about 47 datagrams a millisecond at most), not by what the panel has
// logged, so this shows that nothing is lost at the simulator's pace rather
// than how fast the panel can go.
Run panelFromSimulator(int count)
{
    Fd box = udpSocket();
    setReceiveTimeoutMs(box.get(), 3000);
    Panel panel;
    startPanel(panel, localPort(box.get()), 1);
    NetCtrlBox& w = panel.window();
    const quint16 panelPort = panelPortFromStatus(w, box.get());
    if (!panelPort)
        return {false, 0, 0, 0, 0, "no get_status from the panel"};

    Progress progress;
    const auto counting = countNewLines(w.logView()->document(), progress);
    const std::int64_t start = nowNs();
    Child sim = spawn({QStringLiteral(ZERVALO_BENCH_BOX), QStringLiteral("--address"),
                       QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QStringLiteral("0"),
                       QStringLiteral("--flood"), QString::number(count),
                       QStringLiteral("--flood-to"), QStringLiteral("127.0.0.1:%1").arg(panelPort)},
                      QString(), false, ErrorOutput::Discard);
    // Until every line is there, or nothing new came for a while.
    while (progress.value() < count &&
           nowNs() - std::max(start, progress.lastNs()) < 2'000'000'000LL &&
           nowNs() - start < RunLimitMs * 1'000'000LL)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QObject::disconnect(counting);
    stop(sim.pid);
    Run r;
    r.replies = r.deliveries = progress.value();
    r.ok = r.replies == count;
    r.seconds = double(progress.lastNs() - start) / 1e9;
    if (!r.ok)
        r.error = std::to_string(r.replies) + " of " + std::to_string(count) + " logged";
    return r;
}

struct Row {
    QString figure, measured, target, ratio;
    bool met = true;
    bool hasTarget = false;
};
std::vector<Row> g_rows;

void row(const QString& figure, const QString& measured, const QString& target = QString(),
         const QString& ratio = QString(), bool met = true)
{
    g_rows.push_back({figure, measured, target, ratio, met, !target.isEmpty()});
    std::printf("  %-46s %s\n", qPrintable(figure), qPrintable(measured));
    std::fflush(stdout);
}

QString rate(double v)
{
    return QString::number(v, 'f', 0) + QStringLiteral("/s");
}

QString times(double v)
{
    return QString::number(v, 'f', 2) + QStringLiteral(" ×");
}

double medianOf(const std::vector<Run>& runs, double (Run::*f)() const)
{
    std::vector<double> v;
    for (const Run& r : runs)
        v.push_back((r.*f)());
    return median(v);
}

void report(const char* name, const std::vector<Run>& runs)
{
    for (const Run& r : runs)
        if (!r.ok)
            std::printf("  !! %s failed: %s\n", name, r.error.c_str());
}

// Per round, a over b: the two runs of a round were side by side, so the
// ratio cancels most of what the rest of the machine did meanwhile.
double medianRatio(const std::vector<Run>& a, const std::vector<Run>& b)
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (b[i].repliesPerSecond() > 0)
            ratios.push_back(a[i].repliesPerSecond() / b[i].repliesPerSecond());
    return median(ratios);
}

bool allOk(const std::vector<Run>& runs)
{
    for (const Run& r : runs)
        if (!r.ok)
            return false;
    return !runs.empty();
}

void throughput(const Options& o)
{
    std::printf("reply throughput: %d replies of 11 bytes, window %d, %d rounds\n", o.replies,
                o.window, o.rounds);
    const auto replies = makeReplies(o.replies);
    std::vector<Run> sUdp, pUdp, pFull, qtLoop, raw, sTcp, pTcp;
    for (int round = 0; round < o.rounds; ++round) {
        sUdp.push_back(socat(replies, o, false));
        pUdp.push_back(panelUdp(replies, o, 0));
        pFull.push_back(panelUdp(replies, o, o.prefill));
        raw.push_back(rawReceiveLoop(replies, o));
        qtLoop.push_back(qtReceiveLoop(replies, o));
        sTcp.push_back(socat(replies, o, true));
        pTcp.push_back(panelTcp(replies, o));
        std::printf(
            "  round %d: socat udp %.0f, panel udp %.0f, panel udp pre-filled %.0f, recv %.0f, "
            "qt loop %.0f, socat tcp %.0f, panel tcp %.0f replies/s\n",
            round + 1, sUdp.back().repliesPerSecond(), pUdp.back().repliesPerSecond(),
            pFull.back().repliesPerSecond(), raw.back().repliesPerSecond(),
            qtLoop.back().repliesPerSecond(), sTcp.back().repliesPerSecond(),
            pTcp.back().repliesPerSecond());
        std::fflush(stdout);
    }
    report("socat udp", sUdp);
    report("panel udp", pUdp);
    report("panel udp pre-filled", pFull);
    report("recv loop", raw);
    report("qt receive loop", qtLoop);
    report("socat tcp", sTcp);
    report("panel tcp", pTcp);
    const Run fromSim = panelFromSimulator(o.replies);
    if (!fromSim.ok)
        std::printf("  !! panel fed by the simulator: %s\n", fromSim.error.c_str());

    const double panelUdpRate = medianOf(pUdp, &Run::repliesPerSecond);
    const double fullRate = medianOf(pFull, &Run::repliesPerSecond);
    const double rawRate = medianOf(raw, &Run::repliesPerSecond);
    const double udpRatio = medianRatio(pUdp, sUdp);
    const double tcpRatio = medianRatio(pTcp, sTcp);
    // Time per reply with the pre-filled log over time per reply with an empty one.
    const double flat = medianRatio(pUdp, pFull);
    const double share = medianRatio(pUdp, raw);

    std::printf("\n");
    row(QStringLiteral("socat -x, UDP (reference)"), rate(medianOf(sUdp, &Run::repliesPerSecond)));
    row(QStringLiteral("1. panel, UDP: replies logged + lamps"), rate(panelUdpRate),
        QStringLiteral("≥ 1.0 × socat"), times(udpRatio),
        allOk(pUdp) && allOk(sUdp) && udpRatio >= 1.0);
    row(QStringLiteral("socat -x, TCP (reference)"),
        rate(medianOf(sTcp, &Run::repliesPerSecond)) +
            QStringLiteral(" (%1 reads/s)")
                .arg(medianOf(sTcp, &Run::deliveriesPerSecond), 0, 'f', 0));
    row(QStringLiteral("1. panel, TCP: replies (bytes / 11)"),
        rate(medianOf(pTcp, &Run::repliesPerSecond)) +
            QStringLiteral(" (%1 deliveries/s)")
                .arg(medianOf(pTcp, &Run::deliveriesPerSecond), 0, 'f', 0),
        QStringLiteral("≥ 1.0 × socat"), times(tcpRatio),
        allOk(pTcp) && allOk(sTcp) && tcpRatio >= 1.0);
    row(QStringLiteral("2. panel, UDP, log pre-filled with %1 lines").arg(o.prefill),
        rate(fullRate) + QStringLiteral(" (%1 µs/reply; empty log %2)")
                             .arg(1e6 / std::max(1.0, fullRate), 0, 'f', 2)
                             .arg(1e6 / std::max(1.0, panelUdpRate), 0, 'f', 2),
        QStringLiteral("≤ 1.2 × empty-log time"), times(flat), allOk(pFull) && flat <= 1.2);
    row(QStringLiteral("3. recv() loop (physical limit)"), rate(rawRate));
    row(QStringLiteral("3. QUdpSocket receive loop"),
        rate(medianOf(qtLoop, &Run::repliesPerSecond)));
    row(QStringLiteral("3. panel's share of the recv() loop"),
        QString::number(100.0 * share, 'f', 0) + QStringLiteral(" %"), QStringLiteral("(reported)"),
        times(share));
    row(QStringLiteral("panel fed by zervalo-box --flood (time-paced)"),
        QStringLiteral("%1 of %2 logged, %3")
            .arg(fromSim.replies)
            .arg(o.replies)
            .arg(rate(fromSim.seconds > 0 ? double(fromSim.replies) / fromSim.seconds : 0)),
        QStringLiteral("none lost"), QString(), fromSim.ok);
}

void clickToWire(const Options& o)
{
    std::printf("click to wire: %d clicks on 更新状态, each way\n", o.clicks);
    Fd peer = udpSocket();
    setReceiveTimeoutMs(peer.get(), 2000);
    Panel panel;
    startPanel(panel, localPort(peer.get()), 1);
    auto* button = panel.window().findChild<QPushButton*>(QStringLiteral("Command1"));
    int missing = 0;
    // Times `click` from its start to the word's arrival at the peer.
    auto measure = [&](const std::function<void()>& before, const std::function<void()>& click) {
        char buffer[64];
        std::vector<double> us;
        for (int i = -100; i < o.clicks; ++i) { // the first 100 warm up
            before();
            const std::int64_t t0 = nowNs();
            click();
            const ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, 0);
            const std::int64_t t1 = nowNs();
            if (n != 10)
                ++missing;
            else if (i >= 0)
                us.push_back(double(t1 - t0) / 1e3);
            // The button's repaint and anything else queued, as between real clicks.
            QCoreApplication::processEvents();
        }
        return us;
    };
    auto none = [] {};
    // A person's click: the press went in earlier (its repaint is done), the
    // release is the click. Qt repaints the button before it emits clicked().
    const auto release = measure(
        [&] {
            QTest::mousePress(button, Qt::LeftButton);
            QCoreApplication::processEvents();
        },
        [&] { QTest::mouseRelease(button, Qt::LeftButton); });
    // Press and release back to back: both repaints on the way.
    const auto both = measure(none, [&] { QTest::mouseClick(button, Qt::LeftButton); });
    // QAbstractButton::click(): the panel's own path, no repaint.
    const auto programmatic = measure(none, [&] { button->click(); });
    auto us = [](double v) { return QString::number(v, 'f', 1) + QStringLiteral(" µs"); };
    const double med = median(release);
    row(QStringLiteral("5. click to wire: mouse release, median"),
        us(med) + (missing ? QStringLiteral(" (%1 words missing)").arg(missing) : QString()),
        QStringLiteral("< 50 µs"), times(med / 50.0), missing == 0 && med < 50);
    row(QStringLiteral("5. click to wire: mouse release, 99th percentile"),
        us(percentile(release, 99)));
    row(QStringLiteral("5. QTest::mouseClick (press + release), median / 99th"),
        us(median(both)) + QStringLiteral(" / ") + us(percentile(both, 99)));
    row(QStringLiteral("5. QAbstractButton::click(), median / 99th"),
        us(median(programmatic)) + QStringLiteral(" / ") + us(percentile(programmatic, 99)));
}

struct Start {
    double ms = 0;
    long rssKiB = 0;
    bool ok = false;
};

Start launch(const QString& exe, const QStringList& args, const QString& cwd)
{
    const std::int64_t t0 = nowNs();
    Child c = spawn(QStringList{exe} + args, cwd, true, ErrorOutput::Discard,
                    {QStringLiteral("QT_QPA_PLATFORM=offscreen")});
    std::string out;
    Start s;
    if (!readAll(c.out.get(), &out, 30'000)) {
        stop(c.pid); // never got to idle
        return s;
    }
    const int status = reap(c.pid);
    long long idle = 0;
    if (status == 0 && std::sscanf(out.c_str(), "idle %lld %ld", &idle, &s.rssKiB) == 2) {
        s.ok = true;
        s.ms = double(idle - t0) / 1e6;
    }
    return s;
}

void startup(const Options& o, const QString& work)
{
    std::printf("start-up: %d launches of each, to window shown and event loop idle\n", o.starts);
    Fd box = udpSocket(); // the address the panel is given; nothing is sent at start-up
    const QStringList panelArgs{QStringLiteral("/ip:127.0.0.1"),
                                QStringLiteral("/port:%1").arg(localPort(box.get())),
                                QStringLiteral("/type:1")};
    const QString panelExe = QStringLiteral(ZERVALO_BENCH_START_PANEL);
    const QString refExe = QStringLiteral(ZERVALO_BENCH_START_REFERENCE);
    // One of each first, so both find the font and library caches warm.
    launch(panelExe, panelArgs, work);
    launch(refExe, {}, work);
    std::vector<double> pMs, rMs, pRss, rRss;
    int failed = 0;
    for (int i = 0; i < o.starts; ++i) {
        // Alternate who goes first, so neither always follows the other.
        for (int k = 0; k < 2; ++k) {
            const bool panelTurn = (i + k) % 2 == 0;
            const Start s =
                panelTurn ? launch(panelExe, panelArgs, work) : launch(refExe, {}, work);
            failed += !s.ok;
            (panelTurn ? pMs : rMs).push_back(s.ms);
            (panelTurn ? pRss : rRss).push_back(double(s.rssKiB));
        }
    }
    const double pm = median(pMs), rm = median(rMs), pr = median(pRss), rr = median(rRss);
    // Each launch of the panel over the reference launch next to it.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < pMs.size() && i < rMs.size(); ++i)
        if (rMs[i] > 0)
            ratios.push_back(pMs[i] / rMs[i]);
    const double wallRatio = median(ratios);
    row(QStringLiteral("reference window: QMainWindow + QLabel, start-up"),
        QString::number(rm, 'f', 1) + QStringLiteral(" ms, %1 MiB peak").arg(rr / 1024, 0, 'f', 1));
    row(QStringLiteral("4. panel start-up, wall time"),
        QString::number(pm, 'f', 1) + QStringLiteral(" ms"), QStringLiteral("≤ 1.5 × reference"),
        times(wallRatio), failed == 0 && wallRatio <= 1.5);
    row(QStringLiteral("4. panel start-up, peak memory"),
        QString::number(pr / 1024, 'f', 1) + QStringLiteral(" MiB"),
        QStringLiteral("≤ 1.5 × reference"), times(pr / rr), failed == 0 && pr <= 1.5 * rr);
    if (failed)
        std::printf("  !! %d launches failed\n", failed);
}

// Figure 6, run in a fresh process so other figures' heap does not blur it:
// replies through the real link and reply path (window-paced UDP from
// 127.0.0.1), resident memory read at 200,000 and 1,000,000 lines.
int logmemChild(const Options& o)
{
    Fd box = udpSocket();
    setReceiveTimeoutMs(box.get(), 3000);
    Panel panel;
    startPanel(panel, localPort(box.get()), 1);
    NetCtrlBox& w = panel.window();
    const quint16 panelPort = panelPortFromStatus(w, box.get());
    if (!panelPort)
        return 1;
    // Replies are sent in rounds of 100,000 from one set, so the set's own
    // memory is there before the first reading.
    const auto replies = makeReplies(100'000);
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    QTextDocument* doc = w.logView()->document();
    const std::int64_t before = residentBytes();
    const int charsBefore = doc->characterCount();
    const int blocksBefore = doc->blockCount();
    for (const int mark : {200'000, 1'000'000}) {
        while (doc->blockCount() - blocksBefore < mark) {
            Progress progress;
            const auto counting = countNewLines(doc, progress);
            const Run r = serveWhileSending(progress, std::int64_t(replies.size()), [&] {
                return sendDatagramsPaced(box.get(), panelPort, replies, o.window, progress,
                                          StallMs);
            });
            QObject::disconnect(counting);
            if (!r.ok) {
                std::fprintf(stderr, "logmem: %s; last line: %s\n", r.error.c_str(),
                             qPrintable(doc->lastBlock().previous().text()));
                return 1;
            }
        }
        QCoreApplication::processEvents();
        const int lines = doc->blockCount() - blocksBefore;
        std::printf("logmem %d %lld %lld\n", lines, (long long)(residentBytes() - before),
                    (long long)(doc->characterCount() - charsBefore));
        std::fflush(stdout);
    }
    return 0;
}

void logMemory(const Options& o, const QString& self, const QString& work)
{
    std::printf("log memory: replies through the real reply path in a fresh panel process\n");
    Child c =
        spawn({self, QStringLiteral("--logmem-child"), QStringLiteral("--window"),
               QString::number(o.window)},
              work, true, ErrorOutput::Inherit, {QStringLiteral("QT_QPA_PLATFORM=offscreen")});
    std::string out;
    if (!readAll(c.out.get(), &out, 300'000)) {
        std::printf("  !! log memory run did not finish in time\n");
        stop(c.pid);
    } else {
        reap(c.pid);
    }
    const QStringList lines = QString::fromStdString(out).split(u'\n', Qt::SkipEmptyParts);
    for (const QString& l : lines) {
        const QStringList f = l.split(u' ');
        if (f.size() != 4 || f[0] != u"logmem")
            continue;
        const double count = f[1].toDouble(), growth = f[2].toDouble(), chars = f[3].toDouble();
        row(QStringLiteral("6. log memory at %1 lines").arg(f[1]),
            QString::number(growth / count, 'f', 0) +
                QStringLiteral(" bytes/line (%1 chars/line, %2 MiB)")
                    .arg(chars / count, 0, 'f', 1)
                    .arg(growth / 1048576.0, 0, 'f', 0),
            QStringLiteral("(reported)"), QString());
    }
}

void printTable()
{
    std::printf("\n| figure | measured | target | ratio | met |\n|---|---|---|---|---|\n");
    for (const Row& r : g_rows)
        std::printf("| %s | %s | %s | %s | %s |\n", qPrintable(r.figure), qPrintable(r.measured),
                    qPrintable(r.target), qPrintable(r.ratio),
                    r.hasTarget && r.target != u"(reported)" ? (r.met ? "yes" : "**no**") : "");
}

bool copyAssets(const QString& to)
{
    const QString from = QStringLiteral(ZERVALO_BENCH_ASSETS);
    for (const char* name : {"name.txt", "red_g.gif", "red_wb.gif"})
        if (!QFile::copy(from + u'/' + QLatin1String(name), to + u'/' + QLatin1String(name)))
            return false;
    return true;
}

} // namespace

QtMessageHandler g_defaultHandler = nullptr;

// The offscreen platform says this for every window shown; it is no failure.
void quietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.contains(QLatin1String("propagateSizeHints")))
        return;
    if (g_defaultHandler)
        g_defaultHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        const QString v = i + 1 < argc ? QString::fromLocal8Bit(argv[i + 1]) : QString();
        if (a == u"--only")
            o.only = v, ++i;
        else if (a == u"--replies")
            o.replies = v.toInt(), ++i;
        else if (a == u"--rounds")
            o.rounds = v.toInt(), ++i;
        else if (a == u"--window")
            o.window = v.toInt(), ++i;
        else if (a == u"--clicks")
            o.clicks = v.toInt(), ++i;
        else if (a == u"--starts")
            o.starts = v.toInt(), ++i;
        else if (a == u"--prefill")
            o.prefill = v.toInt(), ++i;
        else if (a == u"--logmem-child")
            o.logmemChild = true;
        else {
            std::fprintf(
                stderr,
                "usage: zervalo-bench [--only throughput|click|startup|logmem] [--replies N]\n"
                "       [--rounds R] [--window W] [--clicks N] [--starts N] [--prefill N]\n");
            return 2;
        }
    }
    if (o.replies < 1 || o.rounds < 1 || o.window < 2 || o.clicks < 1 || o.starts < 1) {
        std::fprintf(stderr, "zervalo-bench: counts must be positive (window at least 2)\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    g_defaultHandler = qInstallMessageHandler(quietHandler);
    QApplication app(argc, argv);
    if (o.logmemChild)
        return logmemChild(o);

    // The panel reads name.txt and the lamp pictures from the folder it starts in.
    QTemporaryDir work;
    if (!work.isValid() || !copyAssets(work.path()) || !QDir::setCurrent(work.path())) {
        std::fprintf(stderr, "zervalo-bench: cannot set up a working folder\n");
        return 1;
    }
    const QString self = QCoreApplication::applicationFilePath();
    auto wanted = [&](const char* name) {
        return o.only.isEmpty() || o.only == QLatin1String(name);
    };
    if (wanted("throughput"))
        throughput(o);
    if (o.only == u"panel-udp" || o.only == u"panel-tcp") {
        // One contestant alone, for profiling.
        const auto replies = makeReplies(o.replies);
        for (int round = 0; round < o.rounds; ++round) {
            const Run r =
                o.only == u"panel-udp" ? panelUdp(replies, o, o.prefill) : panelTcp(replies, o);
            std::printf("%s: %.0f replies/s %s\n", qPrintable(o.only), r.repliesPerSecond(),
                        r.error.c_str());
        }
        return 0;
    }
    if (wanted("click"))
        clickToWire(o);
    if (wanted("startup"))
        startup(o, work.path());
    if (wanted("logmem"))
        logMemory(o, self, work.path());
    printTable();
    for (const Row& r : g_rows)
        if (r.hasTarget && r.target != u"(reported)" && !r.met)
            return 1;
    return 0;
}
