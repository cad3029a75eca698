#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>

// The link's UDP socket as the caller's thread holds it: opened and written
// here, so that a click's word leaves at once instead of waiting for the
// receiving thread to wake (over 100 µs when its core sleeps). That thread
// reads the replies from a second descriptor of the same socket.
class UdpPort
{
public:
    struct Failure {
        int number = 0; // a QAbstractSocket::SocketError
        QString description;
    };

    UdpPort() = default;
    UdpPort(const UdpPort&) = delete;
    UdpPort& operator=(const UdpPort&) = delete;
    ~UdpPort() { close(); }

    bool isOpen() const { return m_fd >= 0; }
    // Binds a fresh socket to a port the system picks: dual-stack, or IPv4
    // alone where the system has no IPv6; the receive buffer as large as the
    // system grants. On success, readerDescriptor is the reading thread's
    // descriptor of it, its to close.
    bool open(int& readerDescriptor, Failure& failure);
    void close();
    bool send(const QByteArray& word, const QHostAddress& address, quint16 port,
              Failure& failure) const;
    quint16 localPort() const;

private:
    int m_fd = -1;
    bool m_ipv6 = false;
};
