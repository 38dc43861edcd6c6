// The stream gate: limits each provider's video stream and drops streams while
// memory is low.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/stream_table.h"
#include "dvrcore_plugin.h"

// A stream event: class 0 with the stream flag, from a provider.
inline bool IsStreamEvent(const _EventParmsIn& event) {
    return event.providerID != 0 && (event.eventType & EVENT_CLASS_0) != 0 &&
           (event.flags & EVENT_FLAG_STREAM) != 0;
}

// Admits a stream event (0) or answers why it is refused (3, 4 or 5); streams
// are dropped while `throttling` (memory is low) is set.
int32_t PassStreamGate(StreamTable& streams, const std::atomic<bool>& throttling,
                       const _EventParmsIn& event);
