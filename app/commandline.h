#pragma once

#include "app/settings.h"

#include <QList>
#include <QString>
#include <QStringList>

// Splits a command-line text into at most `limit` arguments. Element 0 is
// always empty; elements 1..n hold the arguments. Only blank and tab
// separate; quotes are ordinary characters.
QStringList SplitArguments(const QString& commandLine, int limit = 10);

// The usage message shown for /help (six lines, each ending in CR LF).
QString UsageText();

// What one recognised argument asks start-up to do.
struct CommandLineStep {
    enum Kind { SetBox, ShowUsage };
    Kind kind = SetBox;
    Setting box = Setting::BoxAddress;
    QString value;   // SetBox: the box's new text
    QString logLine; // SetBox: logged before the box is set
    bool operator==(const CommandLineStep&) const = default;
};

// The recognised options of the command line, in the order given: each
// setting option with its log line, and the usage message for /help, --help
// and -h.
QList<CommandLineStep> ReadCommandLine(const QString& commandLine);

// The process receives its arguments already split; they are joined with single
// blanks into the one command-line text the options are read from.
QString JoinArguments(const QStringList& argumentsWithoutProgram);
