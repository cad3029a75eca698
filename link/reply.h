#pragma once

#include "app/channel.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

// One delivery of the link: a datagram, or what one TCP read brought.
struct Reply {
    QByteArray bytes;
    // Dotted IPv4 text for IPv4 senders (never the ::ffff: mapped form).
    QString sender;
    // Whether it came from an address the box's host resolves to; TCP always does.
    bool fromBox = true;
    // Which of the link's sockets brought it (BoxLink::SocketNumber at the time):
    // a reply to a word sent on an earlier socket is never the answer to a later one.
    quint64 socket = 0;
};

// What one reply makes: its log line and, for a decodable reply from the box,
// the lamps it shows.
struct ReplyView {
    QString line;
    std::optional<LampStates> lamps;
};

// The one path from a reply to the log and the lamps:
// "mm-dd-yyyy  hh:mm:ss 接收到 <sender> 信息: <hex dump>\r\n", read at `when`.
// Only the box sets lamps; anything else is shown with ForeignSuffix.
ReplyView DescribeReply(const Reply& reply, ChannelMode mode, const QDateTime& when);

// A reply shorter than this carries no status.
inline constexpr qsizetype MinReplySize = 11;

// Bytes 8, 9, 10 of a reply carry the relay states; a reply needs MinReplySize
// bytes to be decoded. Returns nothing for a shorter reply, whose lamps keep their state.
std::optional<LampStates> DecodeLamps(const QByteArray& reply, ChannelMode mode);

// Upper-case hex pairs with nothing between them: 00 0A FF -> "000AFF".
QString HexDump(const QByteArray& reply);

// Marks a datagram from an address other than the box: shown, not decoded.
inline const QString ForeignSuffix = QStringLiteral(" (已忽略:非盒子地址)");
// The log line of every failure the link reports.
inline const QString ErrorLine = QStringLiteral("网络出错\r\n");
