// The payload-holder map: who still uses which payload copy.
#include "events/payload_holders.h"

#include <map>
#include <new>
#include <utility>

#include "core/dvrcore.h"
#include "diagnostics/plugin_calls.h"
#include "logging/log.h"

HolderRelease ReleaseHolder(PayloadHolderMap& map, void* payload, uint64_t holder) {
    std::lock_guard<std::mutex> lock(map.mutex);
    const bool delivering = payload != nullptr && payload == map.delivering;
    auto [first, last] = map.holders.equal_range(payload);
    if (first == last && !delivering) return HolderRelease::NotHeld;
    bool held = false;
    for (auto it = first; it != last;) {
        if (it->second == holder) {
            it = map.holders.erase(it);
            held = true;
        } else {
            ++it;
        }
    }
    if (delivering) {
        if (map.called && map.caller == holder) {
            held = held || map.callerHolds;
            map.callerHolds = false;
            // The plug-in this payload is delivered to has given back its hold
            // already: it releases a payload it no longer holds.
            if (!held) return HolderRelease::NotHeld;
        }
        // The core's own hold ends when the main loop is done with the payload,
        // whatever ID a releasing plug-in names: the loop still reads it.
        return HolderRelease::StillHeld;
    }
    if (map.holders.count(payload) != 0) return HolderRelease::StillHeld;
    map.keptLengths.erase(payload);
    return HolderRelease::LastHolder;
}

size_t CountHolds(PayloadHolderMap& map, void* payload, uint64_t holder) {
    std::lock_guard<std::mutex> lock(map.mutex);
    size_t count = 0;
    for (auto [it, end] = map.holders.equal_range(payload); it != end; ++it) {
        count += it->second == holder;
    }
    if (payload != nullptr && payload == map.delivering) {
        count += holder == DVRCORE_PROVIDER_ID;
        count += map.callerHolds && map.caller == holder;
    }
    return count;
}

DeliveryHolds::DeliveryHolds(PayloadHolderMap& map, void* payload, int64_t length)
    : map_(map), payload_(payload), length_(length) {
    if (payload_ == nullptr) return;
    std::lock_guard<std::mutex> lock(map_.mutex);
    map_.delivering = payload_;
    map_.called = false;
    map_.callerHolds = false;
}

void DeliveryHolds::BeginCall(uint64_t holder) {
    if (payload_ == nullptr) return;
    std::lock_guard<std::mutex> lock(map_.mutex);
    map_.caller = holder;
    map_.called = true;
    map_.callerHolds = true;
}

bool DeliveryHolds::EndCall(bool keep) {
    if (payload_ == nullptr) return true;
    std::lock_guard<std::mutex> lock(map_.mutex);
    // A plug-in that released the payload during its own call keeps nothing.
    const bool keeps = keep && map_.callerHolds;
    map_.callerHolds = false;
    if (!keeps) return true;
    return Keep();
}

// Out of line: most Writes keep nothing, and their path stays short.
bool DeliveryHolds::Keep() {
    try {
        map_.holders.emplace(payload_, map_.caller);
    } catch (const std::bad_alloc&) {
        // The plug-in uses the payload beyond the call, but the core cannot
        // know when it lets go: freeing it would pull it from under the plug-in.
        untracked_ = true;
        return false;
    }
    try {
        map_.keptLengths.insert_or_assign(payload_, length_);
    } catch (const std::bad_alloc&) {
        // Only the leak report's byte count misses it.
    }
    return true;
}

bool DeliveryHolds::Finish() {
    if (payload_ == nullptr) return true;
    std::lock_guard<std::mutex> lock(map_.mutex);
    map_.delivering = nullptr;
    map_.called = false;
    if (untracked_ || map_.holders.count(payload_) != 0) return false;
    // Kept during the delivery and given back before its end.
    if (!map_.keptLengths.empty()) [[unlikely]]
        ForgetLength();
    return true;
}

void DeliveryHolds::ForgetLength() {
    map_.keptLengths.erase(payload_);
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
