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
    if (reply.size() < 11)
        return std::nullopt;
    const quint8 status[3] = {quint8(reply[10]), quint8(reply[9]), quint8(reply[8])};
    LampStates lamps{};
    for (int j = 0; j < 3; ++j) {
        if (mode == ChannelMode::Paired) {
            for (int k = 0; k < 8; ++k)
                lamps[8 * j + k] = (status[j] >> k) & 1;
        } else {
            // Only the even bits are shown; lamps 4..7 of each group stay off.
            for (int m = 0; m < 4; ++m)
                lamps[8 * j + m] = (status[j] >> (2 * m)) & 1;
        }
    }
    return lamps;
}

QString HexDump(const QByteArray& reply)
{
    return QString::fromLatin1(reply.toHex().toUpper());
}
