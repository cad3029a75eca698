#include "fuzzcheck.h"
#include "link/reply.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>

namespace {

QString shown(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex(' '));
}

bool bit(const QByteArray& reply, int byte, int k)
{
    return (quint8(reply[byte]) >> k) & 1;
}

void checkLamps(const QByteArray& reply, ChannelMode mode)
{
    const std::optional<LampStates> lamps = DecodeLamps(reply, mode);
    FUZZ_CHECK(lamps.has_value() == (reply.size() >= 11), shown(reply));
    if (!lamps)
        return;
    // Byte 10 carries lamps 0..7, byte 9 lamps 8..15, byte 8 lamps 16..23.
    for (int i = 0; i < ChannelCount; ++i) {
        const int group = i / 8, k = i % 8;
        const bool expected = mode == ChannelMode::Paired
                                  ? bit(reply, 10 - group, k)
                                  : (k < 4 && bit(reply, 10 - group, 2 * k));
        FUZZ_CHECK((*lamps)[i] == expected, shown(reply));
    }
    // Bytes outside 8..10 carry no lamp.
    QByteArray flipped = reply;
    for (qsizetype b = 0; b < flipped.size(); ++b)
        if (b < 8 || b > 10)
            flipped[b] = char(~flipped[b]);
    FUZZ_CHECK(DecodeLamps(flipped, mode) == lamps, shown(reply));
}

bool isUpperHex(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F');
}

void checkLine(const QDateTime& when, const QString& expectedStamp, const QString& sender,
               const QByteArray& reply, bool fromBox)
{
    const ReplyView view = DescribeReply({reply, sender, fromBox}, ChannelMode::Paired, when);
    const QString& line = view.line;
    const QString header =
        expectedStamp + QStringLiteral(" 接收到 ") + sender + QStringLiteral(" 信息: ");
    FUZZ_CHECK(line.startsWith(header), shown(reply));
    FUZZ_CHECK(line.endsWith(u"\r\n"), shown(reply));
    FUZZ_CHECK(view.lamps == (fromBox ? DecodeLamps(reply, ChannelMode::Paired) : std::nullopt),
               shown(reply));

    QStringView rest = QStringView(line).mid(header.size());
    rest.chop(2);
    if (!fromBox) {
        FUZZ_CHECK(rest.endsWith(ForeignSuffix), shown(reply));
        rest.chop(ForeignSuffix.size());
    }
    FUZZ_CHECK(rest.size() == 2 * reply.size(), shown(reply));
    for (QChar c : rest)
        FUZZ_CHECK(isUpperHex(c), shown(reply));
    FUZZ_CHECK(QByteArray::fromHex(rest.toLatin1()) == reply, shown(reply));
    FUZZ_CHECK(HexDump(reply) == rest, shown(reply));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A datagram is at most 64 KiB; the box's replies are a few dozen bytes.
    if (size > 65536)
        return -1;
    const QByteArray reply(reinterpret_cast<const char*>(data), qsizetype(size));
    checkLamps(reply, ChannelMode::Paired);
    checkLamps(reply, ChannelMode::Single);

    // Fixed instants: the log line must not depend on when the fuzzer runs.
    static const QDateTime when(QDate(2024, 3, 5), QTime(7, 8, 9), Qt::UTC);
    static const QDateTime early(QDate(987, 12, 31), QTime(23, 59, 58), Qt::UTC);
    // The sender is an address text; a hostile one may even look like the marker.
    static const QString senders[] = {QStringLiteral("127.0.0.1"), QString(), QStringLiteral("::1"),
                                      QStringLiteral("x 信息: y")};
    const QString& sender = senders[size % 4];
    for (bool fromBox : {true, false}) {
        checkLine(when, QStringLiteral("03-05-2024  07:08:09"), sender, reply, fromBox);
        checkLine(early, QStringLiteral("12-31-0987  23:59:58"), sender, reply, fromBox);
    }
    return 0;
}
