// In-process helpers for the router and main-loop tests: a core that captures
// its log lines and can run on a fake clock, and plug-ins whose entries are test
// functions.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture_core.h"
#include "core/dvrcore.h"

namespace router_test {

constexpr uint64_t AllKeys = ~uint64_t{0};

using test_support::CapturedLine;

class TestCore : public test_support::CaptureCore {
  public:
    // Lines whose text contains part.
    size_t CountLines(const std::string& part) { return CountContaining(part); }
};

// Entry hooks of one fake plug-in. Set before the core can call them.
struct FakePlugin {
    std::function<int32_t(_ReadParmsIn*, _ReadParmsOut*)> read;
    std::function<int32_t(_WriteParmsIn*, _WriteParmsOut*)> write;
    std::function<int32_t(_IoctlParmsIn*, _IoctlParmsOut*)> ioctl;
};

constexpr size_t MaxFakePlugins = 8;
inline std::array<FakePlugin, MaxFakePlugins> fakePlugins;

template <size_t N> int32_t FakeRead(void* in, void* out) {
    auto& hook = fakePlugins[N].read;
    return hook ? hook(static_cast<_ReadParmsIn*>(in), static_cast<_ReadParmsOut*>(out)) : 0;
}
template <size_t N> int32_t FakeWrite(void* in, void* out) {
    auto& hook = fakePlugins[N].write;
    return hook ? hook(static_cast<_WriteParmsIn*>(in), static_cast<_WriteParmsOut*>(out)) : 0;
}
template <size_t N> int32_t FakeIoctl(void* in, void* out) {
    auto& hook = fakePlugins[N].ioctl;
    return hook ? hook(static_cast<_IoctlParmsIn*>(in), static_cast<_IoctlParmsOut*>(out)) : 0;
}

template <size_t... N>
constexpr std::array<std::array<DvrcorePluginEntry, 3>, sizeof...(N)>
EntryTable(std::index_sequence<N...>) {
    return {{{FakeRead<N>, FakeWrite<N>, FakeIoctl<N>}...}};
}
inline constexpr auto fakeEntries = EntryTable(std::make_index_sequence<MaxFakePlugins>{});

struct PluginSpec {
    uint64_t systemID;
    uint64_t masks = AllKeys; // the same mask for every class
    bool wantsReader = false;
    bool wantsWrite = false;
    std::string filename = "fake.so";
};

// A plug-in record whose Read, Write and IOCTL are the hooks of fakePlugins[slot].
inline PLUGININFO MakePlugin(size_t slot, const PluginSpec& shape) {
    PLUGININFO plugin;
    plugin.Read = fakeEntries[slot][0];
    plugin.Write = fakeEntries[slot][1];
    plugin.IOCTL = fakeEntries[slot][2];
    plugin.loadResult.size = sizeof plugin.loadResult;
    plugin.loadResult.version = 2;
    plugin.loadResult.systemID = shape.systemID;
    for (uint64_t& mask : plugin.loadResult.subscriptionMasks) mask = shape.masks;
    plugin.loadResult.wantsReader = shape.wantsReader ? 1 : 0;
    plugin.loadResult.wantsWrite = shape.wantsWrite ? 1 : 0;
    plugin.Filename = shape.filename;
    return plugin;
}

inline PLUGININFO& AddPlugin(dvrcore& core, PLUGININFO plugin) {
    std::unique_lock<std::shared_mutex> lock(core.pluginListLock);
    core.plugins.push_back(std::move(plugin));
    return core.plugins.back();
}

inline PLUGININFO& AddPlugin(dvrcore& core, size_t slot, const PluginSpec& shape) {
    return AddPlugin(core, MakePlugin(slot, shape));
}

inline _EventParmsIn MakeEvent(uint64_t providerID, uint64_t eventType, uint64_t flags = 0,
                               const void* data = nullptr, int32_t length = 0,
                               uint64_t requestID = 0) {
    _EventParmsIn event{};
    event.size = sizeof event;
    event.version = 1;
    event.length = length;
    event.data = const_cast<void*>(data);
    event.providerID = providerID;
    event.requestID = requestID;
    event.eventType = eventType;
    event.flags = flags;
    return event;
}

// Sends through the router as a plug-in would and returns `result`.
inline int32_t Send(dvrcore& core, _EventParmsIn event, int32_t initialResult = 0) {
    _EventParmsOut out{sizeof out, 1, initialResult};
    EXPECT_EQ(core.PluginEvent(&event, &out), 0);
    return out.result;
}

inline int32_t Send(dvrcore& core, uint64_t providerID, uint64_t eventType, uint64_t flags = 0,
                    const void* data = nullptr, int32_t length = 0, uint64_t requestID = 0) {
    return Send(core, MakeEvent(providerID, eventType, flags, data, length, requestID));
}

inline int32_t SendText(dvrcore& core, uint64_t providerID, uint64_t eventType,
                        const std::string& text, uint64_t requestID = 0, uint64_t flags = 0) {
    return Send(core, providerID, eventType, flags, text.data(), static_cast<int32_t>(text.size()),
                requestID);
}

inline int32_t Release(dvrcore& core, void* payload, uint64_t holder) {
    return Send(core, holder, EVENT_RELEASE, 0, payload, 0);
}

inline size_t QueueSize(dvrcore& core) {
    std::lock_guard<std::mutex> lock(core.queue.queueLock);
    return core.queue.size();
}

// Takes every queued record out; the caller owns their payload copies.
inline std::vector<_EventParmsIn> TakeQueue(dvrcore& core) {
    std::lock_guard<std::mutex> lock(core.queue.queueLock);
    std::vector<_EventParmsIn> taken;
    core.queue.ForEach([&taken](const _EventParmsIn& event) { taken.push_back(event); });
    core.queue.clear();
    return taken;
}

inline void FreeQueue(dvrcore& core) {
    for (const _EventParmsIn& event : TakeQueue(core)) std::free(event.data);
}

inline std::string PayloadText(const void* data, int32_t length) {
    return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), length);
}

// Polls until done() or the timeout; returns done().
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Long enough for a thread that is wrongly not blocked to get past its send.
inline void GiveThreadsTime() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// One core per test; event threads are waited for and the leftovers freed before
// it goes, and the hooks are cleared for the next test.
class RouterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (FakePlugin& plugin : fakePlugins) plugin = FakePlugin{};
        core = std::make_unique<TestCore>();
    }

    void TearDown() override {
        core->WaitForEventThreads();
        FreeQueue(*core);
        core.reset();
        for (FakePlugin& plugin : fakePlugins) plugin = FakePlugin{};
    }

    // Runs the main loop to the end of the queue.
    void Drain() {
        core->RequestStop();
        core->RunMainLoop();
    }

    std::unique_ptr<TestCore> core;
};

} // namespace router_test
