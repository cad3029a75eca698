// The real link over loopback: BoxLink's receiving thread (readDatagrams,
// readStream), its bounded inbox, Send and ReadReceived. The input becomes
// datagrams from the box and from other senders, or TCP segments from the
// box, and words the link sends; everything must come back whole, in order,
// once, from the right sender, and DescribeReply must give its line.
//
// Nothing leaves loopback: the box, the strangers and the TCP server are this
// program's own sockets, and netguard lets connects through only to the
// server's port.
#include "fuzzcheck.h"
#include "link/boxlink.h"
#include "link/linkworker.h"
#include "link/reply.h"
#include "netguard.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>

namespace {

constexpr qsizetype MaxDatagram = 65507;
// What may wait in a receive buffer at once, so loopback never drops a
// datagram for want of room (the link's and the box's buffers are larger).
constexpr int MaxInFlight = 48;
constexpr qsizetype MaxBytesInFlight = 160 * 1024;
constexpr int WaitMs = 8000;

const QDateTime When(QDate(2024, 3, 5), QTime(7, 8, 9), Qt::UTC);

QString shown(QByteArrayView input)
{
    return QString::fromLatin1(input.toByteArray().left(256).toHex(' '));
}

// Processes events until done() holds; false after `ms` without it.
bool waitUntil(const std::function<bool()>& done, int ms = WaitMs)
{
    QDeadlineTimer deadline(ms);
    QTimer tick; // wakes the wait when nothing else does
    tick.start(20);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::eventDispatcher()->processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

QString expectedLine(const Reply& r)
{
    return QStringLiteral("03-05-2024  07:08:09 接收到 ") + r.sender + QStringLiteral(" 信息: ") +
           QString::fromLatin1(r.bytes.toHex().toUpper()) +
           (r.fromBox ? QString() : QStringLiteral(" (已忽略:非盒子地址)")) +
           QStringLiteral("\r\n");
}

struct Harness {
    BoxLink* link = nullptr;
    QUdpSocket* box = nullptr;
    QUdpSocket* stranger4 = nullptr;
    QUdpSocket* stranger6 = nullptr; // null where the system has no IPv6
    QTcpServer* server = nullptr;

    // This input's state.
    QByteArrayView input;
    ChannelMode mode = ChannelMode::Paired;
    qsizetype maxBytes = 0;
    QList<Reply> expected; // UDP: what must be read, in order
    qsizetype read = 0;    // UDP: how many of them were
    qsizetype bytesInFlight = 0;
    QByteArray streamSent, streamRead; // TCP: box to link
    QList<QByteArray> wordsSent;       // UDP: link to box
    qsizetype wordsGot = 0;
    QByteArray wordStreamSent, wordStreamGot; // TCP: link to box
    QTcpSocket* peer = nullptr;               // TCP: the box's end
    bool tcp = false;
    QList<int> errors;

    void checkRead(const Reply& r)
    {
        const ReplyView view = DescribeReply(r, mode, When);
        FUZZ_CHECK(view.line == expectedLine(r), shown(input));
        FUZZ_CHECK(view.lamps.has_value() == (r.fromBox && r.bytes.size() >= 11), shown(input));
        if (tcp) {
            FUZZ_CHECK(!r.bytes.isEmpty() && r.bytes.size() <= LinkWorker::MaxStreamRead,
                       shown(input));
            FUZZ_CHECK(r.sender == u"127.0.0.1" && r.fromBox, shown(input));
            streamRead += r.bytes;
            FUZZ_CHECK(streamSent.startsWith(streamRead), shown(input));
            return;
        }
        FUZZ_CHECK(read < expected.size(), shown(input) + QStringLiteral(" (one too many)"));
        const Reply& want = expected[read++];
        FUZZ_CHECK(r.bytes == want.bytes && r.sender == want.sender && r.fromBox == want.fromBox,
                   shown(input) + QStringLiteral(" (reply %1 from %2)").arg(read).arg(r.sender));
        bytesInFlight -= r.bytes.size() + 1024;
    }

    // The panel's way: read on DataArrival, at most maxBytes at a time.
    void dataArrival()
    {
        const QList<Reply> replies = link->ReadReceived(maxBytes);
        // DataArrival means replies wait; it is not raised again before a read.
        FUZZ_CHECK(!replies.isEmpty(), shown(input) + QStringLiteral(" (DataArrival for nothing)"));
        qsizetype bytes = 0;
        for (const Reply& r : replies)
            bytes += r.bytes.size();
        FUZZ_CHECK(replies.size() == 1 || bytes <= maxBytes, shown(input));
        for (const Reply& r : replies)
            checkRead(r);
    }

    void boxReadyRead()
    {
        while (box->hasPendingDatagrams()) {
            const QNetworkDatagram d = box->receiveDatagram();
            if (!d.isValid())
                break;
            FUZZ_CHECK(wordsGot < wordsSent.size(), shown(input) + QStringLiteral(" (stray word)"));
            FUZZ_CHECK(d.data() == wordsSent[wordsGot++], shown(input) + QStringLiteral(" (word)"));
        }
    }

    void start()
    {
        link = new BoxLink;
        // Before anything else, so the link never aims at the built-in box.
        link->SetRemoteHost(QStringLiteral("127.0.0.1"));
        QObject::connect(link, &BoxLink::DataArrival, [this] { dataArrival(); });
        QObject::connect(link, &BoxLink::Error,
                         [this](int number, const QString&) { errors.append(number); });

        box = new QUdpSocket;
        FUZZ_CHECK(box->bind(QHostAddress(QHostAddress::LocalHost), 0), QString());
        box->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4 << 20);
        QObject::connect(box, &QUdpSocket::readyRead, [this] { boxReadyRead(); });
        stranger4 = new QUdpSocket;
        FUZZ_CHECK(stranger4->bind(QHostAddress(QStringLiteral("127.0.0.2")), 0), QString());
        stranger6 = new QUdpSocket;
        if (!stranger6->bind(QHostAddress(QHostAddress::LocalHostIPv6), 0)) {
            delete stranger6;
            stranger6 = nullptr;
        }
        server = new QTcpServer;
        FUZZ_CHECK(server->listen(QHostAddress(QHostAddress::LocalHost), 0), QString());
        FUZZ_CHECK(NetGuard::allowLoopbackPort(server->serverPort()), QString());
    }

    // The link's thread must be gone before the process tears Qt down.
    void stop()
    {
        delete link;
        delete box;
        delete stranger4;
        delete stranger6;
        delete server;
    }

    void reset(QByteArrayView in)
    {
        input = in;
        expected.clear();
        read = 0;
        bytesInFlight = 0;
        streamSent.clear();
        streamRead.clear();
        wordsSent.clear();
        wordsGot = 0;
        wordStreamSent.clear();
        wordStreamGot.clear();
        errors.clear();
    }

    void sendDatagram(QUdpSocket* from, const QHostAddress& to, quint16 port, QByteArray bytes)
    {
        bytes.truncate(MaxDatagram);
        FUZZ_CHECK(waitUntil([&] {
                       return expected.size() - read < MaxInFlight &&
                              bytesInFlight + bytes.size() + 1024 <= MaxBytesInFlight;
                   }),
                   shown(input) + QStringLiteral(" (replies stopped coming)"));
        const QString sender = from == box         ? QStringLiteral("127.0.0.1")
                               : from == stranger4 ? QStringLiteral("127.0.0.2")
                                                   : QStringLiteral("::1");
        FUZZ_CHECK(from->writeDatagram(bytes, to, port) == bytes.size(), shown(input));
        bytesInFlight += bytes.size() + 1024;
        expected.append(Reply{bytes, sender, from == box});
    }

    void sendWordUdp(QByteArray word)
    {
        word.truncate(MaxDatagram);
        FUZZ_CHECK(waitUntil([&] { return wordsSent.size() - wordsGot < MaxInFlight; }),
                   shown(input) + QStringLiteral(" (words stopped coming)"));
        wordsSent.append(word);
        link->Send(word);
    }

    void runUdp(QByteArrayView chunks)
    {
        link->SetProtocol(BoxLink::Udp);
        link->SetRemotePort(box->localPort());
        // The first word opens the link's socket; the box learns its port from it.
        sendWordUdp(QByteArrayLiteral("get_status"));
        FUZZ_CHECK(waitUntil([&] { return wordsGot == wordsSent.size(); }),
                   shown(input) + QStringLiteral(" (first word)"));
        const quint16 port = link->LocalPort();
        FUZZ_CHECK(port != 0, shown(input));

        for (qsizetype at = 0; at + 3 <= chunks.size();) {
            const quint8 kind = quint8(chunks[at]) % 4;
            const qsizetype n = qMin<qsizetype>(
                quint8(chunks[at + 1]) | quint8(chunks[at + 2]) << 8, chunks.size() - at - 3);
            const QByteArray bytes = chunks.sliced(at + 3, n).toByteArray();
            at += 3 + n;
            switch (kind) {
            case 0:
                sendDatagram(box, QHostAddress(QHostAddress::LocalHost), port, bytes);
                break;
            case 1:
                sendDatagram(stranger4, QHostAddress(QHostAddress::LocalHost), port, bytes);
                break;
            case 2:
                if (stranger6)
                    sendDatagram(stranger6, QHostAddress(QHostAddress::LocalHostIPv6), port, bytes);
                break;
            default:
                sendWordUdp(bytes);
                break;
            }
        }
        FUZZ_CHECK(waitUntil([&] { return read == expected.size(); }),
                   shown(input) +
                       QStringLiteral(" (%1 of %2 replies read)").arg(read).arg(expected.size()));
        FUZZ_CHECK(
            waitUntil([&] { return wordsGot == wordsSent.size(); }),
            shown(input) +
                QStringLiteral(" (%1 of %2 words came)").arg(wordsGot).arg(wordsSent.size()));
        FUZZ_CHECK(errors.isEmpty(), shown(input));
    }

    void peerReadyRead() { wordStreamGot += peer->readAll(); }

    void runTcp(QByteArrayView chunks, int ending)
    {
        link->Close();
        link->SetProtocol(BoxLink::Tcp);
        link->SetRemotePort(server->serverPort());
        link->Connect();
        FUZZ_CHECK(waitUntil([&] { return server->hasPendingConnections(); }),
                   shown(input) + QStringLiteral(" (no connection)"));
        std::unique_ptr<QTcpSocket> owner(server->nextPendingConnection());
        peer = owner.get();
        QObject::connect(peer, &QTcpSocket::readyRead, [this] { peerReadyRead(); });
        FUZZ_CHECK(waitUntil([&] { return link->IsConnected(); }), shown(input));

        for (qsizetype at = 0; at + 3 <= chunks.size();) {
            const bool word = quint8(chunks[at]) % 4 == 3;
            const qsizetype n = qMin<qsizetype>(
                quint8(chunks[at + 1]) | quint8(chunks[at + 2]) << 8, chunks.size() - at - 3);
            const QByteArray bytes = chunks.sliced(at + 3, n).toByteArray();
            at += 3 + n;
            if (word) {
                wordStreamSent += bytes;
                link->Send(bytes);
                continue;
            }
            FUZZ_CHECK(waitUntil([&] {
                           return streamSent.size() - streamRead.size() < MaxBytesInFlight &&
                                  peer->bytesToWrite() == 0;
                       }),
                       shown(input) + QStringLiteral(" (stream stopped)"));
            streamSent += bytes;
            peer->write(bytes);
            peer->flush();
        }
        FUZZ_CHECK(waitUntil([&] { return streamRead.size() == streamSent.size(); }),
                   shown(input) + QStringLiteral(" (%1 of %2 bytes read)")
                                      .arg(streamRead.size())
                                      .arg(streamSent.size()));
        FUZZ_CHECK(streamRead == streamSent, shown(input));
        FUZZ_CHECK(waitUntil([&] { return wordStreamGot.size() >= wordStreamSent.size(); }),
                   shown(input) + QStringLiteral(" (words)"));
        FUZZ_CHECK(wordStreamGot == wordStreamSent, shown(input));
        FUZZ_CHECK(errors.isEmpty(), shown(input));

        if (ending == 1) {
            // An orderly close by the box is no failure.
            peer->disconnectFromHost();
            FUZZ_CHECK(waitUntil([&] { return !link->IsConnected(); }), shown(input));
            FUZZ_CHECK(errors.isEmpty(), shown(input) + QStringLiteral(" (error on a close)"));
        } else if (ending == 2) {
            // A reset is a broken connection, reported at once.
            const linger hard{1, 0};
            ::setsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            peer->abort();
            FUZZ_CHECK(waitUntil([&] { return !errors.isEmpty(); }),
                       shown(input) + QStringLiteral(" (reset not reported)"));
            FUZZ_CHECK(errors == QList<int>{QAbstractSocket::NetworkError}, shown(input));
        }
        peer = nullptr;
        link->Close();
    }

    void run(QByteArrayView in)
    {
        reset(in);
        const quint8 flags = quint8(in[0]);
        static const qsizetype limits[] = {
            std::numeric_limits<qsizetype>::max(), 1, 11, 64, 4096, 65535, 65536, 1 << 20};
        maxBytes = limits[(flags >> 1) & 7];
        mode = flags & 0x10 ? ChannelMode::Single : ChannelMode::Paired;
        tcp = flags & 1;
        if (tcp)
            runTcp(in.sliced(1), (flags >> 5) & 3);
        else
            runUdp(in.sliced(1));

        // Nothing is left for the next input.
        QCoreApplication::sendPostedEvents();
        const QList<Reply> rest = link->ReadReceived();
        FUZZ_CHECK(rest.isEmpty(), shown(input) + QStringLiteral(" (left over)"));
        FUZZ_CHECK(!box->hasPendingDatagrams(), shown(input));
    }
};

Harness* harness = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    NetGuard::startApplication("fuzz_link");

    harness = new Harness;
    harness->start();
    std::atexit([] { harness->stop(); });

    NetGuard::requireInPlace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One byte of flags, then chunks of a kind byte, a 16-bit length and the
    // bytes; a few datagrams of every size are enough.
    if (size < 1 || size > 3 * 65536)
        return -1;
    harness->run(QByteArrayView(data, qsizetype(size)));
    return 0;
}
