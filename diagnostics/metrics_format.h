// The figures of "metrics.prom" and their text in the Prometheus text
// exposition format (version 0.0.4), as node_exporter's textfile collector reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/metrics.h"

namespace metrics {

// One sender or plug-in: the core itself, a plug-in, or the senders the core
// could not name.
struct PluginFigures {
    std::string filename;
    uint64_t identity = 0;
    bool listed = false; // in the plug-in list: its gauges are written too
    int32_t openCode = 0;
    SentFigures sent;
    DeliveryFigures delivered;
    HeldFigures held;
};

struct CoreFigures {
    std::string version;
    uint64_t queueLength = 0;
    uint64_t parentPacketsWaiting = 0;
    bool throttlingActive = false;
    bool throttlingEnabled = false;
    // Absent when the allocator gives no figures (sanitizer builds).
    std::optional<uint64_t> heapBytes;
    std::optional<uint64_t> allocatedBytes;
    uint64_t clockJumps = 0;
    double uptimeSeconds = 0;
};

struct Figures {
    CoreFigures core;
    std::vector<PluginFigures> plugins; // in the order they are written
};

// A label value as the format writes it between quotes: backslash, double quote
// and line feed escaped; bytes that are not well-formed UTF-8 become '?'.
std::string EscapeLabelValue(const std::string& value);

// "0x" and at least eight hexadecimal digits.
std::string IdentityText(uint64_t identity);

// The whole file: every family with its HELP and TYPE lines, samples grouped by
// family; counters that are still 0 are left out, gauges of listed plug-ins are
// always written. The last line is the uptime.
std::string FormatFigures(const Figures& figures);

} // namespace metrics
