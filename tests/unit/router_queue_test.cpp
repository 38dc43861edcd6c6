// Ordinary events: the record and payload copies that go into the core event
// queue, the stop, the level filter's place in routing, and packets for the
// parent.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "router_test_support.h"

namespace router_test {
namespace {

// These tests send events into the router on the test thread and check the answer, then what
// reached the core queue. A queued record carries its own heap copy of the payload; once a test
// has drained the queue with TakeQueue, that copy is the test's to free. Packets for the parent
// work the other way round: the sender's malloc'd buffer itself is handed over with the send, so
// those tests never free it. The fixture for them gives the core one end of a socket pair, and
// whether that link is open decides if a packet is taken.
constexpr uint64_t Sender = 0x10000;

using RouterQueueTest = RouterTest;

TEST_F(RouterQueueTest, QueuesACopyOfTheRecordWithItsOwnPayloadCopy) {
    char payload[] = "payload bytes";
    _EventParmsIn event =
        MakeEvent(Sender, EVENT_CLASS_3 | EVENT_CLASS_8, 0xABCDEF12345, payload, sizeof payload);
    // Counting from 1 gives neighbouring bytes different values, so a copy that is cut short or
    // shifted shows up in the memcmp below.
    for (size_t i = 0; i < sizeof event.specific2; ++i) event.specific2[i] = uint8_t(i + 1);
    event.specific0[3] = 0x5A;
    event.level = 77;
    event.streamStart = 9;
    event.reserved0[1] = 0x11;
    const _EventParmsIn sent = event;

    EXPECT_EQ(Send(*core, event), EVENT_RESULT_OK);
    std::memset(payload, 0, sizeof payload); // the sender may reuse its buffer at once

    std::vector<_EventParmsIn> queued = TakeQueue(*core);
    ASSERT_EQ(queued.size(), 1u);
    _EventParmsIn& copy = queued[0];
    EXPECT_NE(copy.data, static_cast<void*>(payload));
    // The expected string is built with sizeof payload, so the terminating NUL counts too: 13
    // characters plus one make 14 bytes.
    EXPECT_EQ(PayloadText(copy.data, copy.length), std::string("payload bytes", sizeof payload));
    std::free(copy.data);
    // The data pointer is the one field that has to differ. With the sender's pointer put back, a
    // single memcmp can cover the whole record. The copy is freed first because this line
    // overwrites the only pointer to it.
    copy.data = sent.data;
    EXPECT_EQ(std::memcmp(&copy, &sent, sizeof copy), 0);
}

struct PayloadCase {
    const char* name;
    bool withData;
    int32_t length;
    int32_t result;
    bool queued;
};

class QueuedPayloadTest : public RouterTest, public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(QueuedPayloadTest, CopiesOnlyBytesThatAreThere) {
    const PayloadCase& c = GetParam();
    // There is no terminator here, so both the router and the checks must go by the length alone.
    const char bytes[4] = {'w', 'x', 'y', 'z'};
    EXPECT_EQ(Send(*core, Sender, EVENT_CLASS_1, 0, c.withData ? bytes : nullptr, c.length),
              c.result);
    std::vector<_EventParmsIn> queued = TakeQueue(*core);
    // This has to be an ASSERT: going on after a wrong count could index an empty vector below.
    ASSERT_EQ(queued.size(), c.queued ? 1u : 0u);
    if (!c.queued) return;
    // A length without data counts as nothing. NullDataWithLength sends length 4 with a null
    // pointer, so copied is 0 and the queued record must say length 0, not 4.
    const int32_t copied = c.withData ? c.length : 0;
    EXPECT_EQ(queued[0].length, copied);
    // Null data and zero length go together in the queue: DataWithLengthZero sends a valid
    // pointer, yet its record must hold null.
    EXPECT_EQ(queued[0].data == nullptr, copied == 0);
    EXPECT_EQ(PayloadText(queued[0].data, queued[0].length), std::string(bytes, copied));
    std::free(queued[0].data);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueuedPayloadTest,
    ::testing::Values(PayloadCase{"Payload", true, 4, EVENT_RESULT_OK, true},
                      PayloadCase{"NoPayload", false, 0, EVENT_RESULT_OK, true},
                      PayloadCase{"NullDataWithLength", false, 4, EVENT_RESULT_OK, true},
                      PayloadCase{"DataWithLengthZero", true, 0, EVENT_RESULT_OK, true},
                      PayloadCase{"NegativeLength", true, -4, EVENT_RESULT_NO_MEMORY, false}),
    [](const ::testing::TestParamInfo<PayloadCase>& param) {
        return std::string(param.param.name);
    });

TEST_F(RouterQueueTest, KeepsArrivalOrder) {
    for (int i = 0; i < 50; ++i) {
        const std::string text = std::to_string(i);
        // Three provider IDs take turns, so the order is checked across senders and not just
        // within one.
        ASSERT_EQ(SendText(*core, Sender + (i % 3), EVENT_CLASS_1, text), EVENT_RESULT_OK);
    }
    std::vector<_EventParmsIn> queued = TakeQueue(*core);
    ASSERT_EQ(queued.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(PayloadText(queued[i].data, queued[i].length), std::to_string(i));
        std::free(queued[i].data);
    }
}

TEST_F(RouterQueueTest, EventTypesThatAreSpecialOnlyAsTheWholeValueAreQueued) {
    // With a provider, a cancel is an ordinary event; a parent value with another
    // bit is too.
    EXPECT_EQ(Send(*core, Sender, EVENT_CANCEL, 0, nullptr, 0, 7), EVENT_RESULT_REFUSED);
    // The same event as the refused one above, but without request 7. That one was refused because
    // this thread is not delivering the request.
    EXPECT_EQ(Send(*core, Sender, EVENT_CANCEL), EVENT_RESULT_OK);
    EXPECT_EQ(Send(*core, Sender, EVENT_TO_PARENT | EVENT_CLASS_0), EVENT_RESULT_OK);
    EXPECT_EQ(Send(*core, Sender, EVENT_RELEASE | EVENT_CLASS_1), EVENT_RESULT_OK);
    // A cancel without a provider would have entered its request here; the empty set shows that
    // neither cancel was taken as one.
    EXPECT_TRUE(core->routerTables.cancelledRequests.empty());
    std::vector<_EventParmsIn> queued = TakeQueue(*core);
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[0].eventType, EVENT_CANCEL);
    EXPECT_EQ(queued[1].eventType, EVENT_TO_PARENT | EVENT_CLASS_0);
    EXPECT_EQ(queued[2].eventType, EVENT_RELEASE | EVENT_CLASS_1);
}

TEST_F(RouterQueueTest, AfterTheStopEventsAreRefusedButLogLinesStillPrinted) {
    core->RequestStop();
    EXPECT_EQ(SendText(*core, Sender, EVENT_CLASS_1, "late"), EVENT_RESULT_REFUSED);

    const std::string text = "shutting down camera";
    _EventParmsIn line = MakeEvent(Sender, EVENT_LOG, EVENT_FLAGS_CORE_LOG, text.c_str(),
                                   static_cast<int32_t>(text.size() + 1));
    line.level = 100;
    Send(*core, line);
    EXPECT_EQ(core->CountLines(text), 1u);
    // The line was printed but not queued: the stop closes the queue, not the log.
    EXPECT_EQ(QueueSize(*core), 0u);
}

TEST_F(RouterQueueTest, LogMessagePassingTheFilterIsQueuedToo) {
    core->levelTable.logLevels[1] = 50; // slot of Sender
    const std::string text = "camera lost";
    _EventParmsIn line = MakeEvent(Sender, EVENT_LOG, EVENT_FLAGS_CORE_LOG, text.c_str(),
                                   static_cast<int32_t>(text.size() + 1));
    // Exactly the threshold of 50, which still passes.
    line.level = 50;
    EXPECT_EQ(Send(*core, line), EVENT_RESULT_OK);
    line.level = 25; // below the threshold: dropped, result left as it was
    // 42 is the result the event starts with; getting it back shows that a dropped line writes no
    // answer at all.
    EXPECT_EQ(Send(*core, line, 42), 42);
    // Both lines have the same text, so a count of 1 means the second was not printed either.
    EXPECT_EQ(core->CountLines(text), 1u);
    std::vector<_EventParmsIn> queued = TakeQueue(*core);
    ASSERT_EQ(queued.size(), 1u);
    // Reading up to the NUL works only because the length sent was text.size() + 1.
    EXPECT_EQ(std::string(static_cast<const char*>(queued[0].data)), text);
    std::free(queued[0].data);
}

TEST_F(RouterQueueTest, LevelQueryIsAnsweredAndNotQueued) {
    core->levelTable.logLevels[1] = 50;
    // The answer to a query is the threshold itself, returned in place of a result code.
    EXPECT_EQ(Send(*core, Sender, EVENT_LOG, EVENT_FLAG_LEVEL_QUERY), 50);
    core->RequestStop(); // answered during the stop too
    EXPECT_EQ(Send(*core, DVRCORE_PROVIDER_ID, EVENT_LOG, EVENT_FLAG_LEVEL_QUERY), 25);
    EXPECT_EQ(QueueSize(*core), 0u);
}

// ---- packets for the parent ----

void* MallocPacket(size_t length) {
    // The buffer must come from malloc, since the router takes it over and frees it; a caller must
    // not touch it after the send.
    void* packet = std::malloc(length);
    std::memset(packet, 0x42, length);
    return packet;
}

class ParentPacketTest : public RouterTest {
  protected:
    void SetUp() override {
        RouterTest::SetUp();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        peer = fds[1];
        // The socket now owns fds[0] and closes it, which leaves only the peer end for TearDown.
        core->parentSocket.assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0), fds[0]);
    }
    void TearDown() override {
        RouterTest::TearDown();
        close(peer);
    }
    // If SetUp fails before the pair exists, TearDown still runs, and close(-1) merely returns an
    // error.
    int peer = -1;
};

