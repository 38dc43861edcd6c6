// The payload-holder map: who still uses which payload copy.
#include "events/payload_holders.h"

#include <atomic>
#include <map>
#include <new>
#include <thread>
#include <utility>

#include "core/dvrcore.h"
#include "diagnostics/plugin_calls.h"
#include "logging/log.h"

using payload_holders::Called;
using payload_holders::CallerHolds;
using payload_holders::Changing;

namespace {

// The main loop's side of a delivery, read as a whole.
struct Delivery {
    uint64_t state;
    void* payload;
    uint64_t caller;
};

// A consistent view: the state did not change while the other two were read.
Delivery ReadDelivery(const PayloadHolderMap& map) {
    for (;;) {
        const uint64_t state = map.deliveryState.load(std::memory_order_acquire);
        if ((state & Changing) != 0) {
            // The main loop is between a few stores of its own.
            std::this_thread::yield();
            continue;
        }
        const Delivery delivery{state, map.delivering.load(std::memory_order_relaxed),
                                map.caller.load(std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        if (map.deliveryState.load(std::memory_order_relaxed) == state) return delivery;
    }
}

} // namespace

HolderRelease ReleaseHolder(PayloadHolderMap& map, void* payload, uint64_t holder) {
    std::lock_guard<std::mutex> lock(map.mutex);
    auto [first, last] = map.holders.equal_range(payload);
    const bool entries = first != last;
    bool held = false;
    for (auto it = first; it != last;) {
        if (it->second == holder) {
            it = map.holders.erase(it);
            held = true;
        } else {
            ++it;
        }
    }
    for (;;) {
        // The delivery's end is published under the mutex: a payload seen as
        // delivered stays so until this release is done.
        const Delivery delivery = ReadDelivery(map);
        if (payload == nullptr || payload != delivery.payload) {
            if (!entries) return HolderRelease::NotHeld;
            if (map.holders.count(payload) != 0) return HolderRelease::StillHeld;
            map.keptLengths.erase(payload);
            return HolderRelease::LastHolder;
        }
        if ((delivery.state & Called) != 0 && delivery.caller == holder) {
            if ((delivery.state & CallerHolds) != 0) {
                // Taken from the plug-in being called, unless the main loop moved
                // on meanwhile: then look again.
                uint64_t expected = delivery.state;
                if (!map.deliveryState.compare_exchange_strong(
                        expected, delivery.state & ~CallerHolds, std::memory_order_acq_rel)) {
                    continue;
                }
                held = true;
            }
            // The plug-in this payload is delivered to has given back its hold
            // already: it releases a payload it no longer holds.
            if (!held) return HolderRelease::NotHeld;
        }
        // The core's own hold ends when the main loop is done with the payload,
        // whatever ID a releasing plug-in names: the loop still reads it.
        return HolderRelease::StillHeld;
    }
}

size_t CountHolds(PayloadHolderMap& map, void* payload, uint64_t holder) {
    std::lock_guard<std::mutex> lock(map.mutex);
    size_t count = 0;
    for (auto [it, end] = map.holders.equal_range(payload); it != end; ++it) {
        count += it->second == holder;
    }
    const Delivery delivery = ReadDelivery(map);
    if (payload != nullptr && payload == delivery.payload) {
        count += holder == DVRCORE_PROVIDER_ID;
        count += (delivery.state & CallerHolds) != 0 && delivery.caller == holder;
    }
    return count;
}

bool DeliveryHolds::EndKeptCall() {
    std::lock_guard<std::mutex> lock(map_.mutex);
    // Under the mutex no release changes the state: what it says is final. A
    // plug-in that released the payload during its own call keeps nothing.
    state_ = map_.deliveryState.load(std::memory_order_acquire);
    const bool keeps = (state_ & CallerHolds) != 0;
    state_ &= ~CallerHolds;
    map_.deliveryState.store(state_, std::memory_order_release);
    if (!keeps) return true;
    return Keep();
}

// Out of line: most Writes keep nothing, and their path stays short.
bool DeliveryHolds::Keep() {
    try {
        map_.holders.emplace(payload_, map_.caller.load(std::memory_order_relaxed));
    } catch (const std::bad_alloc&) {
        // The plug-in uses the payload beyond the call, but the core cannot
        // know when it lets go: freeing it would pull it from under the plug-in.
        untracked_ = true;
        return false;
    }
    kept_ = true;
    try {
        map_.keptLengths.insert_or_assign(payload_, length_);
    } catch (const std::bad_alloc&) {
        // Only the leak report's byte count misses it.
    }
    return true;
}

// The one hold of the map's mutex of a delivery that nobody keeps: the end is
// published together with the look at the entries, so that exactly one side
// frees the copy, the main loop now or the release of the last entry later.
bool DeliveryHolds::Finish() {
    if (payload_ == nullptr) return true;
    std::lock_guard<std::mutex> lock(map_.mutex);
    Publish(0, nullptr, 0);
    if (untracked_) return false;
    if (!kept_ && map_.holders.empty()) return true;
    if (map_.holders.count(payload_) != 0) return false;
    // Kept during the delivery and given back before its end.
    map_.keptLengths.erase(payload_);
    return true;
}

void dvrcore::AddHolder(void* payload, uint64_t holder) {
    if (payload == nullptr) return;
    std::lock_guard<std::mutex> lock(payloadHolders.mutex);
    // A multimap inserts after the entries already held for the same address.
    payloadHolders.holders.emplace(payload, holder);
}

bool dvrcore::RemoveHolder(void* payload, uint64_t holder) {
    if (payload == nullptr) return true;
    return ReleaseHolder(payloadHolders, payload, holder) != HolderRelease::StillHeld;
}

namespace {

struct LeakSummary {
    size_t payloads = 0;
    int64_t bytes = 0;
};

// The file of the plug-in that had this identity last; the plug-in list is gone
// by the time of the report, the table of names is not.
const char* HolderFile(uint64_t holder) {
    const char* file = "?";
    const size_t count = diagnostics::PluginCount();
    for (size_t i = 0; i < count; ++i) {
        const diagnostics::PluginName& entry = diagnostics::PluginAt(i);
        if (!entry.used.load(std::memory_order_acquire)) continue;
        if (entry.systemID.load(std::memory_order_relaxed) == holder) file = entry.filename;
    }
    return file;
}

} // namespace

void dvrcore::ReportLeakedPayloads() {
    std::multimap<void*, uint64_t> leaked;
    std::map<void*, int64_t> lengths;
    {
        std::lock_guard<std::mutex> lock(payloadHolders.mutex);
        leaked.swap(payloadHolders.holders);
        lengths.swap(payloadHolders.keptLengths);
    }
    // Logged without the map's mutex: the message goes through the router.
    for (const auto& [address, holder] : leaked) {
        CORE_LOG(0, "address %p leaked by plugin %08lX", address,
                 static_cast<unsigned long>(holder));
    }
    if (leaked.empty()) return;
    // One warning per plug-in, shown at the default thresholds, where the lines
    // above are detail.
    std::map<uint64_t, LeakSummary> summaries;
    try {
        for (const auto& [address, holder] : leaked) {
            LeakSummary& summary = summaries[holder];
            ++summary.payloads;
            const auto length = lengths.find(address);
            if (length != lengths.end()) summary.bytes += length->second;
        }
    } catch (const std::bad_alloc&) {
        CORE_LOG(100, "leak summary not written: out of memory");
        return;
    }
    for (const auto& [holder, summary] : summaries) {
        CORE_LOG(50, "plugin %s (ID 0x%08lX) leaked %zu %s, %lld bytes in all", HolderFile(holder),
                 static_cast<unsigned long>(holder), summary.payloads,
                 summary.payloads == 1 ? "payload" : "payloads",
                 static_cast<long long>(summary.bytes));
    }
}
