#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The 24 channel labels of name.txt. Line ends are CR LF, CR or LF. A file that
// starts with the UTF-8 byte-order mark, or is valid UTF-8 as a whole, is read as
// UTF-8; anything else as GBK, the code page the box's installations write.
// Always returns 24 labels: missing lines are empty.
QStringList DecodeLabels(const QByteArray& fileBytes);

// Reads the label file; a missing or unreadable file gives 24 empty labels.
QStringList ReadLabels(const QString& path);

enum class ChannelKey { Press, ForceOn, ForceOff };

// Caption of a channel button: label, two-digit channel number, fixed word.
QString ButtonCaption(ChannelKey key, int index, const QString& label);

// Channel number on the wire and in captions: "01" to "24".
QString TwoDigits(int n);