struct ParentPacketCase {
    const char* name;
    bool withData;
    int32_t length;
    bool linkOpen;
    int32_t result;
};

class ParentPacketAnswerTest : public ParentPacketTest,
                               public ::testing::WithParamInterface<ParentPacketCase> {};

// Only a whole packet, header included, for an open link is taken; every other
// buffer is freed at once (the leak checker proves it).
TEST_P(ParentPacketAnswerTest, OnlyWholePacketsForAnOpenLinkAreTaken) {
    const ParentPacketCase& c = GetParam();
    if (!c.linkOpen) core->parentSocket.close();
    // The buffer is 32 bytes whatever length the row claims, so no row claims more than is there.
    // The rows with 15 and 16 mark the limit: one byte short of the header is refused, the bare
    // header is taken.
    void* packet = c.withData ? MallocPacket(32) : nullptr;
    EXPECT_EQ(Send(*core, Sender, EVENT_TO_PARENT, 0, packet, c.length), c.result);
    EXPECT_EQ(core->parentOutbox.Waiting(), c.result == EVENT_RESULT_OK ? 1u : 0u);
    EXPECT_EQ(core->parentOutbox.JobPosted(), c.result == EVENT_RESULT_OK);
    EXPECT_EQ(QueueSize(*core), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParentPacketAnswerTest,
    ::testing::Values(
        ParentPacketCase{"WholePacket", true, 32, true, EVENT_RESULT_OK},
        ParentPacketCase{"JustTheHeader", true, 16, true, EVENT_RESULT_OK},
        ParentPacketCase{"ShorterThanTheHeader", true, 15, true, EVENT_RESULT_REFUSED},
        ParentPacketCase{"LengthZero", true, 0, true, EVENT_RESULT_REFUSED},
        ParentPacketCase{"NegativeLength", true, -32, true, EVENT_RESULT_REFUSED},
        ParentPacketCase{"NullDataWithLength", false, 32, true, EVENT_RESULT_REFUSED},
        ParentPacketCase{"NullDataLengthZero", false, 0, true, EVENT_RESULT_REFUSED},
        ParentPacketCase{"ClosedLink", true, 32, false, EVENT_RESULT_REFUSED},
        ParentPacketCase{"ClosedLinkNegativeLength", true, -1, false, EVENT_RESULT_REFUSED}),
    [](const ::testing::TestParamInfo<ParentPacketCase>& param) {
        return std::string(param.param.name);
    });

// Once the parent link has ended it is as good as closed, even before the I/O
// thread has closed the socket.
TEST_F(ParentPacketTest, PacketAfterTheLinkEndedIsRefusedAndFreed) {
    {
        // The flag is set under the queue lock, and the inner scope lets go of it before the send,
        // which may need it.
        std::lock_guard<std::mutex> lock(core->queue.queueLock);
        core->parentLost = true;
    }
    // With the socket still open, the refusal can only come from parentLost.
    ASSERT_TRUE(core->parentSocket.is_open());
    EXPECT_EQ(Send(*core, Sender, EVENT_TO_PARENT, 0, MallocPacket(32), 32), EVENT_RESULT_REFUSED);
}

// Accepted packets are posted to the I/O thread, which never runs here: the
// posted jobs still free their buffers when the core goes (the leak checker
// proves it).
TEST_F(ParentPacketTest, AcceptedPacketsBelongToThePostedJob) {
    EXPECT_EQ(Send(*core, Sender, EVENT_TO_PARENT, 0, MallocPacket(32), 32), EVENT_RESULT_OK);
    core->RequestStop(); // not looked at for packets
    EXPECT_EQ(Send(*core, Sender, EVENT_TO_PARENT, 0, MallocPacket(64), 64), EVENT_RESULT_OK);
    EXPECT_EQ(QueueSize(*core), 0u);
    // No posted job has run, so neither packet has moved on to this list.
    EXPECT_TRUE(core->outgoingPackets.empty());
}

} // namespace
} // namespace router_test
