#include "sim/boxstate.h"

#include <array>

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
        const int channelRelay = nn >= 1 && nn <= RelayCount ? singleChannelRelay(nn - 1) : -1;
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
            const int relay = paired ? (nn >= 1 && nn <= RelayCount ? nn - 1 : -1) : channelRelay;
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

QList<QByteArray> SplitWords(QByteArrayView read)
{
    QList<QByteArray> words;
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
            words.append(read.sliced(unknownFrom, at - unknownFrom).toByteArray());
            unknownFrom = -1;
        }
        words.append(read.sliced(at, n).toByteArray());
        at += n;
    }
    if (unknownFrom >= 0)
        words.append(read.sliced(unknownFrom).toByteArray());
    return words;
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
