#include "app/commandline.h"
#include "fuzzcheck.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// One thing ApplyCommandLine did to its target, in call order.
struct Event {
    enum Kind { Log, Set, Usage } kind;
    Setting box = Setting::BoxAddress;
    QString text;
    bool operator==(const Event& o) const
    {
        return kind == o.kind && text == o.text && (kind != Set || box == o.box);
    }
};

// Blank-or-tab separated words, first `limit` kept: the same split, written
// without the state machine.
QStringList referenceWords(const QString& text, int limit)
{
    QString t = text;
    t.replace(u'\t', u' ');
    QStringList words = t.split(u' ', Qt::SkipEmptyParts);
    if (words.size() > limit)
        words.resize(limit);
    return words;
}

std::vector<Event> referenceEvents(const QString& text)
{
    struct Option {
        const char16_t* head;
        Setting box;
        int valueFrom;
    };
    static const Option options[] = {{u"/IP:", Setting::BoxAddress, 4},
                                     {u"/TYP", Setting::LinkType, 6},
                                     {u"/POR", Setting::Port, 6},
                                     {u"/CH:", Setting::ChannelCount, 4}};
    std::vector<Event> events;
    for (const QString& word : referenceWords(text, 10)) {
        const QString upper = word.toUpper();
        bool matched = false;
        for (const Option& o : options) {
            if (!upper.startsWith(QStringView(o.head)))
                continue;
            events.push_back({Event::Log, {}, upper + QStringLiteral(" set OK\r\n")});
            events.push_back({Event::Set, o.box, upper.mid(o.valueFrom)});
            matched = true;
            break;
        }
        if (!matched && upper.startsWith(u"/HEL"))
            events.push_back({Event::Usage, {}, UsageText()});
    }
    return events;
}

void checkSplit(const QString& text, int limit)
{
    const QStringList args = SplitArguments(text, limit);
    FUZZ_CHECK(!args.isEmpty() && args[0].isEmpty(), text);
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
    FUZZ_CHECK(SplitArguments(text) == SplitArguments(text, 10), text);

    std::vector<Event> events;
    int logs = 0, sets = 0;
    CommandLineTarget target;
    target.setText = [&](Setting box, const QString& value) {
        ++sets;
        events.push_back({Event::Set, box, value});
    };
    target.appendLog = [&](const QString& line) {
        ++logs;
        FUZZ_CHECK(line.endsWith(QStringLiteral(" set OK\r\n")), text);
        events.push_back({Event::Log, {}, line});
    };
    target.showUsage = [&](const QString& usage) { events.push_back({Event::Usage, {}, usage}); };
    ApplyCommandLine(text, target);
    FUZZ_CHECK(logs == sets, text);
    FUZZ_CHECK(events == referenceEvents(text), text);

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
    QString utf16(qsizetype(size / 2), Qt::Uninitialized);
    std::memcpy(utf16.data(), data, size / 2 * 2);
    check(utf16);
    return 0;
}
