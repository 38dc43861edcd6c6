#include "core/dvrcore.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <thread>

dvrcore* coreInstance = nullptr;

namespace {

// The core the event entry forwards to: set by the constructor, cleared when the
// destructor begins. Process-wide, so that a call after the object is gone reads
// nothing that was freed with it. Read by every sender: on a line that nothing
// written per event shares.
alignas(64) std::atomic<dvrcore*> entryTarget{nullptr};

// Calls of the event entry that may be inside the router, counted per thread on
// lines of their own: one count that every sender wrote twice per event would
// move between their caches on every event. Each thread counts on one shard, its
// calls' increments and decrements both, so a shard never reads below the calls
// in progress on it; the destructor waits for every shard to read 0 once it has
// cleared entryTarget.
constexpr size_t EntryShardCount = 64;
struct alignas(64) EntryShard {
    std::atomic<uint32_t> calls{0};
};
EntryShard entryShards[EntryShardCount];
std::atomic<uint32_t> nextEntryShard{0};
// constinit and initial-exec, like the diagnostics' own: one load off the
// thread pointer. The core is linked into executables only.
constinit thread_local EntryShard* threadEntryShard __attribute__((tls_model("initial-exec"))) =
    nullptr;

std::atomic<uint32_t>& ThreadEntryCalls() {
    EntryShard* shard = threadEntryShard;
    if (shard == nullptr) [[unlikely]] {
        // Threads in the order they first send: those sending at once take
        // different shards until there are more than 64 of them.
        shard =
            &entryShards[nextEntryShard.fetch_add(1, std::memory_order_relaxed) % EntryShardCount];
        threadEntryShard = shard;
    }
    return shard->calls;
}

bool EntryCallsInProgress() {
    for (const EntryShard& shard : entryShards) {
        if (shard.calls.load() != 0) return true;
    }
    return false;
}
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
    std::atomic<uint32_t>& calls = ThreadEntryCalls();
    calls.fetch_add(1);
    dvrcore* core = entryTarget.load();
    if (core == nullptr) {
        calls.fetch_sub(1, std::memory_order_release);
        if (destroyingCore != nullptr) return destroyingCore->PluginEvent(in, out);
        return RefuseEvent(in, out);
    }
    const int32_t result = core->PluginEvent(in, out);
    calls.fetch_sub(1, std::memory_order_release);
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
    while (EntryCallsInProgress()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
