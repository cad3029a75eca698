#include "app/commandline.h"

QStringList SplitArguments(const QString& commandLine, int limit)
{
    QStringList args;
    args.append(QString());
    bool inside = false;
    for (QChar c : commandLine) {
        if (c == u' ' || c == u'\t') {
            inside = false;
            continue;
        }
        if (!inside) {
            if (args.size() - 1 >= limit)
                break; // the rest of the text is dropped
            args.append(QString());
            inside = true;
        }
        args.last().append(c);
    }
    return args;
}

QString UsageText()
{
    return QStringLiteral("Vornak.exe 命令行参数（command line parameter:）\r\n"
                          "/IP:XXX.XXX.XXX.XXX 输入盒子IP\r\n"
                          "/PORT:xxxx 输入盒子PORT端口\r\n"
                          "/TYPE:X (0=TCP,1=UDP) \r\n"
                          "/CH:xx(通道数目2-24) \r\n"
                          "/help 本帮助\r\n");
}

namespace {

struct Option {
    const char16_t* prefix; // upper case, four characters
    int valueFrom;          // the value starts after this many characters
    Setting box;
};

// Tried in this order; the first equal prefix decides.
constexpr Option kOptions[] = {
    {u"/IP:", 4, Setting::BoxAddress},
    {u"/TYP", 6, Setting::LinkType},
    {u"/POR", 6, Setting::Port},
    {u"/CH:", 4, Setting::ChannelCount},
};

} // namespace

QList<CommandLineStep> ReadCommandLine(const QString& commandLine)
{
    QList<CommandLineStep> steps;
    const QStringList args = SplitArguments(commandLine);
    for (qsizetype k = 1; k < args.size(); ++k) {
        const QString arg = args[k].toUpper();
        const QStringView head = QStringView(arg).left(4);
        bool matched = false;
        for (const Option& o : kOptions) {
            if (head != QStringView(o.prefix))
                continue;
            matched = true;
            // /TYPE or /PORT without a value: the box becomes empty, so its
            // start-up prompt asks for it.
            steps.append({CommandLineStep::SetBox, o.box, arg.mid(o.valueFrom),
                          arg + QStringLiteral(" set OK\r\n")});
            break;
        }
        // --help and -h, what a shell user types first, are /help too.
        if (!matched && (head == u"/HEL" || arg == u"--HELP" || arg == u"-H"))
            steps.append({CommandLineStep::ShowUsage, {}, {}, {}});
    }
    return steps;
}

QString JoinArguments(const QStringList& argumentsWithoutProgram)
{
    return argumentsWithoutProgram.join(u' ');
}
