// One loaded plug-in: its library, entry points, threads and what Load reported.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "dvrcore_plugin.h"

struct PLUGININFO {
    void* library = nullptr; // dlopen handle; closed by UnloadPlugins
    DvrcorePluginEntry Load = nullptr;
    DvrcorePluginEntry Unload = nullptr;
    DvrcorePluginEntry Open = nullptr;
    DvrcorePluginEntry Close = nullptr;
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
