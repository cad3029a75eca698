#pragma once

#include <QString>
#include <QStringView>

#include <array>

// The box's 24 channels: index 0..23 in every control array, number 01..24 on
// the wire and in captions.
inline constexpr int ChannelCount = 24;

// The three buttons of a channel: press, force on, force off.
enum class ChannelKey { Press, ForceOn, ForceOff };

// Paired: 12 units of a reset relay (even index) and a power relay (odd
// index). Single: 24 independent channels.
enum class ChannelMode { Paired, Single };

// Paired from a channel count of 24 up (read with LeadingNumber), Single below.
ChannelMode ChannelModeOf(QStringView channelCountText);

// One lamp per channel, on or off.
using LampStates = std::array<bool, ChannelCount>;

// Whether lamp `index` shows a relay: in Single mode only the first four lamps
// of each group of eight have a status bit; the others stay off.
inline constexpr bool HasLamp(ChannelMode mode, int index)
{
    return mode == ChannelMode::Paired || index % 8 < 4;
}

// Channel number on the wire and in captions: "01" to "24".
QString TwoDigits(int n);

// Caption of a channel button: label, two-digit channel number, fixed word.
QString ButtonCaption(ChannelKey key, int index, const QString& label);
