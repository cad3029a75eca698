/*
 * Turns the zervalo-ctl command line into a ready CtlRequest, or into a help, version or
 * usage-error result, and never touches the network. ParseCtlArguments runs QCommandLineParser and
 * matches the first positional word against the verb table. Every verb except status and box-reset
 * needs a channel word. The box comes from --box or the environment value and is split with
 * ParseBoxAddress, and the numeric options go through ReadNumberOption with their own ranges. The
 * channel is first resolved with no labels; a label file is read only if that fails, or if status
 * or JSON output will show labels.
 */
#include "ctl/ctloptions.h"

#include "app/channel.h"
#include "app/labels.h"
#include "app/numberoption.h"
#include "link/boxlink.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>

#include <algorithm>
#include <array>
#include <utility>

namespace {

// The command-line spelling of each verb. VerbName and the parser both search this table linearly,
// so a verb with no entry here can be neither parsed nor named.
constexpr std::array<std::pair<const char16_t*, Verb>, 7> Verbs{{
    {u"status", Verb::Status},
    {u"get", Verb::Get},
    {u"on", Verb::On},
    {u"off", Verb::Off},
    {u"press", Verb::Press},
    {u"cycle", Verb::Cycle},
    {u"box-reset", Verb::BoxReset},
}};

// Set as the application description, so --help prints it above Qt's generated option list. The
// exit statuses listed here match the CtlExit values that main and CtlSession return.
const char* const Description =
    "Sends one command word to the relay box, waits for its status reply and reports\n"
    "what the box now shows.\n"
    "\n"
    "Verbs:\n"
    "  status        read all 24 channels\n"
    "  get CH        print \"on\" or \"off\" for one channel\n"
    "  on CH         force on, then confirm from the reply\n"
    "  off CH        force off, then confirm from the reply\n"
    "  press CH      the press word (call_NN_apress); sent once, never repeated\n"
    "  cycle CH      off, confirm, wait --off-ms, on, confirm\n"
    "  box-reset     box_reset\n"
    "CH is a channel number 1 to 24 (\"5\" or \"05\") or a label of the label file.\n"
    "\n"
    "Exit status: 0 done and confirmed (or read); 1 the box answered but shows the\n"
    "other state; 2 usage error, nothing sent; 3 no usable reply.";

bool takesChannel(Verb verb)
{
    // The parser uses this twice: to demand a second positional word, and to decide how many
    // positional words are too many.
    return verb != Verb::Status && verb != Verb::BoxReset;
}

// A whole number min..max, blanks around it allowed.
ParsedCommandLine usageError(QString text)
{
    ParsedCommandLine p;
    // kind alone decides what main does. For a usage error, main prints text after the program
    // name and exits with the usage status.
    p.kind = ParsedCommandLine::UsageError;
    p.text = std::move(text);
    return p;
}

} // namespace

QString VerbName(Verb verb)
{
    // If a verb has no table entry, this returns an empty string, and that empty string is what
    // appears as the JSON verb.
    for (const auto& [name, v] : Verbs)
        if (v == verb)
            return QString::fromUtf16(name);
    return {};
}

bool ParseBoxAddress(const QString& text, QString* host, quint16* port, QString* error)
{
    const QString t = text.trimmed();
    QString h = t;
    QString portText;
    // In the bracketed form, the host is what lies between the brackets, and anything after the
    // closing bracket must start with a colon. For example, "[fe80::1]:6000" has its closing
    // bracket at 8, so the host is "fe80::1" and the port text is "6000".
    if (t.startsWith(u'[')) {
        const qsizetype close = t.indexOf(u']');
        if (close < 0 || (close + 1 < t.size() && t[close + 1] != u':')) {
            *error = QStringLiteral("box \"%1\": expected [ADDRESS] or [ADDRESS]:PORT").arg(text);
            return false;
        }
        h = t.mid(1, close - 1);
        // "[::1]" with nothing after the bracket takes the default port.
        if (close + 1 < t.size())
            portText = t.mid(close + 2);
        else
            portText = QString::number(DefaultBoxPort);
    } else if (t.count(u':') == 1) {
        // Exactly one colon splits the host from the port: "box.lan:5001" gives "box.lan" and
        // "5001". Text with two or more colons falls to the branch below and keeps the whole text
        // as the host.
        const qsizetype colon = t.indexOf(u':');
        h = t.left(colon);
        portText = t.mid(colon + 1);
    } else {
        // No colon, or an IPv6 address without brackets: the default port.
        portText = QString::number(DefaultBoxPort);
    }
    // "[]", ":5000" and an all-blank input all leave an empty host and end here.
    if (h.isEmpty()) {
        *error = QStringLiteral("box \"%1\": no host").arg(text);
        return false;
    }
    // ParsePortText signals a bad port with 0. host and port are written only after both checks
    // pass, so the outputs stay untouched on failure.
    const quint16 p = ParsePortText(portText);
    if (p == 0) {
        *error = QStringLiteral("box \"%1\": \"%2\" is not a port 1 to 65535").arg(text, portText);
        return false;
    }
    *host = h;
    *port = p;
    return true;
}

