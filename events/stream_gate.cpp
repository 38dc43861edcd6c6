#include "events/stream_gate.h"

#include "core/dvrcore.h"

int32_t PassStreamGate(dvrcore& core, const _EventParmsIn& event) {
    StreamTable& table = core.streamTable;
    std::lock_guard<std::mutex> lock(table.mutex);
    auto entry = table.counts.find(event.providerID);
    const bool start = event.streamStart == 1;
    if (entry == table.counts.end()) {
        if (!start) return EVENT_RESULT_STREAM_NOT_STARTED;
        entry = table.counts.emplace(event.providerID, 0).first;
    } else if (start) {
        entry->second = 0;
    } else if (entry->second >= MaxContinuingStreamEvents) {
        table.counts.erase(entry);
        return EVENT_RESULT_STREAM_TOO_LONG;
    } else {
        ++entry->second;
    }
    // Dropping the stream while memory is low is what relieves memory: it
    // resumes only with the provider's next stream start.
    if (core.throttlingActive) {
        table.counts.erase(entry);
        return EVENT_RESULT_THROTTLED;
    }
    return EVENT_RESULT_OK;
}

void DropStream(dvrcore& core, uint64_t providerID) {
    std::lock_guard<std::mutex> lock(core.streamTable.mutex);
    core.streamTable.counts.erase(providerID);
}
