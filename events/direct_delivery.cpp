#include "events/direct_delivery.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/dvrcore.h"
#include "diagnostics/metrics.h"
#include "diagnostics/plugin_calls.h"
#include "events/subscription_keys.h"
#include "logging/log.h"

namespace {

// What one event thread needs; the plug-in list may change while it runs.
struct EventThreadJob {
    dvrcore* core;
    DvrcorePluginEntry read;
    int32_t length;
    void* payload; // the thread's own copy, or null
    uint64_t requestID;
    std::shared_ptr<EventThreadCount> count; // the receiving plug-in's
    std::string filename;                    // for the line when the thread cannot start
    uint32_t diagnosticsId;
};

// A plug-in this event reaches, already counted as running an event thread.
struct Receiver {
    DvrcorePluginEntry read;
    std::string filename;
    std::shared_ptr<EventThreadCount> count;
    uint32_t diagnosticsId;
};

// Gives back the count an event thread took, for its plug-in and in all. Once a
// count is 0 that plug-in's library may be closed, and once the total is 0 the
// core may be destroyed. Notified under the lock so that the waiter cannot
// destroy the condition before the notification is done.
void EndEventThread(dvrcore& core, EventThreadCount& count) {
    std::lock_guard<std::mutex> lock(core.routerTables.mutex);
    const bool pluginDone = --count.running == 0;
    const bool allDone = --core.routerTables.eventThreadsRunning == 0;
    if (pluginDone || allDone) core.routerTables.eventThreadsDone.notify_all();
}

void RunEventThread(const EventThreadJob& job) {
    _ReadParmsIn in{};
    in.size = sizeof in;
    in.version = 1;
    in.mode = DVRCORE_READ_MODE;
    in.length = job.length;
    in.data = job.payload;
    in.requestID = job.requestID;
    _ReadParmsOut out{};
    out.size = sizeof out;
    out.version = 1;

    dvrcore& core = *job.core;
    bool registered = false;
    try {
        core.RegisterEventThread(pthread_self(), true);
        registered = true;
    } catch (const std::bad_alloc& e) {
        // Without its record the thread could not send for its request: the
        // plug-in is skipped, as when the thread cannot be created.
        CORE_LOG(50, "failed to start event thread for plugin %s: %s", job.filename.c_str(),
                 e.what());
    }
    if (registered) {
        diagnostics::ThreadScope thread(diagnostics::ThreadKind::Event, job.diagnosticsId);
        diagnostics::CallScope call(job.diagnosticsId, diagnostics::CallEntry::Read);
        metrics::CountRead(job.diagnosticsId);
        job.read(&in, &out);
        core.RegisterEventThread(pthread_self(), false);
    }
    std::free(job.payload);
    // The very last touch of the core.
    EndEventThread(core, *job.count);
}

// The plug-ins this event reaches, copied so that no lock is held while the
// threads start. Each is counted while the list's shared lock is held: a plug-in
// that unloading has taken out of the receivers (under the exclusive lock) is
// never counted again, so a wait for its count to reach 0 is final.
std::vector<Receiver> FindReceivers(dvrcore& core, const _EventParmsIn& event) {
    const uint64_t key = DirectSubscriptionKey(event.flags);
    std::vector<Receiver> receivers;
    std::shared_lock<std::shared_mutex> lock(core.pluginListLock);
    for (const PLUGININFO& plugin : core.plugins) {
        if (!plugin.wantsReader() || plugin.Read == nullptr) continue;
        if (!SubscriptionMatches(event.eventType, key, plugin.subscriptionMasks())) continue;
        receivers.push_back(
            Receiver{plugin.Read, plugin.Filename, plugin.eventThreads, plugin.diagnosticsId});
    }
    if (!receivers.empty()) {
        std::lock_guard<std::mutex> tables(core.routerTables.mutex);
        for (Receiver& receiver : receivers) ++receiver.count->running;
        core.routerTables.eventThreadsRunning += receivers.size();
    }
    return receivers;
}

void StartEventThread(dvrcore& core, const Receiver& receiver, const _EventParmsIn& event) {
    const bool hasPayload = event.data != nullptr && event.length > 0;
    void* copy = nullptr;
    if (hasPayload) {
        copy = std::malloc(static_cast<size_t>(event.length));
        if (copy == nullptr) {
            EndEventThread(core, *receiver.count); // that plug-in is skipped
            return;
        }
        std::memcpy(copy, event.data, static_cast<size_t>(event.length));
    }
    try {
        // Null data is passed with length 0: no reader is told of bytes that are not there.
        EventThreadJob job{
            &core,          receiver.read,     hasPayload ? event.length : 0, copy, event.requestID,
            receiver.count, receiver.filename, receiver.diagnosticsId};
        std::thread(RunEventThread, std::move(job)).detach();
    } catch (const std::exception& e) { // no thread, or no memory for one
        std::free(copy);
        EndEventThread(core, *receiver.count);
        CORE_LOG(50, "failed to start event thread for plugin %s: %s", receiver.filename.c_str(),
                 e.what());
    }
}

} // namespace

void DeliverDirectly(dvrcore& core, const _EventParmsIn& event) {
    {
        // A new delivery of a request takes back its cancellation.
        std::lock_guard<std::mutex> lock(core.routerTables.mutex);
        core.routerTables.cancelledRequests.erase(event.requestID);
    }
    // A negative length names no buffer that could be copied: nobody is reached.
    if (event.data != nullptr && event.length < 0) return;
    for (const Receiver& receiver : FindReceivers(core, event)) {
        StartEventThread(core, receiver, event);
    }
}
