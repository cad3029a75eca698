#pragma once

#include "app/channel.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <cstdint>

namespace zervalo::sim {

// Paired: twelve units of a reset relay and a power relay. Single: up to 24
// channels, of which only the first four of every eight exist.
enum class BoxModel { Paired, Single };

// Fixed first eight bytes of every status reply; the panel only reads bytes 8..10.
inline constexpr QByteArrayView ReplyHeader{"ZVBOXST1"};
inline constexpr int ReplySize = 11;

// The relays and what the words do to them. No sockets, no timers: the server
// owns the press timing and asks for a relay's release when it is due.
class BoxState
{
public:
    enum class Kind { Unknown, Known };
    struct Outcome {
        Kind kind = Kind::Unknown;
        // The relay that a press word turned on, -1 for every other word.
        int pressedRelay = -1;
    };

    explicit BoxState(BoxModel model) : m_model(model) {}

    BoxModel model() const { return m_model; }

    // Applies one word and reports what it was.
    Outcome apply(QByteArrayView word);

    bool relay(int index) const { return (m_relays >> index) & 1u; }
    void setRelay(int index, bool on);
    void clear() { m_relays = 0; }
    // Bit i is relay i.
    std::uint32_t relays() const { return m_relays; }

    // Bytes 8, 9, 10 of a reply: byte (10 - j), bit k is relay 8j + k.
    QByteArray statusBytes() const;
    // Header and status bytes, ReplySize bytes in all.
    QByteArray reply() const;

private:
    // The relay a channel word acts on, -1 where the channel has none.
    int singleChannelRelay(int channel) const;

    BoxModel m_model;
    std::uint32_t m_relays = 0;
};

// A TCP read may hold several words run together. Known words are cut out
// where they stand; each stretch of other bytes between them is one unknown word.
QList<QByteArray> SplitWords(QByteArrayView read);

// Length of the known word that starts `text`, 0 if none does.
qsizetype KnownWordLength(QByteArrayView text);

// Whether `text` is the start of a known word but not a whole one, so that
// more bytes could still complete it.
bool IsPartialWord(QByteArrayView text);

// Cuts a TCP stream into words across reads. Words have no terminator and TCP
// may cut one anywhere, so the end of a read that could still grow into a known
// word is held back until the next read completes or refutes it, or until the
// owner stops waiting and takes it with flush(). What is held is shorter than the
// longest word, so a stream of any length keeps at most a few bytes here.
class WordSplitter
{
public:
    // The words that the bytes received so far complete, in order.
    QList<QByteArray> feed(QByteArrayView bytes);
    // What is held back, as one (unknown) word; nothing when nothing is held.
    QList<QByteArray> flush();
    bool holding() const { return !m_held.isEmpty(); }

private:
    QByteArray m_held;
};

// Printable ASCII as it is, everything else (and quote, backslash) escaped.
QByteArray EscapeWord(QByteArrayView word);

// "00 00 01": bytes 8, 9 and 10 in hex.
QByteArray StatusHex(const QByteArray& statusBytes);

} // namespace zervalo::sim
