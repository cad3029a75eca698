// The simulator's options: ParseBoxArguments on argument lists, ParseAddress
// and ParseFloodTarget on single texts. Whatever is accepted must be in range,
// and a flood must never aim anywhere but loopback.
#include "fuzzcheck.h"
#include "sim/boxoptions.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

using namespace zervalo::sim;

namespace {

void checkOptions(const QStringList& arguments)
{
    const QString shown = arguments.join(u'|');
    QString error;
    const auto options = ParseBoxArguments(arguments, &error);
    FUZZ_CHECK(options.has_value() == error.isEmpty(), shown);
    QString again;
    FUZZ_CHECK(ParseBoxArguments(arguments, &again).has_value() == options.has_value(), shown);
    FUZZ_CHECK(again == error, shown);
    if (!options)
        return;
    const BoxOptions& o = *options;
    FUZZ_CHECK(!o.address.isNull(), shown);
    FUZZ_CHECK(o.port <= 65535 - TcpPortOffset - TcpPortCount + 1, shown);
    FUZZ_CHECK(o.boxes >= 1 && o.boxes <= MaxBoxes, shown);
    // Every port of the last box exists.
    FUZZ_CHECK(o.port == 0 || o.port + BoxPortStride * o.boxes - 1 <= 65535, shown);
    FUZZ_CHECK(o.pressMs >= 0 && o.pressMs <= 3'600'000, shown);
    FUZZ_CHECK(o.delayMs >= 0 && o.delayMs <= 60'000, shown);
    FUZZ_CHECK(o.dropEvery >= 0, shown);
    FUZZ_CHECK(!o.shortReply || (*o.shortReply >= 0 && *o.shortReply < ReplySize), shown);
    FUZZ_CHECK(!o.splitMs || (*o.splitMs >= 0 && *o.splitMs <= 60'000), shown);
    FUZZ_CHECK(o.statusEveryMs >= 0 && o.closeAfter >= 0 && o.resetAfter >= 0, shown);
    FUZZ_CHECK(o.closeAfter == 0 || o.resetAfter == 0, shown);
    FUZZ_CHECK(o.floodSize >= 1 && o.floodSize <= MaxDatagram, shown);
    FUZZ_CHECK(o.floodCount >= 0 && o.floodCount <= 100'000'000, shown);
    if (o.floodCount > 0) {
        FUZZ_CHECK(o.boxes == 1, shown);
        FUZZ_CHECK(o.floodAddress.isLoopback() && o.floodPort != 0, shown);
        FUZZ_CHECK(o.address == QHostAddress(QHostAddress::Any) ||
                       o.address.protocol() == o.floodAddress.protocol(),
                   shown);
    } else {
        FUZZ_CHECK(o.floodAddress.isNull() && o.floodPort == 0, shown);
    }
}

void checkTexts(const QString& text)
{
    if (const auto address = ParseAddress(text)) {
        FUZZ_CHECK(!address->isNull(), text);
        // What the box prints of an address reads back as the same address.
        FUZZ_CHECK(ParseAddress(address->toString()) == address, text);
    }
    QString error;
    const auto target = ParseFloodTarget(text, &error);
    FUZZ_CHECK(target.has_value() == error.isEmpty(), text);
    if (target) {
        FUZZ_CHECK(target->first.isLoopback(), text);
        FUZZ_CHECK(target->second != 0, text);
        const QString host = target->first.protocol() == QAbstractSocket::IPv6Protocol
                                 ? u'[' + target->first.toString() + u']'
                                 : target->first.toString();
        QString again;
        const auto reread = ParseFloodTarget(host + u':' + QString::number(target->second), &again);
        FUZZ_CHECK(reread == target, text);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A command line is bounded by the system; 4 KiB holds every option many times.
    if (size > 4096)
        return -1;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    // One argument a line, as the program gets them from the system.
    QStringList arguments = text.split(u'\n');
    if (arguments.size() > 64)
        return -1;
    if (arguments.size() == 1 && arguments[0].isEmpty())
        arguments.clear();
    checkOptions(arguments);
    for (const QString& argument : std::as_const(arguments))
        checkTexts(argument);
    return 0;
}
