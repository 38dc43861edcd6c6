// The payload-holder map: who still uses which payload copy.
#include "events/payload_holders.h"

#include <utility>

#include "core/dvrcore.h"
#include "logging/log.h"

HolderRelease ReleaseHolder(PayloadHolderMap& map, void* payload, uint64_t holder) {
    std::lock_guard<std::mutex> lock(map.mutex);
    auto [first, last] = map.holders.equal_range(payload);
    if (first == last) return HolderRelease::NotHeld;
    for (auto it = first; it != last;) {
        it = it->second == holder ? map.holders.erase(it) : std::next(it);
    }
    return map.holders.count(payload) == 0 ? HolderRelease::LastHolder : HolderRelease::StillHeld;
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
