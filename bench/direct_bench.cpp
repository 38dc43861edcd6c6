// Direct delivery (provider 0) to 1 and 4 readers: one detached thread per
// reader. Baseline: creating and detaching a thread that calls an empty function.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench_support.h"
#include "core/dvrcore.h"

namespace {

// Each iteration sends a batch, so the single wait at its end is spread over 100 events.
constexpr int EventsPerIteration = 100;

void CoreDirectDelivery(benchmark::State& state) {
    const int readers = static_cast<int>(state.range(0));
    dvrcore core("/bench/dvrcore");
    for (int i = 0; i < readers; ++i) core.plugins.push_back(bench::Subscriber(i));
    char payload[64] = {};
    for (auto _ : state) {
        for (int i = 0; i < EventsPerIteration; ++i) {
            _EventParmsIn event = bench::Event(0, EVENT_CLASS_1, payload, sizeof payload);
            bench::Send(event);
        }
        // Waiting inside the timed loop makes the measured time include the readers' threads, not
        // just starting them.
        core.WaitForEventThreads();
    }
    // Items are deliveries, not events: 4 readers make 400 per iteration.
    state.SetItemsProcessed(state.iterations() * EventsPerIteration * readers);
}
// Wall-clock time is used because the work runs on threads other than the one being timed.
BENCHMARK(CoreDirectDelivery)->Arg(1)->Arg(4)->ArgName("readers")->UseRealTime();

void BaselineThreadStart(benchmark::State& state) {
    const int readers = static_cast<int>(state.range(0));
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
    for (auto _ : state) {
        for (int i = 0; i < EventsPerIteration * readers; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Counted before the thread exists; counting inside it could let the wait below
                // see zero too early.
                ++running;
            }
            std::thread([&] {
                benchmark::ClobberMemory();
                std::lock_guard<std::mutex> lock(mutex);
                // Notifying under the mutex keeps the waiter from returning and destroying the
                // condition variable during the call.
                if (--running == 0) done.notify_all();
            }).detach();
        }
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [&] { return running == 0; });
    }
    state.SetItemsProcessed(state.iterations() * EventsPerIteration * readers);
}
BENCHMARK(BaselineThreadStart)->Arg(1)->Arg(4)->ArgName("readers")->UseRealTime();

} // namespace

BENCHMARK_MAIN();
