// A fixed number of events through the core, for instruction counts under
// callgrind: run it with N and with 2N events and divide the difference by N,
// which leaves out the start-up and the end.
//   bench_event_cost queued PRODUCERS SUBSCRIBERS BYTES EVENTS [serial] [named]
//   bench_event_cost direct READERS EVENTS [named]
// "serial" sends every event from the main thread before the main loop runs
// (one producer), so that no thread switch or lock wait changes the count from
// one run to the next; the main loop then takes them as it would a full queue.
// Direct deliveries wait for each event's threads before the next is sent.
// "named" gives the subscribers and the producers entries in the table of
// plug-in names, as the loader does, so that every per-plug-in figure is kept;
// without it they are plug-ins the diagnostics cannot name.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/dvrcore.h"

#if __has_include("diagnostics/plugin_calls.h")
#include "diagnostics/plugin_calls.h"
#define EVENT_COST_NAMES 1
#endif

namespace {

uint64_t ProducerID(int p) {
    return static_cast<uint64_t>(0x100 + p) << 16;
}

void Name(PLUGININFO& plugin, const std::string& file, uint64_t systemID) {
#ifdef EVENT_COST_NAMES
    const uint32_t id = diagnostics::RegisterPlugin(file.c_str());
    diagnostics::SetPluginIdentity(id, systemID);
    diagnostics::SetPluginLoaded(id, true);
    plugin.diagnosticsId = id;
#else
    (void)plugin;
    (void)file;
    (void)systemID;
#endif
}

void Queued(int producers, int subscribers, int bytes, int events, bool serial, bool named) {
    dvrcore core("/bench/dvrcore");
    for (int i = 0; i < subscribers; ++i) {
        core.plugins.push_back(bench::Subscriber(i));
        if (named)
            Name(core.plugins.back(), core.plugins.back().Filename, core.plugins.back().systemID());
    }
    if (named) {
        for (int p = 0; p < producers; ++p) {
            PLUGININFO producer;
            Name(producer, "producer" + std::to_string(p) + ".so", ProducerID(p));
        }
    }
    if (serial) {
        producers = 1;
        std::vector<char> payload(static_cast<size_t>(bytes), 'x');
        _EventParmsIn event = bench::Event(ProducerID(0), EVENT_CLASS_1, payload.data(), bytes);
        if (bytes == 0) event.data = nullptr;
        for (int i = 0; i < events; ++i) bench::Send(event);
        core.RequestStop(); // the loop still delivers every queued event first
        core.RunMainLoop();
    }
    std::vector<std::thread> threads;
    for (int p = 0; p < producers && !serial; ++p) {
        threads.emplace_back([p, bytes, events] {
            std::vector<char> payload(static_cast<size_t>(bytes), 'x');
            _EventParmsIn event = bench::Event(ProducerID(p), EVENT_CLASS_1, payload.data(), bytes);
            if (bytes == 0) event.data = nullptr;
            for (int i = 0; i < events; ++i) bench::Send(event);
        });
    }
    if (!serial) {
        std::thread stopper([&] {
            for (std::thread& t : threads) t.join();
            core.RequestStop();
        });
        core.RunMainLoop();
        stopper.join();
    }
    const uint64_t expected = static_cast<uint64_t>(producers) * static_cast<uint64_t>(events) *
                              static_cast<uint64_t>(subscribers);
    if (bench::writes.load() != expected) {
        std::fprintf(stderr, "deliveries lost: %llu of %llu\n",
                     static_cast<unsigned long long>(bench::writes.load()),
                     static_cast<unsigned long long>(expected));
        std::exit(1);
    }
}

void Direct(int readers, int events, bool named) {
    dvrcore core("/bench/dvrcore");
    for (int i = 0; i < readers; ++i) {
        core.plugins.push_back(bench::Subscriber(i));
        if (named)
            Name(core.plugins.back(), core.plugins.back().Filename, core.plugins.back().systemID());
    }
    char payload[64] = {};
    for (int i = 0; i < events; ++i) {
        _EventParmsIn event = bench::Event(0, EVENT_CLASS_1, payload, sizeof payload);
        bench::Send(event);
        core.WaitForEventThreads();
    }
    if (bench::reads.load() != static_cast<uint64_t>(readers) * static_cast<uint64_t>(events)) {
        std::fprintf(stderr, "reads lost\n");
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto flag = [&args](const char* name) {
        return std::find(args.begin(), args.end(), name) != args.end();
    };
    const bool named = flag("named");
    if (args.size() >= 5 && args[0] == "queued") {
        Queued(std::stoi(args[1]), std::stoi(args[2]), std::stoi(args[3]), std::stoi(args[4]),
               flag("serial"), named);
        return 0;
    }
    if (args.size() >= 3 && args[0] == "direct") {
        Direct(std::stoi(args[1]), std::stoi(args[2]), named);
        return 0;
    }
    std::fprintf(stderr,
                 "usage: %s queued PRODUCERS SUBSCRIBERS BYTES EVENTS [named]\n"
                 "       %s direct READERS EVENTS [named]\n",
                 argv[0], argv[0]);
    return 2;
}
