/*
 * Checks one optional integer option of a QCommandLineParser against an inclusive range.
 */
#include "app/numberoption.h"

bool ReadNumberOption(const QCommandLineParser& parser, const QString& name, int min, int max,
                      int* out, QString* error)
{
    if (!parser.isSet(name))
        return true;
    bool ok = false;
    // Surrounding blanks are trimmed before parsing: with range 1..10, " 7 " gives 7, while "7.5"
    // or "abc" fail.
    const int value = parser.value(name).trimmed().toInt(&ok);
    if (!ok || value < min || value > max) {
        *error = QStringLiteral("--%1: expected a whole number %2 to %3, got \"%4\"")
                     .arg(name)
                     .arg(min)
                     .arg(max)
                     .arg(parser.value(name));
        // *out is left untouched here and when the option is absent, so a caller's preset default
        // survives.
        return false;
    }
    *out = value;
    return true;
}
