#pragma once

#include <QFont>
#include <QFontDatabase>
#include <QStringList>

// The faces the window asks for, best first: a Song face, then any CJK face.
inline const QStringList& SongFaces()
{
    static const QStringList faces{
        QStringLiteral("SimSun"), QStringLiteral("宋体"), QStringLiteral("Noto Serif CJK SC"),
        QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Zen Hei")};
    return faces;
}

// What the window asks Qt for: the first of SongFaces() installed here, alone,
// which is the face the whole list would give. A list of several families
// makes Qt search fontconfig for fallbacks up front, for every size and
// script, and a missing family makes it search again; on a system without
// SimSun that was a tenth of the start-up's work. A glyph missing from the
// face still falls back to another one. The whole list when none is installed.
inline const QStringList& InstalledSongFaces()
{
    static const QStringList faces = [] {
        // families() rather than hasFamily(): that one asks fontconfig about
        // aliases for each name, which costs more than it saves here.
        const QStringList installed = QFontDatabase::families();
        for (const QString& face : SongFaces())
            if (installed.contains(face, Qt::CaseInsensitive))
                return QStringList{face};
        return SongFaces();
    }();
    return faces;
}

inline QFont songFont(double points)
{
    QFont f;
    f.setFamilies(InstalledSongFaces());
    f.setPointSizeF(points);
    f.setWeight(QFont::Normal);
    f.setItalic(false);
    f.setUnderline(false);
    // Small CJK text reads best snapped to the pixel grid, and whole-pixel
    // glyphs are rendered once each rather than at several subpixel offsets.
    f.setHintingPreference(QFont::PreferFullHinting);
    // Each character is drawn with its own glyph and advance, as the Windows
    // text the window was designed with is: Han and Latin text needs no
    // OpenType shaping, and the CJK faces' kerning would only narrow the Latin
    // pairs. Shaping a caption through those faces' large layout tables cost
    // more than any other step of laying the window out. Scripts that cannot
    // be drawn without shaping are still shaped.
    f.setStyleStrategy(QFont::PreferNoShaping);
    return f;
}
