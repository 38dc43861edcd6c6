// Direct delivery: events from provider 0 reach the Read entry of every
// subscribed plug-in at once, each on an event thread with its own copy.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "router_test_support.h"

namespace router_test {
namespace {

// What one Read call on an event thread saw.
struct ReadCall {
    _ReadParmsIn in;
    _ReadParmsOut out;
    std::string payload;
    std::thread::id thread;
};

// Event threads write into `calls` through the captured `this`, while the test body reads it, so
// both sides take `callsMutex`. A test gets at the records through `CallsOf`, which first lets the
// running Read calls finish.
class DirectDeliveryTest : public RouterTest {
  protected:
    // Plug-in `slot` records its Read calls.
    void RecordReads(size_t slot) {
        // The structures and the payload bytes are copied while Read is still running. Afterwards
        // the tests use the recorded `in.data` only as an address to compare, never to read
        // through.
        fakePlugins[slot].read = [this, slot](_ReadParmsIn* in, _ReadParmsOut* out) {
            std::lock_guard<std::mutex> lock(callsMutex);
            calls[slot].push_back(
                {*in, *out, PayloadText(in->data, in->length), std::this_thread::get_id()});
            return 0;
        };
    }

    std::vector<ReadCall> CallsOf(size_t slot) {
        // The wait comes before the lock: a Read still under way needs `callsMutex` to record
        // itself, so waiting with the mutex held would deadlock.
        core->WaitForEventThreads();
        std::lock_guard<std::mutex> lock(callsMutex);
        return calls[slot];
    }

