// The hang watchdog's schedule and lines, on a clock the test moves, and the
// plug-in a packet for the parent is put down to.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "diagnostics/plugin_calls.h"
#include "diagnostics/watchdog.h"

namespace {

using diagnostics::CallEntry;
using diagnostics::CallScope;
using diagnostics::ThreadKind;
using diagnostics::ThreadScope;

constexpr int64_t Second = 1'000'000'000;

std::atomic<int64_t> fakeNow{0};
std::mutex linesMutex;
std::vector<std::string> lines;

int64_t FakeClock() {
    return fakeNow.load();
}

void CaptureLine(const char* line) {
    std::lock_guard<std::mutex> lock(linesMutex);
    lines.emplace_back(line);
}

// The captured lines that mention `part` (other tests' threads share the table).
std::vector<std::string> LinesWith(const std::string& part) {
    std::lock_guard<std::mutex> lock(linesMutex);
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
}

int Tid() {
    return static_cast<int>(syscall(SYS_gettid));
}

// A thread of the given kind that sits inside `entry` of `plugin` until told to
// return.
class CallingThread {
  public:
    CallingThread(ThreadKind kind, uint32_t owner, uint32_t plugin, CallEntry entry)
        : thread_([=, this] {
              ThreadScope scope(kind, owner);
              CallScope call(plugin, entry);
              std::unique_lock<std::mutex> lock(mutex_);
              tid_ = Tid();
              inside_ = true;
              changed_.notify_all();
              changed_.wait(lock, [this] { return release_; });
          }) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return inside_; });
    }
    ~CallingThread() { Return(); }

    int Id() {
        std::lock_guard<std::mutex> lock(mutex_);
        return tid_;
    }
    // Returns from the call and ends the thread.
    void Return() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            release_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool inside_ = false;
    bool release_ = false;
    int tid_ = 0;
    std::thread thread_; // last: it starts once the rest is built
};

class WatchdogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fakeNow = 1000 * Second;
        {
            std::lock_guard<std::mutex> lock(linesMutex);
            lines.clear();
        }
        diagnostics::SetWatchdogClock(FakeClock);
        diagnostics::SetWatchdogLineSink(CaptureLine);
    }
    void TearDown() override {
        diagnostics::SetWatchdogClock(nullptr);
        diagnostics::SetWatchdogLineSink(nullptr);
        diagnostics::SetReportedReturnHook(nullptr);
    }

    // Looks once a second of the fake clock, `seconds` times.
    void RunFor(diagnostics::HangSampler& sampler, int seconds) {
        for (int i = 0; i < seconds; ++i) {
            fakeNow += Second;
            sampler.Sample();
        }
    }
};

TEST(HangSchedule, ReportsAt5And10And20And40Seconds) {
    const struct {
        double after; // seconds
        int64_t next;
    } cases[] = {
        {0, 5}, {4.9, 5}, {5, 10}, {5.9, 10}, {10, 20}, {19.99, 20}, {23, 40}, {40, 80}, {100, 160},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(diagnostics::NextHangReportNs(static_cast<int64_t>(c.after * Second)),
                  c.next * Second)
            << c.after;
    }
    // Far beyond any real hang the schedule still moves on, without overflow.
    EXPECT_GT(diagnostics::NextHangReportNs(INT64_MAX / 2), 0);
}

TEST_F(WatchdogTest, LongCallIsReportedOnScheduleAndItsReturnOnce) {
    const uint32_t plugin = diagnostics::RegisterPlugin("sched_open.so");
    diagnostics::HangSampler sampler;
    CallingThread caller(ThreadKind::Main, diagnostics::NoPlugin, plugin, CallEntry::Open);
    sampler.Sample(); // first seen here
    RunFor(sampler, 45);
    const std::string subject =
        "plugin sched_open.so Open on the main thread (thread " + std::to_string(caller.Id()) + ")";
    EXPECT_EQ(
        LinesWith("sched_open.so"),
        (std::vector<std::string>{subject + " has run for 5 s", subject + " has run for 10 s",
                                  subject + " has run for 20 s", subject + " has run for 40 s"}));

    fakeNow += Second / 2;
    caller.Return(); // said by the returning thread
    RunFor(sampler, 3);
    const std::vector<std::string> said = LinesWith("sched_open.so");
    ASSERT_EQ(said.size(), 5u);
    EXPECT_EQ(said.back(), subject + " returned after 45 s");
}

