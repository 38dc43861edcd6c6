/*
 * Turns a Figures value into the text of the metrics file, in one pass and without touching the
 * core. FormatFigures appends to a single string through Writer: a family's header first, then its
 * samples, row by row in the order of figures.plugins. Label values go through EscapeLabelValue,
 * and numbers are printed from integers so that they stay exact. The rules for leaving a sample
 * out differ: counters go by their value, gauges by whether the plug-in is listed.
 */
#include "diagnostics/metrics_format.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "config/xml_text.h"

namespace metrics {

namespace {

// Appends to a string it does not own, which must outlive it. Names, types and help texts are
// written as they are, so they must hold no backslash or line feed; only label values are escaped,
// before they get here.
class Writer {
  public:
    explicit Writer(std::string& out) : out_(out) {}

    void Family(const char* name, const char* type, const char* help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }

    // name{labels} value, labels already formatted (without braces), may be empty.
    void Sample(const char* name, const std::string& labels, const std::string& value) {
        out_ += name;
        // Empty braces are avoided: a queue of 3 is written as "dvrcore_queue_length 3".
        if (!labels.empty()) {
            out_ += '{';
            out_ += labels;
            out_ += '}';
        }
        out_ += ' ';
        out_ += value;
        out_ += '\n';
    }

  private:
    std::string& out_;
};

std::string Integer(uint64_t value) {
    return std::to_string(value);
}

// Kept apart from Integer because an open code can be negative: passed as uint64_t, -1 would be
// printed as 18446744073709551615.
std::string SignedInteger(int64_t value) {
    return std::to_string(value);
}

// Nanoseconds as seconds, exact to the nanosecond.
std::string Seconds(uint64_t ns) {
    // Whole seconds and the remainder are printed as integers, since a double would round large
    // sums. 1500000000 ns gives "1.500000000"; the zero padding makes 5 ns "0.000000005" and not
    // "0.5".
    char text[48];
    std::snprintf(text, sizeof text, "%" PRIu64 ".%09" PRIu64, ns / 1'000'000'000,
                  ns % 1'000'000'000);
    return text;
}

std::string Label(const char* name, const std::string& value) {
    return std::string(name) + "=\"" + EscapeLabelValue(value) + "\"";
}

// File name and identity together are what RowFor keeps unique, so no two rows get the same labels
// within a family.
std::string PluginLabels(const PluginFigures& plugin) {
    return Label("plugin", plugin.filename) + "," +
           Label("identity", IdentityText(plugin.identity));
}

template <typename Each> void ForPlugins(const Figures& figures, Each each) {
    for (const PluginFigures& plugin : figures.plugins) each(plugin, PluginLabels(plugin));
}

// A counter per plug-in and direction; left out while 0.
template <typename ToParent, typename FromParent>
void ParentFamily(Writer& w, const Figures& figures, const char* name, const char* help,
                  ToParent toParent, FromParent fromParent) {
    // The header is written even when both directions are 0 for each plug-in and no sample
    // follows.
    w.Family(name, "counter", help);
    ForPlugins(figures, [&](const PluginFigures& plugin, const std::string& labels) {
        const struct {
            const char* direction;
            uint64_t value;
        } rows[] = {{"to_parent", toParent(plugin)}, {"from_parent", fromParent(plugin)}};
        for (const auto& row : rows) {
            if (row.value == 0) continue;
            w.Sample(name, labels + "," + Label("direction", row.direction), Integer(row.value));
        }
    });
}

} // namespace

std::string EscapeLabelValue(const std::string& value) {
    const std::string safe = XmlSafeText(value);
    std::string escaped;
    escaped.reserve(safe.size());
    for (const char c : safe) {
        switch (c) {
        case '\\':
            escaped += "\\\\";
            break;
        case '"':
            escaped += "\\\"";
            break;
        case '\n':
            escaped += "\\n";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

std::string IdentityText(uint64_t identity) {
    // The longest text is "0x", 16 digits and the final zero, 19 bytes. 0x1234 is padded to
    // 0x00001234; an identity above 32 bits simply gets longer.
    char text[24];
    std::snprintf(text, sizeof text, "0x%08" PRIx64, identity);
    return text;
}

std::string FormatFigures(const Figures& figures) {
    std::string out;
    // Only a guess to save reallocations; the string grows past it when needed.
    out.reserve(4096 + figures.plugins.size() * 1024);
    Writer w(out);
    const CoreFigures& core = figures.core;

    w.Family("dvrcore_info", "gauge", "The core's version; always 1.");
    // The version is text, which a sample value cannot be, so it travels as a label on a constant
    // 1.
    w.Sample("dvrcore_info", Label("version", core.version), "1");
    w.Family("dvrcore_queue_length", "gauge", "Events in the core event queue, not yet delivered.");
    w.Sample("dvrcore_queue_length", "", Integer(core.queueLength));
    w.Family("dvrcore_parent_packets_waiting", "gauge",
             "Packets for the parent accepted but not yet sent.");
    w.Sample("dvrcore_parent_packets_waiting", "", Integer(core.parentPacketsWaiting));
    w.Family("dvrcore_memory_throttling", "gauge",
             "1 while memory is low and stream events are refused, else 0.");
    w.Sample("dvrcore_memory_throttling", "", core.throttlingActive ? "1" : "0");
    w.Family("dvrcore_memory_throttling_enabled", "gauge",
             "1 when the core document enables memory throttling, else 0.");
    w.Sample("dvrcore_memory_throttling_enabled", "", core.throttlingEnabled ? "1" : "0");
    // When the figure is absent the whole family goes, header included: a 0 would read as a
    // measured value.
    if (core.heapBytes) {
        w.Family("dvrcore_allocator_heap_bytes", "gauge", "Bytes of the allocator's heap.");
        w.Sample("dvrcore_allocator_heap_bytes", "", Integer(*core.heapBytes));
    }
    if (core.allocatedBytes) {
        w.Family("dvrcore_allocator_allocated_bytes", "gauge",
                 "Bytes the allocator has handed out, the figure memory throttling watches.");
        w.Sample("dvrcore_allocator_allocated_bytes", "", Integer(*core.allocatedBytes));
    }
    w.Family("dvrcore_clock_jumps_total", "counter",
             "Wall-clock jumps of more than a second the monitor saw.");
    w.Sample("dvrcore_clock_jumps_total", "", Integer(core.clockJumps));

    w.Family("dvrcore_events_sent_total", "counter",
             "Events sent through the event entry, by sender, class and the router's answer.");
    ForPlugins(figures, [&](const PluginFigures& plugin, const std::string& labels) {
        for (size_t c = 0; c < ClassCount; ++c) {
            for (size_t r = 0; r < ResultCount; ++r) {
                // The indexes are cast to the enums for their names, so the array must stay in the
                // order of SentClass and SentResult.
                const uint64_t v = plugin.sent.sent[c][r];
                if (v == 0) continue;
                w.Sample("dvrcore_events_sent_total",
                         labels + "," + Label("class", SentClassName(static_cast<SentClass>(c))) +
                             "," + Label("result", SentResultName(static_cast<SentResult>(r))),
                         Integer(v));
            }
        }
    });

    w.Family("dvrcore_events_delivered_total", "counter",
             "Events delivered to the plug-in: queued ones by Write, direct ones by Read on "
             "event threads, configuration updates by IOCTL.");
    ForPlugins(figures, [&](const PluginFigures& plugin, const std::string& labels) {
        const struct {
            const char* entry;
            uint64_t value;
        } rows[] = {{"write", plugin.delivered.writes},
                    {"read", plugin.delivered.reads},
                    {"ioctl", plugin.delivered.configs}};
        for (const auto& row : rows) {
            if (row.value == 0) continue;
            w.Sample("dvrcore_events_delivered_total", labels + "," + Label("entry", row.entry),
                     Integer(row.value));
        }
    });

    w.Family("dvrcore_write_seconds", "summary",
             "Time spent in the plug-in's Write calls that were timed: one in 16, the first "
             "included.");
    ForPlugins(figures, [&](const PluginFigures& plugin, const std::string& labels) {
        // Count and sum both cover the timed calls alone, so their quotient is a true average: 4
        // timed Writes with 2000000 ns give a sum of 0.002000000, that is 0.5 ms a call. Neither
        // gives the total number of Writes.
        if (plugin.delivered.timedWrites == 0) return;
        w.Sample("dvrcore_write_seconds_count", labels, Integer(plugin.delivered.timedWrites));
        w.Sample("dvrcore_write_seconds_sum", labels, Seconds(plugin.delivered.writeNs));
    });
    // A family of its own, because a summary has samples for quantiles, sum and count but none for
    // a maximum.
    w.Family("dvrcore_write_max_seconds", "gauge", "The longest timed Write call so far.");
    ForPlugins(figures, [&](const PluginFigures& plugin, const std::string& labels) {
        if (plugin.delivered.timedWrites == 0) return;
        w.Sample("dvrcore_write_max_seconds", labels, Seconds(plugin.delivered.writeMaxNs));
    });

    w.Family("dvrcore_payloads_held", "gauge",
             "Payload copies the plug-in kept and has not released yet.");
    ForPlugins(figures, [&](const PluginFigures& plugin, const std::string& labels) {
        // A listed plug-in is written at 0 too, so that a fall to nothing held can be seen. The
        // core's row is not listed and appears only while it holds something.
        if (plugin.listed || plugin.held.payloads != 0)
            w.Sample("dvrcore_payloads_held", labels, Integer(plugin.held.payloads));
    });
    w.Family("dvrcore_payload_bytes_held", "gauge",
             "Bytes of the payload copies the plug-in holds.");
    ForPlugins(figures, [&](const PluginFigures& plugin, const std::string& labels) {
        // Tests the number of payloads, not the bytes, so that both families show the same rows
        // even when the held lengths add up to 0.
        if (plugin.listed || plugin.held.payloads != 0)
            w.Sample("dvrcore_payload_bytes_held", labels, Integer(plugin.held.bytes));
    });

    // The two directions come from different sides of a row: to_parent from what the plug-in sent,
    // from_parent from what was delivered to it.
    ParentFamily(
        w, figures, "dvrcore_parent_packets_total",
        "Packets for the parent the router accepted from the plug-in (to_parent), and "
        "packets from the parent forwarded to its IOCTL (from_parent).",
        [](const PluginFigures& p) { return p.sent.packetsToParent; },
        [](const PluginFigures& p) { return p.delivered.packetsFromParent; });
    ParentFamily(
        w, figures, "dvrcore_parent_bytes_total", "Bytes of those packets, headers included.",
        [](const PluginFigures& p) { return p.sent.bytesToParent; },
        [](const PluginFigures& p) { return p.delivered.bytesFromParent; });

    w.Family("dvrcore_plugin_open_code", "gauge", "What the plug-in's Open returned (0: opened).");
    ForPlugins(figures, [&](const PluginFigures& plugin, const std::string& labels) {
        // Rows that are not listed still have the default open code 0, which would read as opened.
        if (plugin.listed)
            w.Sample("dvrcore_plugin_open_code", labels, SignedInteger(plugin.openCode));
    });

    // Last, so that a reader can tell a whole file by its final line.
    w.Family("dvrcore_uptime_seconds", "gauge", "Seconds since the core process started.");
    // Rounded to whole nanoseconds so that Seconds can print it: 12.5 becomes 12500000000 and then
    // "12.500000000". The uptime must not be negative, as the cast to unsigned would wrap.
    w.Sample("dvrcore_uptime_seconds", "",
             Seconds(static_cast<uint64_t>(std::llround(core.uptimeSeconds * 1e9))));
    return out;
}

} // namespace metrics
