// Queued events: producer threads calling the event entry, the main loop, Write
// subscribers. Baselines doing the same work: a bare mutex-and-deque handoff, a
// lock-free multi-producer queue, and ZeroMQ inproc.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <concurrentqueue/blockingconcurrentqueue.h>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <gperftools/malloc_extension.h>
#include <mutex>
#include <thread>
#include <vector>
#include <zmq.h>

#include "bench_support.h"
#include "core/dvrcore.h"
#include "events/write_record.h"

namespace {

constexpr int EventsPerProducer = 20000;
// Records the lock-free anchor takes per bulk dequeue. No lock is held for it,
// and a buffer this size stays in the first-level cache: larger bulks (1,024,
// or every record) were slower at 1 to 1 and no faster elsewhere.
constexpr size_t TakeBatch = 64;

// args: producers, subscribers, payload bytes
void CoreQueued(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    const int subscribers = static_cast<int>(state.range(1));
    const int payloadBytes = static_cast<int>(state.range(2));
    dvrcore core("/bench/dvrcore");
    for (int i = 0; i < subscribers; ++i) core.plugins.push_back(bench::Subscriber(i));
    bench::writes = 0;

    for (auto _ : state) {
        core.stopRequested = false;
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([p, payloadBytes] {
                std::vector<char> payload(static_cast<size_t>(payloadBytes), 'x');
                _EventParmsIn event = bench::Event(static_cast<uint64_t>(0x100 + p) << 16,
                                                   EVENT_CLASS_1, payload.data(), payloadBytes);
                if (payloadBytes == 0) event.data = nullptr;
                for (int i = 0; i < EventsPerProducer; ++i) bench::Send(event);
            });
        }
        std::thread stopper([&] {
            for (std::thread& t : threads) t.join();
            core.RequestStop();
        });
        core.RunMainLoop();
        stopper.join();
    }
    const int64_t events = state.iterations() * producers * EventsPerProducer;
    if (bench::writes.load() != static_cast<uint64_t>(events * subscribers)) {
        state.SkipWithError("deliveries lost");
    }
    state.SetItemsProcessed(events);
    state.counters["deliveries_per_second"] =
        benchmark::Counter(static_cast<double>(events * subscribers), benchmark::Counter::kIsRate);
}

// What the main loop does for every event it takes, without its bookkeeping:
// build the Write record and call each subscriber's Write through its pointer,
// then free the payload copy.
void DeliverBare(const _EventParmsIn& event, const std::vector<DvrcorePluginEntry>& writes) {
    for (DvrcorePluginEntry write : writes) {
        _WriteParmsIn in = MakeWriteRecord(event);
        _WriteParmsOut out{};
        out.size = sizeof out;
        out.version = 1;
        write(&in, &out);
    }
    std::free(event.data);
}

// The subscribers' Write entries, read at run time so that the calls stay indirect.
std::vector<DvrcorePluginEntry> WriteEntries(int subscribers) {
    std::vector<DvrcorePluginEntry> entries;
    for (int s = 0; s < subscribers; ++s) entries.push_back(bench::Subscriber(s).Write);
    benchmark::DoNotOptimize(entries.data());
    return entries;
}

// The sender's share of the core's work: copy the record, malloc and copy the payload.
_EventParmsIn CopyEvent(const _EventParmsIn& event, int payloadBytes) {
    _EventParmsIn copy = event;
    copy.data = nullptr;
    if (payloadBytes != 0) {
        copy.data = std::malloc(static_cast<size_t>(payloadBytes));
        std::memcpy(copy.data, event.data, static_cast<size_t>(payloadBytes));
    }
    return copy;
}

// The bare handoff: the same work behind a mutex, a deque and a condition
// variable, one consumer taking the whole queue per hold of the lock, as the
// main loop does.
void BaselineHandoff(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    const int subscribers = static_cast<int>(state.range(1));
    const int payloadBytes = static_cast<int>(state.range(2));
    const std::vector<DvrcorePluginEntry> writes = WriteEntries(subscribers);
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<_EventParmsIn> queue;
    bench::writes = 0;

    for (auto _ : state) {
        bool done = false;
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, payloadBytes] {
                std::vector<char> payload(static_cast<size_t>(payloadBytes), 'x');
                _EventParmsIn event = bench::Event(1, EVENT_CLASS_1, payload.data(), payloadBytes);
                for (int i = 0; i < EventsPerProducer; ++i) {
                    const _EventParmsIn copy = CopyEvent(event, payloadBytes);
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        queue.push_back(copy);
                    }
                    condition.notify_one();
                }
            });
        }
        std::thread stopper([&] {
            for (std::thread& t : threads) t.join();
            {
                std::lock_guard<std::mutex> lock(mutex);
                done = true;
            }
            condition.notify_one();
        });
        bench::ConsumeHandoff(queue, mutex, condition, done, [&writes](const _EventParmsIn& event) {
            DeliverBare(event, writes);
        });
        stopper.join();
    }
    const int64_t events = state.iterations() * producers * EventsPerProducer;
    if (bench::writes.load() != static_cast<uint64_t>(events * subscribers)) {
        state.SkipWithError("deliveries lost");
    }
    state.SetItemsProcessed(events);
    state.counters["deliveries_per_second"] =
        benchmark::Counter(static_cast<double>(events * subscribers), benchmark::Counter::kIsRate);
}

