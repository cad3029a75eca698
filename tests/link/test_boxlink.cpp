/*
 * Tests BoxLink, which sends command words to a box over UDP or TCP and hands replies back as
 * Reply records holding the bytes, the sender's address text and a fromBox flag. Each test sets up
 * a peer on loopback (a FakeBox UDP socket or a QTcpServer), applies host, port and type texts
 * through ApplyLinkSettings, and then checks what reaches the peer and what comes back through
 * ReplyReader or the Error, Connected, ClosedByBox and Resolved signals. In UDP mode the socket
 * stays closed after an apply and opens on the next Send, while in TCP mode the apply itself
 * starts the connect. Name lookups go through the injected HostResolver, which FakeResolver
 * replaces so a test can hold a lookup or make it fail.
 */
#include "link/boxlink.h"
#include "tests/common/fakeresolver.h"
#include "tests/common/loopback.h"
#include "tests/common/replyreader.h"

#include <QNetworkDatagram>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Gives the port as plain decimal text, the form ApplyLinkSettings takes for its port argument.
QString portText(quint16 port)
{
    return QString::number(port);
}

} // namespace

class TestBoxLink : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Only the exact text "0" selects TCP. Every other text falls back to UDP, including empty,
    // "2", " 0" with a leading blank and "00", so the type text is not read as a number.
    void typeSelectsProtocol_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("protocol");
        QTest::newRow("0") << "0" << int(BoxLink::Tcp);
        QTest::newRow("1") << "1" << int(BoxLink::Udp);
        QTest::newRow("empty") << "" << int(BoxLink::Udp);
        QTest::newRow("2") << "2" << int(BoxLink::Udp);
        QTest::newRow("blank 0") << " 0" << int(BoxLink::Udp);
        QTest::newRow("00") << "00" << int(BoxLink::Udp);
    }
    void typeSelectsProtocol()
    {
        QFETCH(QString, type);
        QFETCH(int, protocol);
        QTcpServer server;
        QVERIFY(server.listen(kLoopback, 0));
        FakeBox udp;
        BoxLink link;
        QSignalSpy errors(&link, &BoxLink::Error);
        // The UDP peer and the TCP server share no port, so where the word lands tells the mode.
        ApplyLinkSettings(link, QStringLiteral("127.0.0.1"),
                          portText(protocol == BoxLink::Tcp ? server.serverPort() : udp.port()),
                          type);
        // GetProtocol returns the enum as an int, which is why the table stores ints.
        QCOMPARE(link.GetProtocol(), protocol);
        if (protocol == BoxLink::Tcp) {
            QVERIFY(server.waitForNewConnection(3000)); // the connect started at once
        } else {
            link.Send("get_status");
            QCOMPARE(udp.next().data(), QByteArray("get_status"));
            // The word reached the UDP peer and the TCP server saw no connection, so no TCP
            // attempt was made.
            QVERIFY(!server.hasPendingConnections());
        }
        // A reachable peer causes no error in either mode.
        QCOMPARE(errors.count(), 0);
    }

    void emptyTextsKeepHostAndPort()
    {
        FakeBox first;
        BoxLink link;
        ApplyLinkSettings(link, QStringLiteral("127.0.0.1"), portText(first.port()),
                          QStringLiteral("1"));
        // Empty host and port texts leave the earlier values in place rather than clearing them.
        ApplyLinkSettings(link, QString(), QString(), QStringLiteral("1"));
        QCOMPARE(link.RemoteHost(), QStringLiteral("127.0.0.1"));
        QCOMPARE(link.RemotePort(), first.port());
        // The word still reaches the first box, so the kept values are the ones actually in use.
        link.Send("box_reset");
        QCOMPARE(first.next().data(), QByteArray("box_reset"));
    }

    void defaultsBeforeApply()
    {
        BoxLink link;
        // A fresh link that has had no apply targets this host and port over UDP.
        QCOMPARE(link.RemoteHost(), QStringLiteral("192.168.1.199"));
        QCOMPARE(link.RemotePort(), quint16(5000));
        QCOMPARE(link.GetProtocol(), int(BoxLink::Udp));
    }

    // One word, one datagram of exactly its bytes; the reply comes back on the same socket.
    void udpWordAndReply()
    {
        FakeBox box;
        BoxLink link;
        ReplyReader replies(link);
        ApplyLinkSettings(link, QStringLiteral("127.0.0.1"), portText(box.port()),
                          QStringLiteral("1"));
        link.Send("get_status");
        link.Send("x");
        const QNetworkDatagram d = box.next();
        QCOMPARE(d.data(), QByteArray("get_status"));
        // The datagram holds exactly the ten bytes of the word.
        QCOMPARE(d.data().size(), 10);
        QCOMPARE(box.next().data(), QByteArray("x")); // no terminator, no merging

        // The length is given explicitly because the zero bytes would otherwise end the literal
        // early; passing 11 keeps the trailing "\x00\x00\x01".
        const QByteArray reply("ZVBOXST1\x00\x00\x01", 11);
        // The reply is sent to the datagram's sender address and port, which belong to the link's
        // own socket, so the same socket both sends and receives.
        box.socket.writeDatagram(reply, d.senderAddress(), d.senderPort());
        std::optional<Reply> r = replies.next();
        QVERIFY(r);
        QCOMPARE(r->bytes, reply);
        QCOMPARE(r->sender, QStringLiteral("127.0.0.1"));
        // fromBox is set because the sender's address matches the configured host 127.0.0.1.
        QVERIFY(r->fromBox);

        // A datagram from another loopback address is delivered, but not as the box's.
        FakeBox stranger(QHostAddress(QStringLiteral("127.0.0.2")));
        // The stranger writes straight to the port the link's socket got on its first Send.
        stranger.socket.writeDatagram("hi", kLoopback, link.LocalPort());
        r = replies.next();
        QVERIFY(r);
        QCOMPARE(r->bytes, QByteArray("hi"));
        QCOMPARE(r->sender, QStringLiteral("127.0.0.2"));
        QVERIFY(!r->fromBox);

        // Empty datagrams are deliveries too.
        box.socket.writeDatagram(QByteArray(), d.senderAddress(), d.senderPort());
        r = replies.next();
        QVERIFY(r);
        QCOMPARE(r->bytes, QByteArray());
    }

    // A word the system refuses is reported as it is sent; the socket stays usable.
    void udpWordRefusedIsReported()
    {
        FakeBox box;
        BoxLink link;
        QSignalSpy errors(&link, &BoxLink::Error);
        ApplyLinkSettings(link, QStringLiteral("127.0.0.1"), portText(box.port()),
                          QStringLiteral("1"));
        link.Send(QByteArray(70000, 'x')); // over the 65,507 bytes a datagram holds
        // The error is emitted during Send itself, so the count is checked without waiting.
        QCOMPARE(errors.size(), 1);
        // The first signal argument is the QAbstractSocket error code and the second is a
        // non-empty message.
        QCOMPARE(errors[0][0].toInt(), int(QAbstractSocket::DatagramTooLargeError));
        QVERIFY(!errors[0][1].toString().isEmpty());
        link.Send("get_status");
        QCOMPARE(box.next().data(), QByteArray("get_status"));
        // The later send succeeds and adds no error, so the earlier refusal did not break the
        // socket.
        QCOMPARE(errors.size(), 1);
    }

    void applyTwiceReopensSocket()
    {
        FakeBox box;
        BoxLink link;
        ApplyLinkSettings(link, QStringLiteral("127.0.0.1"), portText(box.port()),
                          QStringLiteral("1"));
        link.Send("a");
        QVERIFY(box.next().isValid());
        // Applying identical settings still closes the socket, as the port check below shows. The
        // second apply in a row runs on a socket that the first one already closed.
        ApplyLinkSettings(link, QStringLiteral("127.0.0.1"), portText(box.port()),
                          QStringLiteral("1"));
        ApplyLinkSettings(link, QStringLiteral("127.0.0.1"), portText(box.port()),
                          QStringLiteral("1"));
        QCOMPARE(link.LocalPort(), quint16(0)); // closed until the next send
        link.Send("b");
        QCOMPARE(box.next().data(), QByteArray("b"));
        // The reopened socket is bound to a fresh, nonzero local port.
        QVERIFY(link.LocalPort() != 0);
    }

    void tcpWordsAndSplitReplies()
    {
        QTcpServer server;
        QVERIFY(server.listen(kLoopback, 0));
        BoxLink link;
        ReplyReader replies(link);
        QSignalSpy errors(&link, &BoxLink::Error);
        ApplyLinkSettings(link, QStringLiteral("127.0.0.1"), portText(server.serverPort()),
                          QStringLiteral("0"));
        QVERIFY(server.waitForNewConnection(3000));
        QTcpSocket* peer = server.nextPendingConnection();
        // The server accepting the connection does not mean the link has seen it yet, so the check
        // retries while the event loop runs.
        QTRY_VERIFY(link.IsConnected());
        link.Send("rst_ch03_on");
        // The spy is created after Send, but the bytes only arrive while wait() runs the event
        // loop, so no readyRead is missed.
        QSignalSpy readable(peer, &QTcpSocket::readyRead);
        QVERIFY(readable.wait(3000));
        QCOMPARE(peer->readAll(), QByteArray("rst_ch03_on"));

        peer->write("ZVBOX");
        std::optional<Reply> r = replies.next();
        QVERIFY(r);
        QCOMPARE(r->bytes, QByteArray("ZVBOX"));
        QCOMPARE(r->sender, QStringLiteral("127.0.0.1"));
        QVERIFY(r->fromBox);
        // The rest of the reply is written only after the first part was delivered. It comes out
        // on its own, so the link hands bytes over as they arrive and does not join pieces into
        // whole replies.
        peer->write("ST1\x00\x00\x01", 6);
        r = replies.next();
        QVERIFY(r);
        QCOMPARE(r->bytes, QByteArray("ST1\x00\x00\x01", 6));
        QVERIFY(!replies.next(100)); // two writes, two deliveries

        // A graceful close by the box is no error; a word after it is dropped with one.
        peer->disconnectFromHost();
        QTRY_VERIFY(!link.IsConnected());
        QCOMPARE(errors.count(), 0);
        link.Send("get_status");
        // The error for the dropped word may come later through the event loop, so the count is
        // polled.
        QTRY_COMPARE(errors.count(), 1);
    }

    // A box that streams without pause is handed over in bounded pieces,
    // every byte once and in order.
    void tcpStreamInBoundedPieces()
    {
        QTcpServer server;
        QVERIFY(server.listen(kLoopback, 0));
        BoxLink link;
        ReplyReader replies(link);
        ApplyLinkSettings(link, QStringLiteral("127.0.0.1"), portText(server.serverPort()),
                          QStringLiteral("0"));
        QVERIFY(server.waitForNewConnection(3000));
        QTcpSocket* peer = server.nextPendingConnection();
        // 4 << 20 gives 4,194,304 bytes, far more than one delivery may hold.
        QByteArray sent(4 << 20, Qt::Uninitialized);
        for (qsizetype i = 0; i < sent.size(); ++i)
            sent[i] = char(i * 7 + i / 251);
        peer->write(sent);
        QByteArray got;
        qsizetype largest = 0;
        // The loop collects until as many bytes as were sent have arrived. An empty result from
        // next() fails it, rather than letting it wait forever.
        while (got.size() < sent.size()) {
            const std::optional<Reply> r = replies.next();
            QVERIFY(r);
            largest = std::max(largest, r->bytes.size());
            got += r->bytes;
        }
        // No single delivery may exceed 64 KiB (65,536 bytes).
        QVERIFY2(largest <= 64 * 1024, qPrintable(QString::number(largest)));
        QCOMPARE(got, sent);
    }

    void tcpRefused()
    {
        BoxLink link;
        QSignalSpy errors(&link, &BoxLink::Error);
        // The connect to a port with no listener fails asynchronously, so the test waits for the
        // Error signal.
        ApplyLinkSettings(link, QStringLiteral("127.0.0.1"), portText(closedPort()),
                          QStringLiteral("0"));
        QVERIFY(errors.wait(3000));
        QCOMPARE(errors.count(), 1);
        link.Send("get_status"); // not connected: dropped, reported once
        // The failed connect gave the first error, and the dropped word gives the second.
        QTRY_COMPARE(errors.count(), 2);
    }

    void sendWhileConnecting()
    {
        QTcpServer server;
        QVERIFY(server.listen(kLoopback, 0));
        BoxLink link;
        QSignalSpy errors(&link, &BoxLink::Error);
        ApplyLinkSettings(link, QStringLiteral("127.0.0.1"), portText(server.serverPort()),
                          QStringLiteral("0"));
        link.Send("get_status"); // connect still in progress
        QTRY_COMPARE(errors.count(), 1);
        // The connection may already be queued by the time the retry loop ends, so the pending
        // list is checked before waiting.
        QVERIFY(server.hasPendingConnections() || server.waitForNewConnection(3000));
        QTcpSocket* peer = server.nextPendingConnection();
        // Any late write gets 100 ms to arrive before the check that nothing came.
        QTest::qWait(100);
        QCOMPARE(peer->bytesAvailable(), 0); // nothing was queued
    }

    // Rows holding "%1" are filled in with the second box's port. The rejected texts include
    // "000000", which reads as 0 and is refused just like "0". Surrounding blanks and leading
    // zeros are accepted.
    void badPortText_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("abc") << "abc" << false;
        QTest::newRow("70000") << "70000" << false;
        QTest::newRow("0") << "0" << false;
        QTest::newRow("-1") << "-1" << false;
        QTest::newRow("50.5") << "50.5" << false;
        QTest::newRow("+5") << "+5" << false;
        QTest::newRow("blank") << " " << false;
        QTest::newRow("huge") << QString(100000, u'9') << false;
        QTest::newRow("full-width digits") << "５０００" << false;
        QTest::newRow("zeros only") << "000000" << false;
        QTest::newRow("blanks around") << " %1 " << true;
        QTest::newRow("leading zeros") << "000%1" << true;
        QTest::newRow("plain") << "%1" << true;
    }
    void badPortText()
    {
        QFETCH(QString, port);
        QFETCH(bool, accepted);
        FakeBox good, other;
        BoxLink link;
        ApplyLinkSettings(link, QStringLiteral("127.0.0.1"), portText(good.port()),
                          QStringLiteral("1"));
        QSignalSpy errors(&link, &BoxLink::Error);
        // Only the accepted rows carry "%1", so only they point at the other box.
        const QString text = port.contains(QLatin1String("%1")) ? port.arg(other.port()) : port;
        ApplyLinkSettings(link, QStringLiteral("127.0.0.1"), text, QStringLiteral("1"));
        // A rejected port text gives exactly one Error and keeps the earlier port.
        QCOMPARE(errors.count(), accepted ? 0 : 1);
        link.Send("w"); // the other apply steps ran: the socket works
        // On rejection the word still goes to the first box, and on acceptance it goes to the new
        // one.
        QCOMPARE((accepted ? other : good).next().data(), QByteArray("w"));
        QCOMPARE(errors.count(), accepted ? 0 : 1);
    }

    void hostNames()
    {
        // A raw pointer is kept so the test can drive the resolver after its ownership passes to
        // the link through the unique_ptr.
        auto* resolver = new FakeResolver;
        resolver->table.insert(QStringLiteral("box.test"), {kLoopback});
        // With hold set, the lookup stays unanswered until release() is called below, so the test
        // can send while the name is unresolved.
        resolver->hold = true;
        FakeBox box;
        BoxLink link(nullptr, std::unique_ptr<HostResolver>(resolver));
        QSignalSpy errors(&link, &BoxLink::Error);
        ApplyLinkSettings(link, QStringLiteral("box.test"), portText(box.port()),
                          QStringLiteral("1"));
        // The apply starts exactly one lookup.
        QCOMPARE(resolver->lookups, 1);
        link.Send("early"); // not resolved yet: dropped with an error
        QCOMPARE(errors.count(), 1);
        resolver->release();
        link.Send("late");
        QCOMPARE(box.next().data(), QByteArray("late"));

        // Replies from the resolved address count as the box's.
        ReplyReader replies(link);
        box.socket.writeDatagram("r", kLoopback, link.LocalPort());
        const std::optional<Reply> r = replies.next();
        QVERIFY(r && r->fromBox);

        // nowhere.test is not in the table, so with hold cleared its lookup fails.
        resolver->hold = false;
        ApplyLinkSettings(link, QStringLiteral("nowhere.test"), QString(), QStringLiteral("1"));
        QVERIFY(errors.wait(3000)); // did not resolve
        QCOMPARE(errors.count(), 2);
        // A send after a failed lookup is dropped and reported at once.
        link.Send("x");
        QCOMPARE(errors.count(), 3);

        ApplyLinkSettings(link, QStringLiteral("   "), QString(), QStringLiteral("1"));
        QCOMPARE(errors.count(), 4);    // blank host
        QCOMPARE(resolver->lookups, 2); // the blank never reached the resolver
    }

    void tcpHostNameConnectsWhenResolved()
    {
        auto* resolver = new FakeResolver;
        resolver->table.insert(QStringLiteral("box.test"), {kLoopback});
        QTcpServer server;
        QVERIFY(server.listen(kLoopback, 0));
        BoxLink link(nullptr, std::unique_ptr<HostResolver>(resolver));
        // The spy watches the server, because the check is whether the link's connect reaches it
        // at all.
        QSignalSpy connections(&server, &QTcpServer::newConnection);
        ApplyLinkSettings(link, QStringLiteral("box.test"), portText(server.serverPort()),
                          QStringLiteral("0"));
        QVERIFY(connections.wait(3000)); // the connect waited for the name, then started
    }

    // What a client that waits for its link listens to; the panel uses none of it.
    void resolvedSignal()
    {
        auto* resolver = new FakeResolver;
        resolver->table.insert(QStringLiteral("box.test"), {kLoopback});
        BoxLink link(nullptr, std::unique_ptr<HostResolver>(resolver));
        QSignalSpy resolved(&link, &BoxLink::Resolved);
        QSignalSpy errors(&link, &BoxLink::Error);
        // The port is closed, but nothing is sent here, so only the address state matters.
        ApplyLinkSettings(link, QStringLiteral("127.0.0.1"), portText(closedPort()),
                          QStringLiteral("1"));
        QVERIFY(link.HasAddress()); // a literal needs no lookup
        // The empty port text keeps the earlier port, and the switch to a name drops the known
        // address until the lookup answers.
        ApplyLinkSettings(link, QStringLiteral("box.test"), QString(), QStringLiteral("1"));
        QVERIFY(!link.HasAddress());
        QVERIFY(resolved.wait(3000));
        QVERIFY(link.HasAddress());
        ApplyLinkSettings(link, QStringLiteral("nowhere.test"), QString(), QStringLiteral("1"));
        QVERIFY(errors.wait(3000));
        // The failed lookup emits Error and not Resolved, so the count stays at one and the
        // address stays unknown.
        QCOMPARE(resolved.count(), 1);
        QVERIFY(!link.HasAddress());
    }

    void tcpConnectedAndClosedByBox()
    {
        QTcpServer server;
        QVERIFY(server.listen(kLoopback, 0));
        BoxLink link;
        QSignalSpy connected(&link, &BoxLink::Connected);
        QSignalSpy errors(&link, &BoxLink::Error);
        ApplyLinkSettings(link, QStringLiteral("127.0.0.1"), portText(server.serverPort()),
                          QStringLiteral("0"));
        QVERIFY(connected.wait(3000));
        QVERIFY(server.hasPendingConnections() || server.waitForNewConnection(3000));
        QTcpSocket* peer = server.nextPendingConnection();
        // What came before the close is read by the handler of the close.
        QByteArray before;
        connect(&link, &BoxLink::ClosedByBox, this, [&] {
            // ReadReceived drains the pending replies. The bytes written before the close must
            // still be pending when ClosedByBox fires.
            for (const Reply& r : link.ReadReceived())
                before += r.bytes;
        });
        QSignalSpy closed(&link, &BoxLink::ClosedByBox);
        peer->write("last words");
        peer->disconnectFromHost();
        QVERIFY(closed.wait(3000));
        QCOMPARE(before, QByteArray("last words"));
        QCOMPARE(errors.count(), 0);
    }

    // Disconnect ends with FIN: the box reads the end of the stream, not a reset.
    void disconnectEndsInOrder()
    {
        QTcpServer server;
        QVERIFY(server.listen(kLoopback, 0));
        BoxLink link;
        QSignalSpy connected(&link, &BoxLink::Connected);
        ApplyLinkSettings(link, QStringLiteral("127.0.0.1"), portText(server.serverPort()),
                          QStringLiteral("0"));
        QVERIFY(connected.wait(3000));
        QVERIFY(server.hasPendingConnections() || server.waitForNewConnection(3000));
        QTcpSocket* peer = server.nextPendingConnection();
        // A descriptor of our own, out of Qt's reach.
        const int fd = ::dup(int(peer->socketDescriptor()));
        QVERIFY(fd >= 0);
        // Deleting the peer closes Qt's descriptor, while the duplicate keeps the socket open so
        // the test can read how the stream ended.
        delete peer;
        link.Disconnect();
        pollfd p{fd, POLLIN, 0};
        // An orderly close makes the socket readable and recv return 0, whereas a reset would make
        // recv return -1.
        QCOMPARE(::poll(&p, 1, 3000), 1);
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        // errno is saved before close() can change it.
        const int error = errno;
        ::close(fd);
        QVERIFY2(n == 0, qPrintable(QStringLiteral("recv gave %1, errno %2").arg(n).arg(error)));
    }

    void ipv6Literal()
    {
        QUdpSocket box;
        // Hosts without an IPv6 loopback skip the test instead of failing it.
        if (!box.bind(QHostAddress::LocalHostIPv6, 0))
            QSKIP("no IPv6 loopback here");
        BoxLink link;
        ApplyLinkSettings(link, QStringLiteral("::1"), portText(box.localPort()),
                          QStringLiteral("1"));
        link.Send("get_status");
        QSignalSpy ready(&box, &QUdpSocket::readyRead);
        QVERIFY(box.hasPendingDatagrams() || ready.wait(3000));
        const QNetworkDatagram d = box.receiveDatagram();
        QCOMPARE(d.data(), QByteArray("get_status"));
        ReplyReader replies(link);
        box.writeDatagram("r", d.senderAddress(), d.senderPort());
        const std::optional<Reply> r = replies.next();
        QVERIFY(r);
        // The sender text is the compact IPv6 form "::1", and fromBox holds for IPv6 addresses
        // too.
        QCOMPARE(r->sender, QStringLiteral("::1"));
        QVERIFY(r->fromBox);
    }
};

QTEST_GUILESS_MAIN(TestBoxLink)
#include "test_boxlink.moc"
