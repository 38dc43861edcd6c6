// The payload-holder map: which payload copies are still held, and by whom.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

// Who still holds which payload copy. Ordered by address so the leak report is.
// The main loop's holds on the one payload it is delivering are kept beside the
// map rather than in it (see events/payload_holders.h): they are taken and given
// back for every event, so the main loop writes them without the mutex, and a
// release (under the mutex) reads them as one consistent snapshot.
struct PayloadHolderMap {
    std::mutex mutex; // [any thread] guards the two maps
    std::multimap<void*, uint64_t> holders;
    // The length of each copy a plug-in keeps there, for the leak report's bytes.
    std::map<void*, int64_t> keptLengths;
    // Written by the main loop only: bits (the plug-in being called still holds
    // the payload, caller names a plug-in of this delivery, a change is half
    // made) and a sequence number that moves on with every change; a release
    // under the mutex may clear the caller's hold.
    std::atomic<uint64_t> deliveryState{0};
    std::atomic<void*> delivering{nullptr}; // held by the core while the main loop delivers it
    std::atomic<uint64_t> caller{0};        // the plug-in whose Write or IOCTL runs with it
};
