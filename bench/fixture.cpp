/*
 * Builds the real panel window and link against a loopback socket that the benchmark owns, and
 * measures what reaches the window's log. LoopbackPanel starts the panel with that socket's port
 * and waits until the link is ready, recording any failure in error(). LogCounter turns each log
 * insertion into a running total in a Progress. serveWhileSending runs a sender on another thread
 * while a nested event loop on this thread serves the window, and stops on the target, a failed
 * send, silence or the run limit. GapProbe times each turn of this thread's event loop once
 * restart() has been called.
 */
#include "bench/fixture.h"

#include "link/reply.h"
#include "ui/activitylogview.h"
#include "ui/netctrlbox.h"
#include "ui/panel.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace bench {

namespace {

// Aborts rather than let a prompt fill in the default (non-loopback) box address.
Panel::Dialogs noDialogs()
{
    return {[](QWidget*, const QString& text) -> QString {
                std::fprintf(stderr, "bench: unexpected prompt: %s\n", qPrintable(text));
                std::abort();
            },
            [](QWidget*, const QString&) {}};
}

// Separates a log line's header from its hex dump; both the byte count and matchingTailLines look
// for it.
const QString kMarker = QStringLiteral(" 信息: ");

} // namespace

LoopbackPanel::LoopbackPanel(Over over) : m_panel(std::make_unique<Panel>())
{
    quint16 boxPort = 0;
    if (over == Over::Udp) {
        m_peer = udpSocket();
        // The 3 s timeout bounds the blocking recvfrom below that waits for the panel's first
        // word.
        setReceiveTimeoutMs(m_peer.get(), 3000);
        boxPort = localPort(m_peer.get());
    } else {
        m_listener = tcpListener();
        boxPort = localPort(m_listener.get());
    }
    m_panel->setDialogs(noDialogs());
    // /type:1 selects UDP and /type:0 TCP; the port is the one the box socket or listener was
    // bound to.
    m_panel->Form_Load(QStringLiteral("/ip:127.0.0.1 /port:%1 /type:%2")
                           .arg(boxPort)
                           .arg(over == Over::Udp ? 1 : 0));
    // Aborts unless the link really aims at the benchmark's own socket, so nothing is sent off the
    // machine.
    if (m_panel->link().RemoteHost() != u"127.0.0.1" || m_panel->link().RemotePort() != boxPort) {
        std::fprintf(stderr, "bench: panel not on loopback\n");
        std::abort();
    }
    window().show();
    // A window that never becomes exposed only gets a warning; the setup goes on.
    if (!QTest::qWaitForWindowExposed(&window()))
        std::fprintf(stderr, "bench: window not exposed\n");
    QCoreApplication::processEvents();

    if (over == Over::Udp) {
        // The panel binds its socket with its first word.
        window().findChild<QPushButton*>(QStringLiteral("Command1"))->click();
        char word[64];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(m_peer.get(), word, sizeof word, 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen);
        // On a timeout n is -1, so the error is set, and from stays zeroed, leaving panelPort() at
        // 0.
        if (n != 10 || QByteArray(word, 10) != "get_status")
            m_error = "no get_status from the panel";
        m_panelPort = ntohs(from.sin_port);
        return;
    }
    // Processes events in 10 ms slices for up to 5 s so that the link can finish connecting.
    const std::int64_t until = nowNs() + 5'000'000'000;
    while (!m_panel->link().IsConnected() && nowNs() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (!m_panel->link().IsConnected()) {
        m_error = "panel did not connect";
        return;
    }
    // The link reports itself connected, so its connection is already queued and accept4 returns
    // it; TCP_NODELAY stops small replies from being held back.
    m_peer = Fd(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const int one = 1;
    ::setsockopt(m_peer.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

LoopbackPanel::~LoopbackPanel() = default;

NetCtrlBox& LoopbackPanel::window() const
{
    return m_panel->window();
}

QTextDocument* LoopbackPanel::log() const
{
    return window().logView()->document();
}

void LoopbackPanel::prefill(int lines)
{
    // At most 100,000 distinct replies are built; for 250,000 lines, line i uses reply i %
    // 100,000.
    const auto replies = makeReplies(std::min(lines, 100'000));
    const QDateTime when = QDateTime::currentDateTime();
    QString chunk;
    for (int i = 0; i < lines; ++i) {
        const Reply r{replies[std::size_t(i) % replies.size()], QStringLiteral("127.0.0.1"), true};
        chunk += DescribeReply(r, ChannelMode::Paired, when).line;
        // Appends every 512 lines and once at the end: 1,000 lines give appends of 512 and 488.
        if ((i + 1) % 512 == 0 || i + 1 == lines) {
            window().AppendLog(chunk);
            chunk.clear();
        }
    }
    QCoreApplication::processEvents();
}

LogCounter::LogCounter(QTextDocument* log, Progress& progress, Unit unit)
{
    // contentsChange comes once per edit, the insertion apart from the trim
    // that follows it; only the inserted text is read.
    m_connection = QObject::connect(
        log, &QTextDocument::contentsChange,
        [log, &progress, unit, count = std::int64_t(0)](int from, int, int added) mutable {
            // Trims report only removed characters, so they are skipped and never lower the count.
            if (added <= 0)
                return;
            QTextCursor c(log);
            c.setPosition(from);
            // The end is clamped to characterCount() - 1, the last position a cursor can take.
            c.setPosition(std::min(from + added, log->characterCount() - 1),
                          QTextCursor::KeepAnchor);
            const QString text = c.selectedText();
            if (unit == Unit::Lines) {
                // selectedText turns each block break into U+2029, so every separator is one
                // finished line.
                count += text.count(QChar::ParagraphSeparator);
            } else {
                for (const QStringView line : QStringView(text).split(QChar::ParagraphSeparator)) {
                    const qsizetype at = line.indexOf(kMarker);
                    if (at >= 0)
                        count += (line.size() - at - kMarker.size()) / 2;
                }
            }
            progress.set(count);
        });
}

LogCounter::~LogCounter()
{
    // After this, edits no longer reach a lambda that holds a reference to progress.
    QObject::disconnect(m_connection);
}

std::int64_t matchingTailLines(QTextDocument* log, const std::vector<QByteArray>& replies)
{
    // The last block is the empty line still growing.
    QTextBlock b = log->findBlockByNumber(log->blockCount() - 1 - int(replies.size()));
    std::int64_t good = 0;
    const QString header = QStringLiteral(" 接收到 127.0.0.1") + kMarker;
    for (std::size_t k = 0; k < replies.size() && b.isValid(); ++k, b = b.next()) {
        const QString text = b.text();
        // The bool adds 1 only when the line has both the loopback header and its own reply's
        // dump.
        good += text.endsWith(HexDump(replies[k])) && text.contains(header);
    }
    return good;
}

Run serveWhileSending(Progress& progress, std::int64_t target,
                      const std::function<SendResult()>& sender, int quietMs)
{
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(20);
    SendResult sent;
    std::atomic<bool> senderDone{false};
    const std::int64_t deadline = nowNs() + RunLimitMs * 1'000'000LL;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        // sent is read only once senderDone is set, and quiet holds only when the later of the
        // last progress and the send start is more than quietMs ago.
        const bool quiet = senderDone && nowNs() - std::max(progress.lastNs(), sent.startNs) >
                                             quietMs * 1'000'000LL;
        if (nowNs() > deadline)
            progress.cancel();
        if (progress.value() >= target || (senderDone && !sent.ok) || quiet || nowNs() > deadline)
            loop.quit();
    });
    std::thread thread([&] {
        sent = sender();
        senderDone = true;
    });
    poll.start();
    loop.exec();
    // The loop can quit before the sender has finished, for example on reaching the target, so
    // this waits for it before sent is read.
    thread.join();
    Run r;
    r.ok = sent.ok && progress.value() >= target;
    r.error = sent.error;
    if (sent.ok && !r.ok)
        r.error = "all sent, " + std::to_string(progress.value()) + " of " +
                  std::to_string(target) + " handled: lost";
    // Measured from the send's start to the last counted progress, not to the loop's end.
    r.seconds = double(progress.lastNs() - sent.startNs) / 1e9;
    return r;
}

SendResult sendFromBox(quint16 port, int count, double perSecond)
{
    SendResult r;
    r.startNs = nowNs();
    Child box =
        spawn({QCoreApplication::applicationFilePath(), QLatin1String(BoxSenderFlag),
               QString::number(port), QString::number(count), QString::number(perSecond, 'f', 0)},
              QString(), false, ErrorOutput::Inherit, {}, true);
    // reap waits for the child; only an exit status of 0 counts as a success.
    r.ok = reap(box.pid) == 0;
    r.sent = r.ok ? count : 0;
    if (!r.ok)
        r.error = "the sending box failed";
    return r;
}

int boxSenderMain(int argc, char** argv)
{
    // Expects the flag, the port, the count and the rate, in that order.
    if (argc != 5)
        return 2;
    const auto replies = makeReplies(std::atoi(argv[3]));
    const Fd box = udpSocket();
    const SendResult r =
        sendDatagramsAtRate(box.get(), quint16(std::atoi(argv[2])), replies, std::atof(argv[4]));
    if (!r.ok)
        std::fprintf(stderr, "bench box: %s\n", r.error.c_str());
    return r.ok ? 0 : 1;
}

GapProbe::GapProbe()
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(1);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // Each 1 ms tick keeps the longest wall time and the longest thread CPU time since the
        // previous tick.
        const std::int64_t now = nowNs(), cpu = threadCpuNs();
        m_longestNs = std::max(m_longestNs, now - m_lastNs);
        m_longestCpuNs = std::max(m_longestCpuNs, cpu - m_lastCpuNs);
        m_lastNs = now;
        m_lastCpuNs = cpu;
    });
}

void GapProbe::restart()
{
    m_longestNs = m_longestCpuNs = 0;
    // Setting the baselines here makes the first tick measure from the restart instead of from
    // zero.
    m_lastNs = nowNs();
    m_lastCpuNs = threadCpuNs();
    m_timer.start();
}

} // namespace bench
