// The main loop: queued events reach the Write entries of the subscribed
// plug-ins, one at a time and in order; a stop drains the queue.
#include <gtest/gtest.h>

#include <cstring>

#include "events/payload_holders.h"
#include "router_test_support.h"

namespace router_test {
namespace {

// Not the ID of a plug-in added in these tests, so no receiver is ever its own sender.
constexpr uint64_t Sender = 0x90000;

// A snapshot taken on entry to Write. The payload text is copied because the core drops its copy
// once delivery is over; afterwards in.data is good only for comparing addresses, not for reading.
struct WriteCall {
    size_t slot;
    _WriteParmsIn in;
    _WriteParmsOut out;
    std::string payload;
    size_t coreHolds;   // holder entries of the core for the payload during the call
    size_t pluginHolds; // and of this plug-in
};

// Fixture whose plug-ins log their Write calls into one shared list, which the tests read after
// the loop has returned.
class MainLoopTest : public RouterTest {
  protected:
    // Plug-in `slot` records its Write calls and answers with `returned`/`error`.
    void RecordWrites(size_t slot, uint64_t systemID, int32_t returned = 0, int32_t error = 0) {
        // Slot, ID and answers are captured by value because the hook outlives this call; only the
        // fixture is reached through its pointer.
        fakePlugins[slot].write = [=, this](_WriteParmsIn* in, _WriteParmsOut* out) {
            WriteCall call{slot,
                           *in,
                           *out,
                           PayloadText(in->data, in->length),
                           CountHolds(core->payloadHolders, in->data, DVRCORE_PROVIDER_ID),
                           CountHolds(core->payloadHolders, in->data, systemID)};
            writes.push_back(call); // Write runs on the main loop's thread only
            // Set after the snapshot, so call.out still shows the record as the core handed it
            // over.
            out->error = error;
            return returned;
        };
    }

    // One entry per call across all slots, so the index gives the overall delivery order.
    std::vector<WriteCall> writes;
};

TEST_F(MainLoopTest, WriteRecordCarriesTheEventWithALongerHead) {
    RecordWrites(0, 0x10000);
    AddPlugin(*core, 0, {.systemID = 0x10000, .wantsWrite = true});
    char payload[] = "frame";
    // Length 5 leaves out the terminating zero of the six-byte array.
    _EventParmsIn event = MakeEvent(Sender, EVENT_CLASS_2, 0x77, payload, 5, 0);
    // The two blocks get different rising byte patterns, so a copy that is shifted or swaps them
    // fails the comparison below.
    for (size_t i = 0; i < sizeof event.specific2; ++i) event.specific2[i] = uint8_t(0xC0 + i);
    for (size_t i = 0; i < sizeof event.specific1; ++i) event.specific1[i] = uint8_t(0x10 + i);
    event.specific0[7] = 0x99;
    event.level = 0x1234;
    event.streamStart = 3;
    event.reserved0[2] = 0xEE; // not carried: the Write record has zero there
    ASSERT_EQ(Send(*core, event), EVENT_RESULT_OK);
    Drain();

    ASSERT_EQ(writes.size(), 1u);
    const _WriteParmsIn& in = writes[0].in;
    EXPECT_EQ(in.size, 232u);
    EXPECT_EQ(in.version, 1u);
    EXPECT_EQ(in.reserved0, 0u);
    EXPECT_EQ(in.mode, DVRCORE_WRITE_MODE);
    EXPECT_EQ(std::memcmp(in.reserved1, "\0\0\0", 3), 0);
    EXPECT_EQ(in.length, 5);
    EXPECT_EQ(std::memcmp(in.reserved2, "\0\0\0\0", 4), 0);
    // The plug-in must see the core's copy, not the sender's buffer.
    EXPECT_NE(in.data, static_cast<void*>(payload));
    EXPECT_EQ(writes[0].payload, "frame");
    EXPECT_EQ(in.providerID, Sender);
    EXPECT_EQ(in.requestID, 0u);
    EXPECT_EQ(in.eventType, EVENT_CLASS_2);
    EXPECT_EQ(in.flags, 0x77u);
    EXPECT_EQ(in.level, 0x1234u);
    // The Write record's head is 8 bytes longer, so everything from offset 56 of the event must
    // reappear from offset 64. With 168 bytes compared, 64 + 168 = 232 reaches exactly to the end
    // of the record.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(&in) + 64,
                          reinterpret_cast<const uint8_t*>(&event) + 56, 168),
              0);
    // The answer record arrives already filled in: error and keep are zero, so a plug-in that
    // touches neither reports success and keeps nothing.
    const _WriteParmsOut& out = writes[0].out;
    EXPECT_EQ(out.size, 32u);
    EXPECT_EQ(out.version, 1u);
    EXPECT_EQ(out.error, 0);
    EXPECT_EQ(out.keep, 0u);
    // Held by the core and the plug-in during the call, by nobody afterwards.
    EXPECT_EQ(writes[0].coreHolds, 1u);
    EXPECT_EQ(writes[0].pluginHolds, 1u);
    EXPECT_TRUE(core->payloadHolders.holders.empty());
}

