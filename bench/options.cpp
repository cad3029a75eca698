/*
 * Turns the program's arguments into an Options. One table of integer options, each tied to an
 * Options field by a member pointer, drives both the registration of those options and the
 * checking and storing of their values, so a new numeric option needs only a new entry. Each
 * option's default text is the field's value on entry, so the Options initializers are what --help
 * shows and what an omitted option keeps. Parsing stops at the first problem and returns false
 * with an exit status.
 */
#include "bench/options.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

namespace bench {

namespace {

// One integer option: its name without dashes, its help text, the Options field it fills and the
// smallest value it accepts.
struct IntOption {
    const char* name;
    const char* help;
    int Options::*field;
    int least;
};

const IntOption kIntOptions[] = {
    {"repeat", "Measurements of each figure: the table shows min, median and max.",
     &Options::repeat, 1},
    {"replies", "Closed loop: replies per run.", &Options::replies, 1},
    {"window", "Closed loop: replies in flight.", &Options::window, 2},
    {"clicks", "Clicks timed each way.", &Options::clicks, 1},
    {"starts", "Launches of each program at start-up.", &Options::starts, 1},
    {"prefill", "Lines in the log before the flat-cost run.", &Options::prefill, 0},
    {"burst", "Open loop: replies per burst.", &Options::burst, 1},
    {"logmem-rate", "Log memory: replies per second.", &Options::logmemRate, 1000},
    {"logmem-replies", "Log memory: replies in all.", &Options::logmemReplies, 200'000},
};

} // namespace

// The exit status is set to 2 before parsing, so every early false return carries it; only --help
// changes it to 0.
bool ParseOptions(const QCoreApplication& app, Options* o, int* status)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The performance figures of the README, each measured beside its reference in one "
        "run. Every socket is on 127.0.0.1."));
    parser.addHelpOption();
    QStringList groups;
    for (const char* g : Groups)
        groups << QLatin1String(g);
    parser.addOption({QStringLiteral("only"),
                      QStringLiteral("One group: %1; or panel-udp or panel-tcp, the panel alone "
                                     "in the closed loop, for a profiler.")
                          .arg(groups.join(QStringLiteral(", "))),
                      QStringLiteral("group")});
    // The default is the field's current value, e.g. --repeat shows 3 in the help and, when not
    // given, parses back to 3.
    for (const IntOption& i : kIntOptions)
        parser.addOption({QLatin1String(i.name), QLatin1String(i.help), QStringLiteral("N"),
                          QString::number(o->*i.field)});
    // The log memory figure runs in a fresh process of this program.
    QCommandLineOption child(QStringLiteral("logmem-child"));
    child.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(child);

    *status = 2;
    if (!parser.parse(app.arguments())) {
        std::fprintf(stderr, "zervalo-bench: %s\n", qPrintable(parser.errorText()));
        return false;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::printf("%s", qPrintable(parser.helpText()));
        *status = 0;
        return false;
    }
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "zervalo-bench: unexpected argument %s\n",
                     qPrintable(parser.positionalArguments().constFirst()));
        return false;
    }
    o->only = parser.value(QStringLiteral("only"));
    // An empty value means all groups; the two panel names are accepted alongside the listed
    // groups.
    if (!o->only.isEmpty() && !groups.contains(o->only) && o->only != u"panel-udp" &&
        o->only != u"panel-tcp") {
        std::fprintf(stderr, "zervalo-bench: no group %s\n", qPrintable(o->only));
        return false;
    }
    for (const IntOption& i : kIntOptions) {
        bool ok = false;
        const int v = parser.value(QLatin1String(i.name)).toInt(&ok);
        // A value that is not an integer, or that falls below the entry's floor, is refused, e.g.
        // --window 1 fails because its least is 2.
        if (!ok || v < i.least) {
            std::fprintf(stderr, "zervalo-bench: --%s takes a whole number of at least %d\n",
                         i.name, i.least);
            return false;
        }
        // Fields are written one by one, so an error on a later option leaves the earlier ones
        // already stored.
        o->*i.field = v;
    }
    o->logmemChild = parser.isSet(child);
    return true;
}

} // namespace bench
