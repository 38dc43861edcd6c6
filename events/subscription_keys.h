// Subscription keys and the subscription test shared by both delivery paths.
//
// A receiver is selected for a class when (key & mask) == key. The low 24 bits of
// flags stay in place; the high part is moved by one bit, up for queued delivery
// and down for direct delivery, so the two paths fold bit 24 differently.
#pragma once

#include <cstdint>

#include "dvrcore_plugin.h"

// Key of an event delivered by the main loop: bit 24 of the key is always 0.
inline uint64_t QueuedSubscriptionKey(uint64_t flags) {
    return (flags & 0xFFFFFF) | ((flags >> 24) << 25);
}

// Key of an event delivered at once to Read entries: bit 24 of flags lands on
// bit 23, together with bit 23 of flags.
inline uint64_t DirectSubscriptionKey(uint64_t flags) {
    return (flags & 0xFFFFFF) | ((flags >> 24) << 23);
}

// True when, for at least one subscription class set in eventType, the receiver's
// mask for that class admits the key.
// masks holds the receiver's DVRCORE_SUBSCRIPTION_CLASSES masks.
inline bool SubscriptionMatches(uint64_t eventType, uint64_t key, const uint64_t* masks) {
    constexpr uint64_t classBits[DVRCORE_SUBSCRIPTION_CLASSES] = DVRCORE_CLASS_BITS;
    for (int i = 0; i < DVRCORE_SUBSCRIPTION_CLASSES; ++i) {
        if ((eventType & classBits[i]) != 0 && (key & masks[i]) == key) return true;
    }
    return false;
}
