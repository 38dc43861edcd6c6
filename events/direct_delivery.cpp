#include "events/direct_delivery.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/dvrcore.h"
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
};

struct Receiver {
    DvrcorePluginEntry read;
    std::string filename;
};

void RunEventThread(EventThreadJob job) {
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
    core.RegisterEventThread(pthread_self(), true);
    job.read(&in, &out);
    core.RegisterEventThread(pthread_self(), false);
    std::free(job.payload);

    // The very last touch of the core: once the count is 0 the plug-in's library
    // may be closed and the core destroyed. Notified under the lock so that the
    // waiter cannot destroy the condition before the notification is done.
    std::lock_guard<std::mutex> lock(core.routerTables.mutex);
    // Only a count of 0 is waited for.
    if (--core.routerTables.eventThreadsRunning == 0)
        core.routerTables.eventThreadsDone.notify_all();
}

// The plug-ins this event reaches, copied so that no lock is held while the
// threads start.
std::vector<Receiver> FindReceivers(dvrcore& core, const _EventParmsIn& event) {
    const uint64_t key = DirectSubscriptionKey(event.flags);
    std::vector<Receiver> receivers;
    std::shared_lock<std::shared_mutex> lock(core.pluginListLock);
    for (const PLUGININFO& plugin : core.plugins) {
        if (!plugin.wantsReader() || plugin.Read == nullptr) continue;
        if (!SubscriptionMatches(event.eventType, key, plugin.subscriptionMasks())) continue;
        receivers.push_back(Receiver{plugin.Read, plugin.Filename});
    }
    return receivers;
}

void StartEventThread(dvrcore& core, const Receiver& receiver, const _EventParmsIn& event) {
    const bool hasPayload = event.data != nullptr && event.length != 0;
    void* copy = nullptr;
    if (hasPayload) {
        // A negative length names no buffer that could be copied.
        if (event.length < 0) return;
        copy = std::malloc(static_cast<size_t>(event.length));
        if (copy == nullptr) return;
        std::memcpy(copy, event.data, static_cast<size_t>(event.length));
    }
    // Null data is passed with length 0: no reader is told of bytes that are not there.
    EventThreadJob job{&core, receiver.read, hasPayload ? event.length : 0, copy, event.requestID};

    {
        std::lock_guard<std::mutex> lock(core.routerTables.mutex);
        ++core.routerTables.eventThreadsRunning;
    }
    try {
        std::thread(RunEventThread, job).detach();
    } catch (const std::exception& e) {
        // No thread, or no memory for the thread's state (std::bad_alloc).
        {
            std::lock_guard<std::mutex> lock(core.routerTables.mutex);
            --core.routerTables.eventThreadsRunning;
            core.routerTables.eventThreadsDone.notify_all();
        }
        std::free(copy);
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
    for (const Receiver& receiver : FindReceivers(core, event)) {
        StartEventThread(core, receiver, event);
    }
}
