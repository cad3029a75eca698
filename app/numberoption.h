#pragma once

#include <QCommandLineParser>
#include <QString>

// Reads a whole-number option of a console program: nothing when it is not
// given, else a number min..max (blanks around it allowed). Otherwise false,
// with a one-line message naming the option in *error.
bool ReadNumberOption(const QCommandLineParser& parser, const QString& name, int min, int max,
                      int* out, QString* error);
