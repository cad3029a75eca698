#pragma once

#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>

// The lamp pictures, scaled once to the lamp's size. The on and off pictures
// come from "red_g.gif" and "red_wb.gif" in the working folder; a missing or
// unreadable file, or anything but a regular file, falls back to the built-in
// copy of the same picture, so the state still shows.
class LampPictures
{
public:
    explicit LampPictures(QSize lampSize, qreal devicePixelRatio = 1.0);

    const QPixmap& on();
    const QPixmap& off();
    const QPixmap& unknown(); // the grey start-up lamp

    // The picture in `file`, the built-in one where readPicture() has none.
    static QPixmap load(const QString& file, const QString& builtIn);
    // The picture in `file` if it is a regular file of at most MaxPictureBytes
    // holding a picture of at most 4096 x 4096 pixels, a null image otherwise.
    static QImage readPicture(const QString& file);

    // A lamp picture is a few hundred bytes; 4 MiB is far past any of them and
    // still cheap to read at a reply.
    static constexpr qint64 MaxPictureBytes = 4 << 20;

private:
    QPixmap scaled(const QPixmap& p) const;

    QSize m_size;
    qreal m_dpr;
    QPixmap m_on, m_off, m_unknown;
};
