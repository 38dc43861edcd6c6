#include "diagnostics/watchdog.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <exception>
#include <new>
#include <system_error>
#include <type_traits>

#include "logging/log.h"

namespace diagnostics {

namespace {

constexpr size_t LineCapacity = 512; // what a level-50 line carries
constexpr size_t NamedEventPlugins = 4;

std::atomic<WatchdogLineSink> lineSink{nullptr};
std::atomic<WatchdogClock> clockSource{nullptr};

int64_t MonotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void Emit(const char* line) {
    const WatchdogLineSink sink = lineSink.load(std::memory_order_acquire);
    if (sink != nullptr) {
        sink(line);
    } else {
        CORE_LOG(50, "%s", line);
    }
}

// Appends to a fixed buffer; a line that does not fit is cut.
class LineBuilder {
  public:
    __attribute__((format(printf, 2, 3))) void Add(const char* format, ...) {
        if (used_ >= sizeof text_ - 1) return;
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(text_ + used_, sizeof text_ - used_, format, args);
        va_end(args);
        if (n > 0) used_ = std::min(sizeof text_ - 1, used_ + static_cast<size_t>(n));
    }
    const char* Text() const { return text_; }

  private:
    char text_[LineCapacity] = {};
    size_t used_ = 0;
};

const char* NameOf(uint32_t plugin) {
    const char* name = PluginFilename(plugin);
    return name[0] != '\0' ? name : "?";
}

long long Seconds(int64_t ns) {
    return static_cast<long long>(ns / 1'000'000'000);
}

bool IsWait(CallEntry entry) {
    return entry == CallEntry::WaitWorker || entry == CallEntry::WaitReader ||
           entry == CallEntry::WaitEventThreads;
}

// The thread of `kind` that serves `plugin`, found in the table: 0 when none.
pid_t ThreadOf(ThreadKind kind, uint32_t plugin) {
    for (size_t i = 0; i < ThreadTableCapacity; ++i) {
        CallSnapshot other;
        if (!ReadSlot(ThreadSlotAt(i), other)) continue;
        if (other.kind == kind && other.owner == plugin) return other.tid;
    }
    return 0;
}

// Event threads still inside a Read, of one plug-in or (NoPlugin) of each.
void AddEventThreads(LineBuilder& line, uint32_t plugin) {
    size_t count = 0;
    uint32_t named[NamedEventPlugins];
    size_t namedCount = 0;
    bool more = false;
    for (size_t i = 0; i < ThreadTableCapacity; ++i) {
        CallSnapshot other;
        if (!ReadSlot(ThreadSlotAt(i), other) || other.kind != ThreadKind::Event) continue;
        if (plugin != NoPlugin && other.owner != plugin) continue;
        ++count;
        bool seen = false;
        for (size_t k = 0; k < namedCount; ++k) seen = seen || named[k] == other.owner;
        if (seen) continue;
        if (namedCount < NamedEventPlugins) {
            named[namedCount++] = other.owner;
        } else {
            more = true;
        }
    }
    if (plugin != NoPlugin) {
        line.Add("the event threads of plugin %s", NameOf(plugin));
        if (count != 0) line.Add(" (%zu running)", count);
        return;
    }
    line.Add("the event threads of every plugin");
    if (count == 0) return;
    line.Add(" (%zu running, in", count);
    for (size_t k = 0; k < namedCount; ++k) {
        line.Add("%s %s", k == 0 ? "" : ",", NameOf(named[k]));
    }
    line.Add("%s)", more ? " and others" : "");
}

// What a shut-down wait waits for; with `detail`, as it is now.
void AddWaited(LineBuilder& line, const CallSnapshot& call, bool detail) {
    switch (call.entry) {
    case CallEntry::WaitWorker:
    case CallEntry::WaitReader: {
        const bool worker = call.entry == CallEntry::WaitWorker;
        line.Add("the %s thread of plugin %s", worker ? "worker" : "reader", NameOf(call.plugin));
        const pid_t tid =
            detail ? ThreadOf(worker ? ThreadKind::Worker : ThreadKind::Reader, call.plugin) : 0;
        if (tid != 0) line.Add(" (thread %d)", static_cast<int>(tid));
        return;
    }
    case CallEntry::WaitEventThreads:
        if (detail) {
            AddEventThreads(line, call.plugin);
        } else if (call.plugin != NoPlugin) {
            line.Add("the event threads of plugin %s", NameOf(call.plugin));
        } else {
            line.Add("the event threads of every plugin");
        }
        return;
    default:
        return;
    }
}

void AddThread(LineBuilder& line, const CallSnapshot& call) {
    line.Add("the %s (thread %d)", ThreadKindName(call.kind), static_cast<int>(call.tid));
}

void ReportRunning(const CallSnapshot& call, int64_t elapsedNs) {
    LineBuilder line;
    if (IsWait(call.entry)) {
        line.Add("shutdown on ");
        AddThread(line, call);
        line.Add(" has waited %lld s for ", Seconds(elapsedNs));
        AddWaited(line, call, true);
    } else {
        line.Add("plugin %s %s on ", NameOf(call.plugin), CallEntryName(call.entry));
        AddThread(line, call);
        line.Add(" has run for %lld s", Seconds(elapsedNs));
    }
    Emit(line.Text());
}

void ReportEnded(const CallSnapshot& call, int64_t elapsedNs) {
    LineBuilder line;
    if (IsWait(call.entry)) {
        line.Add("shutdown on ");
        AddThread(line, call);
        line.Add(" has stopped waiting for ");
        AddWaited(line, call, false);
        line.Add(" after %lld s", Seconds(elapsedNs));
    } else {
        line.Add("plugin %s %s on ", NameOf(call.plugin), CallEntryName(call.entry));
        AddThread(line, call);
        line.Add(" returned after %lld s", Seconds(elapsedNs));
    }
    Emit(line.Text());
}

// On the thread whose reported call has just returned (its sequence is still
// the call's). The watchdog may have seen the return first: whoever takes the
// mark back says it, so the line comes once.
void ReportReturn(const ThreadSlot& reported, uint64_t sequence, uint32_t plugin, CallEntry entry) {
    // The table's slots are not const objects; taking the mark is the one write.
    ThreadSlot& slot = const_cast<ThreadSlot&>(reported);
    if (!slot.reportedSequence.compare_exchange_strong(sequence, NoReportedCall,
                                                       std::memory_order_acq_rel)) {
        return;
    }
    CallSnapshot call;
    call.inCall = true;
    call.sequence = sequence;
    call.kind = slot.kind.load(std::memory_order_relaxed);
    call.owner = slot.owner.load(std::memory_order_relaxed);
    call.tid = slot.tid.load(std::memory_order_relaxed);
    call.plugin = plugin;
    call.entry = entry;
    ReportEnded(call, WatchdogNow() - slot.reportedSinceNs.load(std::memory_order_relaxed));
}

// The Writes of a batch share its sequence; the plug-in and its count of
// Writes begun tell them apart.
bool SameCall(const CallSnapshot& a, const CallSnapshot& b) {
    return a.sequence == b.sequence && a.plugin == b.plugin && a.write == b.write;
}

} // namespace

int64_t NextHangReportNs(int64_t elapsedNs) {
    int64_t next = WatchdogFirstReportNs;
    // Doubling stays far from overflow: 5 s doubled 40 times is millennia.
    while (next <= elapsedNs && next < (INT64_MAX / 2)) next *= 2;
    return next;
}

void SetWatchdogLineSink(WatchdogLineSink sink) {
    lineSink.store(sink, std::memory_order_release);
}

void SetWatchdogClock(WatchdogClock clock) {
    clockSource.store(clock, std::memory_order_release);
}

int64_t WatchdogNow() {
    const WatchdogClock clock = clockSource.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : MonotonicNow();
}

// Default-initialised, not value-initialised: see TrackedRoom.
HangSampler::HangSampler() : tracked_(new TrackedRoom[ThreadTableCapacity]) {
    SetReportedReturnHook(ReportReturn);
}

// Only for an index whose bit in active_ is set.
HangSampler::Tracked& HangSampler::TrackedAt(size_t index) {
    static_assert(std::is_trivially_destructible_v<Tracked>, "entries are made over, never ended");
    return *std::launder(reinterpret_cast<Tracked*>(tracked_[index].bytes));
}

void HangSampler::Finish(size_t index, ThreadSlot& slot, int64_t nowNs) {
    Tracked& tracked = TrackedAt(index);
    if (tracked.reported) {
        // Still marked: the call returned before the mark was set, so its thread
        // did not see it. Said here, counted to this look.
        uint64_t expected = tracked.sequence;
        if (slot.reportedSequence.compare_exchange_strong(expected, NoReportedCall,
                                                          std::memory_order_acq_rel)) {
            ReportEnded(tracked.call, nowNs - tracked.sinceNs);
        }
    }
    active_.reset(index);
}

void HangSampler::Sample() {
    const int64_t now = WatchdogNow();
    for (size_t i = 0; i < ThreadTableCapacity; ++i) {
        ThreadSlot& slot = ThreadSlotAt(i);
        CallSnapshot call;
        const bool watched = ReadSlot(slot, call) && call.inCall && IsWatchedCall(call.entry);
        if (active_.test(i) && (!watched || !SameCall(call, TrackedAt(i).call))) {
            Finish(i, slot, now);
        }
        if (!watched) continue;
        if (!active_.test(i)) {
            // Trivially destructible: made anew over the last call's entry.
            Tracked& tracked = *new (tracked_[i].bytes) Tracked;
            active_.set(i);
            tracked.sequence = call.sequence;
            tracked.sinceNs = now;
            tracked.nextReportNs = WatchdogFirstReportNs;
            tracked.call = call;
            continue;
        }
        Tracked& tracked = TrackedAt(i);
        const int64_t elapsed = now - tracked.sinceNs;
        if (elapsed < tracked.nextReportNs) continue;
        ReportRunning(call, elapsed);
        if (!tracked.reported) {
            slot.reportedSinceNs.store(tracked.sinceNs, std::memory_order_relaxed);
            slot.reportedPlugin.store(tracked.call.plugin, std::memory_order_relaxed);
            slot.reportedEntry.store(tracked.call.entry, std::memory_order_relaxed);
            slot.reportedSequence.store(tracked.sequence, std::memory_order_release);
            tracked.reported = true;
        }
        tracked.nextReportNs = NextHangReportNs(elapsed);
    }
}

Watchdog::~Watchdog() {
    Stop();
}

bool Watchdog::Start(char* reason, size_t size) {
    if (thread_.joinable()) return true;
    try {
        sampler_ = std::make_unique<HangSampler>();
        stopping_ = false;
        thread_ = std::thread(&Watchdog::Run, this);
    } catch (const std::exception& e) { // no memory for the table, or no thread
        sampler_.reset();
        if (size != 0) std::snprintf(reason, size, "%s", e.what());
        return false;
    }
    return true;
}

void Watchdog::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Watchdog::Run() {
    ThreadScope thread(ThreadKind::Core);
    auto next = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // Sampled without the lock: Stop never waits for more than one look.
        lock.unlock();
        sampler_->Sample();
        lock.lock();
        next += std::chrono::nanoseconds(WatchdogPeriodNs);
        const auto now = std::chrono::steady_clock::now();
        if (next < now) next = now; // a late look does not bring a burst after it
        wake_.wait_until(lock, next, [this] { return stopping_; });
    }
}

} // namespace diagnostics
