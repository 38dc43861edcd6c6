// The stream gate: a provider's video stream starts with a stream start, may
// carry 766 continuing events after each start, and is dropped while memory is
// low.
#include <gtest/gtest.h>

#include "events/stream_gate.h"
#include "router_test_support.h"

namespace router_test {
namespace {

// Both IDs are non-zero on purpose: an event from provider 0 is not a stream event and would pass
// ungated.
constexpr uint64_t Camera1 = 0x10000;
constexpr uint64_t Camera2 = 0x20000;

// With the default arguments this is a stream event, and start false makes it a continuing one.
// The ungated cases override eventType and flags to break one condition at a time.
int32_t SendStream(dvrcore& core, uint64_t providerID, bool start,
                   uint64_t eventType = EVENT_CLASS_0, uint64_t flags = EVENT_FLAG_STREAM) {
    _EventParmsIn event = MakeEvent(providerID, eventType, flags);
    event.streamStart = start ? 1 : 0;
    return Send(core, event);
}

bool StreamRunning(dvrcore& core, uint64_t providerID) {
    return core.streamTable.Running(providerID);
}

class StreamGateTest : public RouterTest {
  protected:
    // Sends n continuing events and expects every one to be accepted.
    void Continue(uint64_t providerID, int n) {
        // A failed ASSERT_EQ leaves only this helper, so the calling test carries on after it.
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(SendStream(*core, providerID, false), EVENT_RESULT_OK) << "event " << i;
        }
    }
};

TEST_F(StreamGateTest, StreamRunsForAStartAnd766ContinuingEvents) {
    EXPECT_EQ(SendStream(*core, Camera1, false), EVENT_RESULT_STREAM_NOT_STARTED);
    EXPECT_FALSE(StreamRunning(*core, Camera1));
    EXPECT_EQ(QueueSize(*core), 0u);

    EXPECT_EQ(SendStream(*core, Camera1, true), EVENT_RESULT_OK);
    Continue(Camera1, 766);
    // One start plus 766 continuing events give 767 records. The next continuing event is refused
    // and also ends the stream, which is why the one after it reports not started instead of too
    // long. Only the new start adds a record, so the queue ends at 768.
    EXPECT_EQ(QueueSize(*core), 767u);
    EXPECT_EQ(SendStream(*core, Camera1, false), EVENT_RESULT_STREAM_TOO_LONG);
    EXPECT_FALSE(StreamRunning(*core, Camera1));
    EXPECT_EQ(SendStream(*core, Camera1, false), EVENT_RESULT_STREAM_NOT_STARTED);
    EXPECT_EQ(SendStream(*core, Camera1, true), EVENT_RESULT_OK);
    EXPECT_EQ(QueueSize(*core), 768u);
}

TEST_F(StreamGateTest, EveryStreamStartResetsTheCount) {
    ASSERT_EQ(SendStream(*core, Camera1, true), EVENT_RESULT_OK);
    // The rounds send 4 * 500 = 2000 continuing events, far over 766, so they pass only if each
    // start sets the count back. The start that closes the last round must again allow the full
    // 766.
    for (int round = 0; round < 4; ++round) {
        Continue(Camera1, 500);
        ASSERT_EQ(SendStream(*core, Camera1, true), EVENT_RESULT_OK);
    }
    Continue(Camera1, 766);
    EXPECT_EQ(SendStream(*core, Camera1, false), EVENT_RESULT_STREAM_TOO_LONG);
}

TEST_F(StreamGateTest, LowMemoryDropsTheStream) {
    ASSERT_EQ(SendStream(*core, Camera1, true), EVENT_RESULT_OK);
    Continue(Camera1, 10);
    core->throttlingActive = true;
    // A throttled event ends the running stream, and a throttled start opens none. With no stream
    // left, a continuing event gets the not-started result even while memory is low. The queue
    // keeps the first start and its 10 events, 11 in all.
    EXPECT_EQ(SendStream(*core, Camera1, false), EVENT_RESULT_THROTTLED);
    EXPECT_FALSE(StreamRunning(*core, Camera1));
    EXPECT_EQ(SendStream(*core, Camera1, true), EVENT_RESULT_THROTTLED);
    EXPECT_FALSE(StreamRunning(*core, Camera1));
    EXPECT_EQ(SendStream(*core, Camera1, false), EVENT_RESULT_STREAM_NOT_STARTED);
    EXPECT_EQ(QueueSize(*core), 11u);

    core->throttlingActive = false;
    // Recovered memory does not revive a dropped stream; the provider has to send a new start.
    EXPECT_EQ(SendStream(*core, Camera1, false), EVENT_RESULT_STREAM_NOT_STARTED);
    EXPECT_EQ(SendStream(*core, Camera1, true), EVENT_RESULT_OK);
    EXPECT_TRUE(StreamRunning(*core, Camera1));
}

TEST_F(StreamGateTest, ProvidersAreGatedApart) {
    ASSERT_EQ(SendStream(*core, Camera1, true), EVENT_RESULT_OK);
    EXPECT_EQ(SendStream(*core, Camera2, false), EVENT_RESULT_STREAM_NOT_STARTED);
    EXPECT_EQ(SendStream(*core, Camera2, true), EVENT_RESULT_OK);
    // Camera1 uses up its whole allowance first, so a count shared by both providers would refuse
    // the events of Camera2 that follow.
    Continue(Camera1, 766);
    Continue(Camera2, 5);
    EXPECT_EQ(SendStream(*core, Camera1, false), EVENT_RESULT_STREAM_TOO_LONG);
    EXPECT_EQ(SendStream(*core, Camera2, false), EVENT_RESULT_OK);
    EXPECT_FALSE(StreamRunning(*core, Camera1));
    EXPECT_TRUE(StreamRunning(*core, Camera2));
}

TEST_F(StreamGateTest, PayloadCopyThatCannotBeMadeDropsTheStream) {
    ASSERT_EQ(SendStream(*core, Camera1, true), EVENT_RESULT_OK);
    const char byte = 'x';
    // A non-null payload of length -1 cannot be copied. MakeEvent leaves streamStart at zero, so
    // this is a continuing event of a running stream, and the failed copy ends that stream.
    _EventParmsIn broken = MakeEvent(Camera1, EVENT_CLASS_0, EVENT_FLAG_STREAM, &byte, -1);
    EXPECT_EQ(Send(*core, broken), EVENT_RESULT_NO_MEMORY);
    EXPECT_FALSE(StreamRunning(*core, Camera1));
    EXPECT_EQ(SendStream(*core, Camera1, false), EVENT_RESULT_STREAM_NOT_STARTED);
}

TEST_F(StreamGateTest, RefusedAfterTheStopWithoutTouchingTheTable) {
    ASSERT_EQ(SendStream(*core, Camera1, true), EVENT_RESULT_OK);
    core->RequestStop();
    // After the stop even a start is refused: Camera2 does not begin to run, and Camera1 is still
    // marked as running.
    EXPECT_EQ(SendStream(*core, Camera2, true), EVENT_RESULT_REFUSED);
    EXPECT_FALSE(StreamRunning(*core, Camera2));
    EXPECT_TRUE(StreamRunning(*core, Camera1));
}

struct UngatedCase {
    const char* name;
    uint64_t providerID;
    uint64_t eventType;
    uint64_t flags;
};

class UngatedEventTest : public RouterTest, public ::testing::WithParamInterface<UngatedCase> {};

// Continuing events that the gate would refuse pass when they are not stream
// events; even with memory low.
TEST_P(UngatedEventTest, PassesWithoutAStreamStart) {
    core->throttlingActive = true;
    const UngatedCase& c = GetParam();
    EXPECT_EQ(SendStream(*core, c.providerID, false, c.eventType, c.flags), EVENT_RESULT_OK);
    EXPECT_TRUE(core->streamTable.Empty());
}

// Each row lacks just one of the three conditions of a stream event: the stream flag, class 0, or
// a non-zero provider ID.
INSTANTIATE_TEST_SUITE_P(
    Cases, UngatedEventTest,
    ::testing::Values(UngatedCase{"Class0WithoutStreamFlag", Camera1, EVENT_CLASS_0, 0x800000},
                      UngatedCase{"StreamFlagWithoutClass0", Camera1, EVENT_CLASS_1,
                                  EVENT_FLAG_STREAM},
                      UngatedCase{"DirectDelivery", 0, EVENT_CLASS_0, EVENT_FLAG_STREAM}),
    [](const ::testing::TestParamInfo<UngatedCase>& param) {
        return std::string(param.param.name);
    });

TEST(StreamEventTest, IsClass0WithTheStreamFlagFromAProvider) {
    // Further type bits such as EVENT_LOG do no harm while class 0 is set; clearing the provider
    // ID alone changes the answer.
    _EventParmsIn event = MakeEvent(Camera1, EVENT_CLASS_0 | EVENT_LOG, EVENT_FLAGS_CORE_LOG);
    EXPECT_TRUE(IsStreamEvent(event));
    event.providerID = 0;
    EXPECT_FALSE(IsStreamEvent(event));
    // The core's own log messages carry the stream flag but no class 0.
    EXPECT_FALSE(IsStreamEvent(MakeEvent(DVRCORE_PROVIDER_ID, EVENT_LOG, EVENT_FLAGS_CORE_LOG)));
}

} // namespace
} // namespace router_test