TEST_F(MainLoopTest, ReceiversShareOnePayloadCopyInListOrder) {
    // Deliberately not ascending: delivery by ID would give slots 1, 2, 0, while list order gives
    // 0, 1, 2.
    const uint64_t ids[] = {0x30000, 0x10000, 0x20000};
    for (size_t slot = 0; slot < 3; ++slot) {
        RecordWrites(slot, ids[slot]);
        AddPlugin(*core, slot, {.systemID = ids[slot], .wantsWrite = true});
    }
    ASSERT_EQ(SendText(*core, Sender, EVENT_CLASS_5, "shared"), EVENT_RESULT_OK);
    Drain();
    // Fatal on a mismatch, because the loop below indexes three entries.
    ASSERT_EQ(writes.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(writes[i].slot, i);
        // The same address for each receiver shows that the payload is copied once per event, not
        // once per plug-in.
        EXPECT_EQ(writes[i].in.data, writes[0].in.data);
        EXPECT_EQ(writes[i].payload, "shared");
    }
}

TEST_F(MainLoopTest, StopWithThreeEventsQueuedDeliversAllThree) {
    RecordWrites(0, 0x10000);
    AddPlugin(*core, 0, {.systemID = 0x10000, .wantsWrite = true});
    for (const char* text : {"one", "two", "three"}) {
        ASSERT_EQ(SendText(*core, Sender, EVENT_CLASS_1, text), EVENT_RESULT_OK);
    }
    // The stop comes before the loop has even started: new events are refused from here on, but
    // those already queued must still go out.
    core->RequestStop();
    EXPECT_EQ(SendText(*core, Sender, EVENT_CLASS_1, "four"), EVENT_RESULT_REFUSED);
    // Runs on this thread and returns by itself once the queue is empty, since the stop is already
    // set.
    core->RunMainLoop();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].payload, "one");
    EXPECT_EQ(writes[1].payload, "two");
    EXPECT_EQ(writes[2].payload, "three");
    EXPECT_EQ(QueueSize(*core), 0u);
}

TEST_F(MainLoopTest, WaitsForEventsUntilTheStop) {
    RecordWrites(0, 0x10000);
    AddPlugin(*core, 0, {.systemID = 0x10000, .wantsWrite = true});
    std::atomic<bool> delivered{false};
    fakePlugins[0].write = [&](_WriteParmsIn*, _WriteParmsOut*) {
        delivered = true;
        return 0;
    };
    // The first pause lets the loop meet an empty queue, the second lets it do so again after the
    // delivery. A loop that returned on an empty queue would miss the late event.
    std::thread sender([&] {
        GiveThreadsTime();
        SendText(*core, Sender, EVENT_CLASS_1, "late");
        WaitUntil([&] { return delivered.load(); });
        GiveThreadsTime();
        core->RequestStop();
    });
    core->RunMainLoop();
    // The thread uses locals of this test by reference, so it has to end before they go.
    sender.join();
    EXPECT_TRUE(delivered);
}

struct MatchCase {
    // Becomes the test's name suffix, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    uint64_t eventType;
    uint64_t flags;
    uint64_t masks;
    bool delivered;
};

class QueuedMatchTest : public MainLoopTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(QueuedMatchTest, DeliversToSubscribedWriters) {
    const MatchCase& c = GetParam();
    RecordWrites(0, 0x10000);
    AddPlugin(*core, 0, {.systemID = 0x10000, .masks = c.masks, .wantsWrite = true});
    // Send must answer OK even for events that reach nobody, so a missing Write cannot be mistaken
    // for a refused send.
    ASSERT_EQ(Send(*core, Sender, c.eventType, c.flags), EVENT_RESULT_OK);
    Drain();
    EXPECT_EQ(writes.size(), c.delivered ? 1u : 0u);
}

