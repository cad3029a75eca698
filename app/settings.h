#pragma once

#include <QString>

// The four link settings. Each lives in one text box of the main window and is
// read from there at the moment of use; nothing keeps a copy.
enum class Setting { BoxAddress, Port, LinkType, ChannelCount };

// The box's own ports: UDP on its port (5000 unless set up otherwise), TCP on
// each of the TcpPortCount ports from port + TcpPortOffset up.
inline constexpr quint16 DefaultBoxPort = 5000;
inline constexpr int TcpPortOffset = 2;
inline constexpr int TcpPortCount = 5;

namespace Defaults {
inline const QString BoxAddress = QStringLiteral("192.168.1.199");
inline const QString Port = QString::number(DefaultBoxPort);
inline const QString LinkType = QStringLiteral("1");
inline const QString ChannelCount = QStringLiteral("24");
} // namespace Defaults

// The caption every prompt, message box and the main window carry.
inline const QString ProgramTitle = QStringLiteral("Zervalo");
