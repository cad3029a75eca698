/*
 * Fuzzes the command-line splitter and option reader against plain reference versions. The input
 * is checked both as UTF-8 text and as raw UTF-16 units. SplitArguments must give an empty first
 * slot followed by the blank-free words, up to a limit. ReadCommandLine must give the same steps
 * as the reference. Joining the words and splitting them again must return the same words.
 */
#include "app/commandline.h"
#include "fuzzcheck.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstring>

namespace {

// Blank-or-tab separated words, first `limit` kept: the same split, written
// without the state machine.
QStringList referenceWords(const QString& text, int limit)
{
    // Tabs become blanks and then empty pieces are skipped, so any run of blanks and tabs
    // separates just two words.
    QString t = text;
    t.replace(u'\t', u' ');
    QStringList words = t.split(u' ', Qt::SkipEmptyParts);
    if (words.size() > limit)
        words.resize(limit);
    return words;
}

QList<CommandLineStep> referenceSteps(const QString& text)
{
    // head is matched against the upper-cased word; valueFrom is where the value starts. For
    // example, "/port:80" becomes "/PORT:80", matches "/POR", and its value is the text from
    // position 6, which is "80".
    struct Option {
        const char16_t* head;
        Setting box;
        int valueFrom;
    };
    static const Option options[] = {{u"/IP:", Setting::BoxAddress, 4},
                                     {u"/TYP", Setting::LinkType, 6},
                                     {u"/POR", Setting::Port, 6},
                                     {u"/CH:", Setting::ChannelCount, 4}};
    QList<CommandLineStep> steps;
    // Only the first 10 words are read; any later option is ignored.
    for (const QString& word : referenceWords(text, 10)) {
        const QString upper = word.toUpper();
        bool matched = false;
        for (const Option& o : options) {
            // The first option whose head matches wins, and the loop stops there.
            if (!upper.startsWith(QStringView(o.head)))
                continue;
            // The value and the log line both come from the upper-cased word, so "/ip:a" gives the
            // value "A".
            steps.append({CommandLineStep::SetBox, o.box, upper.mid(o.valueFrom),
                          upper + QStringLiteral(" set OK\r\n")});
            matched = true;
            break;
        }
        // The help forms are checked without regard to case. A word that is neither an option nor
        // a help form adds no step.
        if (!matched && (upper.startsWith(u"/HEL") || upper == u"--HELP" || upper == u"-H"))
            steps.append({CommandLineStep::ShowUsage, {}, {}, {}});
    }
    return steps;
}

void checkSplit(const QString& text, int limit)
{
    const QStringList args = SplitArguments(text, limit);
    // Slot 0 is always present and always empty; the words start at slot 1.
    FUZZ_CHECK(!args.isEmpty() && args[0].isEmpty(), text);
    // With limit 0 only the empty slot 0 remains.
    FUZZ_CHECK(args.size() - 1 <= limit, text);
    for (qsizetype k = 1; k < args.size(); ++k) {
        FUZZ_CHECK(!args[k].isEmpty(), text);
        FUZZ_CHECK(!args[k].contains(u' ') && !args[k].contains(u'\t'), text);
    }
    FUZZ_CHECK(args.mid(1) == referenceWords(text, limit), text);
}

void check(const QString& text)
{
    for (int limit : {0, 1, 10})
        checkSplit(text, limit);
    // Calling without a limit must act like a limit of 10.
    FUZZ_CHECK(SplitArguments(text) == SplitArguments(text, 10), text);

    const QList<CommandLineStep> steps = ReadCommandLine(text);
    for (const CommandLineStep& step : steps)
        FUZZ_CHECK(step.kind == CommandLineStep::ShowUsage ||
                       step.logLine.endsWith(QStringLiteral(" set OK\r\n")),
                   text);
    FUZZ_CHECK(steps == referenceSteps(text), text);

    // The process hands over split arguments; joining them again must not
    // change which words the options are read from.
    const QStringList words = referenceWords(text, 1000);
    FUZZ_CHECK(SplitArguments(JoinArguments(words), 1000).mid(1) == words, text);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Six lines, each ending in CR LF, and nothing after the last.
    const QString usage = UsageText();
    FUZZ_CHECK(usage.count(QStringLiteral("\r\n")) == 6 && usage.endsWith(u"\r\n"), usage);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Command lines are bounded by the system; 8 KiB is far past any real one.
    if (size > 8192)
        return -1;
    check(QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size)));
    // The bytes are taken as UTF-16 units, two at a time; an odd last byte is dropped. This
    // reaches units that UTF-8 decoding does not produce.
    QString utf16(qsizetype(size / 2), Qt::Uninitialized);
    std::memcpy(utf16.data(), data, size / 2 * 2);
    check(utf16);
    return 0;
}
