/*
 * Declares the simulator's command-line options and turns a parsed command line into a checked
 * BoxOptions. AddBoxOptions registers every option on a QCommandLineParser. Once the parser has
 * read the arguments, BoxOptionsFrom reads each value against its range, starting from BoxOptions'
 * defaults, and then refuses combinations that do not go together. ParseBoxArguments runs both
 * steps on a bare argument list. ParseAddress and ParseFloodTarget accept only literal addresses,
 * so no option ever waits on a name lookup, and the flood target must be loopback.
 */
#include "sim/boxoptions.h"

#include "app/numberoption.h"

#include <QCommandLineParser>

namespace zervalo::sim {

namespace {

// Upper bound for the counting options that have no natural limit: the drop, close and reset
// counts.
constexpr int Unbounded = 1'000'000'000;

// Reads a whole-number option into *out when it was given.
bool readOptionalInt(const QCommandLineParser& parser, const QString& name, int min, int max,
                     std::optional<int>* out, QString* error)
{
    // *out stays empty when the option is absent, so an unset optional means the fault is off,
    // distinct from a given 0 (for --short-reply, an empty reply).
    int value = 0;
    if (!parser.isSet(name))
        return true;
    if (!ReadNumberOption(parser, name, min, max, &value, error))
        return false;
    *out = value;
    return true;
}

} // namespace

void AddBoxOptions(QCommandLineParser& parser)
{
    // An empty value name makes a flag such as --paired; a given one makes an option that takes a
    // value.
    auto add = [&parser](const QString& name, const QString& help, const QString& value = {},
                         const QString& fallback = {}) {
        parser.addOption(QCommandLineOption(name, help, value, fallback));
    };
    const QString n = QStringLiteral("N");
    add(QStringLiteral("address"),
        QStringLiteral("Listen on address A, an IP address or localhost (default 127.0.0.1)."),
        QStringLiteral("A"));
    add(QStringLiteral("port"),
        QStringLiteral("UDP port P (default %1); TCP listens on P+%2 .. P+%3. With 0, every socket "
                       "takes a free port. The first line printed lists them: "
                       "\"listening udp=U tcp=T1,T2,T3,T4,T5\".")
            .arg(DefaultBoxPort)
            .arg(TcpPortOffset)
            .arg(TcpPortOffset + TcpPortCount - 1),
        QStringLiteral("P"));
    add(QStringLiteral("boxes"),
        QStringLiteral("Serve N independent boxes, 1..1000 (default 1). Box K (0-based) has UDP "
                       "port P+7K and TCP ports P+7K+2 .. P+7K+6; each has its own relays and "
                       "the same faults. With more than one, the first N lines are "
                       "\"listening box=K udp=U tcp=T1,T2,T3,T4,T5\" and every log line says "
                       "box=K after the time."),
        n);
    add(QStringLiteral("paired"), QStringLiteral("Twelve units of reset + power relay (default)."));
    add(QStringLiteral("single"),
        QStringLiteral("Single channels: pwr_chNN for channels whose (NN-1) mod 8 < 4."));
    add(QStringLiteral("press-ms"),
        QStringLiteral("How long call_NN_apress holds its relay on (default 500)."), n);
    add(QStringLiteral("delay-ms"), QStringLiteral("Fault: send every reply N ms late."), n);
    add(QStringLiteral("drop-every"), QStringLiteral("Fault: send no reply to every N-th word."),
        n);
    add(QStringLiteral("short-reply"),
        QStringLiteral("Fault: replies carry only their first N bytes (0..10)."), n);
    add(QStringLiteral("split-ms"),
        QStringLiteral("Fault: write each TCP reply as two segments, N ms apart."), n);
    add(QStringLiteral("status-every"),
        QStringLiteral("Send the status unasked every N ms, over UDP to the last peer heard "
                       "from and to every TCP client."),
        n);
    add(QStringLiteral("close-after"),
        QStringLiteral("Fault: close a TCP connection gracefully after its N-th reply."), n);
    add(QStringLiteral("reset-after"),
        QStringLiteral("Fault: reset (RST) a TCP connection after its N-th reply."), n);
    add(QStringLiteral("flood"),
        QStringLiteral(
            "Send N status datagrams to --flood-to from the UDP port, paced so that "
            "a reader keeping up loses none, then print \"flood done sent=N\" and exit."),
        n);
    add(QStringLiteral("flood-to"),
        QStringLiteral("Flood target ADDR:PORT ([ADDR]:PORT for IPv6); loopback only."),
        QStringLiteral("ADDR:PORT"));
    add(QStringLiteral("flood-size"),
        QStringLiteral("Flood datagram size in bytes, 1..65507 (default 11): the status reply, "
                       "cut or padded with zero bytes."),
        QStringLiteral("BYTES"));
}

std::optional<BoxOptions> BoxOptionsFrom(const QCommandLineParser& parser, QString* error)
{
    BoxOptions o;
    // Stray positional words are refused, naming the first of them.
    if (!parser.positionalArguments().isEmpty()) {
        *error = QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments()[0]);
        return std::nullopt;
    }
    // --address is read only when given; otherwise the LocalHost default of BoxOptions stands.
    if (parser.isSet(QStringLiteral("address"))) {
        const auto address = ParseAddress(parser.value(QStringLiteral("address")));
        if (!address) {
            *error = QStringLiteral("--address: \"%1\" is not an IP address")
                         .arg(parser.value(QStringLiteral("address")));
            return std::nullopt;
        }
        o.address = *address;
    }
    int port = o.port;
    // The cap keeps the last TCP port in range: with the offset of 2 and the five TCP ports the
    // help text describes, P may reach 65535 - 2 - 5 + 1 = 65529, whose TCP ports end at 65535.
    if (!ReadNumberOption(parser, QStringLiteral("port"), 0,
                          65535 - TcpPortOffset - TcpPortCount + 1, &port, error))
        return std::nullopt;
    o.port = quint16(port);
    if (!ReadNumberOption(parser, QStringLiteral("boxes"), 1, MaxBoxes, &o.boxes, error))
        return std::nullopt;
    // The last port of the last box's block: for --port 50000 and --boxes 3, with a stride of 7,
    // 50000 + 21 - 1 = 50020, which is box 2's last TCP port. With --port 0 every socket takes a
    // free port, so no range applies.
    const int lastPort = o.port + BoxPortStride * o.boxes - 1;
    if (o.port != 0 && lastPort > 65535) {
        *error = QStringLiteral("--port %1 with --boxes %2 would need ports up to %3")
                     .arg(o.port)
                     .arg(o.boxes)
                     .arg(lastPort);
        return std::nullopt;
    }

