#include "ui/captionwrap.h"

#include <algorithm>

namespace {

// Whether a character belongs to a run of Latin letters and digits, which a
// caption keeps on one line where it can.
bool inLatinRun(QChar c)
{
    return c.isDigit() || c.script() == QChar::Script_Latin;
}

// The pieces a caption may be broken between: a run of Latin letters and
// digits, a blank, or any other character (a Han character) on its own.
QStringList breakPieces(QStringView text)
{
    QStringList pieces;
    for (qsizetype i = 0; i < text.size();) {
        qsizetype j = i + 1;
        if (inLatinRun(text[i]))
            while (j < text.size() && inLatinRun(text[j]))
                ++j;
        else if (text[i].isHighSurrogate() && j < text.size() && text[j].isLowSurrogate())
            ++j;
        pieces << text.sliced(i, j - i).toString();
        i = j;
    }
    return pieces;
}

// Fills at most `maxLines` lines of `width` with the pieces, as many on each
// line as fit; empty when they need more lines. A piece wider than a whole
// line is broken between its characters; a blank where a line breaks is
// dropped, as are blanks at the end of a line.
QStringList fillLines(const QStringList& pieces, const QFontMetricsF& fm, qreal width, int maxLines)
{
    QStringList lines{QString()};
    auto fits = [&](const QString& s) { return fm.horizontalAdvance(s) <= width; };
    auto endLine = [&] {
        while (lines.last().endsWith(u' '))
            lines.last().chop(1);
        lines << QString();
        return lines.size() <= maxLines;
    };
    for (const QString& piece : pieces) {
        QString& line = lines.last();
        if (fits(line + piece)) {
            if (piece != u" " || !line.isEmpty() || lines.size() == 1)
                line += piece;
            continue;
        }
        if (!line.isEmpty() && !endLine())
            return {};
        if (piece == u" ")
            continue;
        if (fits(piece)) {
            lines.last() = piece;
            continue;
        }
        for (QChar c : piece) {
            if (!fits(lines.last() + c) && !lines.last().isEmpty() && !endLine())
                return {};
            lines.last() += c;
        }
    }
    while (lines.last().endsWith(u' '))
        lines.last().chop(1);
    return lines;
}

} // namespace

QStringList CaptionLines(const QString& caption, qsizetype labelLength, const QFontMetricsF& fm,
                         qreal width)
{
    constexpr int kMaxLines = 2;
    if (fm.horizontalAdvance(caption) <= width)
        return {caption};
    const QStringView tail = QStringView(caption).sliced(labelLength);
    const QStringView number = tail.left(std::max<qsizetype>(tail.size() - 2, 0));
    const QStringView action = tail.sliced(number.size());
    auto piecesWith = [&](QStringView label, bool shortened) {
        QStringList pieces = breakPieces(label);
        if (shortened)
            pieces << QStringLiteral("…");
        // A label ending in Latin letters or digits runs on into the number,
        // and stays with it when the two fit on a line.
        if (!number.isEmpty()) {
            const QString joined = pieces.isEmpty() ? QString() : pieces.last() + number.toString();
            if (!shortened && !pieces.isEmpty() && inLatinRun(pieces.last().back()) &&
                fm.horizontalAdvance(joined) <= width)
                pieces.last() = joined;
            else
                pieces << number.toString();
        }
        if (!action.isEmpty())
            pieces << action.toString();
        return pieces;
    };
    const QStringView label = QStringView(caption).left(labelLength);
    QStringList lines = fillLines(piecesWith(label, false), fm, width, kMaxLines);
    // Two lines hold no more characters than there are pixels in one, so a
    // longer label need not be tried.
    qsizetype keep = std::min<qsizetype>(label.size(), qsizetype(width));
    while (lines.isEmpty() && keep > 0) {
        --keep;
        if (keep > 0 && label[keep - 1].isHighSurrogate())
            --keep;
        lines = fillLines(piecesWith(label.left(keep), true), fm, width, kMaxLines);
    }
    return lines.isEmpty() ? QStringList{tail.toString()} : lines;
}
