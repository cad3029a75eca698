#pragma once

#include <QPixmap>
#include <QSize>
#include <QString>

// The lamp pictures, scaled once to the lamp's size. The on and off pictures
// come from "red_g.gif" and "red_wb.gif" in the working folder; a missing or
// unreadable file falls back to the built-in copy of the same picture, so the
// state still shows.
class LampPictures
{
public:
    explicit LampPictures(QSize lampSize, qreal devicePixelRatio = 1.0);

    const QPixmap& on();
    const QPixmap& off();
    const QPixmap& unknown(); // the grey start-up lamp

    static QPixmap load(const QString& file, const QString& builtIn);

private:
    QPixmap scaled(const QPixmap& p) const;

    QSize m_size;
    qreal m_dpr;
    QPixmap m_on, m_off, m_unknown;
};
