// The core's log call and the level queries. Every message is an event sent
// through an event entry, so the router's level filter sees every line.
#include "logging/log.h"

#include "core/dvrcore.h"
#include "logging/log_threshold.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int StackTextSize = 512;

void SendLogEvent(uint64_t providerID, DvrcoreEventEntry entry, int level, char* text,
                  int32_t length) {
    _EventParmsIn event{};
    event.size = sizeof event;
    event.version = 1;
    event.length = length;
    event.data = text;
    event.providerID = providerID;
    event.eventType = EVENT_LOG;
    event.flags = EVENT_FLAGS_CORE_LOG;
    event.level = static_cast<uint32_t>(level);
    _EventParmsOut out{};
    out.size = sizeof out;
    out.version = 1;
    out.result = 0;
    entry(&event, &out); // the log path reports nothing back
}

} // namespace

int GetLogLevel(uint64_t providerID, DvrcoreEventEntry entry) {
    if (entry == nullptr) return 0; // nobody answers: reads as threshold 0
    // The core's own entry would answer from its level array: read it directly
    // and spare every suppressed line the event. Provider 0 is direct delivery,
    // not a query, so it keeps the event path.
    if (entry == CoreEventEntry && providerID != 0 && coreInstance != nullptr) {
        return LogThreshold(coreInstance->levelTable, providerID);
    }
    _EventParmsIn query{};
    query.size = sizeof query;
    query.version = 1;
    query.providerID = providerID;
    query.eventType = EVENT_LOG;
    query.flags = EVENT_FLAG_LEVEL_QUERY;
    _EventParmsOut out{};
    out.size = sizeof out;
    out.version = 1;
    out.result = 0;
    entry(&query, &out);
    return out.result;
}

bool IsLogLevelEnabled(uint64_t providerID, DvrcoreEventEntry entry, int level) {
    const int threshold = GetLogLevel(providerID, entry);
    return threshold == -1 || threshold <= level;
}

void LogMessage(uint64_t providerID, DvrcoreEventEntry entry, int level, const char* format, ...) {
    if (entry == nullptr || format == nullptr) return;
    // Ask first: a message below the threshold costs one event and no formatting.
    const int threshold = GetLogLevel(providerID, entry);
    if (threshold != -1 && threshold > level) return;

    char text[StackTextSize];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n <= 0) {
        va_end(again);
        return;
    }
    if (n < StackTextSize) {
        va_end(again);
        SendLogEvent(providerID, entry, level, text, n + 1);
        return;
    }
    // Long detail messages travel whole; every other level is cut to 511
    // characters. A whole copy that cannot be made (no memory, or a length the
    // record cannot carry) falls back to the cut text rather than to nothing.
    char* whole = nullptr;
    if (level == 0 && n < INT_MAX) {
        whole = static_cast<char*>(std::calloc(static_cast<size_t>(n) + 1, 1));
    }
    if (whole == nullptr) {
        va_end(again);
        SendLogEvent(providerID, entry, level, text, StackTextSize);
        return;
    }
    const int m = std::vsnprintf(whole, static_cast<size_t>(n) + 1, format, again);
    va_end(again);
    if (m <= 0) {
        std::free(whole);
        return;
    }
    SendLogEvent(providerID, entry, level, whole, n + 1);
    std::free(whole);
}
