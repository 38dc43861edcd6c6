// The event router: the one door through which every event enters the core.
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "core/dvrcore.h"
#include "diagnostics/metrics.h"
#include "events/direct_delivery.h"
#include "events/payload_holders.h"
#include "events/stream_gate.h"

namespace {

// How often a sender blocked by flow control looks at the stop flag.
constexpr std::chrono::milliseconds StopPollInterval{50};

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using MallocBuffer = std::unique_ptr<void, FreeDeleter>;

// A holder gives back a payload copy it kept.
int32_t ReleasePayload(dvrcore& core, const _EventParmsIn& in) {
    // Freeing null is harmless, whoever names it.
    if (in.data == nullptr) {
        core.queue.queueCondition.notify_one();
        return EVENT_RESULT_OK;
    }
    const HolderRelease release = ReleaseHolder(core.payloadHolders, in.data, in.providerID);
    // An address no entry names is not a copy the core handed out: freeing it
    // could free memory that belongs to someone else.
    if (release == HolderRelease::NotHeld) return EVENT_RESULT_REFUSED;
    if (release == HolderRelease::LastHolder) {
        // Woken before the free, so that the address cannot have been handed out
        // again to another sender by then.
        core.WakeWaitingSenders(in.data);
        std::free(in.data);
    }
    core.queue.queueCondition.notify_one();
    return EVENT_RESULT_OK;
}

// The I/O thread closes the socket when the link ends, right after it set
// parentLost under the queue lock. Looking at both under that lock means the
// socket is never read while it is being closed: either the link has not ended
// yet, or parentLost is seen and the socket is not looked at.
bool ParentLinkOpen(dvrcore& core) {
    std::lock_guard<std::mutex> lock(core.queue.queueLock);
    return !core.parentLost && core.parentSocket.is_open();
}

// A finished packet for the parent; the core owns data from here on. Only a
// whole packet with its header can be sent: an empty message would read as the
// end of the link, a shorter one is a packet the parent drops.
int32_t SendToParent(dvrcore& core, const _EventParmsIn& in) {
    MallocBuffer packet(in.data);
    if (in.data == nullptr || in.length < DVRCORE_PACKET_MIN || !ParentLinkOpen(core)) {
        return EVENT_RESULT_REFUSED;
    }
    bool post = false;
    // The outbox owns the buffer until the I/O thread takes it; packets a job
    // never took are freed with the core.
    try {
        post = core.parentOutbox.Hand(
            OutgoingPacket{packet.get(), in.length, diagnostics::SendingPlugin(in.providerID)});
    } catch (const std::bad_alloc&) {
        return EVENT_RESULT_NO_MEMORY;
    }
    (void)packet.release(); // the outbox owns it now
    if (post) {
        try {
            boost::asio::post(core.ioService, [&core] { core.TakeParentOutbox(); });
        } catch (const std::bad_alloc&) {
            core.parentOutbox.TakeBack(in.data);
            std::free(in.data);
            return EVENT_RESULT_NO_MEMORY;
        }
    }
    return EVENT_RESULT_OK;
}

int32_t CancelRequest(dvrcore& core, uint64_t requestID) {
    {
        std::lock_guard<std::mutex> lock(core.routerTables.mutex);
        core.routerTables.cancelledRequests.insert(requestID);
    }
    core.queue.queueCondition.notify_one();
    return EVENT_RESULT_OK;
}

// Flow control of a request: data for it is accepted only from the event thread
// delivering it, only while it is not cancelled, and one unreleased payload at a
// time. Returns the thread's record when the event may go on, null when refused
// (also when the core stops while the sender waits).
ThreadRecord* AdmitRequestData(dvrcore& core, uint64_t requestID, void* payload) {
    ThreadRecord* record = nullptr;
    {
        std::lock_guard<std::mutex> lock(core.routerTables.mutex);
        if (core.routerTables.cancelledRequests.count(requestID) != 0) return nullptr;
        auto found = core.routerTables.threadRecords.find(pthread_self());
        if (found == core.routerTables.threadRecords.end()) return nullptr;
        // Only this thread removes its own record, and it is here.
        record = found->second.get();
    }
    if (payload != nullptr) {
        std::unique_lock<std::mutex> lock(record->mutex);
        while (record->pending != nullptr) {
            // Once the core stops the event would be refused anyway; a holder
            // that never releases must not keep this thread (and the unloading
            // that waits for it) blocked for ever. Nothing announces the stop on
            // this condition, hence the timed wait.
            if (core.stopRequested) return nullptr;
            record->condition.wait_for(lock, StopPollInterval);
        }
        record->pending = payload;
    }
    return record;
}

// Undoes the pending mark of a payload that was not queued after all.
void ClearPending(ThreadRecord* record, void* payload) {
    std::lock_guard<std::mutex> lock(record->mutex);
    if (record->pending == payload) {
        record->pending = nullptr;
        record->condition.notify_one();
    }
}

// Ordinary events: filtered, gated, copied and queued for the main loop. No
// result when the level filter ended routing (it answered, or left the result as
// the sender set it).
std::optional<int32_t> QueueEvent(dvrcore& core, const _EventParmsIn* in, _EventParmsOut* out) {
    _EventParmsIn copy;
    std::memcpy(&copy, in, sizeof copy);

    if ((copy.eventType & EVENT_LOG) != 0 && core.FilterLogEvent(copy, out)) return std::nullopt;
    if (core.stopRequested) return EVENT_RESULT_REFUSED;

    const bool gated = IsStreamEvent(copy);
    if (gated) {
        const int32_t gate = PassStreamGate(core.streamTable, core.throttlingActive, copy);
        if (gate != EVENT_RESULT_OK) return gate;
    }

    MallocBuffer payload;
    if (copy.data != nullptr && copy.length != 0) {
        // A negative length is a copy that cannot be made, like a failed malloc.
        if (copy.length > 0) payload.reset(std::malloc(static_cast<size_t>(copy.length)));
        if (!payload) {
            if (gated) core.streamTable.Drop(copy.providerID);
            return EVENT_RESULT_NO_MEMORY;
        }
        std::memcpy(payload.get(), copy.data, static_cast<size_t>(copy.length));
        copy.data = payload.get();
    } else {
        copy.data = nullptr;
        copy.length = 0;
    }

    ThreadRecord* record = nullptr;
    if (copy.requestID != 0) {
        record = AdmitRequestData(core, copy.requestID, payload.get());
        if (record == nullptr) return EVENT_RESULT_REFUSED;
    }

    // The stop is tested again under the queue lock: once the main loop has seen
    // it and an empty queue it is gone, and an event queued now would never be
    // delivered. A queue block that cannot be made answers like a payload that
    // could not be copied.
    const CoreQueue::Pushed pushed = core.queue.Push(copy, core.stopRequested);
    if (pushed != CoreQueue::Pushed::Queued) {
        if (record != nullptr && payload) ClearPending(record, payload.get());
        if (pushed == CoreQueue::Pushed::Stopped) return EVENT_RESULT_REFUSED;
        if (gated) core.streamTable.Drop(copy.providerID);
        return EVENT_RESULT_NO_MEMORY;
    }
    (void)payload.release(); // the queue's record owns it now
    return EVENT_RESULT_OK;
}

} // namespace

