#include "bench/table.h"

#include <cstdio>

namespace bench {

void Table::add(const QString& figure, const QString& measured, const QString& target,
                const QString& ratio, bool met)
{
    m_rows.push_back({figure, measured, target, ratio, target.isEmpty() || met});
    std::printf("  %-50s %s\n", qPrintable(figure), qPrintable(measured));
    std::fflush(stdout);
}

void Table::print() const
{
    std::printf("\n| figure | measured | target | ratio | met |\n|---|---|---|---|---|\n");
    for (const Row& r : m_rows)
        std::printf("| %s | %s | %s | %s | %s |\n", qPrintable(r.figure), qPrintable(r.measured),
                    qPrintable(r.target), qPrintable(r.ratio),
                    r.target.isEmpty() ? "" : (r.met ? "yes" : "**no**"));
    std::fflush(stdout);
}

bool Table::allMet() const
{
    for (const Row& r : m_rows)
        if (!r.met)
            return false;
    return true;
}

QString rate(double perSecond)
{
    return QString::number(perSecond, 'f', 0) + QStringLiteral("/s");
}

QString times(double ratio)
{
    return QString::number(ratio, 'f', 2) + QStringLiteral(" ×");
}

QString fixed(double v, int decimals)
{
    return QString::number(v, 'f', decimals);
}

QString milliseconds(double ms)
{
    return QString::number(ms, 'f', 1) + QStringLiteral(" ms");
}

QString microseconds(double us)
{
    return QString::number(us, 'f', 1) + QStringLiteral(" µs");
}

} // namespace bench