// The lock-free anchor: the same work through a multi-producer queue, one
// producer token per sender, the consumer taking up to a batch at a time and
// sleeping on the queue's semaphore when it is empty. It keeps no order across
// senders, which the core must.
void BaselineConcurrentQueue(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    const int subscribers = static_cast<int>(state.range(1));
    const int payloadBytes = static_cast<int>(state.range(2));
    const std::vector<DvrcorePluginEntry> writes = WriteEntries(subscribers);
    moodycamel::BlockingConcurrentQueue<_EventParmsIn> queue;
    std::array<_EventParmsIn, TakeBatch> taken;
    bench::writes = 0;

    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, payloadBytes] {
                moodycamel::ProducerToken token(queue);
                std::vector<char> payload(static_cast<size_t>(payloadBytes), 'x');
                _EventParmsIn event = bench::Event(1, EVENT_CLASS_1, payload.data(), payloadBytes);
                for (int i = 0; i < EventsPerProducer; ++i) {
                    queue.enqueue(token, CopyEvent(event, payloadBytes));
                }
            });
        }
        moodycamel::ConsumerToken token(queue);
        const int64_t expected = static_cast<int64_t>(producers) * EventsPerProducer;
        for (int64_t received = 0; received < expected;) {
            const size_t count = queue.wait_dequeue_bulk(token, taken.begin(), TakeBatch);
            for (size_t i = 0; i < count; ++i) DeliverBare(taken[i], writes);
            received += static_cast<int64_t>(count);
        }
        for (std::thread& t : threads) t.join();
    }
    const int64_t events = state.iterations() * producers * EventsPerProducer;
    if (bench::writes.load() != static_cast<uint64_t>(events * subscribers)) {
        state.SkipWithError("deliveries lost");
    }
    state.SetItemsProcessed(events);
    state.counters["deliveries_per_second"] =
        benchmark::Counter(static_cast<double>(events * subscribers), benchmark::Counter::kIsRate);
}

// ZeroMQ inproc PUSH/PULL with the same record and payload in each message.
void BaselineZeroMQ(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    const int subscribers = static_cast<int>(state.range(1));
    const int payloadBytes = static_cast<int>(state.range(2));
    void* context = zmq_ctx_new();
    void* pull = zmq_socket(context, ZMQ_PULL);
    int unlimited = 0;
    zmq_setsockopt(pull, ZMQ_RCVHWM, &unlimited, sizeof unlimited);
    zmq_bind(pull, "inproc://bench");
    const std::vector<DvrcorePluginEntry> writes = WriteEntries(subscribers);
    bench::writes = 0;
    const size_t messageBytes = sizeof(_EventParmsIn) + static_cast<size_t>(payloadBytes);

    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&] {
                void* push = zmq_socket(context, ZMQ_PUSH);
                zmq_setsockopt(push, ZMQ_SNDHWM, &unlimited, sizeof unlimited);
                zmq_connect(push, "inproc://bench");
                std::vector<char> message(messageBytes, 'x');
                for (int i = 0; i < EventsPerProducer; ++i)
                    zmq_send(push, message.data(), messageBytes, 0);
                zmq_close(push);
            });
        }
        const int64_t expected = static_cast<int64_t>(producers) * EventsPerProducer;
        for (int64_t received = 0; received < expected; ++received) {
            zmq_msg_t message;
            zmq_msg_init(&message);
            zmq_msg_recv(&message, pull, 0);
            _EventParmsIn event;
            std::memcpy(&event, zmq_msg_data(&message), sizeof event);
            event.data = nullptr; // the payload stays in the message
            for (DvrcorePluginEntry write : writes) {
                _WriteParmsIn in = MakeWriteRecord(event);
                in.data = static_cast<char*>(zmq_msg_data(&message)) + sizeof event;
                _WriteParmsOut out{};
                out.size = sizeof out;
                out.version = 1;
                write(&in, &out);
            }
            zmq_msg_close(&message);
        }
        for (std::thread& t : threads) t.join();
    }
    zmq_close(pull);
    zmq_ctx_term(context);
    const int64_t events = state.iterations() * producers * EventsPerProducer;
    state.SetItemsProcessed(events);
    state.counters["deliveries_per_second"] =
        benchmark::Counter(static_cast<double>(events * subscribers), benchmark::Counter::kIsRate);
}

void Shapes(benchmark::internal::Benchmark* b) {
    for (int64_t payload : {0, 64, 4096}) {
        b->Args({1, 1, payload});
        b->Args({2, 4, payload});
    }
    b->ArgNames({"producers", "subscribers", "bytes"});
    b->UseRealTime();
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(CoreQueued)->Apply(Shapes);
BENCHMARK(BaselineHandoff)->Apply(Shapes);
BENCHMARK(BaselineConcurrentQueue)->Apply(Shapes);
BENCHMARK(BaselineZeroMQ)->Apply(Shapes);

// The allocator's live bytes: what the core still holds, without the caches
// tcmalloc keeps for the next allocations.
double LiveBytes() {
    size_t bytes = 0;
    MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &bytes);
    return static_cast<double>(bytes);
}

// Live bytes left over after a million queued events have been delivered.
void CoreQueuedMemory(benchmark::State& state) {
    dvrcore core("/bench/dvrcore");
    core.plugins.push_back(bench::Subscriber(0));
    const double before = LiveBytes();
    for (auto _ : state) {
        core.stopRequested = false;
        std::thread producer([&] {
            char payload[64] = {};
            _EventParmsIn event = bench::Event(0x10000, EVENT_CLASS_1, payload, sizeof payload);
            for (int i = 0; i < 1000000; ++i) bench::Send(event);
            core.RequestStop();
        });
        core.RunMainLoop();
        producer.join();
    }
    state.counters["live_growth_bytes"] = LiveBytes() - before;
    state.counters["live_bytes"] = LiveBytes();
}
BENCHMARK(CoreQueuedMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
