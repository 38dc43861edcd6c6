/*
 * Checks when the monitor turns video throttling on and off and what it announces. The state table
 * calls SetMemoryLow directly, while the other tests go through whole runs, where the allocation
 * is compared with the memory limit first. Two pieces of state move separately: throttlingActive
 * follows each successful reading at once, while lowMemoryTime holds the announced state until 60
 * s have passed since the latest low reading. Log lines and throttling documents are sent only
 * when that announced state changes, apart from one document on the first run.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "monitor_test_core.h"

namespace monitor_test {
namespace {

// As the largest possible time it doubles as the marker for the normal state, in which no low
// reading is being held.
constexpr int64_t None = std::numeric_limits<int64_t>::max();
constexpr const char* LowLine = "available system memory is low, throttling video";
constexpr const char* OkLine = "available system memory ok, not throttling video";

// One row of the throttling state table, driven through SetMemoryLow.
struct StateCase {
    const char* name;
    int64_t lowMemoryTime; // before the reading; None = Normal
    int64_t now;
    bool low;
    int64_t expectedLowMemoryTime;
    const char* expectedLine; // nullptr: no line
};

class MonitorThrottlingStateTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(MonitorThrottlingStateTest, FollowsTheStateTable) {
    const StateCase& c = GetParam();
    MonitorFixture f;
    f.core->lowMemoryTime = c.lowMemoryTime;
    // Starting from the opposite value means the check below passes only if the call really wrote
    // the flag.
    f.core->throttlingActive = !c.low;
    f.core->steadyNow = c.now;

    f.core->SetMemoryLow(c.low);

    EXPECT_EQ(f.core->throttlingActive, c.low) << "the flag follows every reading";
    EXPECT_EQ(f.core->lowMemoryTime, c.expectedLowMemoryTime);
    const auto lines = f.core->Lines();
    if (c.expectedLine == nullptr) {
        EXPECT_TRUE(lines.empty());
        EXPECT_TRUE(f.core->Documents().empty());
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, c.expectedLine);
        EXPECT_EQ(lines[0].level, 50u);
        // The captured document holds the flag as it was at the moment of the report, so the flag
        // has to be set before ReportThrottling is called.
        EXPECT_EQ(f.core->Documents(), std::vector<bool>{c.low});
    }
}

// With the last low reading at 100 s, a good reading at 160 s less one nanosecond changes nothing,
// and one at exactly 160 s releases. A further low reading at 500 s moves the time forward without
// a second line, which restarts the hold.
INSTANTIATE_TEST_SUITE_P(
    Rows, MonitorThrottlingStateTest,
    ::testing::Values(
        StateCase{"NormalLow", None, 500 * Second, true, 500 * Second, LowLine},
        StateCase{"NormalNotLow", None, 500 * Second, false, None, nullptr},
        StateCase{"ThrottledLow", 100 * Second, 500 * Second, true, 500 * Second, nullptr},
        StateCase{"ThrottledNotLowSoon", 100 * Second, 101 * Second, false, 100 * Second, nullptr},
        StateCase{"ThrottledNotLowJustBeforeHold", 100 * Second, 160 * Second - 1, false,
                  100 * Second, nullptr},
        StateCase{"ThrottledNotLowAtHold", 100 * Second, 160 * Second, false, None, OkLine},
        StateCase{"ThrottledNotLowLongAfter", 100 * Second, 5000 * Second, false, None, OkLine},
        // A fake clock at the edges of its range must not wrap around.
        StateCase{"ThrottledNotLowClockAtMinimum", 100 * Second,
                  std::numeric_limits<int64_t>::min(), false, 100 * Second, nullptr},
        StateCase{"ThrottledNotLowFromFarPast", std::numeric_limits<int64_t>::min(), 50 * Second,
                  false, None, OkLine}),
    [](const ::testing::TestParamInfo<StateCase>& param) { return std::string(param.param.name); });

// Runs of the monitor, one per wall-clock second, with the allocation given.
struct Run {
    int64_t second; // steady and wall-clock seconds since the first run
    uint64_t allocated;
};

// Both clocks are set from the same offset, so a test can skip ahead freely. Successive calls need
// different seconds, since a repeated wall-clock second skips the memory check.
void RunAt(MonitorFixture& f, const Run& run, time_t firstWall) {
    f.readings.wall = firstWall + run.second;
    f.core->steadyNow = run.second * Second;
    f.readings.allocated = run.allocated;
    f.core->Tick();
}

constexpr uint64_t Limit = 3 * GiB; // 8 GiB on x86_64
// One byte is enough, because only an allocation above the limit counts as low.
constexpr uint64_t Over = Limit + 1;
constexpr uint64_t Under = Limit - 100 * MiB;

TEST(MonitorThrottling, FirstRunSendsTheInitialState) {
    MonitorFixture f;
    f.core->Tick();
    EXPECT_EQ(f.core->Documents(), std::vector<bool>{false});
    for (int i = 0; i < 5; ++i) f.TickNextSecond();
    EXPECT_EQ(f.core->Documents(), std::vector<bool>{false}) << "only the first run sends one";
    // Six runs in six different seconds make 12 reads.
    EXPECT_EQ(f.readings.allocatorReads, 12) << "two property reads per check";
}

TEST(MonitorThrottling, FirstRunOverTheLimitThrottlesAtOnce) {
    MonitorFixture f;
    f.readings.allocated = Over;
    f.core->Tick();
    // The initial document goes out before the memory check and so still carries false; the low
    // reading in the same run then adds true.
    EXPECT_EQ(f.core->Documents(), (std::vector<bool>{false, true}));
    EXPECT_TRUE(f.core->throttlingActive);
    EXPECT_EQ(f.core->LinesStartingWith(LowLine).size(), 1u);
}

TEST(MonitorThrottling, RiseAndFallBackThenReleaseAfterTheHold) {
    MonitorFixture f;
    const time_t firstWall = f.readings.wall;
    RunAt(f, {0, Under}, firstWall);
    RunAt(f, {1, Over}, firstWall);
    EXPECT_TRUE(f.core->throttlingActive);
    RunAt(f, {2, Under}, firstWall);
    EXPECT_FALSE(f.core->throttlingActive) << "the gate opens with the reading";
    EXPECT_EQ(f.core->Documents(), (std::vector<bool>{false, true}));
    EXPECT_EQ(f.core->LinesStartingWith(LowLine).size(), 1u);
    EXPECT_TRUE(f.core->LinesStartingWith(OkLine).empty());

    // The latest low reading was at 1 s, so second 60 is only 59 s later and must stay silent.
    for (int64_t s = 3; s < 61; ++s) RunAt(f, {s, Under}, firstWall);
    EXPECT_EQ(f.core->Documents(), (std::vector<bool>{false, true}));
    EXPECT_TRUE(f.core->LinesStartingWith(OkLine).empty());

    RunAt(f, {61, Under}, firstWall); // 60 s after the low reading
    EXPECT_EQ(f.core->Documents(), (std::vector<bool>{false, true, false}));
    const auto ok = f.core->LinesStartingWith(OkLine);
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].level, 50u);
    EXPECT_EQ(f.core->lowMemoryTime, None);

    // Once back to normal, further good readings announce nothing.
    for (int64_t s = 62; s < 200; s += 10) RunAt(f, {s, Under}, firstWall);
    EXPECT_EQ(f.core->Documents().size(), 3u);
    EXPECT_EQ(f.core->LinesStartingWith(OkLine).size(), 1u);
}

TEST(MonitorThrottling, OscillationFasterThanTheHoldStaysThrottled) {
    MonitorFixture f;
    const time_t firstWall = f.readings.wall;
    RunAt(f, {0, Under}, firstWall);
    // Over the limit every 30 s for five minutes, within it in between.
    for (int64_t s = 1; s <= 300; ++s) {
        // Low readings fall at 1, 31, 61 and so on up to 271. The gaps of 30 s are shorter than
        // the hold, so each one restarts it before a release is due.
        RunAt(f, {s, s % 30 == 1 ? Over : Under}, firstWall);
        EXPECT_EQ(f.core->throttlingActive, s % 30 == 1) << "second " << s;
    }
    EXPECT_EQ(f.core->Documents(), (std::vector<bool>{false, true}));
    EXPECT_EQ(f.core->LinesStartingWith(LowLine).size(), 1u);
    EXPECT_TRUE(f.core->LinesStartingWith(OkLine).empty());
    EXPECT_EQ(f.core->lowMemoryTime, 271 * Second);

    // 331 - 271 = 60, the first moment at which the hold has run out.
    RunAt(f, {331, Under}, firstWall);
    EXPECT_EQ(f.core->Documents(), (std::vector<bool>{false, true, false}));
}

TEST(MonitorThrottling, AllocationEqualToTheLimitIsNotLow) {
    MonitorFixture f;
    f.readings.allocated = Limit;
    f.core->Tick();
    f.TickNextSecond();
    EXPECT_FALSE(f.core->throttlingActive);
    EXPECT_EQ(f.core->Documents(), std::vector<bool>{false});
    EXPECT_TRUE(f.core->LinesStartingWith(LowLine).empty());
}

TEST(MonitorThrottling, DisabledReadsNothingAndSendsNothing) {
    MonitorFixture f(0); // detail lines would show if any memory check ran
    f.core->throttlingEnabled = false;
    f.readings.allocated = 10 * GiB;
    f.core->Tick();
    for (int i = 1; i <= 120; ++i) {
        // The step back by 5 s gives the second expected line; the steps of one second are too
        // small to be logged.
        f.readings.wall += (i == 50) ? -5 : 1;
        f.core->steadyNow += Second;
        f.core->Tick();
    }
    EXPECT_EQ(f.readings.allocatorReads, 0);
    EXPECT_TRUE(f.core->Documents().empty());
    EXPECT_FALSE(f.core->throttlingActive);
    const auto lines = f.core->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "memory limit set to " + std::to_string(Limit));
    EXPECT_EQ(lines[1].text, "system time changed by -5 seconds");
}

TEST(MonitorThrottling, MemoryCheckedAtMostOncePerWallClockSecond) {
    MonitorFixture f;
    f.core->Tick();
    EXPECT_EQ(f.readings.allocatorReads, 2);
    // Nine more runs within the same wall-clock second: no reads.
    f.readings.allocated = Over;
    // The steady clock advances 0.9 s here while the wall clock stands still, which shows that the
    // wall clock alone gates the check.
    for (int i = 0; i < 9; ++i) {
        f.core->steadyNow += Second / 10;
        f.core->Tick();
    }
    EXPECT_EQ(f.readings.allocatorReads, 2);
    EXPECT_FALSE(f.core->throttlingActive);

    f.readings.wall += 1;
    f.core->Tick();
    EXPECT_EQ(f.readings.allocatorReads, 4);
    EXPECT_TRUE(f.core->throttlingActive);
    f.core->Tick();
    EXPECT_EQ(f.readings.allocatorReads, 4);

    // Any other second counts, also one the clock was set back to.
    f.readings.wall -= 3;
    f.core->Tick();
    // The check compares seconds for being different, not later; otherwise a clock set back would
    // stop memory checks until it caught up.
    EXPECT_EQ(f.readings.allocatorReads, 6);
}

TEST(MonitorThrottling, FailedAllocatorReadTakesNoDecision) {
    MonitorFixture f;
    f.readings.allocated = Over;
    f.core->Tick();
    ASSERT_TRUE(f.core->throttlingActive);
    const int64_t lowSince = f.core->lowMemoryTime;

    f.readings.allocatorWorks = false;
    // 120 s is twice the hold, so treating a failed read as "not low" would release the throttling
    // here.
    for (int i = 0; i < 120; ++i) f.TickNextSecond();
    EXPECT_TRUE(f.core->throttlingActive) << "the state stays as it was";
    // The fake still stores the figure over the limit when it fails. Had the monitor used it, this
    // time would have moved forward with each run.
    EXPECT_EQ(f.core->lowMemoryTime, lowSince);
    EXPECT_EQ(f.core->Documents(), (std::vector<bool>{false, true}));
    EXPECT_TRUE(f.core->LinesStartingWith(OkLine).empty());
}

} // namespace
} // namespace monitor_test
