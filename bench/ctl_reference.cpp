// The least a Qt console program can do for `zervalo-ctl get 1`: one
// QCoreApplication, one UDP datagram "get_status" to 127.0.0.1:PORT, one reply
// read, exit. The yardstick of zervalo-ctl's whole-process time.
//   zervalo-bench-ctl-reference PORT

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const quint16 port = args.size() == 2 ? args[1].toUShort() : 0;
    if (port == 0)
        return 2;
    QUdpSocket socket;
    if (!socket.bind(QHostAddress::LocalHost, 0))
        return 3;
    QObject::connect(&socket, &QUdpSocket::readyRead, &app, [&socket] {
        while (socket.hasPendingDatagrams()) {
            const QByteArray reply = socket.receiveDatagram().data();
            if (reply.size() >= 11)
                QCoreApplication::exit(0);
        }
    });
    QTimer::singleShot(1000, &app, [] { QCoreApplication::exit(3); });
    socket.writeDatagram(QByteArrayLiteral("get_status"), QHostAddress::LocalHost, port);
    return app.exec();
}
