// Placeholder definitions until logging lands.
#include <cstdarg>
#include <cstdio>

#include "core/dvrcore.h"
#include "logging/log.h"

// Formats a message into a stack buffer and passes it to the given entry as a log event, without
// consulting a level; FilterLogEvent prints an event's text through LogLine.
void LogMessage(uint64_t providerID, DvrcoreEventEntry entry, int level, const char* format, ...) {
    if (entry == nullptr) return;
    char text[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // An empty text or a formatting error sends no event.
    if (n <= 0) return;
    _EventParmsIn event{};
    event.size = sizeof event;
    event.version = 1;
    // Counts the closing NUL: 5 characters give 6, while 600 are cut to 511 and give 512.
    event.length = n < 512 ? n + 1 : 512;
    // Points into this stack frame, so the text is gone once the call returns.
    event.data = text;
    event.providerID = providerID;
    event.eventType = EVENT_LOG;
    event.flags = EVENT_FLAGS_CORE_LOG;
    event.level = static_cast<uint32_t>(level);
    _EventParmsOut out{sizeof out, 1, 0};
    entry(&event, &out);
}
int GetLogLevel(uint64_t, DvrcoreEventEntry) { return 25; }
bool IsLogLevelEnabled(uint64_t, DvrcoreEventEntry, int) { return false; }
bool dvrcore::FilterLogEvent(const _EventParmsIn& event, _EventParmsOut*) {
    LogLine(event.providerID, event.level, static_cast<const char*>(event.data));
    return true;
}
void dvrcore::LogLine(uint64_t, uint64_t, const char* text) {
    if (text) std::printf("%s\n", text);
}
