// The main loop: delivers queued events one at a time, in arrival order, to the
// plug-ins' Write entries, and configuration events to their IOCTL entries.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/dvrcore.h"
#include "events/subscription_keys.h"
#include "logging/log.h"

namespace {

// More than this since the last queue-size report allows the next one.
constexpr int64_t QueueReportIntervalNs = 59'999'999'999;
// Write calls that take longer than this many whole milliseconds are reported.
constexpr int64_t SlowWriteMs = 5;

bool DetailLogging() {
    return IsLogLevelEnabled(DVRCORE_PROVIDER_ID, CoreEventEntry, 0);
}

// The event as Write receives it: an 8-byte longer head, then bytes 56 to 223
// of the event unchanged.
_WriteParmsIn MakeWriteRecord(const _EventParmsIn& event) {
    _WriteParmsIn record{};
    record.size = sizeof record;
    record.version = 1;
    record.mode = DVRCORE_WRITE_MODE;
    record.length = event.length;
    record.data = event.data;
    record.providerID = event.providerID;
    record.requestID = event.requestID;
    record.eventType = event.eventType;
    record.flags = event.flags;
    static_assert(sizeof(_WriteParmsIn) - offsetof(_WriteParmsIn, specific0) ==
                  sizeof(_EventParmsIn) - offsetof(_EventParmsIn, specific0));
    std::memcpy(record.specific0, event.specific0,
                sizeof(_EventParmsIn) - offsetof(_EventParmsIn, specific0));
    return record;
}

void CallWrite(dvrcore& core, PLUGININFO& plugin, const _EventParmsIn& event) {
    // A plug-in that does not export Write has nothing to call: that counts as
    // a successful delivery.
    if (!plugin.wantsWrite() || plugin.Write == nullptr) return;
    _WriteParmsIn in = MakeWriteRecord(event);
    _WriteParmsOut out{};
    out.size = sizeof out;
    out.version = 1;

    core.AddHolder(event.data, plugin.systemID());
    const bool timed = event.eventType != EVENT_LOG && DetailLogging();
    const int64_t started = timed ? core.Now() : 0;
    const int32_t returned = plugin.Write(&in, &out);
    const int64_t elapsedMs = timed ? (core.Now() - started) / 1'000'000 : 0;

    if (returned != 0 || out.error != 0) {
        CORE_LOG(0, "plugin %s write returned %d error %d", plugin.Filename.c_str(), returned,
                 out.error);
    }
    if (timed && elapsedMs > SlowWriteMs) {
        CORE_LOG(0,
                 "core write took %ldms, providerID %x, eventType: %d, PI.systemID: %x, "
                 "PI.Filename: %s",
                 static_cast<long>(elapsedMs), static_cast<unsigned>(event.providerID),
                 static_cast<int>(event.eventType), static_cast<unsigned>(plugin.systemID()),
                 plugin.Filename.c_str());
    }
    if (out.keep == 0) core.RemoveHolder(event.data, plugin.systemID());
}

void CallUpdateConfig(dvrcore& core, PLUGININFO& plugin, const _EventParmsIn& event) {
    if (plugin.IOCTL == nullptr) return;
    _IoctlParmsIn in{};
    in.size = sizeof in;
    in.version = 1;
    in.code = IOCTL_UPDATE_CONFIG;
    in.request.size = sizeof in.request;
    in.request.version = 1;
    in.request.length = event.length;
    in.request.data = event.data;
    _IoctlParmsOut out{};
    out.size = sizeof out;
    out.version = 1;
    out.code = IOCTL_UPDATE_CONFIG;
    out.result.size = sizeof out.result;
    out.result.version = 1;

    core.AddHolder(event.data, plugin.systemID());
    const int32_t returned = plugin.IOCTL(&in, &out);
    if (returned != 0 || out.error != 0) {
        CORE_LOG(0, "plugin %s update config returned %d error %d", plugin.Filename.c_str(),
                 returned, out.error);
    }
    if (out.keep == 0) core.RemoveHolder(event.data, plugin.systemID());
}

void Deliver(dvrcore& core, const _EventParmsIn& event) {
    const uint64_t key = QueuedSubscriptionKey(event.flags);
    const bool config = (event.eventType & EVENT_CONFIG) != 0;

    core.AddHolder(event.data, DVRCORE_PROVIDER_ID);
    if (config && event.data != nullptr) {
        std::string text(static_cast<const char*>(event.data), static_cast<size_t>(event.length));
        boost::asio::post(core.ioService,
                          [&core, text = std::move(text)] { core.ApplyConfigurationUpdate(text); });
    }
    // Only the main thread changes the plug-in list, and this is the main thread.
    for (PLUGININFO& plugin : core.plugins) {
        if (config && plugin.systemID() != event.providerID) {
            // Every other plug-in learns of a configuration change, subscribed or not.
            CallUpdateConfig(core, plugin, event);
        } else if (SubscriptionMatches(event.eventType, key, plugin.subscriptionMasks())) {
            CallWrite(core, plugin, event);
        }
    }
    if (core.RemoveHolder(event.data, DVRCORE_PROVIDER_ID)) {
        // Woken before the free, so that the address cannot have been handed out
        // again to another sender by then.
        core.WakeWaitingSenders(event.data);
        std::free(event.data);
    }
}

} // namespace

void dvrcore::RunMainLoop() {
    std::unique_lock<std::mutex> lock(queueLock);
    int64_t lastReport = Now();
    for (;;) {
        if (eventQueue.empty()) {
            if (stopRequested) return;
            queueCondition.wait(lock);
            continue;
        }
        const _EventParmsIn event = eventQueue.front();
        eventQueue.pop_front();
        const size_t left = eventQueue.size();
        lock.unlock();

        if (DetailLogging() && left != 0) {
            const int64_t now = Now();
            if (now - lastReport > QueueReportIntervalNs) {
                lastReport = now;
                CORE_LOG(0, "core event queue size: %u", static_cast<unsigned>(left));
            }
        }
        Deliver(*this, event);

        lock.lock();
    }
}
