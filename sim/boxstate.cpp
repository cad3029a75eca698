#include "sim/boxstate.h"

#include <algorithm>
#include <array>
#include <utility>

namespace zervalo::sim {

namespace {

enum class Action { PowerOn, PowerOff, ResetOn, ResetOff, Press, Status, BoxReset };

// A word is a prefix, optionally two decimal digits, and a suffix.
struct Shape {
    QByteArrayView prefix;
    QByteArrayView suffix;
    bool numbered;
    Action action;
};

constexpr std::array<Shape, 7> Shapes{{
    {"pwr_ch", "_on", true, Action::PowerOn},
    {"pwr_ch", "_off", true, Action::PowerOff},
    {"rst_ch", "_on", true, Action::ResetOn},
    {"reset_ch", "_off", true, Action::ResetOff},
    {"call_", "_apress", true, Action::Press},
    {"get_status", "", false, Action::Status},
    {"box_reset", "", false, Action::BoxReset},
}};

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Length of `shape` at the start of text, 0 if it is not there.
qsizetype matchAt(QByteArrayView text, const Shape& shape, int* number)
{
    if (!text.startsWith(shape.prefix))
        return 0;
    qsizetype at = shape.prefix.size();
    if (shape.numbered) {
        if (text.size() < at + 2 || !isDigit(text[at]) || !isDigit(text[at + 1]))
            return 0;
        *number = (text[at] - '0') * 10 + (text[at + 1] - '0');
        at += 2;
    }
    if (!text.sliced(at).startsWith(shape.suffix))
        return 0;
    return at + shape.suffix.size();
}

// Whether text is shorter than a whole word of `shape` and agrees with it as
// far as it goes.
bool startsShape(QByteArrayView text, const Shape& shape)
{
    const qsizetype digits = shape.numbered ? 2 : 0;
    if (text.size() >= shape.prefix.size() + digits + shape.suffix.size())
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i < shape.prefix.size()) {
            if (c != shape.prefix[i])
                return false;
        } else if (i < shape.prefix.size() + digits) {
            if (!isDigit(c))
                return false;
        } else if (c != shape.suffix[i - shape.prefix.size() - digits]) {
            return false;
        }
    }
    return true;
}

// "call_NN_apress" and "reset_chNN_off".
constexpr qsizetype longestWord()
{
    qsizetype n = 0;
    for (const Shape& shape : Shapes)
        n = std::max(n, shape.prefix.size() + (shape.numbered ? 2 : 0) + shape.suffix.size());
    return n;
}

// Cuts `read` into words and appends them. With holdPartial, an end of the read
// that could still grow into a known word is left out. Returns how much of
// `read` the words took.
qsizetype split(QByteArrayView read, bool holdPartial, QList<QByteArray>* words)
{
    qsizetype unknownFrom = -1;
    for (qsizetype at = 0; at < read.size();) {
        const qsizetype n = KnownWordLength(read.sliced(at));
        if (n == 0) {
            if (unknownFrom < 0)
                unknownFrom = at;
            ++at;
            continue;
        }
        if (unknownFrom >= 0) {
            words->append(read.sliced(unknownFrom, at - unknownFrom).toByteArray());
            unknownFrom = -1;
        }
        words->append(read.sliced(at, n).toByteArray());
        at += n;
    }
    qsizetype end = read.size();
    if (holdPartial && unknownFrom >= 0) {
        // Only the trailing unknown stretch can hold the start of a word: a
        // known word at the end is whole, since no word begins another.
        for (qsizetype p = qMax(unknownFrom, read.size() - longestWord() + 1); p < end; ++p) {
            if (IsPartialWord(read.sliced(p))) {
                end = p;
                break;
            }
        }
    }
    if (unknownFrom >= 0 && unknownFrom < end)
        words->append(read.sliced(unknownFrom, end - unknownFrom).toByteArray());
    return end;
}

} // namespace

BoxState::Outcome BoxState::apply(QByteArrayView word)
{
    for (const Shape& shape : Shapes) {
        int nn = 0;
        if (matchAt(word, shape, &nn) != word.size())
            continue;
        Outcome outcome{Kind::Known, -1};
        const bool paired = m_model == BoxModel::Paired;
        // Words for units or channels the box lacks are answered but change nothing.
        const bool pairedUnit = nn >= 1 && nn <= 12;
        const int channelRelay = nn >= 1 && nn <= ChannelCount ? singleChannelRelay(nn - 1) : -1;
        switch (shape.action) {
        case Action::PowerOn:
        case Action::PowerOff: {
            const int relay = paired ? (pairedUnit ? 2 * (nn - 1) + 1 : -1) : channelRelay;
            if (relay >= 0)
                setRelay(relay, shape.action == Action::PowerOn);
            break;
        }
        case Action::ResetOn:
        case Action::ResetOff:
            if (paired && pairedUnit)
                setRelay(2 * (nn - 1), shape.action == Action::ResetOn);
            break;
        case Action::Press: {
            // The relay behind the panel's lamp NN.
            const int relay = paired ? (nn >= 1 && nn <= ChannelCount ? nn - 1 : -1) : channelRelay;
            if (relay >= 0) {
                setRelay(relay, true);
                outcome.pressedRelay = relay;
            }
            break;
        }
        case Action::Status:
            break;
        case Action::BoxReset:
            clear();
            break;
        }
        return outcome;
    }
    return {};
}

int BoxState::singleChannelRelay(int channel) const
{
    const int group = channel / 8, slot = channel % 8;
    if (slot >= 4)
        return -1;
    // The panel shows a single channel on the even bits of its group's byte.
    return 8 * group + 2 * slot;
}

void BoxState::setRelay(int index, bool on)
{
    const std::uint32_t bit = 1u << index;
    m_relays = on ? (m_relays | bit) : (m_relays & ~bit);
}

QByteArray BoxState::statusBytes() const
{
    QByteArray bytes(3, '\0');
    for (int j = 0; j < 3; ++j)
        bytes[2 - j] = char((m_relays >> (8 * j)) & 0xFF);
    return bytes;
}

QByteArray BoxState::reply() const
{
    return ReplyHeader.toByteArray() + statusBytes();
}

qsizetype KnownWordLength(QByteArrayView text)
{
    for (const Shape& shape : Shapes) {
        int nn = 0;
        if (const qsizetype n = matchAt(text, shape, &nn))
            return n;
    }
    return 0;
}

bool IsPartialWord(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (const Shape& shape : Shapes) {
        if (startsShape(text, shape))
            return true;
    }
    return false;
}

QList<QByteArray> SplitWords(QByteArrayView read)
{
    QList<QByteArray> words;
    split(read, false, &words);
    return words;
}

QList<QByteArray> WordSplitter::feed(QByteArrayView bytes)
{
    m_held.append(bytes);
    QList<QByteArray> words;
    m_held.remove(0, split(m_held, true, &words));
    return words;
}

QList<QByteArray> WordSplitter::flush()
{
    if (m_held.isEmpty())
        return {};
    return {std::exchange(m_held, {})};
}

QByteArray EscapeWord(QByteArrayView word)
{
    QByteArray out;
    out.reserve(word.size());
    for (const char c : word) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u >= 0x20 && u < 0x7F) {
            out += c;
        } else {
            out += "\\x";
            out += QByteArray::number(u, 16).rightJustified(2, '0');
        }
    }
    return out;
}

QByteArray StatusHex(const QByteArray& statusBytes)
{
    return statusBytes.toHex(' ');
}

} // namespace zervalo::sim