    std::mutex callsMutex;
    std::vector<ReadCall> calls[MaxFakePlugins];
};

TEST_F(DirectDeliveryTest, EachMatchingReaderGetsItsOwnCopyOnItsOwnThread) {
    // Flags 0x1000002 are bits 24 and 1, yet the mask that admits them has bits 23 and 1
    // (0x800002): for direct delivery, bit 24 is matched as bit 23. `queuedKey` shares bit 1 with
    // it, which alone is not enough to receive the event.
    const uint64_t directKey = (1u << 1) | (1u << 23); // of flags 0x1000002
    const uint64_t queuedKey = (1u << 1) | (1u << 25);
    for (size_t slot = 0; slot < 6; ++slot) RecordReads(slot);
    // The two receivers' Read calls wait for each other, so both event threads
    // are alive at the same time.
    std::atomic<int> reading{0};
    for (size_t slot = 0; slot < 2; ++slot) {
        // The capture is initialised before the assignment takes place, so `record` holds the
        // recorder that `RecordReads` stored, not this wrapper. That is why `RecordReads` has to
        // run first.
        fakePlugins[slot].read = [&reading, record = fakePlugins[slot].read](_ReadParmsIn* in,
                                                                             _ReadParmsOut* out) {
            ++reading;
            WaitUntil([&] { return reading.load() == 2; });
            return record(in, out);
        };
    }
    AddPlugin(*core, 0, {.systemID = 0x10000, .masks = directKey, .wantsReader = true});
    AddPlugin(*core, 1, {.systemID = 0x20000, .masks = AllKeys, .wantsReader = true});
    AddPlugin(*core, 2, {.systemID = 0x30000, .masks = AllKeys, .wantsReader = false});
    AddPlugin(*core, 3, {.systemID = 0x40000, .masks = queuedKey, .wantsReader = true});
    // Built by hand because the Read entry must be cleared before the router gets the plug-in. It
    // asks for a reader, so only the null entry can rule it out.
    PLUGININFO withoutRead = MakePlugin(4, {.systemID = 0x50000, .wantsReader = true});
    withoutRead.Read = nullptr;
    AddPlugin(*core, std::move(withoutRead));

    std::string text = "hello";
    EXPECT_EQ(SendText(*core, 0, EVENT_CLASS_1, text, 9, 0x1000002), EVENT_RESULT_OK);
    // A Read may not have run yet at this point. A delivery that kept the sender's pointer could
    // therefore record "HELLO" instead of "hello".
    text = "HELLO"; // the sender's buffer is its own again at once

    const std::vector<ReadCall> first = CallsOf(0), second = CallsOf(1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    // The calls above have already waited for the event threads, and nothing has been sent since,
    // so an empty list here is final and not just early.
    EXPECT_TRUE(CallsOf(2).empty()); // no reader
    EXPECT_TRUE(CallsOf(3).empty()); // its mask admits the queued key only
    EXPECT_TRUE(CallsOf(4).empty()); // no Read entry

    for (const ReadCall* call : {&first[0], &second[0]}) {
        EXPECT_EQ(call->in.size, 40u);
        EXPECT_EQ(call->in.version, 1u);
        EXPECT_EQ(call->in.reserved0, 0u);
        EXPECT_EQ(call->in.mode, DVRCORE_READ_MODE);
        EXPECT_EQ(call->in.length, 5);
        EXPECT_EQ(call->in.requestID, 9u);
        EXPECT_EQ(call->payload, "hello");
        EXPECT_NE(call->in.data, static_cast<const void*>(text.data()));
        EXPECT_EQ(call->out.size, 32u);
        EXPECT_EQ(call->out.version, 1u);
        EXPECT_NE(call->thread, std::this_thread::get_id());
    }
    // Distinct addresses and thread ids prove something only because the two Read calls
    // overlapped: either could be reused once the first thread had ended.
    EXPECT_NE(first[0].in.data, second[0].in.data);
    EXPECT_NE(first[0].thread, second[0].thread);
    EXPECT_EQ(QueueSize(*core), 0u);
}

struct DirectPayloadCase {
    const char* name;
    bool withData;
    int32_t length;
    bool delivered;
    // Length that Read is given, as opposed to `length`, which the sender states. It is not looked
    // at when `delivered` is false.
    int32_t readLength;
};

class DirectPayloadTest : public DirectDeliveryTest,
                          public ::testing::WithParamInterface<DirectPayloadCase> {};

TEST_P(DirectPayloadTest, ReadSeesOnlyBytesThatAreThere) {
    const DirectPayloadCase& c = GetParam();
    RecordReads(0);
    AddPlugin(*core, 0, {.systemID = 0x10000, .wantsReader = true});
    const char bytes[4] = {'a', 'b', 'c', 'd'};
    // The sender is answered OK in every case, even when the negative length makes the router skip
    // the reader, so the answer does not tell whether anything was delivered.
    EXPECT_EQ(Send(*core, 0, EVENT_CLASS_2, 0, c.withData ? bytes : nullptr, c.length),
              EVENT_RESULT_OK);
    const std::vector<ReadCall> reads = CallsOf(0);
    ASSERT_EQ(reads.size(), c.delivered ? 1u : 0u);
    if (!c.delivered) return;
    EXPECT_EQ(reads[0].in.length, c.readLength);
    // Data is null exactly when the length is 0. A null pointer sent with length 4 arrives as null
    // and 0, and a real pointer sent with length 0 arrives as null too.
    EXPECT_EQ(reads[0].in.data == nullptr, c.readLength == 0);
    EXPECT_EQ(reads[0].payload, std::string(bytes, c.readLength));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectPayloadTest,
    ::testing::Values(DirectPayloadCase{"Payload", true, 4, true, 4},
                      DirectPayloadCase{"NoPayload", false, 0, true, 0},
                      DirectPayloadCase{"NullDataWithLength", false, 4, true, 0},
                      DirectPayloadCase{"DataWithLengthZero", true, 0, true, 0},
                      // No copy can be made of a negative length: that reader is skipped.
                      DirectPayloadCase{"NegativeLength", true, -4, false, 0}),
    [](const ::testing::TestParamInfo<DirectPayloadCase>& param) {
        return std::string(param.param.name);
    });

struct DirectMatchCase {
    const char* name;
    uint64_t eventType;
    uint64_t flags;
    // Flags 0 match even a mask of 0, whereas flags 0x4 need a bit that a mask of 0 does not have.
    uint64_t masks;
    bool delivered;
};

class DirectMatchTest : public DirectDeliveryTest,
                        public ::testing::WithParamInterface<DirectMatchCase> {};

TEST_P(DirectMatchTest, DeliversToSubscribedReaders) {
    const DirectMatchCase& c = GetParam();
    RecordReads(0);
    AddPlugin(*core, 0, {.systemID = 0x10000, .masks = c.masks, .wantsReader = true});
    EXPECT_EQ(Send(*core, 0, c.eventType, c.flags), EVENT_RESULT_OK);
    EXPECT_EQ(CallsOf(0).size(), c.delivered ? 1u : 0u);
    // Holds for the misses as well: an event from provider 0 that no reader takes is dropped, not
    // queued for later.
    EXPECT_EQ(QueueSize(*core), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectMatchTest,
    ::testing::Values(
        DirectMatchCase{"ZeroMasksZeroFlags", EVENT_CLASS_4, 0, 0, true},
        DirectMatchCase{"ZeroMasksSomeFlags", EVENT_CLASS_4, 0x4, 0, false},
        DirectMatchCase{"Bit23AloneReachesBit23Mask", EVENT_CLASS_1, 1u << 23, 1u << 23, true},
        DirectMatchCase{"Bit24AloneReachesBit23Mask", EVENT_CLASS_1, 1u << 24, 1u << 23, true},
        DirectMatchCase{"Bit24AloneMissesBit25Mask", EVENT_CLASS_1, 1u << 24, 1u << 25, false},
        DirectMatchCase{"NoClassBit", EVENT_CONFIG, 0, AllKeys, false},
        DirectMatchCase{"CancelIsNotDelivered", EVENT_CANCEL, 0, AllKeys, false},
        // Only the whole value is a parent packet; with another bit it is delivered.
        DirectMatchCase{"ParentValueWithClass0", EVENT_TO_PARENT | EVENT_CLASS_0, 0, AllKeys,
                        true}),
    [](const ::testing::TestParamInfo<DirectMatchCase>& param) {
        return std::string(param.param.name);
    });

TEST_F(DirectDeliveryTest, AnswersZeroWithNobodyToDeliverTo) {
    // Two ways to have no receiver: first no plug-ins at all, then a single one that does not want
    // a reader.
    EXPECT_EQ(Send(*core, 0, EVENT_CLASS_1, 0), EVENT_RESULT_OK);
    AddPlugin(*core, 0, {.systemID = 0x10000, .wantsReader = false});
    EXPECT_EQ(Send(*core, 0, EVENT_CLASS_1, 0), EVENT_RESULT_OK);
}

TEST_F(DirectDeliveryTest, IsDeliveredAfterTheStopToo) {
    RecordReads(0);
    AddPlugin(*core, 0, {.systemID = 0x10000, .wantsReader = true});
    core->RequestStop();
    EXPECT_EQ(Send(*core, 0, EVENT_CLASS_1, 0), EVENT_RESULT_OK);
    EXPECT_EQ(CallsOf(0).size(), 1u);
}

TEST_F(DirectDeliveryTest, WaitForEventThreadsWaitsForReadToReturn) {
    std::promise<void> go;
    std::shared_future<void> goSeen = go.get_future().share();
    std::atomic<bool> returned{false};
    fakePlugins[0].read = [&](_ReadParmsIn*, _ReadParmsOut*) {
        // The limit lets the event thread end even if `go` is never set, so a failing test does
        // not hang for good.
        goSeen.wait_for(std::chrono::seconds(20));
        // Set as the last step before returning, so a wait that really lasts until Read is done
        // must find it true.
        returned = true;
        return 0;
    };
    AddPlugin(*core, 0, {.systemID = 0x10000, .wantsReader = true});
    ASSERT_EQ(Send(*core, 0, EVENT_CLASS_1, 0), EVENT_RESULT_OK);
    std::atomic<bool> waited{false};
    // Waits on a second thread because this one has to stay free to set `go`, which is what lets
    // Read return.
    std::thread waiter([&] {
        core->WaitForEventThreads();
        waited = true;
    });
    GiveThreadsTime();
    // Read is still held by `go` here, so a wait that has already ended did not wait for it. A
    // slow waiter thread cannot make this check fail.
    EXPECT_FALSE(waited);
    go.set_value();
    // The lambdas use this test's locals by reference. Joining here means both the waiter and the
    // Read it waited for are finished with them before they go out of scope.
    waiter.join();
    EXPECT_TRUE(returned);
}

} // namespace
} // namespace router_test