TEST_F(WatchdogTest, ReturnTheCallerMissedIsSaidByTheWatchdog) {
    const uint32_t plugin = diagnostics::RegisterPlugin("sched_close.so");
    diagnostics::HangSampler sampler;
    CallingThread caller(ThreadKind::Main, diagnostics::NoPlugin, plugin, CallEntry::Close);
    sampler.Sample();
    RunFor(sampler, 5);
    ASSERT_EQ(LinesWith("sched_close.so").size(), 1u);
    // As when the call returns between the report and its mark: the thread
    // calls nobody, and the watchdog's next look sees the call gone.
    diagnostics::SetReportedReturnHook(nullptr);
    caller.Return();
    RunFor(sampler, 1);
    const std::vector<std::string> said = LinesWith("sched_close.so");
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said.back().find("Close on the main thread"), std::string::npos) << said.back();
    EXPECT_NE(said.back().find(" returned after 6 s"), std::string::npos) << said.back();
}

// A call that ended leaves nothing behind for the next one in the same slot:
// the later call is timed from its own first look, on its own schedule.
TEST_F(WatchdogTest, LaterLongCallIsTimedAfresh) {
    const uint32_t plugin = diagnostics::RegisterPlugin("sched_again.so");
    diagnostics::HangSampler sampler;
    std::string first;
    {
        CallingThread caller(ThreadKind::Main, diagnostics::NoPlugin, plugin, CallEntry::Open);
        first = "plugin sched_again.so Open on the main thread (thread " +
                std::to_string(caller.Id()) + ")";
        sampler.Sample();
        RunFor(sampler, 7);
    }
    RunFor(sampler, 1);
    CallingThread caller(ThreadKind::Main, diagnostics::NoPlugin, plugin, CallEntry::Write);
    const std::string second = "plugin sched_again.so Write on the main thread (thread " +
                               std::to_string(caller.Id()) + ")";
    sampler.Sample();
    RunFor(sampler, 11);
    EXPECT_EQ(
        LinesWith("sched_again.so"),
        (std::vector<std::string>{first + " has run for 5 s", first + " returned after 7 s",
                                  second + " has run for 5 s", second + " has run for 10 s"}));
}

// Calls that end between two looks, and entries that run long by design, are
// never reported.
TEST_F(WatchdogTest, ShortCallsAndUnwatchedEntriesAreNotReported) {
    const uint32_t plugin = diagnostics::RegisterPlugin("sched_quiet.so");
    diagnostics::HangSampler sampler;
    CallingThread worker(ThreadKind::Worker, plugin, plugin, CallEntry::WorkerIoctl);
    CallingThread reader(ThreadKind::Reader, plugin, plugin, CallEntry::Read);
    CallingThread event(ThreadKind::Event, plugin, plugin, CallEntry::Read);
    std::thread writer([&] {
        ThreadScope scope(ThreadKind::Main);
        for (int i = 0; i < 30; ++i) {
            {
                CallScope call(plugin, CallEntry::Write);
                sampler.Sample();
            }
            fakeNow += Second;
        }
    });
    writer.join();
    RunFor(sampler, 30);
    EXPECT_TRUE(LinesWith("sched_quiet.so").empty());
}

TEST_F(WatchdogTest, ShutdownWaitsNameWhatTheyWaitFor) {
    const uint32_t plugin = diagnostics::RegisterPlugin("sched_wait.so");
    diagnostics::HangSampler sampler;
    CallingThread worker(ThreadKind::Worker, plugin, plugin, CallEntry::WorkerIoctl);
    CallingThread events(ThreadKind::Event, plugin, plugin, CallEntry::Read);
    CallingThread joining(ThreadKind::Main, diagnostics::NoPlugin, plugin, CallEntry::WaitWorker);
    CallingThread waiting(ThreadKind::Main, diagnostics::NoPlugin, plugin,
                          CallEntry::WaitEventThreads);
    CallingThread waitingAll(ThreadKind::Main, diagnostics::NoPlugin, diagnostics::NoPlugin,
                             CallEntry::WaitEventThreads);
    sampler.Sample();
    RunFor(sampler, 5);
    auto on = [](CallingThread& thread) {
        return "shutdown on the main thread (thread " + std::to_string(thread.Id()) + ")";
    };
    const std::vector<std::string> said = LinesWith("sched_wait.so");
    EXPECT_EQ(said.size(), 3u);
    for (const std::string& expected :
         {on(joining) + " has waited 5 s for the worker thread of plugin sched_wait.so (thread " +
              std::to_string(worker.Id()) + ")",
          on(waiting) +
              " has waited 5 s for the event threads of plugin sched_wait.so (1 running)"}) {
        EXPECT_NE(std::find(said.begin(), said.end(), expected), said.end())
            << expected << "\namong:\n"
            << ::testing::PrintToString(said);
    }
    const std::vector<std::string> all = LinesWith(on(waitingAll));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(
        all[0].rfind(on(waitingAll) + " has waited 5 s for the event threads of every plugin (", 0),
        0u)
        << all[0];
    EXPECT_NE(all[0].find("sched_wait.so"), std::string::npos) << all[0];

    fakeNow += 2 * Second;
    joining.Return();
    EXPECT_EQ(LinesWith(on(joining)).back(),
              on(joining) + " has stopped waiting for the worker thread of plugin sched_wait.so "
                            "after 7 s");
}