// Flags 0x1000002 have bits 1 and 24 set. A mask of bits 1 and 25 admits them, one of bits 1 and
// 23 does not, so sharing bit 1 alone is not enough. A zero mask still admits an event whose flags
// are zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueuedMatchTest,
    ::testing::Values(
        MatchCase{"ZeroMasksZeroFlags", EVENT_CLASS_7, 0, 0, true},
        MatchCase{"ZeroMasksSomeFlags", EVENT_CLASS_7, 0x100, 0, false},
        MatchCase{"LogFlagsReachBits1And25", EVENT_CLASS_1, 0x1000002, (1u << 1) | (1u << 25),
                  true},
        MatchCase{"LogFlagsMissBits1And23", EVENT_CLASS_1, 0x1000002, (1u << 1) | (1u << 23),
                  false},
        MatchCase{"Bit23AloneReachesBit23Mask", EVENT_CLASS_1, 1u << 23, 1u << 23, true},
        MatchCase{"Bit24AloneMissesBit23Mask", EVENT_CLASS_1, 1u << 24, 1u << 23, false},
        MatchCase{"ParentValueWithClass0IsClass0", EVENT_TO_PARENT | EVENT_CLASS_0, 0, AllKeys,
                  true},
        MatchCase{"CancelFromAProviderReachesNobody", EVENT_CANCEL, 0, AllKeys, false},
        MatchCase{"NoClassBitReachesNobody", 0x800, 0, AllKeys, false}),
    [](const ::testing::TestParamInfo<MatchCase>& param) { return std::string(param.param.name); });

TEST_F(MainLoopTest, ParentValueWithClass0IsMatchedOnTheClass0Mask) {
    RecordWrites(0, 0x10000);
    RecordWrites(1, 0x20000);
    AddPlugin(*core, 0, {.systemID = 0x10000, .wantsWrite = true});
    // Built separately so that its class 0 mask can be changed before the record is moved into the
    // core.
    PLUGININFO otherKeysOnly = MakePlugin(1, {.systemID = 0x20000, .masks = 0, .wantsWrite = true});
    otherKeysOnly.loadResult.subscriptionMasks[0] = 0x1; // never admits key 0x2
    AddPlugin(*core, std::move(otherKeysOnly));
    // Flags 0x2 share no bit with slot 1's mask 0x1, so only slot 0 may receive the event.
    ASSERT_EQ(Send(*core, Sender, 0x2001, 0x2), EVENT_RESULT_OK);
    Drain();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].slot, 0u);
    // The type is passed on whole; matching as class 0 does not strip the other bit.
    EXPECT_EQ(writes[0].in.eventType, 0x2001u);
}

// Two separate reasons to be skipped: slot 0 has a Write entry but did not ask for events, slot 1
// asked but has no entry.
TEST_F(MainLoopTest, PluginsWithoutWriteAreLeftOut) {
    AddPlugin(*core, 0, {.systemID = 0x10000, .wantsWrite = false});
    PLUGININFO noEntry = MakePlugin(1, {.systemID = 0x20000, .wantsWrite = true});
    noEntry.Write = nullptr;
    AddPlugin(*core, std::move(noEntry));
    RecordWrites(0, 0x10000);
    RecordWrites(1, 0x20000);
    // Lets detail lines through; otherwise the zero count below might only mean that a line was
    // filtered out.
    core->levelTable.logLevels[0] = 0;
    ASSERT_EQ(SendText(*core, Sender, EVENT_CLASS_1, "x"), EVENT_RESULT_OK);
    Drain();
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(core->CountLines("write returned"), 0u); // a missing entry is no failure
    EXPECT_TRUE(core->payloadHolders.holders.empty());
}

TEST_F(MainLoopTest, FailedWritesAreLoggedAndDeliveryGoesOn) {
    core->levelTable.logLevels[0] = 0;
    // Either sign of failure counts by itself: slot 0 returns 3 with error 0, slot 1 returns 0
    // with error -7. Slot 2 succeeds and must still be called after both.
    RecordWrites(0, 0x10000, 3, 0);
    RecordWrites(1, 0x20000, 0, -7);
    RecordWrites(2, 0x30000);
    AddPlugin(*core, 0, {.systemID = 0x10000, .wantsWrite = true, .filename = "first.so"});
    AddPlugin(*core, 1, {.systemID = 0x20000, .wantsWrite = true, .filename = "second.so"});
    AddPlugin(*core, 2, {.systemID = 0x30000, .wantsWrite = true, .filename = "third.so"});
    ASSERT_EQ(SendText(*core, Sender, EVENT_CLASS_1, "x"), EVENT_RESULT_OK);
    Drain();
    EXPECT_EQ(writes.size(), 3u);
    EXPECT_EQ(core->CountLines("plugin first.so write returned 3 error 0"), 1u);
    EXPECT_EQ(core->CountLines("plugin second.so write returned 0 error -7"), 1u);
    // A successful Write leaves no line naming its plug-in.
    EXPECT_EQ(core->CountLines("third.so"), 0u);
}

} // namespace
} // namespace router_test
