// "metrics.prom" in the working folder: the figures of diagnostics/metrics.h and
// the core's own, replaced whole every interval and once more at stop.
//
// The I/O thread writes it, from a timer of the I/O service like the monitor's:
// the parent-link writer's queue, which the file reports, belongs to that
// thread, and no thread is added. While a plug-in's IOCTL holds the I/O thread
// the file is not renewed; its age (node_exporter's
// node_textfile_mtime_seconds) then shows that the core is stuck.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "diagnostics/metrics_format.h"

class dvrcore;

namespace metrics {

inline constexpr const char* MetricsFileName = "metrics.prom";
inline constexpr const char* IntervalVariable = "DVRCORE_METRICS_INTERVAL_MS";
inline constexpr long DefaultIntervalMs = 10000;
inline constexpr long MinimumIntervalMs = 10;
inline constexpr long MaximumIntervalMs = 86'400'000;

// The interval named by the variable's text (null: unset): a whole number of
// milliseconds from MinimumIntervalMs to MaximumIntervalMs, else the default and
// `valid` false.
std::chrono::milliseconds ParseInterval(const char* text, bool* valid);

// Replaces `name` with `text`: written to name + ".pending" (a stale file or link
// of that name removed first, then created exclusively, never followed, mode
// 0600) and renamed over `name`, so that a reader sees the old file or the new
// one, never part of one, and a link named `name` is replaced, not followed.
// Returns 0 or the errno of the step that failed; the pending file is removed on
// failure.
int ReplaceFile(const std::string& name, const std::string& text);

// What the core's state says now. [I/O thread, or any thread once it has ended]:
// it reads the parent-link writer's queue.
Figures CollectFigures(dvrcore& core);

class MetricsFile {
  public:
    // [main thread] Reads the interval from the environment (a bad value is
    // logged at level 50 and the default used).
    explicit MetricsFile(dvrcore& core);
    MetricsFile(const MetricsFile&) = delete;
    MetricsFile& operator=(const MetricsFile&) = delete;

    // [main thread] The first file at once on the I/O thread, then every interval.
    void Start();
    // [main thread, after the I/O thread has ended] The last file.
    void WriteAtStop();
    // Collects and replaces the file; a failure is logged at level 50 once,
    // until a write succeeds again.
    void WriteNow();

  private:
    void Arm();

    dvrcore& core_;
    boost::asio::steady_timer timer_; // touched on the I/O thread only
    std::chrono::milliseconds interval_;
    bool failing_ = false;
};

} // namespace metrics
