// Queued events: producer threads calling the event entry, the main loop, Write
// subscribers. Baselines: the same steps done minimally, and ZeroMQ inproc.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>
#include <zmq.h>

#include "bench_support.h"

namespace {

constexpr int EventsPerProducer = 20000;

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

// The same steps done minimally: copy the record, malloc and copy the payload, a
// mutex, a deque, a condition variable, one consumer, free.
void BaselineHandoff(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    const int subscribers = static_cast<int>(state.range(1));
    const int payloadBytes = static_cast<int>(state.range(2));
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
                    _EventParmsIn copy = event;
                    copy.data = nullptr;
                    if (payloadBytes != 0) {
                        copy.data = std::malloc(static_cast<size_t>(payloadBytes));
                        std::memcpy(copy.data, event.data, static_cast<size_t>(payloadBytes));
                    }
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
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (queue.empty()) {
                if (done) break;
                condition.wait(lock);
                continue;
            }
            _EventParmsIn event = queue.front();
            queue.pop_front();
            lock.unlock();
            _WriteParmsIn in{};
            _WriteParmsOut out{};
            for (int s = 0; s < subscribers; ++s) bench::CountWrite(&in, &out);
            std::free(event.data);
            lock.lock();
        }
        lock.unlock();
        stopper.join();
    }
    const int64_t events = state.iterations() * producers * EventsPerProducer;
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
            _WriteParmsIn in{};
            _WriteParmsOut out{};
            for (int s = 0; s < subscribers; ++s) bench::CountWrite(&in, &out);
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
BENCHMARK(BaselineZeroMQ)->Apply(Shapes);

// Resident size growth over a million queued events (allocator caches aside).
void CoreQueuedMemory(benchmark::State& state) {
    dvrcore core("/bench/dvrcore");
    core.plugins.push_back(bench::Subscriber(0));
    const long before = bench::ResidentKiB();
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
    state.counters["rss_growth_kib"] = static_cast<double>(bench::ResidentKiB() - before);
    state.counters["rss_kib"] = static_cast<double>(bench::ResidentKiB());
}
BENCHMARK(CoreQueuedMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
