// The core's log call below and above its threshold, and a plug-in's suppressed
// detail line through the event entry. Baselines: a bare relaxed atomic byte
// compare, spdlog with its level off or asked for it, and formatting the line.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <thread>

#define DVRCORE_PLUGIN_LIBC
#include "bench_support.h"
#include "core/dvrcore.h"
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

// A plug-in at slot 1 whose threshold is 50.
DvrcorePlugin QuietPlugin(dvrcore& core) {
    const DvrcorePlugin plugin{CoreEventEntry, uint64_t{1} << 16};
    core.levelTable.logLevels[1] = 50;
    return plugin;
}

// A plug-in asks its threshold through the event entry before a detail line.
void CorePluginLevelQuery(benchmark::State& state) {
    dvrcore core("/bench/dvrcore");
    const DvrcorePlugin plugin = QuietPlugin(core);
    for (auto _ : state) benchmark::DoNotOptimize(DvrcoreLogLevel(&plugin));
}
BENCHMARK(CorePluginLevelQuery);

// A plug-in formats a line below its threshold and sends it; the filter drops it.
void CorePluginLogDropped(benchmark::State& state) {
    dvrcore core("/bench/dvrcore");
    const DvrcorePlugin plugin = QuietPlugin(core);
    int i = 0;
    for (auto _ : state) DvrcoreLog(&plugin, 25, "frame %d of camera %s", ++i, "front");
}
BENCHMARK(CorePluginLogDropped);

// The plug-in's own share of the dropped line: formatting it.
void BaselineFormatLine(benchmark::State& state) {
    char text[DVRCORE_LOG_TEXT_MAX];
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            std::snprintf(text, sizeof text, "frame %d of camera %s", ++i, "front"));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BaselineFormatLine);

void BaselineSpdlogShouldLog(benchmark::State& state) {
    auto logger =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::warn);
    for (auto _ : state) benchmark::DoNotOptimize(logger->should_log(spdlog::level::info));
}
BENCHMARK(BaselineSpdlogShouldLog);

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
