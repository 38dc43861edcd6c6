// The main loop's detail reports: slow Write calls and the queue size, produced
// only while the core's threshold lets level-0 lines through.
#include <gtest/gtest.h>

#include <future>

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
        core->steadyNow = 1'000'000'000'000;
        core->useFakeClock = true;
    }

    // The receiver's Write takes `ns` of the fake clock for events of Sender.
    void AddSlowReceiver(int64_t ns) {
        fakePlugins[0].write = [this, ns](_WriteParmsIn* in, _WriteParmsOut*) {
            if (in->providerID == Sender) core->steadyNow += ns;
            return 0;
        };
        AddPlugin(*core, 0, {.systemID = Receiver, .wantsWrite = true, .filename = "slow.so"});
    }

    void EnableDetail() {
        core->levelTable.logLevels[0] = 0;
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

// A Write may change the core's threshold: the next Write is timed by the new one.
struct ThresholdChangeCase {
    const char* name;
    int8_t before;       // the core's threshold when the event is taken
    int8_t setByFirst;   // what the first receiver's Write sets
    bool secondReported; // whether the second receiver's slow Write is reported
};

class ThresholdChangedByAWriteTest : public MainLoopReportTest,
                                     public ::testing::WithParamInterface<ThresholdChangeCase> {};

TEST_P(ThresholdChangedByAWriteTest, TheLevelIsAskedBeforeEveryWrite) {
    const ThresholdChangeCase& c = GetParam();
    core->levelTable.logLevels[0] = c.before;
    fakePlugins[1].write = [this, &c](_WriteParmsIn*, _WriteParmsOut*) {
        core->levelTable.logLevels[0] = c.setByFirst;
        return 0;
    };
    AddPlugin(*core, 1, {.systemID = 0x30000, .wantsWrite = true, .filename = "first.so"});
    AddSlowReceiver(50'000'000);
    ASSERT_EQ(Send(*core, Sender, EVENT_CLASS_1), EVENT_RESULT_OK);
    Drain();
    EXPECT_EQ(core->CountLines("core write took 50ms"), c.secondReported ? 1u : 0u);
    EXPECT_EQ(core->CountLines("PI.Filename: slow.so"), c.secondReported ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThresholdChangedByAWriteTest,
                         ::testing::Values(ThresholdChangeCase{"Lowered", 25, 0, true},
                                           ThresholdChangeCase{"Raised", 0, 25, false}),
                         [](const ::testing::TestParamInfo<ThresholdChangeCase>& param) {
                             return std::string(param.param.name);
                         });

struct QueueSizeCase {
    const char* name;
    bool detail;     // level-0 lines enabled for the core
    int events;      // queued before the loop starts
    int64_t writeNs; // what each delivery takes on the fake clock
    int arrivals;    // events sent by the receiver during the first delivery
    std::vector<std::string> reports;
};

class QueueSizeReportTest : public MainLoopReportTest,
                            public ::testing::WithParamInterface<QueueSizeCase> {};

// The loop runs until the receiver has seen every event; then the receiver
// itself requests the stop, so that events it sends on the way are queued.
TEST_P(QueueSizeReportTest, CountsTheRecordsLeftWhenARecordIsTaken) {
    const QueueSizeCase& c = GetParam();
    // No threshold: level-0 lines are printed but not queued, so the reports
    // themselves do not change the counts.
    core->levelTable.logLevels[0] = c.detail ? -1 : 25;
    const int total = c.events + c.arrivals;
    std::atomic<int> delivered{0};
    fakePlugins[0].write = [&](_WriteParmsIn* in, _WriteParmsOut*) {
        if (in->providerID != Sender) return 0;
        core->steadyNow += c.writeNs;
        if (delivered == 0) {
            for (int i = 0; i < c.arrivals; ++i) Send(*core, Sender, EVENT_CLASS_1);
        }
        if (++delivered == total) core->RequestStop();
        return 0;
    };
    AddPlugin(*core, 0, {.systemID = Receiver, .wantsWrite = true, .filename = "slow.so"});
    for (int i = 0; i < c.events; ++i)
        ASSERT_EQ(Send(*core, Sender, EVENT_CLASS_1), EVENT_RESULT_OK);

    std::promise<void> finished;
    std::thread watchdog([&, done = finished.get_future()] {
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            core->RequestStop();
    });
    core->RunMainLoop();
    finished.set_value();
    watchdog.join();

    EXPECT_EQ(delivered, total);
    std::vector<std::string> reports;
    for (const CapturedLine& line : core->Lines()) {
        if (line.text.rfind("core event queue size: ", 0) == 0) reports.push_back(line.text);
    }
    EXPECT_EQ(reports, c.reports);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueSizeReportTest,
    ::testing::Values(
        // Taking the first leaves 3, but no minute has passed since the loop
        // began; then 2 and 1 are reported; the last leaves none.
        QueueSizeCase{"AtMostOnceAMinute",
                      true,
                      4,
                      61'000'000'000,
                      0,
                      {"core event queue size: 2", "core event queue size: 1"}},
        // 59 s after the start only; 118 s at the third, but it leaves none.
        QueueSizeCase{"NotWithinTheMinute", true, 3, 59'000'000'000, 0, {}},
        QueueSizeCase{"NotWithTheDefaultThreshold", false, 4, 61'000'000'000, 0, {}},
        // Taken together with the first, the second still counts the three
        // that arrived while the first was delivered.
        QueueSizeCase{
            "ArrivalsDuringTheTakeCount",
            true,
            2,
            61'000'000'000,
            3,
            {"core event queue size: 3", "core event queue size: 2", "core event queue size: 1"}}),
    [](const ::testing::TestParamInfo<QueueSizeCase>& param) {
        return std::string(param.param.name);
    });

} // namespace
} // namespace router_test
