#pragma once

#include "app/channel.h"

#include <QNetworkDatagram>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QUdpSocket>

inline const QHostAddress kLoopback(QHostAddress::LocalHost);

// A loopback port with nothing listening on it: one the system just gave out
// and took back.
inline quint16 closedPort()
{
    QTcpServer s;
    s.listen(kLoopback, 0);
    return s.serverPort();
}

// A status reply of `size` bytes whose bytes 8, 9, 10 are given. Header and
// trailing bytes are set, so they cannot pass for zeros.
inline QByteArray statusReply(quint8 b8, quint8 b9, quint8 b10, int size = 11)
{
    QByteArray r(size, '\x5A');
    r[8] = char(b8);
    r[9] = char(b9);
    r[10] = char(b10);
    return r;
}

// The lamps that are on, as "0,7,23".
inline QString lampsOn(const LampStates& lamps)
{
    QStringList on;
    for (int i = 0; i < ChannelCount; ++i)
        if (lamps[i])
            on << QString::number(i);
    return on.join(u',');
}

// A UDP peer on loopback standing in for the box: records the words it gets
// and answers whoever sent the last one. A fixture that cannot bind a
// loopback port stops the test run: nothing after it would mean anything.
struct FakeBox {
    QUdpSocket socket;
    QHostAddress panelAddress;
    quint16 panelPort = 0;

    explicit FakeBox(const QHostAddress& a = kLoopback)
    {
        if (!socket.bind(a, 0))
            qFatal("cannot bind a UDP port on %s: %s", qPrintable(a.toString()),
                   qPrintable(socket.errorString()));
    }
    quint16 port() const { return socket.localPort(); }

    // The next datagram, or an invalid one when none comes within `ms`.
    QNetworkDatagram next(int ms = 3000)
    {
        if (!socket.hasPendingDatagrams()) {
            QSignalSpy ready(&socket, &QUdpSocket::readyRead);
            if (!ready.wait(ms))
                return {};
        }
        const QNetworkDatagram d = socket.receiveDatagram();
        panelAddress = d.senderAddress();
        panelPort = d.senderPort();
        return d;
    }
    // The next word, or "<nothing>" when none comes within `ms`.
    QByteArray nextWord(int ms = 3000)
    {
        const QNetworkDatagram d = next(ms);
        return d.isValid() ? d.data() : QByteArray("<nothing>");
    }
    void reply(const QByteArray& bytes) { socket.writeDatagram(bytes, panelAddress, panelPort); }
};

// The box simulator as a child process on free loopback ports. One that does
// not start stops the test run.
struct SimulatedBox {
    QProcess process;
    quint16 udp = 0;
    QList<quint16> tcp;

    explicit SimulatedBox(const QStringList& options = {})
    {
        const QString program = qEnvironmentVariable("ZERVALO_BOX");
        if (program.isEmpty())
            qFatal("ZERVALO_BOX must name the simulator");
        process.start(program, QStringList{"--address", "127.0.0.1", "--port", "0"} + options);
        if (!process.waitForStarted(5000) || !process.waitForReadyRead(5000))
            qFatal("the simulator did not start: %s", qPrintable(process.errorString()));
        const QString first = QString::fromLatin1(process.readLine()).trimmed();
        const auto m =
            QRegularExpression(QStringLiteral("^listening udp=(\\d+) tcp=([\\d,]+)$")).match(first);
        if (!m.hasMatch())
            qFatal("the simulator said: %s", qPrintable(first));
        udp = m.captured(1).toUShort();
        for (const QString& p : m.captured(2).split(u','))
            tcp << p.toUShort();
    }
    ~SimulatedBox()
    {
        process.terminate();
        if (!process.waitForFinished(3000))
            process.kill();
    }
};
