#include "link/reply.h"

namespace {

// "mm-dd-yyyy  hh:mm:ss 接收到 <sender> 信息: ", in fixed digits rather than
// the locale's format, so the log reads the same everywhere.
void appendLineHead(QString& s, const QDateTime& when, const QString& sender)
{
    const QDate d = when.date();
    const QTime t = when.time();
    auto two = [&s](int v) {
        s.append(QChar(u'0' + v / 10));
        s.append(QChar(u'0' + v % 10));
    };
    two(d.month());
    s.append(u'-');
    two(d.day());
    s.append(u'-');
    s.append(QString::number(d.year()).rightJustified(4, u'0'));
    s.append(u"  ");
    two(t.hour());
    s.append(u':');
    two(t.minute());
    s.append(u':');
    two(t.second());
    s.append(u" 接收到 ");
    s.append(sender);
    s.append(u" 信息: ");
}

} // namespace

ReplyView DescribeReply(const Reply& reply, ChannelMode mode, const QDateTime& when)
{
    ReplyView view;
    view.line.reserve(48 + reply.sender.size() + 2 * reply.bytes.size() + ForeignSuffix.size());
    appendLineHead(view.line, when, reply.sender);
    view.line.append(HexDump(reply.bytes));
    if (reply.fromBox)
        view.lamps = DecodeLamps(reply.bytes, mode);
    else
        view.line.append(ForeignSuffix);
    view.line.append(u"\r\n");
    return view;
}

std::optional<LampStates> DecodeLamps(const QByteArray& reply, ChannelMode mode)
{
    if (reply.size() < MinReplySize)
        return std::nullopt;
    LampStates lamps{};
    for (int i = 0; i < ChannelCount; ++i) {
        if (!HasLamp(mode, i))
            continue;
        // Byte 10 holds lamps 1-8, byte 9 lamps 9-16, byte 8 lamps 17-24;
        // Single mode shows only the even bits.
        const quint8 status = quint8(reply[10 - i / 8]);
        const int bit = mode == ChannelMode::Paired ? i % 8 : 2 * (i % 8);
        lamps[i] = (status >> bit) & 1;
    }
    return lamps;
}

QString HexDump(const QByteArray& reply)
{
    return QString::fromLatin1(reply.toHex().toUpper());
}
