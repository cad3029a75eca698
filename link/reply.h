#pragma once

#include "app/leadingnumber.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <array>
#include <optional>

inline constexpr int LampCount = 24;
using LampStates = std::array<bool, LampCount>;

// Bytes 8, 9, 10 of a reply carry the relay states; a reply needs 11 bytes to
// be decoded. Returns nothing for a shorter reply, whose lamps keep their state.
std::optional<LampStates> DecodeLamps(const QByteArray& reply, ChannelMode mode);

// "mm-dd-yyyy  hh:mm:ss 接收到 <sender> 信息: " for a reply read at `when`.
QString ReplyHeader(const QDateTime& when, const QString& sender);

// Upper-case hex pairs with nothing between them: 00 0A FF -> "000AFF".
QString HexDump(const QByteArray& reply);

// Marks a datagram from an address other than the box: shown, not decoded.
inline const QString ForeignSuffix = QStringLiteral(" (已忽略:非盒子地址)");
inline const QString LineEnd = QStringLiteral("\r\n");
inline const QString ErrorLine = QStringLiteral("网络出错\r\n");

// The whole log line of one reply, as its pieces would add up.
QString ReplyLine(const QDateTime& when, const QString& sender, const QByteArray& reply,
                  bool fromBox = true);
