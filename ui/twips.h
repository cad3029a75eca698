#pragma once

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
