#pragma once

#include <QString>

// One line on standard error per event; journald keeps and dates them.
void LogLine(const QString& line);
