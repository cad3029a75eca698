#pragma once

#include "app/channel.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// Longest label kept, in UTF-16 units. A caption is the label, two digits and a
// two-character word on a button a few characters wide in a 9-point font, so a
// few dozen characters already overflow it; 256 keeps every label a person
// would write whole while laying out 72 captions stays cheap.
inline constexpr qsizetype MaxLabelLength = 256;
// Bytes of one line looked at. 256 characters take at most 1 KiB in UTF-8 or
// GBK; the rest of a longer line is skipped.
inline constexpr qsizetype MaxLabelLineBytes = 4096;
// Bytes read of name.txt at most: 24 lines of that length with as much again
// for longer lines to be skipped. A huge or endless file costs no more.
inline constexpr qsizetype MaxLabelFileBytes = ChannelCount * 2 * MaxLabelLineBytes;

// The 24 channel labels of name.txt. Line ends are CR LF, CR or LF; only the
// first 24 lines count. A file that starts with the UTF-8 byte-order mark, or
// whose 24 lines are valid UTF-8, is read as UTF-8; anything else as GBK, the
// code page the box's installations write. Always returns 24 labels: missing
// lines are empty, longer ones are cut to MaxLabelLength.
QStringList DecodeLabels(const QByteArray& fileBytes);

// Reads the label file, no further than the end of its 24th line and at most
// MaxLabelFileBytes. A missing or unreadable file, or one that is not a
// regular file (a FIFO, a device, a folder), gives 24 empty labels.
QStringList ReadLabels(const QString& path);

// A channel number 1 to 24 ("5" or "05"), else a label: the line of `labels`
// that equals `text` after trimming blanks on both sides. Returns the index,
// or -1 with *error saying why: a number outside 1 to 24, or the label
// candidates.
int ResolveChannel(const QString& text, const QStringList& labels, QString* error);
