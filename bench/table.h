#pragma once

// The one result table. A figure is measured once in each repetition of its
// group; its row shows the least, the median and the largest of those
// measurements, and a target is judged on the median, so one lucky or
// unlucky run on a shared machine decides nothing. Each measurement is also
// printed as it comes, so a long run shows progress.

#include <QString>

#include <vector>

namespace bench {

enum class Unit { PerSecond, Ms, Us, Ratio, Percent, MiB, BytesPerLine, Count };

struct Target {
    enum Op { None, AtMost, AtLeast };
    Op op = None;
    double value = 0;
    QString text; // as the table shows it
    static Target atMost(double v, QString text) { return {AtMost, v, std::move(text)}; }
    static Target atLeast(double v, QString text) { return {AtLeast, v, std::move(text)}; }
    bool metBy(double v) const { return op == None || (op == AtMost ? v <= value : v >= value); }
};

class Table
{
public:
    // One measurement of `figure`. The first measurement of a figure fixes
    // its place in the table, its unit and its target.
    void add(const QString& figure, double value, Unit unit, const Target& target = {});
    // What a measurement came with (counts per rate, the run's conditions):
    // printed as it comes, not part of the table.
    static void note(const QString& text);
    // Markdown: figure | runs | min | median | max | target | met.
    void print() const;
    bool allMet() const;

private:
    struct Row {
        QString figure;
        Unit unit;
        Target target;
        std::vector<double> values;
    };
    std::vector<Row> m_rows;
};

// A value in its unit: "12345/s", "12.3 ms", "1.23 ×", "7 %", ...
QString format(double v, Unit unit);

} // namespace bench
