/*
 * Collects the state of the running core into one Figures value and replaces the metrics file with
 * its text. CollectFigures reads the counters block by block, merges them into rows through
 * RowFor, and joins the held payloads last, when the rows exist. MetricsFile drives this: Start
 * posts the first write to the I/O service, and Arm sets the timer again after each write, so
 * timed writes do not overlap. WriteAtStop runs on its caller's thread, so the I/O thread must
 * have ended before it.
 */
#include "diagnostics/metrics_file.h"

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "core/dvrcore.h"
#include "logging/log.h"

namespace metrics {

namespace {

std::string FileNamePart(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Copies the holders under their mutex, so that the counting runs after the lock is given back. A
// payload without a kept length is entered with length 0: it still counts as held, but adds no
// bytes.
HolderEntries HolderEntriesOf(PayloadHolderMap& payloadHolders) {
    HolderEntries entries;
    std::lock_guard<std::mutex> lock(payloadHolders.mutex);
    entries.reserve(payloadHolders.holders.size());
    for (const auto& [payload, holder] : payloadHolders.holders) {
        const auto length = payloadHolders.keptLengths.find(payload);
        entries.push_back(HolderEntry{
            payload, holder, length != payloadHolders.keptLengths.end() ? length->second : 0});
    }
    return entries;
}

// Adds the figures of a plug-in to the row of the same file and identity, or
// appends a row: two rows with the same labels would make the file unreadable
// for node_exporter.
PluginFigures& RowFor(Figures& figures, const std::string& filename, uint64_t identity) {
    // The reference handed back points into the vector, and a later call that appends a row can
    // invalidate it. Finish with one row before asking for the next.
    for (PluginFigures& row : figures.plugins) {
        if (row.filename == filename && row.identity == identity) return row;
    }
    PluginFigures& row = figures.plugins.emplace_back();
    row.filename = filename;
    row.identity = identity;
    return row;
}

bool AnyFigure(const SentFigures& sent, const DeliveryFigures& delivered) {
    for (const auto& byClass : sent.sent) {
        for (const uint64_t v : byClass) {
            if (v != 0) return true;
        }
    }
    return delivered.writes != 0 || delivered.reads != 0 || delivered.configs != 0 ||
           delivered.packetsFromParent != 0;
}

} // namespace

std::chrono::milliseconds ParseInterval(const char* text, bool* valid) {
    *valid = true;
    if (text == nullptr) return std::chrono::milliseconds(DefaultIntervalMs);
    // strtol reports overflow through errno and does not clear it on success, so an old value
    // would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // strtol alone would accept a leading sign or space and stop quietly at trailing text. "500"
    // gives 500; "500ms" stops at the 'm', "" converts nothing, and "5" is below the minimum, so
    // these three give the default.
    if (errno != 0 || end == text || *end != '\0' || *text == '+' || *text == '-' || *text == ' ' ||
        value < MinimumIntervalMs || value > MaximumIntervalMs) {
        *valid = false;
        return std::chrono::milliseconds(DefaultIntervalMs);
    }
    return std::chrono::milliseconds(value);
}

int ReplaceFile(const std::string& name, const std::string& text) {
    const std::string pending = name + ".pending";
    // ENOENT is the usual case, since a successful rename leaves no pending file behind.
    if (unlink(pending.c_str()) != 0 && errno != ENOENT) return errno;
    const int descriptor =
        open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) return errno;
    int failure = 0;
    size_t done = 0;
    // write may take fewer bytes than offered, so the loop goes on from `done`. A return of 0 sets
    // no errno and could repeat forever, hence EIO.
    while (done < text.size()) {
        const ssize_t wrote = write(descriptor, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            failure = wrote < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(wrote);
    }
    // close can still report a write error, so the rename waits for it. The first failure is the
    // one returned.
    if (close(descriptor) != 0 && failure == 0) failure = errno;
    if (failure == 0 && rename(pending.c_str(), name.c_str()) != 0) failure = errno;
    // The error is already in `failure`, so an unlink that changes errno does no harm.
    if (failure != 0) unlink(pending.c_str());
    return failure;
}

Figures CollectFigures(dvrcore& core) {
    Figures figures;
    CoreFigures& c = figures.core;
    c.version = core.coreVersion;
    {
        std::lock_guard<std::mutex> lock(core.queue.queueLock);
        c.queueLength = core.queue.size();
    }
    c.parentPacketsWaiting = core.outgoingPackets.size() + core.parentOutbox.Waiting();
    c.throttlingActive = core.throttlingActive;
    c.throttlingEnabled = core.throttlingEnabled;
    // Without this function both optionals stay empty, and FormatFigures leaves their families out
    // instead of showing 0.
    if (core.monitorReadings.allocatorProperty) {
        size_t value = 0;
        if (core.monitorReadings.allocatorProperty("generic.heap_size", &value))
            c.heapBytes = value;
        if (core.monitorReadings.allocatorProperty("generic.current_allocated_bytes", &value))
            c.allocatedBytes = value;
    }
    c.clockJumps = ClockJumps();
    c.uptimeSeconds = UptimeSeconds();

    // The core's own sends, as the status document names the core.
    PluginFigures& self = RowFor(figures, FileNamePart(core.exePath), DVRCORE_PROVIDER_ID);
    self.sent = ReadSent(CoreBlock);

    // Every plug-in the process opened, also those refused at Load (their
    // identity is 0 unless the core accepted it); the listed ones with their gauges.
    const size_t count = diagnostics::PluginCount();
    std::vector<bool> listed(count, false);
    {
        std::shared_lock<std::shared_mutex> lock(core.pluginListLock);
        for (const PLUGININFO& plugin : core.plugins) {
            // The vector was sized before the lock was taken, so an id at or past `count` has no
            // place in it.
            if (plugin.diagnosticsId < count) listed[plugin.diagnosticsId] = true;
            PluginFigures& row = RowFor(figures, plugin.Filename, plugin.systemID());
            row.listed = true;
            row.openCode = plugin.openCode;
            // A plug-in without a table entry keeps its row and open code, but has no counter
            // blocks to read.
            if (plugin.diagnosticsId == diagnostics::NoPlugin) continue;
            // Added, not assigned: two list entries with the same file name and identity share one
            // row, and their counts must sum up.
            row.sent.Add(ReadSent(plugin.diagnosticsId));
            row.delivered.Add(ReadDeliveries(plugin.diagnosticsId));
        }
    }
    for (size_t i = 0; i < count; ++i) {
        const diagnostics::PluginName& entry = diagnostics::PluginAt(i);
        // The acquire pairs with the release store in RegisterPlugin, so the file name is complete
        // once `used` is seen true.
        if (listed[i] || !entry.used.load(std::memory_order_acquire)) continue;
        const SentFigures sent = ReadSent(static_cast<uint32_t>(i));
        const DeliveryFigures delivered = ReadDeliveries(static_cast<uint32_t>(i));
        // An unlisted plug-in that has counted nothing would only add an empty row.
        if (!AnyFigure(sent, delivered)) continue;
        PluginFigures& row =
            RowFor(figures, entry.filename, entry.systemID.load(std::memory_order_relaxed));
        row.sent.Add(sent);
        row.delivered.Add(delivered);
    }

    const SentFigures unknown = ReadSent(UnknownBlock);
    if (AnyFigure(unknown, DeliveryFigures{})) RowFor(figures, "unknown", 0).sent.Add(unknown);

    // Held payloads are joined by identity alone, so only listed rows and the core's own row take
    // part. Other rows, such as "unknown" with identity 0, keep their zeros.
    const std::map<uint64_t, HeldFigures> held = CountHeld(HolderEntriesOf(core.payloadHolders));
    for (PluginFigures& row : figures.plugins) {
        if (!row.listed && row.identity != DVRCORE_PROVIDER_ID) continue;
        const auto found = held.find(row.identity);
        if (found != held.end()) row.held = found->second;
    }
    return figures;
}

MetricsFile::MetricsFile(dvrcore& core) : core_(core), timer_(core.ioService) {
    const char* text = std::getenv(IntervalVariable);
    bool valid = true;
    interval_ = ParseInterval(text, &valid);
    if (!valid) {
        // A null text counts as valid, so the %s here gets a real string; the precision bounds how
        // much of it reaches the log.
        CORE_LOG(50, "%s=\"%.32s\" is not a number of milliseconds from %ld to %ld, using %ld",
                 IntervalVariable, text, MinimumIntervalMs, MaximumIntervalMs, DefaultIntervalMs);
    }
}

void MetricsFile::Start() {
    try {
        // The handlers keep a bare `this`, so this object has to outlive whatever the I/O service
        // may still run.
        boost::asio::post(core_.ioService, [this] {
            WriteNow();
            Arm();
        });
    } catch (const std::exception& e) {
        CORE_LOG(100, "metrics.prom is not written: %s", e.what());
    }
}

void MetricsFile::Arm() {
    try {
        // The interval counts from the end of the previous write, so the real period is the
        // interval plus the time a write takes.
        timer_.expires_after(interval_);
        timer_.async_wait([this](const boost::system::error_code& error) {
            if (error) return; // cancelled: the timer is going
            WriteNow();
            Arm();
        });
    } catch (const std::exception& e) {
        // No memory for the wait: the file stays as it is until the stop.
        CORE_LOG(100, "metrics.prom is no longer renewed: %s", e.what());
    }
}

void MetricsFile::WriteAtStop() {
    WriteNow();
}

void MetricsFile::WriteNow() {
    int failure = 0;
    try {
        failure = ReplaceFile(MetricsFileName, FormatFigures(CollectFigures(core_)));
    } catch (const std::bad_alloc&) {
        // Running out of memory is turned into an errno, so that it takes the same path and the
        // same log limit as a file error.
        failure = ENOMEM;
    }
    if (failure == 0) {
        failing_ = false;
        return;
    }
    // Only the change from working to failing is logged: two failures, a success and another
    // failure give two log lines.
    if (!failing_)
        CORE_LOG(50, "metrics.prom not written: %s",
                 std::generic_category().message(failure).c_str());
    failing_ = true;
}

} // namespace metrics
