#pragma once

#include <QFontMetricsF>
#include <QString>
#include <QStringList>

// The lines a channel caption is drawn on in `width` pixels of font `fm`: one
// when it fits, else two, broken between Han characters and between runs of
// Latin letters and digits. The caption is a label (its first `labelLength`
// characters) and a tail, the channel number and the two-character action
// word; the tail always shows whole and the action word on one line. A label
// too long for two lines is shortened with "…" instead.
QStringList CaptionLines(const QString& caption, qsizetype labelLength, const QFontMetricsF& fm,
                         qreal width);
