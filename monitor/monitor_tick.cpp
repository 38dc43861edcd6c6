// The monitor timer: every 100 ms on the I/O thread it fixes the memory limit
// (once), logs wall-clock jumps, and about once per wall-clock second reads the
// allocator to switch memory throttling.
#include "core/dvrcore.h"
#include "diagnostics/metrics.h"
#include "logging/log.h"
#include "monitor/monitor_cancel.h"
#include "monitor/monitor_clock.h"

#include <boost/asio/post.hpp>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace {

constexpr uint64_t DefaultMemoryLimit = 0x80000000;
constexpr uint64_t LargeMemoryLimit = 0xC0000000;
constexpr int64_t DetailReportIntervalNs = 59'999'999'999;
constexpr uint64_t BytesPerMB = 1'048'576;
constexpr auto TickPeriod = std::chrono::milliseconds(100);

uint64_t ComputeMemoryLimit(const MonitorReadings& readings) {
    uint64_t total = 0;
    std::string machine;
    if (!readings.systemMemory || !readings.systemMemory(&total)) return DefaultMemoryLimit;
    if (!readings.machineName || !readings.machineName(&machine)) return DefaultMemoryLimit;
    // A machine that claims no memory at all would leave the limit unset (and
    // every allocation over it); treat it as a failed reading.
    if (total == 0) return DefaultMemoryLimit;
    if (total > LargeMemoryLimit)
        return machine == "x86_64" ? LargeMemoryLimit : DefaultMemoryLimit;
    if (total > DefaultMemoryLimit) return DefaultMemoryLimit;
    return total;
}

// Whole seconds from `before` to `now`, truncated, kept within int so that an
// absurd clock cannot make the conversion undefined.
int WallSecondsBetween(time_t before, time_t now) {
    const double secs = std::trunc(difftime(now, before));
    if (secs >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (secs <= static_cast<double>(-INT_MAX)) return -INT_MAX;
    return static_cast<int>(secs);
}

// Signed change in whole MB, truncated toward zero.
long ChangeInMB(uint64_t from, uint64_t to) {
    if (to >= from) return static_cast<long>((to - from) / BytesPerMB);
    return -static_cast<long>((from - to) / BytesPerMB);
}

bool ReadAllocator(const MonitorReadings& readings, const char* name, size_t* value) {
    return readings.allocatorProperty && readings.allocatorProperty(name, value);
}

} // namespace

void CancelMonitor(MonitorState& state, boost::asio::steady_timer& timer) {
    state.cancelled = true;
    // The I/O thread may be busy in a plug-in's IOCTL for as long as the plug-in
    // likes; shut-down does not wait for it. The flag alone already ends the
    // monitor at its next run; the job only spares the pending wait its expiry.
    // The timer's executor is the I/O service's.
    try {
        boost::asio::post(timer.get_executor(), [&timer] { timer.cancel(); });
    } catch (const std::exception&) {
        // No memory for the job: the flag is enough.
    }
}

void dvrcore::ArmMonitor() {
    monitorTimer.async_wait([this](const boost::system::error_code& error) { MonitorTick(error); });
}

void dvrcore::MonitorTick(const boost::system::error_code& error) {
    // A cancelled wait (shut-down) or any other failure ends the monitor.
    // A run that had already expired when the cancel came is queued as a
    // success: the flag ends it too.
    if (error || monitorState.cancelled) return;
    MonitorState& state = monitorState;

    if (state.memoryLimit == 0) {
        state.memoryLimit = ComputeMemoryLimit(monitorReadings);
        CORE_LOG(0, "memory limit set to %zu", static_cast<size_t>(state.memoryLimit));
    }

    const time_t now = monitorReadings.wallClock ? monitorReadings.wallClock() : time(nullptr);
    bool checkMemory = false;
    if (state.lastWallTime != 0) {
        const int secs = WallSecondsBetween(state.lastWallTime, now);
        if (std::abs(secs) > 1) {
            CORE_LOG(50, "system time changed by %d seconds", secs);
            metrics::CountClockJump();
        }
        // At most once per wall-clock second.
        checkMemory = throttlingEnabled && now != state.lastWallTime;
    } else if (throttlingEnabled) {
        // The plug-ins learn the initial state on the first run.
        ReportThrottling();
        checkMemory = true;
    }

    if (checkMemory) {
        const bool detail = IsLogLevelEnabled(DVRCORE_PROVIDER_ID, CoreEventEntry, 0) &&
                            SteadyElapsed(Now(), state.lastDetailReport) > DetailReportIntervalNs;
        size_t heap = 0;
        size_t allocated = 0;
        ReadAllocator(monitorReadings, "generic.heap_size", &heap);
        if (ReadAllocator(monitorReadings, "generic.current_allocated_bytes", &allocated)) {
            if (detail) CORE_LOG(0, "heap size[%lu], allocated[%lu]", heap, allocated);
            SetMemoryLow(allocated > state.memoryLimit);
        } else {
            // No figure: no decision, and a report shows no allocation.
            allocated = 0;
        }
        if (detail) {
            CORE_LOG(0, "memory usage changed %ldMB (total usage: %zuMB)",
                     ChangeInMB(state.lastReportedAllocation, allocated),
                     static_cast<size_t>(allocated / BytesPerMB));
            state.lastDetailReport = Now();
            state.lastReportedAllocation = allocated;
        }
    }

    state.lastWallTime = now;

    // The next run comes one period after the end of this one.
    using clock = boost::asio::steady_timer::clock_type;
    const auto start = clock::now();
    const auto step = std::chrono::duration_cast<clock::duration>(TickPeriod);
    const auto expiry =
        start > clock::time_point::max() - step ? clock::time_point::max() : start + step;
    // A cancel that came during this run must not be undone by the renewal.
    if (monitorState.cancelled) return;
    monitorTimer.cancel();
    monitorTimer.expires_at(expiry);
    ArmMonitor();
}
