// The simulator's word handling: SplitWords on one read, WordSplitter on the
// same bytes cut into reads, BoxState::apply on every word, EscapeWord for its
// log line.
#include "fuzzcheck.h"
#include "sim/boxstate.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QString>

#include <cstdint>

using namespace zervalo::sim;

namespace {

// The shortest and longest command words: "box_reset" and "call_NN_apress".
constexpr qsizetype ShortestWord = 9;
constexpr qsizetype LongestWord = 14;

QString shown(QByteArrayView bytes)
{
    return QString::fromLatin1(bytes.toByteArray().left(256).toHex(' '));
}

bool isKnown(const QByteArray& word)
{
    return KnownWordLength(word) == word.size();
}

QByteArrayList knownOnly(const QByteArrayList& words)
{
    QByteArrayList known;
    for (const QByteArray& word : words)
        if (isKnown(word))
            known.append(word);
    return known;
}

void checkSplit(const QByteArray& read, const QByteArrayList& words)
{
    FUZZ_CHECK(words.join() == read, shown(read));
    bool lastUnknown = false;
    for (const QByteArray& word : words) {
        FUZZ_CHECK(!word.isEmpty(), shown(read));
        const bool known = isKnown(word);
        if (known) {
            FUZZ_CHECK(word.size() >= ShortestWord && word.size() <= LongestWord, shown(read));
        } else {
            // An unknown word has no known word starting anywhere in it, and
            // two never follow each other: they would be one stretch.
            FUZZ_CHECK(!lastUnknown, shown(read));
            for (qsizetype at = 0; at < word.size(); ++at)
                FUZZ_CHECK(KnownWordLength(QByteArrayView(word).sliced(at)) == 0, shown(read));
        }
        lastUnknown = !known;
    }
}

// Cuts `read` into pieces whose lengths come from `cuts` (one byte each when
// it is empty), feeds them in order, and checks that the stream gives the
// known words that one read gives.
void checkStream(QByteArrayView read, QByteArrayView cuts, const QByteArrayList& oneRead)
{
    WordSplitter splitter;
    QByteArrayList words;
    qsizetype fed = 0, emitted = 0;
    for (qsizetype i = 0; fed < read.size(); ++i) {
        const qsizetype piece = cuts.isEmpty() ? 1 : 1 + quint8(cuts[i % cuts.size()]) % 16;
        const QByteArrayView bytes = read.sliced(fed, qMin(piece, read.size() - fed));
        fed += bytes.size();
        const QByteArrayList got = splitter.feed(bytes);
        for (const QByteArray& word : got) {
            FUZZ_CHECK(!word.isEmpty(), shown(read));
            emitted += word.size();
        }
        words += got;
        // What is held back is the start of one word, never more.
        FUZZ_CHECK(fed - emitted < LongestWord, shown(read));
        FUZZ_CHECK(splitter.holding() == (fed != emitted), shown(read));
        if (splitter.holding())
            FUZZ_CHECK(IsPartialWord(read.sliced(emitted, fed - emitted)), shown(read));
    }
    const QByteArrayList rest = splitter.flush();
    FUZZ_CHECK(rest.size() <= 1 && !splitter.holding(), shown(read));
    words += rest;
    FUZZ_CHECK(words.join() == read, shown(read));
    FUZZ_CHECK(knownOnly(words) == knownOnly(oneRead), shown(read));
}

void checkApply(BoxModel model, const QByteArrayList& words)
{
    BoxState box(model);
    // Single channels sit on the even bits of each status byte.
    const std::uint32_t possible = model == BoxModel::Paired ? 0xFFFFFF : 0x555555;
    for (const QByteArray& word : words) {
        const std::uint32_t before = box.relays();
        const BoxState::Outcome outcome = box.apply(word);
        const bool known = outcome.kind == BoxState::Kind::Known;
        FUZZ_CHECK(known == isKnown(word), shown(word));
        FUZZ_CHECK((box.relays() & ~possible) == 0, shown(word));
        FUZZ_CHECK(outcome.pressedRelay >= -1 && outcome.pressedRelay < ChannelCount, shown(word));
        if (outcome.pressedRelay >= 0)
            FUZZ_CHECK(box.relay(outcome.pressedRelay) && word.startsWith("call_"), shown(word));
        if (!known || word == "get_status")
            FUZZ_CHECK(box.relays() == before, shown(word));
        if (known && word == "box_reset")
            FUZZ_CHECK(box.relays() == 0, shown(word));

        const QByteArray reply = box.reply();
        FUZZ_CHECK(reply.size() == ReplySize && reply.startsWith(ReplyHeader), shown(word));
        for (int i = 0; i < ChannelCount; ++i) {
            const bool bit = (quint8(reply[10 - i / 8]) >> (i % 8)) & 1;
            FUZZ_CHECK(bit == box.relay(i), shown(word));
        }
    }
}

void checkEscape(const QByteArray& word)
{
    const QByteArray escaped = EscapeWord(word);
    FUZZ_CHECK(escaped.size() >= word.size(), shown(word));
    for (const char c : escaped)
        FUZZ_CHECK(quint8(c) >= 0x20 && quint8(c) < 0x7F, shown(word));
    // Undoing the escapes gives the word back.
    QByteArray back;
    for (qsizetype i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '\\') {
            back += escaped[i];
        } else if (escaped[i + 1] == 'x') {
            back += char(escaped.mid(i + 2, 2).toUInt(nullptr, 16));
            i += 3;
        } else {
            back += escaped[++i];
        }
    }
    FUZZ_CHECK(back == word, shown(word));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A TCP read of the simulator is at most 64 KiB; the word shapes are all
    // reached with far less.
    if (size > 65536)
        return -1;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QByteArrayList words = SplitWords(bytes);
    checkSplit(bytes, words);

    // The stream the same bytes make when TCP cuts them: in pieces whose
    // lengths the input's own bytes choose, and at every byte over its start.
    checkStream(bytes, QByteArrayView(bytes).first(qMin<qsizetype>(16, bytes.size())), words);
    const QByteArrayView start = QByteArrayView(bytes).first(qMin<qsizetype>(48, bytes.size()));
    checkStream(start, {}, SplitWords(start));

    for (const BoxModel model : {BoxModel::Paired, BoxModel::Single}) {
        checkApply(model, words);
        // A UDP datagram is one word, whatever it holds.
        checkApply(model, {bytes});
    }
    checkEscape(bytes.left(4096));
    return 0;
}
