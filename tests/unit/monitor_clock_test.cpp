#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "monitor_test_core.h"

namespace monitor_test {
namespace {

struct ClockCase {
    const char* name;
    time_t change; // wall-clock seconds between two runs
    bool logged;
    int reported; // the seconds in the line, when logged
};

class MonitorClockJumpTest : public ::testing::TestWithParam<ClockCase> {};

TEST_P(MonitorClockJumpTest, LogsChangesOfMoreThanOneSecond) {
    const ClockCase& c = GetParam();
    for (const bool throttling : {true, false}) {
        SCOPED_TRACE(throttling ? "throttling enabled" : "throttling disabled");
        MonitorFixture f;
        f.core->throttlingEnabled = throttling;
        f.core->Tick();
        EXPECT_TRUE(f.core->LinesStartingWith("system time changed").empty())
            << "the first run has nothing to compare with";

        f.readings.wall += c.change;
        f.core->Tick();
        const auto lines = f.core->LinesStartingWith("system time changed");
        if (!c.logged) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text,
                  "system time changed by " + std::to_string(c.reported) + " seconds");
        EXPECT_EQ(lines[0].level, 50u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, MonitorClockJumpTest,
    ::testing::Values(ClockCase{"BackFiveSeconds", -5, true, -5},
                      ClockCase{"BackTwoSeconds", -2, true, -2},
                      ClockCase{"BackOneSecond", -1, false, 0}, ClockCase{"Unchanged", 0, false, 0},
                      ClockCase{"OneSecond", 1, false, 0},
                      // A run delayed by two seconds looks the same to the monitor.
                      ClockCase{"RunDelayedTwoSeconds", 2, true, 2},
                      ClockCase{"ForwardOneHour", 3600, true, 3600},
                      ClockCase{"BackOneDay", -86400, true, -86400},
                      // Beyond the range of int: reported at the edge of the range.
                      ClockCase{"ForwardBeyondInt", time_t{1} << 40, true, INT_MAX},
                      ClockCase{"BackBeyondInt", -(time_t{1} << 40), true, -INT_MAX}),
    [](const ::testing::TestParamInfo<ClockCase>& param) { return std::string(param.param.name); });

TEST(MonitorClockJump, ComparesWithThePreviousRunOnly) {
    MonitorFixture f;
    f.core->Tick();
    // A jump is reported once; the runs after it compare with the new time.
    f.readings.wall -= 10;
    f.core->Tick();
    f.readings.wall += 1;
    f.core->Tick();
    f.core->Tick();
    const auto lines = f.core->LinesStartingWith("system time changed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "system time changed by -10 seconds");
    EXPECT_EQ(f.readings.wallReads, 4);
}

} // namespace
} // namespace monitor_test
