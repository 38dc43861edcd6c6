#include "core/dvrcore.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

dvrcore* coreInstance = nullptr;

namespace {

// The core the event entry forwards to: set by the constructor, cleared when the
// destructor begins. Process-wide, so that a call after the object is gone reads
// nothing that was freed with it.
std::atomic<dvrcore*> entryTarget{nullptr};
// Calls of the event entry that may be inside the router; the destructor waits
// for 0 once it has cleared entryTarget.
std::atomic<uint32_t> entryCalls{0};
// The core the calling thread is destroying: its own last messages (the leak
// report) still go through the router while every other caller is refused.
thread_local dvrcore* destroyingCore = nullptr;

// The answer once the core is going or gone.
int32_t RefuseEvent(_EventParmsIn* in, _EventParmsOut* out) {
    // A packet for the parent is the core's from the call on, refused or not.
    if (in->eventType == EVENT_TO_PARENT) std::free(in->data);
    out->result = EVENT_RESULT_REFUSED;
    return 0;
}

} // namespace

int32_t CoreEventEntry(_EventParmsIn* in, _EventParmsOut* out) {
    if (in == nullptr || out == nullptr) return 0;
    // Counted before the target is read, both sequentially consistent: either the
    // destructor's wait sees this call, or this call sees the cleared target.
    entryCalls.fetch_add(1);
    dvrcore* core = entryTarget.load();
    if (core == nullptr) {
        entryCalls.fetch_sub(1, std::memory_order_release);
        if (destroyingCore != nullptr) return destroyingCore->PluginEvent(in, out);
        return RefuseEvent(in, out);
    }
    const int32_t result = core->PluginEvent(in, out);
    entryCalls.fetch_sub(1, std::memory_order_release);
    return result;
}

namespace {

// now + 100 ms, kept at the largest time point if that would overflow.
boost::asio::steady_timer::time_point FirstMonitorExpiry() {
    using clock = boost::asio::steady_timer::clock_type;
    const auto now = clock::now();
    const auto step = std::chrono::duration_cast<clock::duration>(std::chrono::milliseconds(100));
    if (now > clock::time_point::max() - step) return clock::time_point::max();
    return now + step;
}

} // namespace

dvrcore::dvrcore(const std::string& exePathArg)
    : monitorTimer(ioService, FirstMonitorExpiry()), parentSocket(ioService), exePath(exePathArg),
      productName("halvoScopic"), lowMemoryTime(std::numeric_limits<int64_t>::max()),
      monitorReadings(SystemMonitorReadings()) {
    coreInstance = this;
    entryTarget.store(this);
}

dvrcore::~dvrcore() {
    // From here on the event entry refuses every caller but this thread.
    dvrcore* self = this;
    entryTarget.compare_exchange_strong(self, nullptr);
    destroyingCore = this;
    {
        // A sender that flow control holds gives up once the stop is requested.
        std::lock_guard<std::mutex> lock(queue.queueLock);
        stopRequested = true;
    }
    queue.queueCondition.notify_all();
    while (entryCalls.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Unloading has waited for every event thread; a core that never unloaded
    // (no Start) may still have some.
    WaitForEventThreads();

    // Reported while the rest of the object is still alive, so the report goes
    // through the router and the console sink like any other message.
    ReportLeakedPayloads();
    destroyingCore = nullptr;
    // Events accepted but never delivered (no main loop ran, as after a failed
    // Init) own their payload copies; nobody else will free them.
    queue.FreeAll();
    // Packets for the parent that the I/O thread never took.
    parentOutbox.FreeAll();
}

int64_t dvrcore::Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void dvrcore::RequestStop() {
    {
        std::lock_guard<std::mutex> lock(queue.queueLock);
        stopRequested = true;
    }
    queue.queueCondition.notify_all();
}
