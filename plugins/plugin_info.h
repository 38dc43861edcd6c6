// One loaded plug-in: its library, entry points, threads and what Load reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "diagnostics/plugin_calls.h"
#include "dvrcore_plugin.h"

// Event threads of the router inside one plug-in's Read, counted under the
// router lock. Kept on the heap: it stays in place while the record moves in the
// list, and an event thread holds it until its own count is given back.
struct EventThreadCount {
    size_t running = 0;
};

struct PLUGININFO {
    void* library = nullptr; // dlopen handle; closed by UnloadPlugins
    DvrcorePluginEntry Load = nullptr;
    DvrcorePluginEntry Unload = nullptr;
    DvrcorePluginEntry Open = nullptr;
    DvrcorePluginEntry Close = nullptr;
    // Cleared, under the list's exclusive lock, once the plug-in is unloaded: from
    // then on no direct delivery starts an event thread into it.
    DvrcorePluginEntry Read = nullptr;
    DvrcorePluginEntry Write = nullptr;
    DvrcorePluginEntry Seek = nullptr;
    DvrcorePluginEntry IOCTL = nullptr;
    std::thread workerThread;
    std::thread readerThread;
    _LoadParmsOut loadResult{};
    std::string Filename;
    int32_t openCode = 0;
    int64_t loadTimeMs = 0;
    int64_t openTimeMs = 0;
    // Its number in the table that names plug-ins in crash reports and hang lines.
    uint32_t diagnosticsId = diagnostics::NoPlugin;
    std::shared_ptr<EventThreadCount> eventThreads = std::make_shared<EventThreadCount>();

    PLUGININFO() = default;
    PLUGININFO(PLUGININFO&&) noexcept = default;
    PLUGININFO& operator=(PLUGININFO&&) noexcept = default;
    PLUGININFO(const PLUGININFO&) = delete;
    PLUGININFO& operator=(const PLUGININFO&) = delete;

    uint64_t systemID() const { return loadResult.systemID; }
    const uint64_t* subscriptionMasks() const { return loadResult.subscriptionMasks; }
    bool wantsReader() const { return loadResult.wantsReader != 0; }
    bool wantsWrite() const { return loadResult.wantsWrite != 0; }
    bool wantsWorker() const { return loadResult.wantsWorker != 0; }
};
