#pragma once

#include "app/settings.h"

#include <QString>
#include <QStringList>

#include <functional>

// Splits a command-line text into at most `limit` arguments. Element 0 is
// always empty; elements 1..n hold the arguments. Only blank and tab
// separate; quotes are ordinary characters.
QStringList SplitArguments(const QString& commandLine, int limit = 10);

// What ApplyCommandLine may touch: the setting boxes, the log and the usage
// message box.
struct CommandLineTarget {
    std::function<void(Setting, const QString&)> setText;
    std::function<void(const QString&)> appendLog;
    std::function<void(const QString&)> showUsage;
};

// The usage message shown for /help (six lines, each ending in CR LF).
QString UsageText();

// Applies the recognised options of the command line to the boxes, logging
// one line per accepted option.
void ApplyCommandLine(const QString& commandLine, const CommandLineTarget& target);

// The process receives its arguments already split; they are joined with single
// blanks into the one command-line text the options are read from.
QString JoinArguments(const QStringList& argumentsWithoutProgram);
