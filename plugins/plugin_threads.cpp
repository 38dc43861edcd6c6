// The two threads a plug-in may ask for. Each makes one call into the plug-in and
// ends when it returns. They take nothing from the record but the entry address,
// since records move while the threads run.
#include <exception>
#include <thread>

#include "core/dvrcore.h"
#include "diagnostics/plugin_calls.h"
#include "logging/log.h"
#include "plugins/ioctl_call.h"

namespace {

void WorkerThreadBody(DvrcorePluginEntry ioctl, uint32_t plugin) {
    diagnostics::ThreadScope thread(diagnostics::ThreadKind::Worker, plugin);
    diagnostics::CallScope scope(plugin, diagnostics::CallEntry::WorkerIoctl);
    // The worker's request is only its head: 8 bytes, no data.
    IoctlCall call(IOCTL_WORKER, 0, nullptr);
    ioctl(&call.in, &call.out);
}

void ReaderThreadBody(DvrcorePluginEntry read, uint32_t plugin) {
    diagnostics::ThreadScope thread(diagnostics::ThreadKind::Reader, plugin);
    diagnostics::CallScope scope(plugin, diagnostics::CallEntry::Read);
    _ReadParmsIn in = DvrcoreReadInit(nullptr, 0, 0);
    _ReadParmsOut out = DvrcoreReadResultInit();
    read(&in, &out);
}

// A thread the system refuses leaves the slot empty; the plug-in stays listed.
void StartThread(std::thread& slot, void (*body)(DvrcorePluginEntry, uint32_t),
                 DvrcorePluginEntry entry, const PLUGININFO& plugin, const char* role) {
    if (entry == nullptr || slot.joinable()) return;
    try {
        slot = std::thread(body, entry, plugin.diagnosticsId);
    } catch (const std::exception& e) {
        // Refused by the system, or no memory for the thread's state.
        CORE_LOG(100, "plugin %s %s thread could not be started: %s", plugin.Filename.c_str(), role,
                 e.what());
    }
}

} // namespace

void dvrcore::ProvideWorkerThread(PLUGININFO& plugin) {
    StartThread(plugin.workerThread, WorkerThreadBody, plugin.IOCTL, plugin, "worker");
}

void dvrcore::StartAsyncReader(PLUGININFO& plugin) {
    StartThread(plugin.readerThread, ReaderThreadBody, plugin.Read, plugin, "reader");
}
