#include "app/labels.h"

#include "app/regularfile.h"

#include <QByteArrayView>
#include <QList>
#include <QStringDecoder>

#include <algorithm>

namespace {

struct Line {
    QByteArrayView bytes; // at most MaxLabelLineBytes
    bool cut;             // the line goes on past them
};

// The first 24 lines, without their line ends.
QList<Line> firstLines(QByteArrayView bytes)
{
    QList<Line> lines;
    qsizetype start = 0;
    const qsizetype n = bytes.size();
    while (lines.size() < ChannelCount && start < n) {
        qsizetype end = start;
        while (end < n && bytes[end] != '\r' && bytes[end] != '\n')
            ++end;
        const qsizetype kept = qMin(end - start, MaxLabelLineBytes);
        lines.append({bytes.sliced(start, kept), kept < end - start});
        if (end < n && bytes[end] == '\r' && end + 1 < n && bytes[end + 1] == '\n')
            end += 2;
        else if (end < n)
            end += 1;
        start = end;
    }
    return lines;
}

QStringList asUtf8(const QList<Line>& lines, bool* valid)
{
    QStringList labels;
    *valid = true;
    for (const Line& line : lines) {
        // A cut line may end inside a character; that end is never shown, so a
        // stateful decoder leaves it out instead of counting it as an error.
        // A byte-order mark inside the file stays a character of its label.
        const auto flags =
            line.cut ? QStringDecoder::Flag::ConvertInitialBom
                     : QStringDecoder::Flag::ConvertInitialBom | QStringDecoder::Flag::Stateless;
        QStringDecoder utf8(QStringDecoder::Utf8, flags);
        labels.append(utf8.decode(line.bytes));
        *valid = *valid && !utf8.hasError();
    }
    return labels;
}

QStringList asGbk(const QList<Line>& lines)
{
    QStringList labels;
    for (const Line& line : lines) {
        QStringDecoder gbk("GBK", QStringDecoder::Flag::Stateless);
        // No codec on this system: better mojibake-free Latin-1 than nothing.
        labels.append(gbk.isValid() ? gbk.decode(line.bytes) : QString::fromLatin1(line.bytes));
    }
    return labels;
}

void cutToLength(QString* label)
{
    if (label->size() <= MaxLabelLength)
        return;
    qsizetype n = MaxLabelLength;
    if (label->at(n - 1).isHighSurrogate()) // never half a character
        --n;
    label->truncate(n);
}

} // namespace

QStringList DecodeLabels(const QByteArray& fileBytes)
{
    static const QByteArray bom("\xEF\xBB\xBF");
    const bool hasBom = fileBytes.startsWith(bom);
    const QList<Line> lines = firstLines(QByteArrayView(fileBytes).sliced(hasBom ? bom.size() : 0));
    // The code page is chosen from the lines that become labels: whatever
    // follows line 24 has no say.
    bool utf8 = false;
    QStringList labels = asUtf8(lines, &utf8);
    if (!utf8 && !hasBom)
        labels = asGbk(lines);
    for (QString& label : labels)
        cutToLength(&label);
    while (labels.size() < ChannelCount)
        labels.append(QString());
    return labels;
}

QStringList ReadLabels(const QString& path)
{
    const std::unique_ptr<QFile> file = OpenRegularFile(path);
    if (!file)
        return DecodeLabels({});
    QByteArray bytes;
    int lineEnds = 0;
    bool afterCr = false;
    while (lineEnds < ChannelCount && bytes.size() < MaxLabelFileBytes) {
        QByteArray chunk = file->read(qMin<qint64>(4096, MaxLabelFileBytes - bytes.size()));
        if (chunk.isEmpty())
            break;
        for (qsizetype i = 0; i < chunk.size() && lineEnds < ChannelCount; ++i) {
            const char c = chunk[i];
            if (c == '\r' || (c == '\n' && !afterCr)) {
                // Nothing after the end of line 24 is kept.
                if (++lineEnds == ChannelCount)
                    chunk.truncate(i + 1);
            }
            afterCr = c == '\r';
        }
        bytes += chunk;
    }
    return DecodeLabels(bytes);
}

int ResolveChannel(const QString& text, const QStringList& labels, QString* error)
{
    const QString t = text.trimmed();
    const bool number =
        !t.isEmpty() && std::all_of(t.begin(), t.end(), [](QChar c) { return c.isDigit(); });
    const bool digits = number && t.size() <= 2;
    if (digits) {
        const int n = t.toInt();
        if (n >= 1 && n <= ChannelCount)
            return n - 1;
    }
    QList<int> matches;
    QStringList named;
    for (int i = 0; i < labels.size() && i < ChannelCount; ++i) {
        const QString label = labels[i].trimmed();
        if (label.isEmpty())
            continue;
        named << QStringLiteral("%1 %2").arg(TwoDigits(i + 1), label);
        if (!t.isEmpty() && label == t)
            matches << i;
    }
    if (matches.size() == 1)
        return matches.first();
    if (matches.size() > 1) {
        QStringList which;
        for (int i : std::as_const(matches))
            which << TwoDigits(i + 1);
        *error = QStringLiteral("channel \"%1\" names more than one channel: %2")
                     .arg(text, which.join(QStringLiteral(", ")));
    } else if (number) {
        // A number is never a label's misspelling: the candidates would not help.
        *error = QStringLiteral("channel %1 is outside 1 to %2").arg(t).arg(ChannelCount);
    } else if (named.isEmpty()) {
        *error =
            QStringLiteral("channel \"%1\" is neither a number 1 to 24 nor a label (no labels)")
                .arg(text);
    } else {
        *error =
            QStringLiteral("channel \"%1\" is neither a number 1 to 24 nor a label; labels: %2")
                .arg(text, named.join(QStringLiteral(", ")));
    }
    return -1;
}
