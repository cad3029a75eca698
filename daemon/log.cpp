/*
 * Writes each line to standard error as UTF-8, flushed at once.
 */
#include "daemon/log.h"

#include <cstdio>

void LogLine(const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}