    const bool paired = parser.isSet(QStringLiteral("paired"));
    const bool single = parser.isSet(QStringLiteral("single"));
    if (paired && single) {
        *error = QStringLiteral("choose one of --paired and --single");
        return std::nullopt;
    }
    // Neither flag given means paired.
    o.model = single ? BoxModel::Single : BoxModel::Paired;

    // The reads run in order and stop at the first bad value, whose message is left in *error.
    if (!ReadNumberOption(parser, QStringLiteral("press-ms"), 0, 3'600'000, &o.pressMs, error) ||
        !ReadNumberOption(parser, QStringLiteral("delay-ms"), 0, 60'000, &o.delayMs, error) ||
        !ReadNumberOption(parser, QStringLiteral("drop-every"), 0, Unbounded, &o.dropEvery,
                          error) ||
        !readOptionalInt(parser, QStringLiteral("short-reply"), 0, ReplySize - 1, &o.shortReply,
                         error) ||
        !readOptionalInt(parser, QStringLiteral("split-ms"), 0, 60'000, &o.splitMs, error) ||
        !ReadNumberOption(parser, QStringLiteral("status-every"), 0, 3'600'000, &o.statusEveryMs,
                          error) ||
        !ReadNumberOption(parser, QStringLiteral("close-after"), 0, Unbounded, &o.closeAfter,
                          error) ||
        !ReadNumberOption(parser, QStringLiteral("reset-after"), 0, Unbounded, &o.resetAfter,
                          error) ||
        !ReadNumberOption(parser, QStringLiteral("flood"), 0, 100'000'000, &o.floodCount, error) ||
        !ReadNumberOption(parser, QStringLiteral("flood-size"), 1, MaxDatagram, &o.floodSize,
                          error))
        return std::nullopt;

    // A connection ends either gracefully or by reset, not both; 0 for either means off.
    if (o.closeAfter > 0 && o.resetAfter > 0) {
        *error = QStringLiteral("choose one of --close-after and --reset-after");
        return std::nullopt;
    }
    const bool hasTarget = parser.isSet(QStringLiteral("flood-to"));
    // The flood needs both a count above 0 and a target; either one alone is refused.
    if ((o.floodCount > 0) != hasTarget) {
        *error = QStringLiteral("--flood and --flood-to go together");
        return std::nullopt;
    }
    if (o.floodCount > 0 && o.boxes > 1) {
        *error = QStringLiteral("--flood takes a single box, not --boxes %1").arg(o.boxes);
        return std::nullopt;
    }
    if (hasTarget) {
        const auto target = ParseFloodTarget(parser.value(QStringLiteral("flood-to")), error);
        if (!target)
            return std::nullopt;
        // The flood leaves from the UDP socket, which speaks one address family.
        const auto family = o.address.protocol();
        // An address of Any, which Qt binds dual-stack, skips the family check.
        const bool anyFamily = o.address == QHostAddress(QHostAddress::Any);
        if (!anyFamily && family != target->first.protocol()) {
            *error = QStringLiteral("--flood-to: %1 is not of the family of --address %2")
                         .arg(target->first.toString(), o.address.toString());
            return std::nullopt;
        }
        o.floodAddress = target->first;
        o.floodPort = target->second;
    }
    return o;
}

std::optional<BoxOptions> ParseBoxArguments(const QStringList& arguments, QString* error)
{
    QCommandLineParser parser;
    AddBoxOptions(parser);
    // QCommandLineParser takes the first entry as the program name, so a name is put before the
    // arguments.
    if (!parser.parse(QStringList{QStringLiteral("zervalo-box")} + arguments)) {
        *error = parser.errorText();
        return std::nullopt;
    }
    return BoxOptionsFrom(parser, error);
}

std::optional<QHostAddress> ParseAddress(const QString& text)
{
    const QString t = text.trimmed();
    if (t.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return QHostAddress(QHostAddress::LocalHost);
    QHostAddress address;
    // A blank text is refused outright.
    if (t.isEmpty() || !address.setAddress(t))
        return std::nullopt;
    return address;
}

std::optional<std::pair<QHostAddress, quint16>> ParseFloodTarget(const QString& text,
                                                                 QString* error)
{
    const QString t = text.trimmed();
    // The last colon separates the port, so "[::1]:9000" splits into "[::1]" and "9000" even
    // though the address has colons of its own. A text with no colon, or with one only in first
    // place, leaves host empty and is refused.
    const qsizetype colon = t.lastIndexOf(u':');
    QString host = colon > 0 ? t.left(colon) : QString();
    // Brackets are stripped only when they enclose the whole host.
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    bool portOk = false;
    const uint port = colon > 0 ? t.mid(colon + 1).toUInt(&portOk) : 0;
    const auto address = host.isEmpty() ? std::nullopt : ParseAddress(host);
    // Port 0, values beyond 65535 and a port that is not a whole number all fail here.
    if (!address || !portOk || port == 0 || port > 65535) {
        *error = QStringLiteral("--flood-to: expected ADDR:PORT, got \"%1\"").arg(text);
        return std::nullopt;
    }
    if (!address->isLoopback()) {
        *error = QStringLiteral("--flood-to: refusing %1, the flood only goes to loopback")
                     .arg(address->toString());
        return std::nullopt;
    }
    return std::pair{*address, quint16(port)};
}

} // namespace zervalo::sim
