#include "app/labels.h"

#include "app/channel.h"

#include <QFile>
#include <QStringDecoder>

namespace {

QString decodeText(const QByteArray& bytes)
{
    static const QByteArray bom("\xEF\xBB\xBF");
    if (bytes.startsWith(bom))
        return QString::fromUtf8(bytes.mid(bom.size()));
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    QStringDecoder gbk("GBK");
    if (!gbk.isValid()) // no codec on this system: better mojibake-free Latin-1 than nothing
        return QString::fromLatin1(bytes);
    return gbk.decode(bytes);
}

} // namespace

QStringList DecodeLabels(const QByteArray& fileBytes)
{
    const QString text = decodeText(fileBytes);
    QStringList labels;
    labels.reserve(ChannelCount);
    qsizetype start = 0;
    const qsizetype n = text.size();
    while (labels.size() < ChannelCount && start < n) {
        qsizetype end = start;
        while (end < n && text[end] != u'\r' && text[end] != u'\n')
            ++end;
        labels.append(text.mid(start, end - start));
        if (end < n && text[end] == u'\r' && end + 1 < n && text[end + 1] == u'\n')
            end += 2;
        else if (end < n)
            end += 1;
        start = end;
    }
    while (labels.size() < ChannelCount)
        labels.append(QString());
    return labels;
}

QStringList ReadLabels(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return DecodeLabels({});
    // Lines past the 24th are never used; a label file is a few hundred bytes,
    // so cap what is read against a huge or endless file.
    return DecodeLabels(f.read(16 << 20));
}
