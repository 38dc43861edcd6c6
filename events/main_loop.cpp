// The main loop: delivers queued events one at a time, in arrival order, to the
// plug-ins' Write entries, and configuration events to their IOCTL entries.
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "config/status_document.h"
#include "core/dvrcore.h"
#include "diagnostics/metrics.h"
#include "events/payload_holders.h"
#include "events/subscription_keys.h"
#include "events/write_record.h"
#include "logging/log.h"
#include "plugins/ioctl_call.h"

namespace {

// More than this since the last queue-size report allows the next one.
constexpr int64_t QueueReportIntervalNs = 59'999'999'999;
// Write calls that take longer than this many whole milliseconds are reported.
constexpr int64_t SlowWriteMs = 5;

// Whether the core's level-0 lines show: the answer of a level query, read
// straight from the level table it reads, since it is asked for every event and
// before every Write (a Write may change the threshold for the next).
bool DetailLogging(const LevelTable& levels) {
    // Inline: the core's slot is a constant, so this is one load.
    const int threshold = levels.ThresholdOf(DVRCORE_PROVIDER_ID);
    return threshold == -1 || threshold <= 0;
}

// A plug-in kept the payload, but its entry could not be made.
void ReportUntrackedKeep(const PLUGININFO& plugin, const void* payload) {
    CORE_LOG(100, "out of memory: payload %p kept by plugin %s is never freed", payload,
             plugin.Filename.c_str());
}

void CallWrite(dvrcore& core, PLUGININFO& plugin, const _EventParmsIn& event, DeliveryHolds& holds,
               diagnostics::WriteBatch& writes) {
    // A plug-in that does not export Write has nothing to call: that counts as
    // a successful delivery.
    if (!plugin.wantsWrite() || plugin.Write == nullptr) return;
    _WriteParmsIn in = MakeWriteRecord(event);
    _WriteParmsOut out{};
    out.size = sizeof out;
    out.version = 1;

    holds.BeginCall(plugin.systemID());
    const bool timed = event.eventType != EVENT_LOG && DetailLogging(core.levelTable);
    const int64_t started = timed ? core.Now() : 0;
    int32_t returned = 0;
    {
        metrics::WriteCall call(writes, plugin.diagnosticsId);
        returned = plugin.Write(&in, &out);
    }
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
    if (!holds.EndCall(out.keep != 0)) ReportUntrackedKeep(plugin, event.data);
}

void CallUpdateConfig(PLUGININFO& plugin, const _EventParmsIn& event, DeliveryHolds& holds) {
    if (plugin.IOCTL == nullptr) return;
    IoctlCall call(IOCTL_UPDATE_CONFIG, event.length, event.data);
    _IoctlParmsIn& in = call.in;
    _IoctlParmsOut& out = call.out;

    holds.BeginCall(plugin.systemID());
    int32_t returned = 0;
    {
        diagnostics::CallScope scope(plugin.diagnosticsId,
                                     diagnostics::CallEntry::ConfigurationIoctl);
        returned = plugin.IOCTL(&in, &out);
    }
    metrics::CountConfigDelivery(plugin.diagnosticsId);
    if (returned != 0 || out.error != 0) {
        CORE_LOG(0, "plugin %s update config returned %d error %d", plugin.Filename.c_str(),
                 returned, out.error);
    }
    if (!holds.EndCall(out.keep != 0)) ReportUntrackedKeep(plugin, event.data);
}

// The core's own share of a configuration event, applied later on the I/O thread.
void PostConfigurationUpdate(dvrcore& core, const _EventParmsIn& event) {
    // A document that cannot change anything (the core's own status, which the
    // I/O thread would ignore) is not copied and posted at all.
    if (IsUnchangingStatusText(static_cast<const char*>(event.data),
                               static_cast<size_t>(event.length))) {
        return;
    }
    try {
        std::string text(static_cast<const char*>(event.data), static_cast<size_t>(event.length));
        boost::asio::post(core.ioService,
                          [&core, text = std::move(text)] { core.ApplyConfigurationUpdate(text); });
    } catch (const std::bad_alloc& e) {
        // The plug-ins still get the document; only the core misses this update.
        CORE_LOG(100, "configuration update not applied: %s", e.what());
    }
}

void Deliver(dvrcore& core, const _EventParmsIn& event, diagnostics::WriteBatch& writes) {
    const uint64_t key = QueuedSubscriptionKey(event.flags);
    const bool config = (event.eventType & EVENT_CONFIG) != 0;

    DeliveryHolds holds(core.payloadHolders, event.data, event.length);
    if (config && event.data != nullptr) PostConfigurationUpdate(core, event);
    // Only the main thread changes the plug-in list, and this is the main thread.
    for (PLUGININFO& plugin : core.plugins) {
        if (config && plugin.systemID() != event.providerID) {
            // Every other plug-in learns of a configuration change, subscribed or not.
            CallUpdateConfig(plugin, event, holds);
        } else if (SubscriptionMatches(event.eventType, key, plugin.subscriptionMasks())) {
            CallWrite(core, plugin, event, holds, writes);
        }
    }
    if (holds.Finish()) {
        // Woken before the free, so that the address cannot have been handed out
        // again to another sender by then.
        core.WakeWaitingSenders(event.data);
        std::free(event.data);
    }
}

} // namespace

void dvrcore::RunMainLoop() {
    // Every record queued at each take, delivered in the order it came; the
    // queue lock is held only to take them.
    EventBatch batch;
    int64_t lastReport = Now();
    while (queue.Take(batch, stopRequested)) {
        diagnostics::WriteBatch writes; // the crash report's and the watchdog's marks
        size_t left = batch.size();
        for (const _EventParmsIn& event : batch) {
            --left;
            if (DetailLogging(levelTable)) {
                const int64_t now = Now();
                if (now - lastReport > QueueReportIntervalNs) {
                    // Records not yet delivered: the rest of this take and every
                    // record in the queue now, also those that came meanwhile.
                    const size_t waiting = left + queue.Waiting();
                    if (waiting != 0) {
                        lastReport = now;
                        CORE_LOG(0, "core event queue size: %u", static_cast<unsigned>(waiting));
                    }
                }
            }
            Deliver(*this, event, writes);
        }
    }
}
