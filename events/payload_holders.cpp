// The payload-holder map: who still uses which payload copy.
#include "events/payload_holders.h"

#include <new>
#include <utility>

#include "core/dvrcore.h"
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
    return map.holders.count(payload) == 0 ? HolderRelease::LastHolder : HolderRelease::StillHeld;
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

DeliveryHolds::DeliveryHolds(PayloadHolderMap& map, void* payload) : map_(map), payload_(payload) {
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
    try {
        map_.holders.emplace(payload_, map_.caller);
        return true;
    } catch (const std::bad_alloc&) {
        // The plug-in uses the payload beyond the call, but the core cannot
        // know when it lets go: freeing it would pull it from under the plug-in.
        untracked_ = true;
        return false;
    }
}

bool DeliveryHolds::Finish() {
    if (payload_ == nullptr) return true;
    std::lock_guard<std::mutex> lock(map_.mutex);
    map_.delivering = nullptr;
    map_.called = false;
    return !untracked_ && map_.holders.count(payload_) == 0;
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

void dvrcore::ReportLeakedPayloads() {
    std::multimap<void*, uint64_t> leaked;
    {
        std::lock_guard<std::mutex> lock(payloadHolders.mutex);
        leaked.swap(payloadHolders.holders);
    }
    // Logged without the map's mutex: the message goes through the router.
    for (const auto& [address, holder] : leaked) {
        CORE_LOG(0, "address %p leaked by plugin %08lX", address,
                 static_cast<unsigned long>(holder));
    }
}
