// Shared pieces of the benchmarks: a core driven in-process, plug-in records
// whose entries count what reaches them, and the process's resident size.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/event_entry.h"
#include "plugins/plugin_info.h"

namespace bench {

// Deliveries seen by the counting entries, all plug-ins together.
inline std::atomic<uint64_t> writes{0};
inline std::atomic<uint64_t> reads{0};
inline std::atomic<uint64_t> ioctls{0};

inline int32_t CountWrite(void*, void*) {
    writes.fetch_add(1, std::memory_order_relaxed);
    return 0;
}
inline int32_t CountRead(void*, void*) {
    reads.fetch_add(1, std::memory_order_relaxed);
    return 0;
}
inline int32_t CountIoctl(void*, void*) {
    ioctls.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// A subscriber to every class and key: slot index i + 1.
inline PLUGININFO Subscriber(int i) {
    PLUGININFO plugin;
    plugin.Filename = "bench" + std::to_string(i) + ".so";
    plugin.loadResult.systemID = static_cast<uint64_t>(i + 1) << 16;
    for (uint64_t& mask : plugin.loadResult.subscriptionMasks) mask = ~uint64_t{0};
    plugin.loadResult.wantsWrite = 1;
    plugin.loadResult.wantsReader = 1;
    plugin.Write = CountWrite;
    plugin.Read = CountRead;
    plugin.IOCTL = CountIoctl;
    return plugin;
}

inline _EventParmsIn Event(uint64_t providerID, uint64_t eventType, void* data, int32_t length) {
    _EventParmsIn event = DvrcoreEventInit(providerID, eventType, 0);
    event.data = data;
    event.length = length;
    return event;
}

inline int32_t Send(_EventParmsIn& event) {
    _EventParmsOut out = DvrcoreEventResultInit();
    CoreEventEntry(&event, &out);
    return out.result;
}

// VmRSS of this process in KiB.
long ResidentKiB(const std::string& statusPath = "/proc/self/status");

// The bare handoff's consumer: it takes every record queued at once under the
// lock (the queues trade places), as many as the core's main loop takes without
// it, and hands each to `deliver` without the lock, until `done` is set with the
// queue empty.
template <class Deliver>
void ConsumeHandoff(std::deque<_EventParmsIn>& queue, std::mutex& mutex,
                    std::condition_variable& condition, const bool& done, Deliver&& deliver) {
    std::deque<_EventParmsIn> taken;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (queue.empty()) {
            if (done) return;
            condition.wait(lock);
            continue;
        }
        taken.swap(queue);
        lock.unlock();
        for (const _EventParmsIn& event : taken) deliver(event);
        taken.clear();
        lock.lock();
    }
}

} // namespace bench
