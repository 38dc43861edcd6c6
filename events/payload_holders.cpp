// The payload-holder map: who still uses which payload copy.
#include "events/payload_holders.h"

#include <utility>

#include "core/dvrcore.h"
#include "logging/log.h"

HolderRelease ReleaseHolder(PayloadHolderMap& map, void* payload, uint64_t holder) {
    std::lock_guard<std::mutex> lock(map.mutex);
    const bool delivering = payload != nullptr && payload == map.delivering;
    auto [first, last] = map.holders.equal_range(payload);
    if (first == last && !delivering) return HolderRelease::NotHeld;
    for (auto it = first; it != last;) {
        it = it->second == holder ? map.holders.erase(it) : std::next(it);
    }
    if (delivering) {
        if (map.callerHolds && map.caller == holder) map.callerHolds = false;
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
}

void DeliveryHolds::BeginCall(uint64_t holder) {
    if (payload_ == nullptr) return;
    std::lock_guard<std::mutex> lock(map_.mutex);
    map_.caller = holder;
    map_.callerHolds = true;
}

void DeliveryHolds::EndCall(bool keep) {
    if (payload_ == nullptr) return;
    std::lock_guard<std::mutex> lock(map_.mutex);
    // A plug-in that released the payload during its own call keeps nothing.
    if (keep && map_.callerHolds) map_.holders.emplace(payload_, map_.caller);
    map_.callerHolds = false;
}

bool DeliveryHolds::Finish() {
    if (payload_ == nullptr) return true;
    std::lock_guard<std::mutex> lock(map_.mutex);
    map_.delivering = nullptr;
    return map_.holders.count(payload_) == 0;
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
