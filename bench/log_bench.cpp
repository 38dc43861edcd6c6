// The core's log call below and above its threshold. Baselines: a bare relaxed
// atomic byte compare, and spdlog with its level off.
#include <benchmark/benchmark.h>

#include <memory>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <thread>

#include "bench_support.h"
#include "logging/log.h"

namespace {

void CoreLogBelowThreshold(benchmark::State& state) {
    dvrcore core("/bench/dvrcore"); // the core's own threshold is 25
    int i = 0;
    for (auto _ : state) CORE_LOG(0, "detail %d", ++i);
}
BENCHMARK(CoreLogBelowThreshold);

// Printed nowhere (standard output is not a terminal when benchmarked), handed
// on to the queue; a main loop drains it.
void CoreLogAboveThreshold(benchmark::State& state) {
    dvrcore core("/bench/dvrcore");
    std::thread loop([&] { core.RunMainLoop(); });
    int i = 0;
    for (auto _ : state) CORE_LOG(50, "warning %d", ++i);
    core.RequestStop();
    loop.join();
}
BENCHMARK(CoreLogAboveThreshold)->UseRealTime();

void BaselineAtomicCompare(benchmark::State& state) {
    std::atomic<int8_t> threshold{25};
    int level = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(level);
        bool pass = level >= threshold.load(std::memory_order_relaxed);
        benchmark::DoNotOptimize(pass);
    }
}
BENCHMARK(BaselineAtomicCompare);

void BaselineSpdlogOff(benchmark::State& state) {
    auto logger =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::off);
    int i = 0;
    for (auto _ : state) logger->info("detail {}", ++i);
}
BENCHMARK(BaselineSpdlogOff);

} // namespace

BENCHMARK_MAIN();
