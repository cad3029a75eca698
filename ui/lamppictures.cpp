#include "ui/lamppictures.h"

#include "app/regularfile.h"

#include <QBuffer>
#include <QImageReader>

LampPictures::LampPictures(QSize lampSize, qreal devicePixelRatio)
    : m_size(lampSize), m_dpr(devicePixelRatio)
{}

QImage LampPictures::readPicture(const QString& file)
{
    // Only a regular file of sane size is read: a FIFO would hold the window
    // at the first reply, a device or a huge file would flood it.
    const std::unique_ptr<QFile> f = OpenRegularFile(file);
    if (!f)
        return {};
    QByteArray bytes = f->read(MaxPictureBytes + 1);
    if (bytes.isEmpty() || bytes.size() > MaxPictureBytes)
        return {};
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // A lamp is tiny: refuse absurd picture sizes instead of allocating them.
    if (!reader.canRead() || !reader.size().isValid() || reader.size().width() > 4096 ||
        reader.size().height() > 4096)
        return {};
    return reader.read();
}

QPixmap LampPictures::load(const QString& file, const QString& builtIn)
{
    const QImage img = readPicture(file);
    return img.isNull() ? QPixmap(builtIn) : QPixmap::fromImage(img);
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
