// The stream gate: limits each provider's video stream and drops streams while
// memory is low.
#pragma once

#include <cstdint>

#include "dvrcore_plugin.h"

class dvrcore;

// Continuing events a stream may carry after each stream start.
constexpr uint64_t MaxContinuingStreamEvents = 766;

// A stream event: class 0 with the stream flag, from a provider.
inline bool IsStreamEvent(const _EventParmsIn& event) {
    return event.providerID != 0 && (event.eventType & EVENT_CLASS_0) != 0 &&
           (event.flags & EVENT_FLAG_STREAM) != 0;
}

// Admits a stream event (0) or answers why it is refused (3, 4 or 5).
int32_t PassStreamGate(dvrcore& core, const _EventParmsIn& event);

// Forgets the provider's running stream; its next event must be a stream start.
void DropStream(dvrcore& core, uint64_t providerID);
