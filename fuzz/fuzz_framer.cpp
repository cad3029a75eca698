// The service's request framer on any byte stream: it never crashes, and its
// verdict does not depend on how the stream is cut into reads.
#include "daemon/requestframer.h"
#include "fuzzcheck.h"

#include <cstdint>

namespace {

constexpr qint64 MaxHead = 1024;
constexpr qint64 MaxBody = 256;

struct Verdict {
    int status = 0;
    qint64 requests = 0;
    bool inRequest = false;
    bool upgraded = false;
    bool operator==(const Verdict&) const = default;
};

template <typename Cut> Verdict run(const QByteArray& bytes, Cut nextPiece)
{
    RequestFramer f(MaxHead, MaxBody);
    Verdict v;
    qsizetype pos = 0;
    while (pos < bytes.size()) {
        const qsizetype n = std::min<qsizetype>(nextPiece(), bytes.size() - pos);
        if (const auto refusal = f.feed(QByteArrayView(bytes).sliced(pos, n))) {
            v.status = refusal->status;
            FUZZ_CHECK(!refusal->why.isEmpty(), QString::fromLatin1(bytes.toHex()));
            break;
        }
        pos += n;
    }
    v.requests = f.requests();
    v.inRequest = v.status == 0 && f.inRequest();
    v.upgraded = f.upgraded();
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte seeds the cutting; the rest is the stream.
    const unsigned seed = data[0];
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    const Verdict whole = run(bytes, [&] { return bytes.size() + 1; });
    const Verdict byByte = run(bytes, [] { return qsizetype(1); });
    unsigned state = seed;
    const Verdict pieces = run(bytes, [&] {
        state = state * 1103515245u + 12345u;
        return qsizetype(1 + (state >> 16) % 97);
    });
    const QString shown = QString::fromLatin1(bytes.left(256).toHex(' '));
    FUZZ_CHECK(whole == byByte, shown);
    FUZZ_CHECK(whole == pieces, shown);
    // Every whole request took at least its request line and the blank line.
    FUZZ_CHECK(whole.requests * 18 <= bytes.size(), shown);
    if (whole.status)
        FUZZ_CHECK(whole.status == 400 || whole.status == 411 || whole.status == 413 ||
                       whole.status == 431 || whole.status == 501 || whole.status == 505,
                   shown);
    return 0;
}
