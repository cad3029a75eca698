#include "app/channel.h"
#include "app/labels.h"
#include "fuzzcheck.h"

#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <QStringList>

#include <cstdint>

namespace {

QString shown(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.left(256).toHex(' '));
}

// The first 24 lines, whatever the line ends (CR LF, CR or LF), padded to 24.
QList<QByteArray> referenceLines(const QByteArray& body)
{
    QByteArray t = body;
    t.replace("\r\n", "\n");
    t.replace('\r', '\n');
    QList<QByteArray> lines = t.split('\n');
    if (lines.size() > ChannelCount)
        lines.resize(ChannelCount);
    while (lines.size() < ChannelCount)
        lines.append(QByteArray());
    return lines;
}

// A label is at most MaxLabelLength UTF-16 units and never ends in half a pair.
QString cut(QString label)
{
    if (label.size() > MaxLabelLength)
        label.truncate(label[MaxLabelLength - 1].isHighSurrogate() ? MaxLabelLength - 1
                                                                   : MaxLabelLength);
    return label;
}

// Whether every line is whole UTF-8 (a BOM inside a line is a character).
bool allUtf8(const QList<QByteArray>& lines)
{
    for (const QByteArray& line : lines) {
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString decoded = utf8.decode(line); // decoding happens on conversion
        if (utf8.hasError())
            return false;
    }
    return true;
}

void check(const QByteArray& bytes)
{
    const QStringList labels = DecodeLabels(bytes);
    FUZZ_CHECK(labels.size() == ChannelCount, shown(bytes));
    for (const QString& label : labels) {
        FUZZ_CHECK(!label.contains(u'\r') && !label.contains(u'\n'), shown(bytes));
        FUZZ_CHECK(label.size() <= MaxLabelLength, shown(bytes));
        FUZZ_CHECK(label.isEmpty() || !label.back().isHighSurrogate(), shown(bytes));
    }

    static const QByteArray bom("\xEF\xBB\xBF");
    const bool hasBom = bytes.startsWith(bom);
    const QList<QByteArray> lines = referenceLines(hasBom ? bytes.mid(bom.size()) : bytes);
    // Lines longer than MaxLabelLineBytes are looked at only in part; the
    // rest of the rule is checked where every line is whole.
    for (const QByteArray& line : lines)
        if (line.size() > MaxLabelLineBytes)
            return;
    // UTF-8 with a BOM or when all 24 lines are UTF-8, else GBK; ASCII reads
    // the same either way.
    const bool utf8 = hasBom || allUtf8(lines);
    QStringDecoder gbk("GBK", QStringDecoder::Flag::Stateless);
    for (int i = 0; i < ChannelCount; ++i) {
        QString expected;
        if (utf8 || !gbk.isValid()) {
            // A byte-order mark inside the file stays a character of its label.
            QStringDecoder d(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                       QStringDecoder::Flag::ConvertInitialBom);
            expected = utf8 ? d.decode(lines[i]) : QString::fromLatin1(lines[i]);
        } else {
            expected = gbk.decode(lines[i]);
        }
        FUZZ_CHECK(labels[i] == cut(expected), shown(bytes));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Label files are a few hundred bytes; a line past MaxLabelLineBytes takes
    // the cut-line path.
    if (size > 65536)
        return -1;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    check(bytes);
    // The same content behind a byte-order mark takes the other UTF-8 path.
    check(QByteArray("\xEF\xBB\xBF") + bytes);
    return 0;
}
