#pragma once

#include <QFont>
#include <QRect>

// The window is designed in twips; 15 twips make one device-independent pixel,
// so Qt's high-DPI scaling keeps the proportions.
constexpr int tw(int twips)
{
    return (twips + 7) / 15;
}

inline QRect twRect(int left, int top, int width, int height)
{
    return QRect(tw(left), tw(top), tw(width), tw(height));
}

// A Song face where one is installed, then any CJK face.
inline QFont songFont(double points)
{
    QFont f;
    f.setFamilies({QStringLiteral("SimSun"), QStringLiteral("宋体"),
                   QStringLiteral("Noto Serif CJK SC"), QStringLiteral("Noto Sans CJK SC"),
                   QStringLiteral("WenQuanYi Zen Hei")});
    f.setPointSizeF(points);
    f.setWeight(QFont::Normal);
    f.setItalic(false);
    f.setUnderline(false);
    // Small CJK text reads best snapped to the pixel grid, and whole-pixel
    // glyphs are rendered once each rather than at several subpixel offsets.
    f.setHintingPreference(QFont::PreferFullHinting);
    return f;
}
