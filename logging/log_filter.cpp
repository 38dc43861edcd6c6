// The router's level filter: the first thing done with a log event from a
// non-zero provider, before routing looks at anything else (so lines are still
// printed while the core stops).
#include "core/dvrcore.h"
#include "logging/log_threshold.h"

int LogThreshold(const LevelTable& levels, uint64_t providerID) {
    return levels.ThresholdOf(providerID);
}

bool dvrcore::FilterLogEvent(const _EventParmsIn& event, _EventParmsOut* out) {
    // Only log events of a non-zero provider: provider 0 is direct delivery,
    // which shares slot 0 with the core but is never filtered.
    if (!(event.eventType & EVENT_LOG) || event.providerID == 0) return false;
    const int threshold = LogThreshold(levelTable, event.providerID);
    // The log-message bit wins over the query bit.
    if (event.flags & EVENT_FLAG_LOG_MESSAGE) {
        const char* text = static_cast<const char*>(event.data);
        if (threshold < 0) {
            LogLine(event.providerID, event.level, text);
            // Detail lines of a provider without a threshold go to the console only.
            return event.level == 0;
        }
        const int32_t level = static_cast<int32_t>(static_cast<uint32_t>(event.level));
        if (level < threshold) return true;
        LogLine(event.providerID, event.level, text);
        return false;
    }
    if (event.flags & EVENT_FLAG_LEVEL_QUERY) {
        if (out != nullptr) out->result = threshold;
        return true;
    }
    return false;
}
