/*
 * Maps the channel count text to a channel mode, and builds two-digit channel numbers and button
 * captions from zero-based channel indexes.
 */
#include "app/channel.h"

#include "app/leadingnumber.h"

ChannelMode ChannelModeOf(QStringView channelCountText)
{
    // "24" or "30abc" gives Paired; "12" or text without a leading digit (read as 0) gives Single.
    return LeadingNumber(channelCountText) >= ChannelCount ? ChannelMode::Paired
                                                           : ChannelMode::Single;
}

QString TwoDigits(int n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

QString ButtonCaption(ChannelKey key, int index, const QString& label)
{
    static const QString words[] = {QStringLiteral("开关"), QStringLiteral("开机"),
                                    QStringLiteral("关机")};
    // The words array is indexed in ChannelKey order (Press, ForceOn, ForceOff); index 0 becomes
    // "01".
    return label + TwoDigits(index + 1) + words[int(key)];
}
