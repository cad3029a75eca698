// ReadLabels on a real file: the input becomes name.txt, with one run of a
// repeated byte the input places, so files past the reader's bounds (long
// lines, 192 KiB) are as easy to reach as short ones. What it returns must be
// DecodeLabels of what it is documented to read: the file up to the end of its
// 24th line, and no more than MaxLabelFileBytes.
#include "app/labels.h"
#include "fuzzcheck.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace {

QTemporaryDir* folder = nullptr;

QString shown(const QByteArray& bytes)
{
    return QStringLiteral("%1 bytes: ").arg(bytes.size()) +
           QString::fromLatin1(bytes.left(128).toHex(' '));
}

// The reader's bounds written out again: at most MaxLabelFileBytes, and
// nothing after the end of line 24 (CR LF, CR or LF). Left out of the coverage
// feedback, which is for the reader, and which made this loop the slowest part.
__attribute__((no_sanitize("coverage"))) QByteArray documentedPart(const QByteArray& file)
{
    QByteArray part = file.left(MaxLabelFileBytes);
    int ends = 0;
    for (qsizetype i = 0; i < part.size(); ++i) {
        if (part[i] != '\r' && part[i] != '\n')
            continue;
        if (part[i] == '\r' && i + 1 < part.size() && part[i + 1] == '\n')
            ++i;
        if (++ends == ChannelCount) {
            part.truncate(i + 1);
            break;
        }
    }
    return part;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    folder = new QTemporaryDir;
    FUZZ_CHECK(folder->isValid(), QString());
    std::atexit([] { delete folder; });
    // Nothing there, or a folder by that name: 24 empty labels.
    const QString missing = folder->filePath(QStringLiteral("missing.txt"));
    FUZZ_CHECK(ReadLabels(missing) == QStringList(ChannelCount), missing);
    FUZZ_CHECK(ReadLabels(folder->path()) == QStringList(ChannelCount), folder->path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Three bytes place a run, mostly short, now and then up to 256 KiB; the
    // rest is the file around it.
    if (size < 3 || size > 16384)
        return -1;
    const QByteArray text(reinterpret_cast<const char*>(data + 3), qsizetype(size - 3));
    const qsizetype at = (data[0] | data[1] << 8) % (text.size() + 1);
    const qsizetype runLength = data[2] < 192 ? data[2] * 16 : (data[2] - 191) * 4096;
    const char fill = at < text.size() ? text[at] : 'x';
    const QByteArray file = text.left(at) + QByteArray(runLength, fill) + text.mid(at);

    const QString path = folder->filePath(QStringLiteral("name.txt"));
    QFile out(path);
    FUZZ_CHECK(out.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                   out.write(file) == file.size(),
               path);
    out.close();

    const QStringList labels = ReadLabels(path);
    FUZZ_CHECK(labels == DecodeLabels(documentedPart(file)), shown(file));
    // Below the byte bound, reading stops only where nothing more counts.
    if (file.size() <= MaxLabelFileBytes)
        FUZZ_CHECK(labels == DecodeLabels(file), shown(file));
    return 0;
}
