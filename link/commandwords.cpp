#include "link/commandwords.h"

#include "app/leadingnumber.h"

QByteArray ChannelWord(ChannelKey key, int index, QStringView channelCountText)
{
    const QByteArray nn = TwoDigits(index + 1).toLatin1();
    if (key == ChannelKey::Press)
        return "call_" + nn + "_apress";

    const bool on = key == ChannelKey::ForceOn;
    const QByteArray suffix = on ? "_on" : "_off";
    if (ChannelModeOf(channelCountText) == ChannelMode::Single)
        return "pwr_ch" + nn + suffix;

    // Paired: even indices are the reset relay of unit index/2+1, odd ones its
    // power relay. The reset relay has two stems on the wire.
    const QByteArray unit = TwoDigits(index / 2 + 1).toLatin1();
    if (index % 2 != 0)
        return "pwr_ch" + unit + suffix;
    return (on ? "rst_ch" : "reset_ch") + unit + suffix;
}

QByteArray StatusWord()
{
    return QByteArrayLiteral("get_status");
}

QByteArray ResetWord()
{
    return QByteArrayLiteral("box_reset");
}
