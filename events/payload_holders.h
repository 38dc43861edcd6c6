// Release of one holder's entries in the payload-holder map, and the main loop's
// holds on the payload it delivers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/payload_holder_map.h"

namespace payload_holders {
// Bits of PayloadHolderMap::deliveryState; the rest is the sequence number.
inline constexpr uint64_t CallerHolds = 1; // the plug-in being called has not given its hold back
inline constexpr uint64_t Called = 2;      // `caller` names a plug-in of this delivery
inline constexpr uint64_t Changing = 4;    // the main loop is between two states
inline constexpr uint64_t Sequence = 8;    // one step of the sequence number
} // namespace payload_holders

enum class HolderRelease {
    NotHeld,   // no entry names the address: not a payload copy of the core
    StillHeld, // other holders are left
    LastHolder // no holder is left: the copy may be freed
};

// Erases every entry of (payload, holder) and says what is left for the address.
HolderRelease ReleaseHolder(PayloadHolderMap& map, void* payload, uint64_t holder);

// Entries of (payload, holder), the main loop's holds included.
size_t CountHolds(PayloadHolderMap& map, void* payload, uint64_t holder);

// The holds of one delivery, answering every question as entries in the map
// would: the core holds the payload from construction to Finish, and the plug-in
// being called holds it from BeginCall to EndCall, and after it when it keeps it.
// Only the plug-ins that keep a payload cost an entry in the map, and only they
// (or an entry somebody else added) make the delivery take the map's mutex: the
// rest is written by the main loop alone, as a snapshot that a release reads
// under the mutex (a sequence number tells it when it read a change half made).
class DeliveryHolds {
  public:
    DeliveryHolds(PayloadHolderMap& map, void* payload, int64_t length)
        : map_(map), payload_(payload), length_(length) {
        if (payload_ == nullptr) return;
        // Only the main loop publishes, and a release clears nothing now: the
        // previous delivery's caller gave its hold back before that one finished.
        state_ = map_.deliveryState.load(std::memory_order_relaxed);
        Publish(0, payload_, 0);
    }
    DeliveryHolds(const DeliveryHolds&) = delete;
    DeliveryHolds& operator=(const DeliveryHolds&) = delete;

    // Inline, as the constructor: the main loop marks every event and every
    // Write with them.
    void BeginCall(uint64_t holder) {
        if (payload_ == nullptr) return;
        Publish(payload_holders::Called | payload_holders::CallerHolds, payload_, holder);
    }
    // False when the plug-in keeps the payload and its entry cannot be made (no
    // memory): the payload is then never freed.
    bool EndCall(bool keep) {
        if (payload_ == nullptr) return true;
        if (keep) return EndKeptCall();
        // Released during the call or not, the plug-in holds nothing now; a
        // release racing with this store clears the same bit.
        state_ &= ~payload_holders::CallerHolds;
        map_.deliveryState.store(state_, std::memory_order_release);
        return true;
    }
    // Gives up the core's hold; true when no holder is left and the copy may be freed.
    bool Finish();

  private:
    // Publishes a new state; `delivering` and `caller` change in between.
    void Publish(uint64_t bits, void* delivering, uint64_t caller) {
        using namespace payload_holders;
        const uint64_t next = (state_ & ~(Sequence - 1)) + Sequence;
        map_.deliveryState.store(next | Changing, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        map_.delivering.store(delivering, std::memory_order_relaxed);
        map_.caller.store(caller, std::memory_order_relaxed);
        state_ = next | bits;
        map_.deliveryState.store(state_, std::memory_order_release);
    }
    // A plug-in that keeps the payload: under the map's mutex, out of the common path.
    [[gnu::noinline]] bool EndKeptCall();
    [[gnu::noinline]] bool Keep();

    PayloadHolderMap& map_;
    void* payload_;
    int64_t length_;
    uint64_t state_ = 0;     // the state last published (bits and sequence)
    bool kept_ = false;      // a plug-in of this delivery kept it
    bool untracked_ = false; // kept by a plug-in without an entry
};
