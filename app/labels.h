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
