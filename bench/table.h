#pragma once

// The one result table: each figure adds its rows as it measures them (they
// are printed at once as well, so a long run shows progress), and the whole
// table is printed in Markdown at the end.

#include <QString>

#include <vector>

namespace bench {

class Table
{
public:
    // A row without a target is reported only; one with a target counts
    // towards the exit status.
    void add(const QString& figure, const QString& measured, const QString& target = QString(),
             const QString& ratio = QString(), bool met = true);
    void print() const;
    bool allMet() const;

private:
    struct Row {
        QString figure, measured, target, ratio;
        bool met = true;
    };
    std::vector<Row> m_rows;
};

// Number formats of the table.
QString rate(double perSecond);        // "12345/s"
QString times(double ratio);           // "1.23 ×"
QString fixed(double v, int decimals); // "1.2"
QString milliseconds(double ms);       // "12.3 ms"
QString microseconds(double us);       // "12.3 µs"

} // namespace bench