int32_t dvrcore::PluginEvent(_EventParmsIn* in, _EventParmsOut* out) {
    if (in == nullptr || out == nullptr) return 0;

    bool filtered = false; // the level filter ended routing: no answer of the router
    try {
        if (in->eventType == EVENT_RELEASE) {
            out->result = ReleasePayload(*this, *in);
        } else if (in->eventType == EVENT_TO_PARENT) {
            out->result = SendToParent(*this, *in);
        } else if (in->providerID == 0) {
            if (in->eventType == EVENT_CANCEL) {
                out->result = CancelRequest(*this, in->requestID);
            } else {
                DeliverDirectly(*this, *in);
                queue.queueCondition.notify_one();
                out->result = EVENT_RESULT_OK;
            }
        } else {
            if (const std::optional<int32_t> result = QueueEvent(*this, in, out)) {
                out->result = *result;
            } else {
                filtered = true;
            }
        }
    } catch (const std::bad_alloc&) {
        // Whatever else could not be allocated (a cancel mark, a stream's entry,
        // the list of receivers, a console line) answers like a copy that cannot
        // be made. Steps that allocate after changing shared state undo the change
        // themselves.
        out->result = EVENT_RESULT_NO_MEMORY;
    }
    metrics::CountAnswer(*in, filtered ? metrics::FilteredAnswer : out->result);
    return 0;
}
