/*
 * Collects measurements per figure name, keeps rows in the order each figure first appears, and
 * echoes every value as it is added. print writes a Markdown table of each row's count, least,
 * median and largest values, judging the target on the median; allMet applies the same test to
 * every row.
 */
#include "bench/table.h"

#include "bench/common.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace bench {

void Table::add(const QString& figure, double value, Unit unit, const Target& target)
{
    // A linear search by name: repeating a name adds to the existing row, and the unit and target
    // passed with later measurements are ignored.
    auto row = std::find_if(m_rows.begin(), m_rows.end(),
                            [&](const Row& r) { return r.figure == figure; });
    if (row == m_rows.end())
        row = m_rows.insert(m_rows.end(), Row{figure, unit, target, {}});
    row->values.push_back(value);
    std::printf("  %-60s %s\n", qPrintable(figure), qPrintable(format(value, unit)));
    std::fflush(stdout);
}

void Table::note(const QString& text)
{
    std::printf("  %s\n", qPrintable(text));
    std::fflush(stdout);
}

void Table::print() const
{
    std::printf("\n| figure | runs | min | median | max | target | met by the median |\n"
                "|---|---|---|---|---|---|---|\n");
    for (const Row& r : m_rows) {
        const double med = median(r.values);
        // Each row holds at least one value, because add pushes one whenever it creates a row, so
        // min_element and max_element always have an element to return.
        std::printf("| %s | %zu | %s | %s | %s | %s | %s |\n", qPrintable(r.figure),
                    r.values.size(),
                    qPrintable(format(*std::min_element(r.values.begin(), r.values.end()), r.unit)),
                    qPrintable(format(med, r.unit)),
                    qPrintable(format(*std::max_element(r.values.begin(), r.values.end()), r.unit)),
                    qPrintable(r.target.text),
                    r.target.op == Target::None ? "" : (r.target.metBy(med) ? "yes" : "**no**"));
    }
    std::fflush(stdout);
}

bool Table::allMet() const
{
    // Rows without a target always pass, since metBy returns true for None.
    return std::all_of(m_rows.begin(), m_rows.end(),
                       [](const Row& r) { return r.target.metBy(median(r.values)); });
}

QString format(double v, Unit unit)
{
    struct Style {
        int decimals;
        const char* suffix;
    };
    // In the order of Unit.
    static constexpr Style styles[] = {{0, "/s"}, {1, " ms"},  {1, " µs"},     {2, " ×"},
                                       {0, " %"}, {1, " MiB"}, {0, " B/line"}, {0, ""}};
    // Count is the last enumerator, so one style per Unit means Count + 1 entries, e.g.
    // format(1.234, Unit::Ratio) gives "1.23 ×".
    static_assert(std::size(styles) == std::size_t(Unit::Count) + 1);
    const Style& s = styles[int(unit)];
    return QString::number(v, 'f', s.decimals) + QString::fromUtf8(s.suffix);
}

} // namespace bench
