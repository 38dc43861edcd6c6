/*
 * Checks how the monitor derives its memory limit from the machine's RAM and name, and that the
 * limit is then kept for good. Each row feeds fake machine figures to a first run, changes them,
 * and runs again to see the limit unchanged in monitorState, in the throttling decision and in the
 * single log line. Two further tests show that the limit is set whether or not throttling is
 * enabled or the line is logged.
 */
#include <gtest/gtest.h>

#include <string>

#include "monitor_test_core.h"

namespace monitor_test {
namespace {

struct LimitCase {
    const char* name;
    uint64_t totalRam;
    const char* machine;
    bool sysinfoWorks;
    bool unameWorks;
    uint64_t expectedLimit;
};

class MonitorMemoryLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(MonitorMemoryLimitTest, FixedOnceFromPhysicalMemory) {
    const LimitCase& c = GetParam();
    // The limit line has level 0, so the fixture's default threshold of 25 would keep it out of
    // the captured lines.
    MonitorFixture f(0);
    f.readings.totalRam = c.totalRam;
    f.readings.machine = c.machine;
    f.readings.sysinfoWorks = c.sysinfoWorks;
    f.readings.unameWorks = c.unameWorks;
    f.readings.allocated = c.expectedLimit; // equal to the limit: not low

    f.core->Tick();
    EXPECT_EQ(f.core->monitorState.memoryLimit, c.expectedLimit);
    EXPECT_FALSE(f.core->throttlingActive);

    // Later runs keep the limit even when the machine looks different.
    f.readings.totalRam = 64 * GiB;
    f.readings.sysinfoWorks = true;
    f.readings.unameWorks = true;
    // Computed afresh, 64 GiB on x86_64 would give 3 GiB, so a row that expects less would fail if
    // a later run set the limit again.
    f.readings.machine = "x86_64";
    for (int i = 0; i < 3; ++i) f.TickNextSecond();
    EXPECT_EQ(f.core->monitorState.memoryLimit, c.expectedLimit);
    EXPECT_FALSE(f.core->throttlingActive);

    // The limit is what the throttling decision compares against.
    f.readings.allocated = c.expectedLimit + 1;
    // In the row with 1 GiB of RAM, 1 GiB + 1 byte must throttle although the machine now claims
    // 64 GiB.
    f.TickNextSecond();
    EXPECT_TRUE(f.core->throttlingActive);

    const auto limitLines = f.core->LinesStartingWith("memory limit set to ");
    ASSERT_EQ(limitLines.size(), 1u);
    EXPECT_EQ(limitLines[0].text, "memory limit set to " + std::to_string(c.expectedLimit));
    EXPECT_EQ(limitLines[0].level, 0u);
}

// More than 3 GiB of RAM on exactly "x86_64" gives 3 GiB. Otherwise the limit is the RAM size
// capped at 2 GiB, so 2.5 GiB gives 2 GiB and 512 MiB stays as it is. A failed or zero RAM reading
// gives 2 GiB, and a failed name reading counts as another machine.
INSTANTIATE_TEST_SUITE_P(
    Machines, MonitorMemoryLimitTest,
    ::testing::Values(LimitCase{"Large_x86_64", 8 * GiB, "x86_64", true, true, 3 * GiB},
                      LimitCase{"Large_OtherMachine", 8 * GiB, "aarch64", true, true, 2 * GiB},
                      LimitCase{"Large_NameNotExact", 8 * GiB, "x86_64 ", true, true, 2 * GiB},
                      LimitCase{"Exactly3GiB_x86_64", 3 * GiB, "x86_64", true, true, 2 * GiB},
                      LimitCase{"Between2And3GiB", 5 * GiB / 2, "x86_64", true, true, 2 * GiB},
                      LimitCase{"Exactly2GiB", 2 * GiB, "x86_64", true, true, 2 * GiB},
                      LimitCase{"Small", 1 * GiB, "x86_64", true, true, 1 * GiB},
                      LimitCase{"SmallOtherMachine", 512 * MiB, "armv7l", true, true, 512 * MiB},
                      LimitCase{"SysinfoFails", 8 * GiB, "x86_64", false, true, 2 * GiB},
                      LimitCase{"UnameFails", 8 * GiB, "x86_64", true, false, 2 * GiB},
                      LimitCase{"BothFail", 1 * GiB, "x86_64", false, false, 2 * GiB},
                      LimitCase{"NoMemoryReported", 0, "x86_64", true, true, 2 * GiB}),
    [](const ::testing::TestParamInfo<LimitCase>& param) { return std::string(param.param.name); });

TEST(MonitorMemoryLimit, LoggedOnceEvenWithThrottlingDisabled) {
    MonitorFixture f(0);
    f.core->throttlingEnabled = false;
    for (int i = 0; i < 5; ++i) f.TickNextSecond();
    EXPECT_EQ(f.core->LinesStartingWith("memory limit set to ").size(), 1u);
    EXPECT_EQ(f.core->monitorState.memoryLimit, 3 * GiB);
}

TEST(MonitorMemoryLimit, NotFormattedAtDefaultThreshold) {
    MonitorFixture f; // core threshold 25
    f.core->Tick();
    // The threshold suppresses only the line; the limit itself must still be in place for the
    // throttling check.
    EXPECT_EQ(f.core->monitorState.memoryLimit, 3 * GiB);
    EXPECT_TRUE(f.core->LinesStartingWith("memory limit set to ").empty());
}

} // namespace
} // namespace monitor_test
