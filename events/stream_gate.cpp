#include "events/stream_gate.h"

int32_t PassStreamGate(StreamTable& streams, const std::atomic<bool>& throttling,
                       const _EventParmsIn& event) {
    // Dropping the stream while memory is low is what relieves memory: it
    // resumes only with the provider's next stream start.
    switch (streams.Count(event.providerID, event.streamStart == 1, throttling)) {
    case StreamTable::Verdict::Admitted:
        return EVENT_RESULT_OK;
    case StreamTable::Verdict::NotStarted:
        return EVENT_RESULT_STREAM_NOT_STARTED;
    case StreamTable::Verdict::TooLong:
        return EVENT_RESULT_STREAM_TOO_LONG;
    case StreamTable::Verdict::Throttled:
        return EVENT_RESULT_THROTTLED;
    }
    return EVENT_RESULT_OK; // not reached: every verdict is answered above
}
