// Release of one holder's entries in the payload-holder map.
#pragma once

#include <cstdint>

struct PayloadHolderMap;

enum class HolderRelease {
    NotHeld,   // no entry names the address: not a payload copy of the core
    StillHeld, // other holders are left
    LastHolder // no holder is left: the copy may be freed
};

// Erases every entry of (payload, holder) and says what is left for the address.
HolderRelease ReleaseHolder(PayloadHolderMap& map, void* payload, uint64_t holder);