ParsedCommandLine ParseCtlArguments(const QStringList& arguments, const QString& environmentBox,
                                    const QString& workingFolder)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(Description));
    // Own help and version options: the built-in ones add -? and -v.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Print this help and exit."));
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Print the version and exit."));
    const QCommandLineOption box({QStringLiteral("b"), QStringLiteral("box")},
                                 QStringLiteral("The box; else $ZERVALO_BOX. Port default 5000."),
                                 QStringLiteral("HOST[:PORT]"));
    const QCommandLineOption tcp({QStringLiteral("t"), QStringLiteral("tcp")},
                                 QStringLiteral("TCP to the port as given; default UDP."));
    const QCommandLineOption channels(
        {QStringLiteral("c"), QStringLiteral("channels")},
        QStringLiteral("Channel count as the panel's /CH: (24 or more: paired reset and power "
                       "relays; below: single channels). Default 24."),
        QStringLiteral("N"));
    const QCommandLineOption timeout(
        QStringLiteral("timeout"),
        QStringLiteral("Wait for each reply this long (default 1000); also bounds the name "
                       "look-up and a TCP connect."),
        QStringLiteral("MS"));
    const QCommandLineOption retries(
        QStringLiteral("retries"),
        QStringLiteral("UDP: resend a word that got no reply, N more times (default 2). The "
                       "press word is never resent."),
        QStringLiteral("N"));
    const QCommandLineOption offMs(QStringLiteral("off-ms"),
                                   QStringLiteral("cycle: time between off and on (default 2000)."),
                                   QStringLiteral("MS"));
    const QCommandLineOption labelsFile(
        {QStringLiteral("l"), QStringLiteral("labels")},
        QStringLiteral("Label file to name channels by (default ./name.txt when present)."),
        QStringLiteral("FILE"));
    const QCommandLineOption json({QStringLiteral("j"), QStringLiteral("json")},
                                  QStringLiteral("Machine-readable output: one JSON object."));
    // help and version are added as ordinary options, so parsing does not act on them by itself;
    // they are tested by hand right after parsing.
    parser.addOptions(
        {box, tcp, channels, timeout, retries, offMs, labelsFile, json, help, version});
    parser.addPositionalArgument(QStringLiteral("verb"),
                                 QStringLiteral("status, get, on, off, press, cycle or box-reset."),
                                 QStringLiteral("VERB"));
    // The positional names only shape the help text. The parser accepts any number of positional
    // words, so their count is checked once the verb is known.
    parser.addPositionalArgument(QStringLiteral("channel"),
                                 QStringLiteral("Channel number or label."),
                                 QStringLiteral("[CHANNEL]"));

    // parse() reports an unknown option or a missing option value as a returned usage error,
    // rather than printing and exiting inside the parser.
    if (!parser.parse(arguments))
        return usageError(parser.errorText());
    // Help and version are checked before any other rule, so "zervalo-ctl --help bogus" still
    // prints help.
    if (parser.isSet(help)) {
        ParsedCommandLine p;
        p.kind = ParsedCommandLine::Help;
        p.text = parser.helpText();
        return p;
    }
    if (parser.isSet(version)) {
        ParsedCommandLine p;
        p.kind = ParsedCommandLine::Version;
        return p;
    }

    CtlRequest r;
    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return usageError(
            QStringLiteral("no verb (status, get, on, off, press, cycle, box-reset)"));
    bool known = false;
    // This is an exact, case-sensitive match: "Status" is an unknown verb.
    for (const auto& [name, v] : Verbs) {
        if (positional[0] == QStringView(name)) {
            r.verb = v;
            known = true;
        }
    }
    if (!known)
        return usageError(QStringLiteral("unknown verb \"%1\"").arg(positional[0]));
    // A missing channel is reported before any extra words are.
    if (takesChannel(r.verb) && positional.size() < 2)
        return usageError(QStringLiteral("%1 needs a channel").arg(positional[0]));
    // For example, "status 5" expects one word, so "5" is reported as unexpected; "get 5 6"
    // reports "6".
    const qsizetype expected = takesChannel(r.verb) ? 2 : 1;
    if (positional.size() > expected)
        return usageError(QStringLiteral("unexpected argument \"%1\"").arg(positional[expected]));

    // An explicit --box wins even when it is empty. An empty value then fails the blank check
    // below instead of falling back to the environment value.
    r.box = parser.isSet(box) ? parser.value(box) : environmentBox;
    if (r.box.trimmed().isEmpty())
        return usageError(QStringLiteral("no box: give --box HOST[:PORT] or set ZERVALO_BOX"));
    QString error;
    if (!ParseBoxAddress(r.box, &r.host, &r.port, &error))
        return usageError(error);
    // The box text is trimmed only after ParseBoxAddress, so its error messages quote the text as
    // it was given.
    r.box = r.box.trimmed();
    r.tcp = parser.isSet(tcp);
    // The channel count is kept as text and is not checked here; it is read later the way the
    // panel reads its channel count box.
    if (parser.isSet(channels))
        r.channelCountText = parser.value(channels);
    // Each option's first name is passed so ReadNumberOption can look it up in the parser. Because
    // of short-circuit evaluation, only the first bad option's message is reported. The ranges
    // are: timeout 1 ms to one hour, retries 0 to 100, off time 0 to one hour.
    if (!ReadNumberOption(parser, timeout.names().constFirst(), 1, 3'600'000, &r.timeoutMs,
                          &error) ||
        !ReadNumberOption(parser, retries.names().constFirst(), 0, 100, &r.retries, &error) ||
        !ReadNumberOption(parser, offMs.names().constFirst(), 0, 3'600'000, &r.offMs, &error))
        return usageError(error);
    r.json = parser.isSet(json);

    // Numbers need no label file; labels, status lines and JSON do.
    QString channelText = takesChannel(r.verb) ? positional[1] : QString();
    // index stays -1 for the verbs without a channel, which is the value CtlRequest documents for
    // them. The error from this first attempt is overwritten if a label lookup follows.
    int index = -1;
    if (takesChannel(r.verb))
        index = ResolveChannel(channelText, {}, &error);
    // For example, "on 5" without --json reads no file, while "on pump", "status" and any --json
    // run do.
    const bool needLabels = (takesChannel(r.verb) && index < 0) || r.verb == Verb::Status || r.json;
    if (needLabels) {
        // The default file is resolved against workingFolder, and it may be absent. Only an
        // explicit --labels must name a readable regular file; otherwise it is a usage error.
        QString path = QDir(workingFolder).filePath(QStringLiteral("name.txt"));
        if (parser.isSet(labelsFile)) {
            path = parser.value(labelsFile);
            if (!QFileInfo(path).isFile() || !QFileInfo(path).isReadable())
                return usageError(QStringLiteral("--labels: cannot read \"%1\"").arg(path));
        }
        r.labels = QFileInfo::exists(path) ? ReadLabels(path) : QStringList();
    }
    // Padding happens even when no file was read, so the list always holds at least ChannelCount
    // entries. Channels without a label get empty strings.
    while (r.labels.size() < ChannelCount)
        r.labels << QString();
    // The second attempt, now with the labels, matches a channel given by label. If it still
    // fails, its error is the one shown.
    if (takesChannel(r.verb) && index < 0) {
        index = ResolveChannel(channelText, r.labels, &error);
        if (index < 0)
            return usageError(error);
    }
    r.index = index;

    ParsedCommandLine p;
    p.kind = ParsedCommandLine::Run;
    p.request = std::move(r);
    return p;
}
