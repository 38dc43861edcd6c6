/*
 * Drives the monitor with fake clocks and allocator figures and checks its periodic memory detail
 * lines: when they come out, what they say and which settings hold them back. A test sets the
 * figures, steps the clocks with RunAtSteady and reads the matching log lines back through
 * DetailTexts. State carries over from run to run in monitorState, where the time and allocation
 * of the last report decide when the next one is due and what change it shows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitor_test_core.h"

namespace monitor_test {
namespace {

constexpr const char* HeapPrefix = "heap size[";
constexpr const char* UsagePrefix = "memory usage changed ";

// The memory limit line is logged at level 0 too, so lines are picked by prefix and not by level.
// Logging order is kept, which lets the tests index into the result.
std::vector<std::string> DetailTexts(MonitorTestCore& core) {
    std::vector<std::string> texts;
    for (const CapturedLine& line : core.Lines()) {
        if (line.text.rfind(HeapPrefix, 0) == 0 || line.text.rfind(UsagePrefix, 0) == 0) {
            EXPECT_EQ(line.level, 0u) << line.text;
            texts.push_back(line.text);
        }
    }
    return texts;
}

// Runs once per wall-clock second with the steady clock at `steady`.
void RunAtSteady(MonitorFixture& f, int64_t steady) {
    // Memory is checked only when the wall-clock second differs from the last one checked. Without
    // this step a run would report nothing, however far the steady clock had moved.
    f.readings.wall += 1;
    f.core->steadyNow = steady;
    f.core->Tick();
}

// The core's threshold: 0, or -1 (no threshold), both let detail lines through.
class MonitorDetailReportTest : public ::testing::TestWithParam<int8_t> {};

TEST_P(MonitorDetailReportTest, FirstReportAfterSixtySecondsThenEveryMinute) {
    MonitorFixture f(GetParam());
    f.readings.heap = 300 * MiB;
    f.readings.allocated = 200 * MiB + 5;

    f.core->Tick(); // steady clock at 0
    RunAtSteady(f, 30 * Second);
    RunAtSteady(f, 60 * Second - 1);
    EXPECT_TRUE(DetailTexts(*f.core).empty()) << "not before the steady clock passes 60 s";

    RunAtSteady(f, 60 * Second);
    // The first change is measured from 0, so it equals the total: 209715205 bytes is 200 MiB and
    // 5 bytes, printed as 200MB.
    EXPECT_EQ(DetailTexts(*f.core),
              (std::vector<std::string>{"heap size[314572800], allocated[209715205]",
                                        "memory usage changed 200MB (total usage: 200MB)"}));
    // The next minute counts from this time, which is why 120 s less one nanosecond stays silent
    // below and 120 s reports.
    EXPECT_EQ(f.core->monitorState.lastDetailReport, 60 * Second);
    EXPECT_EQ(f.core->monitorState.lastReportedAllocation, 200 * MiB + 5);

    // Falling by 3.5 MB reports -3 MB: the change is truncated toward zero.
    f.readings.allocated = 200 * MiB + 5 - 7 * MiB / 2;
    RunAtSteady(f, 90 * Second);
    RunAtSteady(f, 120 * Second - 1);
    EXPECT_EQ(DetailTexts(*f.core).size(), 2u);
    RunAtSteady(f, 120 * Second);
    const auto texts = DetailTexts(*f.core);
    ASSERT_EQ(texts.size(), 4u);
    // 209715205 - 3670016 = 206045189 bytes, or just over 196.5 MiB, so the total in the next line
    // is cut to 196MB.
    EXPECT_EQ(texts[2], "heap size[314572800], allocated[206045189]");
    EXPECT_EQ(texts[3], "memory usage changed -3MB (total usage: 196MB)");

    // Rising by 2 GiB.
    f.readings.allocated += 2 * GiB;
    RunAtSteady(f, 180 * Second);
    const auto later = DetailTexts(*f.core);
    ASSERT_EQ(later.size(), 6u);
    EXPECT_EQ(later[5], "memory usage changed 2048MB (total usage: 2244MB)");
}

TEST_P(MonitorDetailReportTest, FailedAllocatorReadReportsNoAllocation) {
    MonitorFixture f(GetParam());
    f.readings.allocated = 50 * MiB;
    f.core->steadyNow = 61 * Second;
    f.core->Tick();
    ASSERT_EQ(DetailTexts(*f.core).size(), 2u);

    // The fake still stores 50 MiB when it returns false, so the 0MB total below shows that the
    // stored value was ignored. The change is then 0 - 50 = -50MB.
    f.readings.allocatorWorks = false;
    RunAtSteady(f, 122 * Second);
    const auto texts = DetailTexts(*f.core);
    ASSERT_EQ(texts.size(), 3u) << "no heap line without a figure";
    EXPECT_EQ(texts[2], "memory usage changed -50MB (total usage: 0MB)");
    EXPECT_EQ(f.core->monitorState.lastReportedAllocation, 0u);
    EXPECT_FALSE(f.core->throttlingActive);
}

TEST_P(MonitorDetailReportTest, NoReportsWhileThrottlingDisabled) {
    MonitorFixture f(GetParam());
    f.core->throttlingEnabled = false;
    f.readings.allocated = 50 * MiB;
    // The runs are 61 s apart, so a report would be due at each of them if throttling were
    // enabled.
    for (int i = 0; i < 5; ++i) RunAtSteady(f, (i + 1) * 61 * Second);
    EXPECT_TRUE(DetailTexts(*f.core).empty());
}

// The names are spelled out because a test name cannot hold the minus sign of -1.
INSTANTIATE_TEST_SUITE_P(CoreThresholds, MonitorDetailReportTest, ::testing::Values(0, -1),
                         [](const ::testing::TestParamInfo<int8_t>& param) {
                             return param.param == 0 ? std::string("Zero")
                                                     : std::string("NoThreshold");
                         });

TEST(MonitorDetailReport, NoneAtTheDefaultThreshold) {
    MonitorFixture f; // core threshold 25
    f.readings.allocated = 50 * MiB;
    f.core->steadyNow = 61 * Second;
    f.core->Tick();
    for (int i = 2; i < 6; ++i) RunAtSteady(f, i * 61 * Second);
    EXPECT_TRUE(DetailTexts(*f.core).empty());
    EXPECT_EQ(f.core->monitorState.lastDetailReport, 0) << "no report was made";
    // Five runs, each in its own wall-clock second, with two property reads apiece.
    EXPECT_EQ(f.readings.allocatorReads, 10) << "the throttling check still reads";
}

} // namespace
} // namespace monitor_test
