#pragma once

#include "app/settings.h"
#include "sim/boxstate.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

class QCommandLineParser;

namespace zervalo::sim {

struct BoxOptions {
    QHostAddress address{QHostAddress::LocalHost};
    // UDP port; TCP listens on port + 2 .. port + 6. 0 picks free ports.
    quint16 port = DefaultBoxPort;
    // Independent boxes served by one process, each on its own block of ports
    // (see BoxUdpPort); the options below apply to every one.
    int boxes = 1;
    BoxModel model = BoxModel::Paired;
    int pressMs = 500;

    // Faults, all off by default.
    int delayMs = 0;
    int dropEvery = 0;
    std::optional<int> shortReply;
    std::optional<int> splitMs;
    int statusEveryMs = 0;
    int closeAfter = 0;
    int resetAfter = 0;

    // Flood: floodCount status datagrams of floodSize bytes to a loopback target.
    int floodCount = 0;
    QHostAddress floodAddress;
    quint16 floodPort = 0;
    int floodSize = ReplySize;
};

inline constexpr int MaxDatagram = 65507;
inline constexpr int MaxBoxes = 1000;
// Ports from one box's UDP port to the next one's: its own UDP and TCP ports
// and the unused one between them.
inline constexpr int BoxPortStride = TcpPortOffset + TcpPortCount;

// The UDP port of box `index` (0-based) when the first box has `base`; 0 (any
// free port) when base is 0. Its TCP ports follow it as for a single box.
constexpr quint16 BoxUdpPort(quint16 base, int index)
{
    return base == 0 ? 0 : quint16(base + BoxPortStride * index);
}

// Registers the options on a parser, with their --help texts.
void AddBoxOptions(QCommandLineParser& parser);

// Reads and checks the options of a parser that has parsed the arguments.
// Returns nothing and sets *error when a value is out of range.
std::optional<BoxOptions> BoxOptionsFrom(const QCommandLineParser& parser, QString* error);

// Parses arguments (without the program name) the way the program does.
std::optional<BoxOptions> ParseBoxArguments(const QStringList& arguments, QString* error);

// An IP address literal, or "localhost" for 127.0.0.1; never a name lookup.
std::optional<QHostAddress> ParseAddress(const QString& text);

// "ADDR:PORT" or "[V6]:PORT" with a loopback address and a port 1..65535.
// Anything else is refused: the flood goes nowhere but this machine.
std::optional<std::pair<QHostAddress, quint16>> ParseFloodTarget(const QString& text,
                                                                 QString* error);

} // namespace zervalo::sim
