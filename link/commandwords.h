#pragma once

#include "app/channel.h"

#include <QByteArray>
#include <QStringView>

// The word a channel button sends, from its kind, its index 0..23 and the
// channel count text as it reads at the moment of the click.
QByteArray ChannelWord(ChannelKey key, int index, QStringView channelCountText);

// Refresh-status and restart-box buttons.
QByteArray StatusWord();
QByteArray ResetWord();
