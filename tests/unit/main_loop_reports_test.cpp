// The main loop's detail reports: slow Write calls and the queue size, produced
// only while the core's threshold lets level-0 lines through.
#include <gtest/gtest.h>

#include "logging/log.h"
#include "router_test_support.h"

namespace router_test {
namespace {

constexpr uint64_t Sender = 0x10000;
constexpr uint64_t Receiver = 0x20000;

class MainLoopReportTest : public RouterTest {
  protected:
    void SetUp() override {
        RouterTest::SetUp();
        core->useFakeClock = true;
    }

    // The receiver's Write takes `ns` of the fake clock for events of Sender.
    void AddSlowReceiver(int64_t ns) {
        fakePlugins[0].write = [this, ns](_WriteParmsIn* in, _WriteParmsOut*) {
            if (in->providerID == Sender) core->fakeClock += ns;
            return 0;
        };
        AddPlugin(*core, 0, {.systemID = Receiver, .wantsWrite = true, .filename = "slow.so"});
    }

    void EnableDetail() {
        core->logLevels[0] = 0;
        ASSERT_TRUE(IsLogLevelEnabled(DVRCORE_PROVIDER_ID, CoreEventEntry, 0));
    }
};

struct SlowWriteCase {
    const char* name;
    uint64_t eventType;
    int64_t writeNs;
    bool reported;
};

class SlowWriteTest : public MainLoopReportTest,
                      public ::testing::WithParamInterface<SlowWriteCase> {};

TEST_P(SlowWriteTest, WritesOfMoreThan5msAreReported) {
    const SlowWriteCase& c = GetParam();
    EnableDetail();
    AddSlowReceiver(c.writeNs);
    ASSERT_EQ(Send(*core, Sender, c.eventType), EVENT_RESULT_OK);
    Drain();
    char expected[160];
    std::snprintf(expected, sizeof expected,
                  "core write took %ldms, providerID 10000, eventType: %d, PI.systemID: 20000, "
                  "PI.Filename: slow.so",
                  static_cast<long>(c.writeNs / 1'000'000), static_cast<int>(c.eventType));
    EXPECT_EQ(core->CountLines(expected), c.reported ? 1u : 0u);
    EXPECT_EQ(core->CountLines("core write took"), c.reported ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SlowWriteTest,
    ::testing::Values(SlowWriteCase{"Took5point9ms", EVENT_CLASS_1, 5'900'000, false},
                      SlowWriteCase{"Took6ms", EVENT_CLASS_1, 6'000'000, true},
                      SlowWriteCase{"Took2s", EVENT_CLASS_8, 2'000'000'000, true},
                      SlowWriteCase{"LogEventsAreNotTimed", EVENT_LOG, 50'000'000, false},
                      SlowWriteCase{"LogWithAnotherClassIsTimed", EVENT_LOG | EVENT_CLASS_1,
                                    50'000'000, true}),
    [](const ::testing::TestParamInfo<SlowWriteCase>& param) {
        return std::string(param.param.name);
    });

TEST_F(MainLoopReportTest, NoTimingWithTheDefaultThreshold) {
    AddSlowReceiver(50'000'000);
    ASSERT_EQ(Send(*core, Sender, EVENT_CLASS_1), EVENT_RESULT_OK);
    Drain();
    EXPECT_EQ(core->CountLines("core write took"), 0u);
}

TEST_F(MainLoopReportTest, QueueSizeIsReportedAtMostOnceAMinute) {
    EnableDetail();
    AddSlowReceiver(61'000'000'000); // every delivery takes 61 s
    for (int i = 0; i < 4; ++i) ASSERT_EQ(Send(*core, Sender, EVENT_CLASS_1), EVENT_RESULT_OK);
    Drain();
    // Taking the first leaves 3, but no minute has passed since the loop began;
    // then 2 and 1 are reported; the last leaves none.
    std::vector<std::string> reports;
    for (const CapturedLine& line : core->Lines()) {
        if (line.text.rfind("core event queue size: ", 0) == 0) reports.push_back(line.text);
    }
    EXPECT_EQ(reports,
              (std::vector<std::string>{"core event queue size: 2", "core event queue size: 1"}));
}

TEST_F(MainLoopReportTest, QueueSizeIsNotReportedWithinTheMinute) {
    EnableDetail();
    AddSlowReceiver(59'000'000'000);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Send(*core, Sender, EVENT_CLASS_1), EVENT_RESULT_OK);
    Drain();
    // 59 s after the start only; 118 s at the third, but it leaves none.
    EXPECT_EQ(core->CountLines("core event queue size"), 0u);
}

TEST_F(MainLoopReportTest, NoQueueSizeWithTheDefaultThreshold) {
    AddSlowReceiver(61'000'000'000);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(Send(*core, Sender, EVENT_CLASS_1), EVENT_RESULT_OK);
    Drain();
    EXPECT_EQ(core->CountLines("core event queue size"), 0u);
}

} // namespace
} // namespace router_test
