#include "app/channel.h"
#include "app/labels.h"
#include "fuzzcheck.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace {

QString shown(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.left(256).toHex(' '));
}

bool isAscii(const QByteArray& bytes)
{
    for (char c : bytes)
        if (quint8(c) >= 0x80)
            return false;
    return true;
}

// ASCII reads the same in UTF-8 and GBK, so for it the labels are simply the
// lines, whatever the line ends, padded or cut to 24.
QStringList referenceLabels(const QString& text)
{
    QString t = text;
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    t.replace(u'\r', u'\n');
    QStringList lines = t.split(u'\n');
    if (lines.size() > ChannelCount)
        lines.resize(ChannelCount);
    while (lines.size() < ChannelCount)
        lines.append(QString());
    return lines;
}

void check(const QByteArray& bytes)
{
    const QStringList labels = DecodeLabels(bytes);
    FUZZ_CHECK(labels.size() == ChannelCount, shown(bytes));
    for (const QString& label : labels)
        FUZZ_CHECK(!label.contains(u'\r') && !label.contains(u'\n'), shown(bytes));

    static const QByteArray bom("\xEF\xBB\xBF");
    const QByteArray body = bytes.startsWith(bom) ? bytes.mid(bom.size()) : bytes;
    if (isAscii(body))
        FUZZ_CHECK(labels == referenceLabels(QString::fromLatin1(body)), shown(bytes));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Label files are a few hundred bytes; ReadLabels caps far higher, but the
    // decoding paths are all reached with small inputs.
    if (size > 65536)
        return -1;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    check(bytes);
    // The same content behind a byte-order mark takes the other UTF-8 path.
    check(QByteArray("\xEF\xBB\xBF") + bytes);
    return 0;
}
