#pragma once

#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>

inline const QHostAddress kLoopback(QHostAddress::LocalHost);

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

// A box stand-in on loopback: records the words it gets and answers the panel.
struct FakeBox {
    QUdpSocket socket;
    QHostAddress panelAddress;
    quint16 panelPort = 0;

    explicit FakeBox(const QHostAddress& a = kLoopback) { QVERIFY(socket.bind(a, 0)); }
    quint16 port() const { return socket.localPort(); }

    // The next word, or "<nothing>" when none comes within three seconds.
    QByteArray nextWord()
    {
        if (!socket.hasPendingDatagrams()) {
            QSignalSpy ready(&socket, &QUdpSocket::readyRead);
            if (!ready.wait(3000))
                return "<nothing>";
        }
        const QNetworkDatagram d = socket.receiveDatagram();
        panelAddress = d.senderAddress();
        panelPort = d.senderPort();
        return d.data();
    }
    void reply(const QByteArray& bytes) { socket.writeDatagram(bytes, panelAddress, panelPort); }
};

#include <QProcess>
#include <QRegularExpression>

// The box simulator as a child process on free loopback ports.
struct SimulatedBox {
    QProcess process;
    quint16 udp = 0;
    QList<quint16> tcp;

    explicit SimulatedBox(const QStringList& options = {})
    {
        const QString program = qEnvironmentVariable("ZERVALO_BOX");
        QVERIFY2(!program.isEmpty(), "ZERVALO_BOX names the simulator");
        process.start(program, QStringList{"--address", "127.0.0.1", "--port", "0"} + options);
        QVERIFY(process.waitForStarted(5000));
        QVERIFY(process.waitForReadyRead(5000));
        const QString first = QString::fromLatin1(process.readLine()).trimmed();
        const auto m =
            QRegularExpression(QStringLiteral("^listening udp=(\\d+) tcp=([\\d,]+)$")).match(first);
        QVERIFY2(m.hasMatch(), qPrintable(first));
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