// The Writes of a batch share one mark: each is still a call of its own, and
// the batch between them calls nobody. A reported Write's return is said at the
// watchdog's next look, or when the batch ends if that comes first.
TEST_F(WatchdogTest, WritesOfABatchAreEachTheirOwnCall) {
    const uint32_t plugin = diagnostics::RegisterPlugin("sched_batch.so");
    const uint32_t other = diagnostics::RegisterPlugin("sched_batch_other.so");
    diagnostics::HangSampler sampler;
    int tid = 0;
    std::thread([&] {
        ThreadScope scope(ThreadKind::Main);
        tid = Tid();
        {
            diagnostics::WriteBatch batch;
            // Thirty Writes of one plug-in, each seen by one look: none reported.
            for (int i = 0; i < 30; ++i) {
                batch.Begin(plugin);
                RunFor(sampler, 1);
                batch.End();
            }
            RunFor(sampler, 10);
            EXPECT_TRUE(LinesWith("sched_batch").empty());

            // One that runs long, then the batch goes on: the next look says it.
            batch.Begin(plugin);
            sampler.Sample();
            RunFor(sampler, 6);
            fakeNow += Second / 2;
            batch.End();
            batch.Begin(other);
            batch.End();
            RunFor(sampler, 1);

            // One that runs long near the end of the batch: said as the batch
            // ends, also after a configuration update moved the batch's
            // sequence on.
            batch.Begin(plugin);
            sampler.Sample();
            RunFor(sampler, 5);
            fakeNow += Second / 2;
            batch.End();
            { CallScope update(other, CallEntry::ConfigurationIoctl); }
        }
        RunFor(sampler, 2);
    }).join();
    const std::string subject =
        "plugin sched_batch.so Write on the main thread (thread " + std::to_string(tid) + ")";
    EXPECT_EQ(
        LinesWith("sched_batch"),
        (std::vector<std::string>{subject + " has run for 5 s", subject + " returned after 7 s",
                                  subject + " has run for 5 s", subject + " returned after 5 s"}));
}

// The real thread: started and stopped at once, whatever the clock says.
TEST_F(WatchdogTest, ThreadStartsAndStops) {
    diagnostics::Watchdog watchdog;
    char reason[128] = "";
    ASSERT_TRUE(watchdog.Start(reason, sizeof reason)) << reason;
    watchdog.Stop();
    watchdog.Stop(); // a second stop is harmless
}

TEST(SendingPlugin, CallThenOwnerThenIdentity) {
    const uint32_t called = diagnostics::RegisterPlugin("send_called.so");
    const uint32_t owner = diagnostics::RegisterPlugin("send_owner.so");
    const uint32_t byIdentity = diagnostics::RegisterPlugin("send_identity.so");
    diagnostics::SetPluginIdentity(byIdentity, 0x00E70000);
    diagnostics::SetPluginLoaded(byIdentity, true);
    std::thread([&] {
        // A plug-in's own thread: only the identity it sends with names it.
        EXPECT_EQ(diagnostics::SendingPlugin(0x00E70000), byIdentity);
        EXPECT_EQ(diagnostics::SendingPlugin(0x00E80000), diagnostics::NoPlugin);
        ThreadScope thread(ThreadKind::Worker, owner);
        EXPECT_EQ(diagnostics::SendingPlugin(0x00E70000), owner);
        {
            CallScope call(called, CallEntry::ParentPacketIoctl);
            EXPECT_EQ(diagnostics::SendingPlugin(0x00E70000), called);
        }
        EXPECT_EQ(diagnostics::SendingPlugin(0x00E70000), owner);
    }).join();
    diagnostics::SetPluginLoaded(byIdentity, false);
    EXPECT_EQ(diagnostics::SendingPlugin(0x00E70000), diagnostics::NoPlugin)
        << "an unloaded plug-in's identity names nobody";
}

} // namespace
