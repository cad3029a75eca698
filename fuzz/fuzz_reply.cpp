// DescribeReply, the one path from a reply to its log line and lamps, in both
// channel modes, for replies from the box and from elsewhere, of every length
// a datagram can have.
#include "fuzzcheck.h"
#include "link/reply.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>

namespace {

// The largest UDP payload over IPv4.
constexpr size_t MaxDatagram = 65507;

QString shown(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.left(256).toHex(' '));
}

bool bit(const QByteArray& reply, int byte, int k)
{
    return (quint8(reply[byte]) >> k) & 1;
}

// Byte 10 carries lamps 0..7, byte 9 lamps 8..15, byte 8 lamps 16..23; in
// Single mode only the even bits count, and lamps 4..7 of a group stay dark.
std::optional<LampStates> expectedLamps(const QByteArray& reply, ChannelMode mode)
{
    if (reply.size() < 11)
        return std::nullopt;
    LampStates lamps{};
    for (int i = 0; i < ChannelCount; ++i) {
        const int group = i / 8, k = i % 8;
        lamps[i] = mode == ChannelMode::Paired ? bit(reply, 10 - group, k)
                                               : (k < 4 && bit(reply, 10 - group, 2 * k));
    }
    return lamps;
}

void checkLamps(const QByteArray& reply, ChannelMode mode)
{
    const std::optional<LampStates> lamps = DecodeLamps(reply, mode);
    FUZZ_CHECK(lamps == expectedLamps(reply, mode), shown(reply));
    if (!lamps)
        return;
    // Bytes outside 8..10 carry no lamp.
    QByteArray flipped = reply;
    for (qsizetype b = 0; b < flipped.size(); ++b)
        if (b < 8 || b > 10)
            flipped[b] = char(~flipped[b]);
    FUZZ_CHECK(DecodeLamps(flipped, mode) == lamps, shown(reply));
}

struct Instant {
    QDateTime when;
    const char16_t* stamp; // as the log must show it
};

// "mm-dd-yyyy  hh:mm:ss", fixed instants so the line does not depend on when
// the fuzzer runs; years below 1000 keep four digits.
const Instant& instantFor(size_t pick)
{
    static const Instant instants[] = {
        {QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9), Qt::UTC), u"03-05-2024  07:08:09"},
        {QDateTime(QDate(987, 12, 31), QTime(23, 59, 58), Qt::UTC), u"12-31-0987  23:59:58"},
        {QDateTime(QDate(2024, 2, 29), QTime(0, 0), Qt::UTC), u"02-29-2024  00:00:00"},
        {QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59, 999), Qt::UTC), u"12-31-9999  23:59:59"},
    };
    return instants[pick % std::size(instants)];
}

// The sender is an address text; a hostile one may even look like the marker.
const QString& senderFor(size_t pick)
{
    static const QString senders[] = {QStringLiteral("127.0.0.1"), QString(), QStringLiteral("::1"),
                                      QStringLiteral("x 信息: y\r\n")};
    return senders[pick % std::size(senders)];
}

QString expectedLine(const Instant& at, const QString& sender, const QByteArray& reply,
                     bool fromBox)
{
    QString hex;
    static const char digits[] = "0123456789ABCDEF";
    for (char c : reply) {
        hex.append(QLatin1Char(digits[quint8(c) >> 4]));
        hex.append(QLatin1Char(digits[quint8(c) & 15]));
    }
    return QString::fromUtf16(at.stamp) + QStringLiteral(" 接收到 ") + sender +
           QStringLiteral(" 信息: ") + hex +
           (fromBox ? QString() : QStringLiteral(" (已忽略:非盒子地址)")) + QStringLiteral("\r\n");
}

void checkDescribe(const QByteArray& reply, const Instant& at, const QString& sender, bool fromBox)
{
    const QString line = expectedLine(at, sender, reply, fromBox);
    for (ChannelMode mode : {ChannelMode::Paired, ChannelMode::Single}) {
        const ReplyView view = DescribeReply({reply, sender, fromBox}, mode, at.when);
        FUZZ_CHECK(view.line == line, shown(reply));
        // Only the box's replies move lamps; anything else is shown, not decoded.
        FUZZ_CHECK(view.lamps == (fromBox ? expectedLamps(reply, mode) : std::nullopt),
                   shown(reply));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > MaxDatagram)
        return -1;
    const QByteArray reply(reinterpret_cast<const char*>(data), qsizetype(size));
    checkLamps(reply, ChannelMode::Paired);
    checkLamps(reply, ChannelMode::Single);
    FUZZ_CHECK(HexDump(reply) == QString::fromLatin1(reply.toHex().toUpper()), shown(reply));

    // Instant and sender vary with the input, not with the run.
    const size_t pick = size + (size ? data[0] : 0);
    for (bool fromBox : {true, false})
        checkDescribe(reply, instantFor(pick), senderFor(pick / 4), fromBox);
    return 0;
}
