/*
 * Renders every box's state and counters as Prometheus text in one byte array. MetricsText writes
 * each family's HELP and TYPE lines once, then its samples box by box, or by channel, bucket,
 * action and result. Each sample follows one pattern: boxSample opens the label set with the box's
 * name, the caller appends any further labels, and value closes the brace and writes the number.
 * Label values from the config go through appendLabelValue, so a name or label holding a quote or
 * newline cannot break a line.
 */
#include "daemon/metrics.h"

#include "daemon/boxworker.h"

#include <QDateTime>

namespace {

// A label value as the format wants it: backslash, quote and newline escaped.
void appendLabelValue(QByteArray& out, const QString& value)
{
    // Escaping works on UTF-8 bytes; bytes of multi-byte characters are all 0x80 or above, so they
    // never match the three escaped bytes and pass through whole.
    const QByteArray utf8 = value.toUtf8();
    for (const char ch : utf8) {
        if (ch == '\\')
            out += "\\\\";
        else if (ch == '"')
            out += "\\\"";
        else if (ch == '\n')
            out += "\\n";
        else
            out += ch;
    }
}

void family(QByteArray& out, const char* name, const char* type, const char* help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// `name{box="NAME"` with the brace left open for more labels.
void boxSample(QByteArray& out, const char* name, const BoxWorker& box)
{
    out += name;
    out += "{box=\"";
    appendLabelValue(out, box.config().name);
    out += '"';
}

// Closes the brace that boxSample left open, so every sample using it must begin with boxSample.
void value(QByteArray& out, quint64 v)
{
    out += "} ";
    out += QByteArray::number(v);
    out += '\n';
}

void value(QByteArray& out, double v)
{
    out += "} ";
    // Twelve significant digits: a reply time of 1234567890.123 seconds comes out as
    // 1234567890.12.
    out += QByteArray::number(v, 'g', 12);
    out += '\n';
}

// Indexed by the same action number as BoxStats::switches, so the order must match it.
const char* const ActionNames[BoxStats::Actions] = {"on", "off", "cycle", "press"};

} // namespace

QByteArray MetricsText(const QList<BoxWorker*>& boxes)
{
    QByteArray out;
    // Only a capacity guess, 1024 bytes plus 4096 per box; the array still grows if more is
    // written.
    out.reserve(1024 + boxes.size() * 4096);

    family(out, "zervalo_relay_on", "gauge",
           "Whether the relay is on (1) or off (0), as the box last showed it.");
    for (const BoxWorker* b : boxes) {
        const auto& channels = b->channels();
        for (int i = 0; i < int(channels.size()); ++i) {
            // The state is optional; an empty one gives no sample rather than a guessed 0.
            if (!channels[i].on)
                continue; // unknown: no sample rather than a guess
            boxSample(out, "zervalo_relay_on", *b);
            out += ",channel=\"";
            // Channels are numbered from 1 in the output: index 0 is written as channel="1".
            out += QByteArray::number(i + 1);
            out += "\",label=\"";
            // QList::value gives an empty string past the end of the list, so a channel without a
            // configured label gets label="".
            appendLabelValue(out, b->config().labels.value(i).trimmed());
            out += '"';
            value(out, quint64(*channels[i].on ? 1 : 0));
        }
    }

    family(out, "zervalo_box_up", "gauge", "Whether the box answered its last exchange.");
    for (const BoxWorker* b : boxes) {
        boxSample(out, "zervalo_box_up", *b);
        value(out, quint64(b->isUp() ? 1 : 0));
    }

    family(out, "zervalo_box_last_reply_timestamp_seconds", "gauge",
           "When the box last replied, in seconds since the Unix epoch.");
    for (const BoxWorker* b : boxes) {
        // A box that has never replied has an invalid time and gets no sample at all.
        if (!b->lastReply().isValid())
            continue;
        boxSample(out, "zervalo_box_last_reply_timestamp_seconds", *b);
        value(out, double(b->lastReply().toMSecsSinceEpoch()) / 1000.0);
    }

    family(out, "zervalo_box_reply_duration_seconds", "histogram",
           "Time from a word sent to the box to its reply.");
    for (const BoxWorker* b : boxes) {
        const BoxStats& s = b->stats();
        // Histogram buckets are cumulative: bucket counts of 2, 3 and 0 are written as 2, 5 and 5.
        quint64 cumulative = 0;
        for (size_t i = 0; i < BoxStats::Buckets.size(); ++i) {
            cumulative += s.replyBuckets[i];
            boxSample(out, "zervalo_box_reply_duration_seconds_bucket", *b);
            out += ",le=\"";
            out += QByteArray::number(BoxStats::Buckets[i], 'g', 6);
            out += '"';
            value(out, cumulative);
        }
        boxSample(out, "zervalo_box_reply_duration_seconds_bucket", *b);
        out += ",le=\"+Inf\"";
        // The +Inf bucket and the _count sample both take the total reply count.
        value(out, s.replies);
        boxSample(out, "zervalo_box_reply_duration_seconds_sum", *b);
        value(out, s.replySeconds);
        boxSample(out, "zervalo_box_reply_duration_seconds_count", *b);
        value(out, s.replies);
    }

    family(out, "zervalo_switch_total", "counter",
           "Switches asked of the box through the service, by action and result.");
    for (const BoxWorker* b : boxes) {
        const BoxStats& s = b->stats();
        for (int a = 0; a < BoxStats::Actions; ++a) {
            for (int r = 0; r < BoxStats::Results; ++r) {
                boxSample(out, "zervalo_switch_total", *b);
                out += ",action=\"";
                out += ActionNames[a];
                out += "\",result=\"";
                // Every action and result pair is written, zeros included, so each series is there
                // from the first scrape.
                out += ResultText(BoxWorker::Result(r)).toLatin1();
                out += '"';
                value(out, s.switches[a][r]);
            }
        }
    }

    family(out, "zervalo_poll_total", "counter", "Status reads of the box, by result.");
    for (const BoxWorker* b : boxes) {
        boxSample(out, "zervalo_poll_total", *b);
        out += ",result=\"ok\"";
        value(out, b->stats().pollsOk);
        boxSample(out, "zervalo_poll_total", *b);
        out += ",result=\"no_reply\"";
        value(out, b->stats().pollsNoReply);
    }

    family(out, "zervalo_outside_change_total", "counter",
           "Relays seen to change at the box without a switch through the service.");
    for (const BoxWorker* b : boxes) {
        boxSample(out, "zervalo_outside_change_total", *b);
        value(out, b->stats().outsideChanges);
    }

    family(out, "zervalo_build_info", "gauge", "The running build; always 1.");
    // The version is a string literal joined at compile time and does not pass through
    // appendLabelValue.
    out += "zervalo_build_info{version=\"" ZERVALO_VERSION "\"} 1\n";
    return out;
}
