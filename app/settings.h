#pragma once

#include <QString>

// The four link settings. Each lives in one text box of the main window and is
// read from there at the moment of use; nothing keeps a copy.
enum class Setting { BoxAddress, Port, LinkType, ChannelCount };

namespace Defaults {
inline const QString BoxAddress = QStringLiteral("192.168.1.199");
inline const QString Port = QStringLiteral("5000");
inline const QString LinkType = QStringLiteral("1");
inline const QString ChannelCount = QStringLiteral("24");
} // namespace Defaults

// The caption every prompt, message box and the main window carry.
inline const QString ProgramTitle = QStringLiteral("Zervalo");
