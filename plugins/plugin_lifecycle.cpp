// Open, Close and Unload of the listed plug-ins, all on the main thread.
#include <algorithm>
#include <dlfcn.h>
#include <numeric>

#include "core/dvrcore.h"
#include "logging/log.h"

namespace {

// The shut-down key: the mask of subscription class 5, unsigned, largest first.
uint64_t ShutdownKey(const PLUGININFO& plugin) {
    return plugin.subscriptionMasks()[5];
}

} // namespace

bool dvrcore::OpenPlugins() {
    for (PLUGININFO& plugin : plugins) {
        if (plugin.Open == nullptr) continue; // left out: counts as success
        _OpenParmsIn in{};
        in.size = sizeof in;
        in.version = 1;
        _OpenParmsOut out{};
        out.size = sizeof out;
        out.version = 1;
        const int64_t started = Now();
        int32_t result = 0;
        {
            diagnostics::CallScope call(plugin.diagnosticsId, diagnostics::CallEntry::Open);
            result = plugin.Open(&in, &out);
        }
        const int64_t elapsed = Now() - started;
        // The status writer reads these under the shared lock on the I/O thread.
        std::unique_lock<std::shared_mutex> lock(pluginListLock);
        plugin.openCode = result;
        plugin.openTimeMs = elapsed / 1000000;
    }
    return true;
}

bool dvrcore::ClosePlugins() {
    // The list itself never moves: other threads still walk it. The order lives
    // in a sequence of indices that only the main thread uses.
    shutdownOrder.resize(plugins.size());
    std::iota(shutdownOrder.begin(), shutdownOrder.end(), size_t{0});
    std::stable_sort(shutdownOrder.begin(), shutdownOrder.end(), [this](size_t a, size_t b) {
        return ShutdownKey(plugins[a]) > ShutdownKey(plugins[b]);
    });

    for (size_t index : shutdownOrder) {
        PLUGININFO& plugin = plugins[index];
        if (plugin.Close == nullptr) continue;
        _CloseParmsIn in{};
        in.size = sizeof in;
        in.version = 1;
        _CloseParmsOut out{};
        out.size = sizeof out;
        out.version = 1;
        int32_t result = 0;
        {
            diagnostics::CallScope call(plugin.diagnosticsId, diagnostics::CallEntry::Close);
            result = plugin.Close(&in, &out);
        }
        if (result != 0 || out.error != 0) {
            CORE_LOG(0, "plugin %s close returned %d error %d", plugin.Filename.c_str(), result,
                     out.error);
        }
    }
    return true;
}

bool dvrcore::UnloadPlugins() {
    // Without a shut-down order from ClosePlugins, unload in list order.
    bool ordered = shutdownOrder.size() == plugins.size();
    for (size_t index : shutdownOrder) ordered = ordered && index < plugins.size();
    if (!ordered) {
        shutdownOrder.resize(plugins.size());
        std::iota(shutdownOrder.begin(), shutdownOrder.end(), size_t{0});
    }

    for (size_t index : shutdownOrder) {
        PLUGININFO& plugin = plugins[index];
        if (plugin.readerThread.joinable()) {
            diagnostics::CallScope wait(plugin.diagnosticsId, diagnostics::CallEntry::WaitReader);
            plugin.readerThread.join();
        }
        if (plugin.workerThread.joinable()) {
            diagnostics::CallScope wait(plugin.diagnosticsId, diagnostics::CallEntry::WaitWorker);
            plugin.workerThread.join();
        }
        if (plugin.Unload != nullptr) {
            _UnloadParmsIn in{};
            in.size = sizeof in;
            in.version = 1;
            _UnloadParmsOut out{};
            out.size = sizeof out;
            out.version = 1;
            int32_t result = 0;
            {
                diagnostics::CallScope call(plugin.diagnosticsId, diagnostics::CallEntry::Unload);
                result = plugin.Unload(&in, &out);
            }
            if (result != 0 || out.error != 0) {
                CORE_LOG(0, "plugin %s unload returned %d error %d", plugin.Filename.c_str(),
                         result, out.error);
            }
        }
        {
            // No direct delivery reaches the plug-in from here on: the router
            // counts its receivers under the shared lock, so after this the
            // plug-in's count of event threads can only fall.
            std::unique_lock<std::shared_mutex> lock(pluginListLock);
            plugin.Read = nullptr;
        }
        if (plugin.systemID() == DVRCORE_RESIDENT_PLUGIN_ID || plugin.library == nullptr) continue;
        // Only after Unload: a Read on an event thread may be waiting for it. Only
        // this plug-in's: a later plug-in's Read may return only at its own Unload.
        {
            diagnostics::CallScope wait(plugin.diagnosticsId,
                                        diagnostics::CallEntry::WaitEventThreads);
            WaitForEventThreads(*plugin.eventThreads);
        }
        dlclose(plugin.library);
        plugin.library = nullptr;
        diagnostics::SetPluginLoaded(plugin.diagnosticsId, false);
    }
    // Every event thread ends before the list and then the core go, also those
    // inside the resident library, which stays mapped.
    {
        diagnostics::CallScope wait(diagnostics::NoPlugin,
                                    diagnostics::CallEntry::WaitEventThreads);
        WaitForEventThreads();
    }

    std::unique_lock<std::shared_mutex> lock(pluginListLock);
    plugins.clear();
    shutdownOrder.clear();
    return true;
}
