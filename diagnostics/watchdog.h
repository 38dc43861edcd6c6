// The hang watchdog: a thread of the core's own that looks at the table of
// plug-in calls (diagnostics/plugin_calls.h) about once a second and says, at
// level 50, which call into a plug-in or which shut-down wait has gone on for
// 5 s, again at 10, 20, 40 s and so on, and how long it took once it ends.
//
// The calls themselves pay nothing for it beyond their marks: no clock is read
// per call. A call's time is counted from the first look that saw it, so every
// time said may be short by up to a second.
#pragma once

#include <bitset>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "diagnostics/plugin_calls.h"

namespace diagnostics {

inline constexpr int64_t WatchdogFirstReportNs = 5'000'000'000;
inline constexpr int64_t WatchdogPeriodNs = 1'000'000'000;

// The report after one made at `elapsedNs`: the first of 5, 10, 20, 40 s ...
// that lies beyond it.
int64_t NextHangReportNs(int64_t elapsedNs);

// Where the watchdog's lines go and which clock it reads. The core's own log at
// level 50 and CLOCK_MONOTONIC unless replaced (tests replace both); null puts
// the default back. Process-wide, since the calling threads report returns too.
using WatchdogLineSink = void (*)(const char* line);
using WatchdogClock = int64_t (*)();
void SetWatchdogLineSink(WatchdogLineSink sink);
void SetWatchdogClock(WatchdogClock clock);
int64_t WatchdogNow();

// One look at every slot of the table per Sample. Used by one thread at a time.
class HangSampler {
  public:
    HangSampler();
    // Reports what has run too long and what reported has ended, at WatchdogNow().
    void Sample();

  private:
    struct Tracked {
        bool reported = false;
        uint64_t sequence = 0;
        int64_t sinceNs = 0;
        int64_t nextReportNs = 0;
        CallSnapshot call;
    };
    // Room for one Tracked, made in it when its slot is first seen in a watched
    // call. Not constructed up front: the pages of slots nobody is watched in
    // are never written, and an idle core keeps none of the table resident.
    struct TrackedRoom {
        alignas(Tracked) unsigned char bytes[sizeof(Tracked)];
    };
    Tracked& TrackedAt(size_t index);
    void Finish(size_t index, ThreadSlot& slot, int64_t nowNs);

    std::unique_ptr<TrackedRoom[]> tracked_;  // one per slot of the thread table
    std::bitset<ThreadTableCapacity> active_; // which entries of tracked_ hold a call
};

// The watchdog's thread. Start installs the return hook and starts sampling;
// Stop (or the destructor) ends the thread; it only ever waits for one sample.
class Watchdog {
  public:
    Watchdog() = default;
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // False, with the reason in `reason`, when the thread or its table cannot
    // be made. Allocates nothing to say why: it may be for want of memory.
    bool Start(char* reason, size_t size);
    void Stop();

  private:
    void Run();

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::unique_ptr<HangSampler> sampler_;
    std::thread thread_;
};

} // namespace diagnostics
