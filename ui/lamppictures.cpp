#include "ui/lamppictures.h"

#include <QImageReader>

LampPictures::LampPictures(QSize lampSize, qreal devicePixelRatio)
    : m_size(lampSize), m_dpr(devicePixelRatio)
{}

QPixmap LampPictures::load(const QString& file, const QString& builtIn)
{
    QImageReader reader(file);
    // A lamp is tiny: refuse absurd picture sizes instead of allocating them.
    if (reader.canRead() && reader.size().isValid() && reader.size().width() <= 4096 &&
        reader.size().height() <= 4096) {
        const QImage img = reader.read();
        if (!img.isNull())
            return QPixmap::fromImage(img);
    }
    return QPixmap(builtIn);
}

QPixmap LampPictures::scaled(const QPixmap& p) const
{
    if (p.isNull())
        return p;
    // Stretched to the lamp's box whatever the picture's own size; alpha kept.
    QPixmap s = p.scaled(m_size * m_dpr, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    s.setDevicePixelRatio(m_dpr);
    return s;
}

const QPixmap& LampPictures::on()
{
    if (m_on.isNull())
        m_on = scaled(load(QStringLiteral("red_g.gif"), QStringLiteral(":/red_g.gif")));
    return m_on;
}

const QPixmap& LampPictures::off()
{
    if (m_off.isNull())
        m_off = scaled(load(QStringLiteral("red_wb.gif"), QStringLiteral(":/red_wb.gif")));
    return m_off;
}

const QPixmap& LampPictures::unknown()
{
    if (m_unknown.isNull())
        m_unknown = scaled(QPixmap(QStringLiteral(":/lamp_grey.gif")));
    return m_unknown;
}
