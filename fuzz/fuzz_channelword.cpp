// ChannelWord against the rule written out again: every key of every index
// 0..23 with the fuzzed channel count text, and one fuzzed index outside that
// range, as the click event's 16-bit value could carry.
#include "app/leadingnumber.h"
#include "fuzzcheck.h"
#include "link/commandwords.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <cstdint>
#include <cstring>

namespace {

// NN(n): at least two decimal digits, a leading zero below 10.
QByteArray twoDigits(int n)
{
    QByteArray digits = QByteArray::number(n);
    return digits.size() < 2 ? '0' + digits : digits;
}

// The command set's table: the press word in both modes; Single: "pwr_ch" and
// the channel number; Paired: unit floor(i / 2) + 1, "pwr_ch" for odd i and
// for even i "rst_ch" to switch on, "reset_ch" to switch off.
QByteArray expectedWord(ChannelKey key, int i, bool paired)
{
    if (key == ChannelKey::Press)
        return "call_" + twoDigits(i + 1) + "_apress";
    const bool on = key == ChannelKey::ForceOn;
    const QByteArray suffix = on ? "_on" : "_off";
    if (!paired)
        return "pwr_ch" + twoDigits(i + 1) + suffix;
    const QByteArray unit = twoDigits(i / 2 + 1);
    if (i % 2 == 1)
        return "pwr_ch" + unit + suffix;
    return (on ? "rst_ch" : "reset_ch") + unit + suffix;
}

QString shown(ChannelKey key, int index, const QString& text)
{
    return QStringLiteral("key %1 index %2 count \"%3\"").arg(int(key)).arg(index).arg(text);
}

bool isAsciiWord(const QByteArray& word)
{
    for (char c : word)
        if (quint8(c) <= 0x20 || quint8(c) >= 0x7F)
            return false;
    return !word.isEmpty();
}

const ChannelKey keys[] = {ChannelKey::Press, ChannelKey::ForceOn, ChannelKey::ForceOff};

void checkAllButtons(const QString& text)
{
    const bool paired = LeadingNumber(text) >= 24;
    QSet<QByteArray> words;
    for (ChannelKey key : keys) {
        for (int i = 0; i < ChannelCount; ++i) {
            const QByteArray word = ChannelWord(key, i, text);
            FUZZ_CHECK(word == expectedWord(key, i, paired), shown(key, i, text));
            words.insert(word);
        }
    }
    // 72 buttons, 72 different words in either mode.
    FUZZ_CHECK(words.size() == 3 * ChannelCount, text);
}

// Indices outside 0..23 never come from a button. A non-negative one follows
// the same rule; a negative one (whose unit and number the table does not
// define) must still give a word of the same shape and nothing undefined.
void checkOutOfRange(ChannelKey key, int index, const QString& text)
{
    const QByteArray word = ChannelWord(key, index, text);
    FUZZ_CHECK(isAsciiWord(word), shown(key, index, text));
    if (index >= 0) {
        FUZZ_CHECK(word == expectedWord(key, index, LeadingNumber(text) >= 24),
                   shown(key, index, text));
        return;
    }
    const bool press = key == ChannelKey::Press;
    FUZZ_CHECK(word.startsWith(press ? "call_" : "") &&
                   word.endsWith(press                        ? "_apress"
                                 : key == ChannelKey::ForceOn ? "_on"
                                                              : "_off"),
               shown(key, index, text));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FUZZ_CHECK(StatusWord() == "get_status", QString());
    FUZZ_CHECK(ResetWord() == "box_reset", QString());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A channel count box holds a few characters.
    if (size < 3 || size > 1024)
        return -1;
    std::int16_t index;
    std::memcpy(&index, data, sizeof index);
    const ChannelKey key = keys[data[2] % 3];
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data + 3), qsizetype(size - 3));
    checkAllButtons(text);
    checkOutOfRange(key, index, text);
    return 0;
}
