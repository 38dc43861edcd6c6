// The parent packet loop driven over raw bytes in the receive buffer, without a
// socket: identity, stop, forwarding to plug-ins, bad lengths, split packets.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "parentlink/packet_header.h"
#include "parentlink_test_core.h"

namespace parentlink_test {
namespace {

// Compared with the whole log line, so a change to the logged wording must be made here as well.
const std::string kBadLength = "bad ipc packet length";

// Runs the loop on the test's own thread with two plug-ins: a on slot 5 and b on slot 9. Bytes the
// loop leaves unfinished stay in the core between calls to Feed, so a test can deliver a packet in
// pieces.
class PacketLoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The recorder is not part of the core, so a new core alone would not clear the calls and
        // the ioctl results set by an earlier test.
        Recorder().Reset();
        core = std::make_unique<ParentLinkTestCore>();
        core->levelTable.logLevels[0].store(0); // detail lines too
        // The low bits beside the slot show that plug-ins are matched by slot and not by their
        // whole systemID.
        core->plugins.push_back(TestPlugin("a.so", SystemIDOfSlot(5) | 0x0003, IoctlA));
        core->plugins.push_back(TestPlugin("b.so", SystemIDOfSlot(9), IoctlB));
    }

    // Appends the bytes after those held, as a receive would, and runs the loop.
    void Feed(const std::string& bytes) {
        // Guards the copy below against running past the buffer. A failed ASSERT returns from Feed
        // only, so the calling test carries on with its own checks.
        ASSERT_LE(core->receiveCount + bytes.size(), ReceiveBufferSize);
        std::memcpy(core->receiveBuffer + core->receiveCount, bytes.data(), bytes.size());
        // The count must include the new bytes before the loop runs, since it tells how much of
        // the buffer is filled.
        core->receiveCount += bytes.size();
        core->ProcessReceivedPackets();
    }
    // Copies by count and not up to a NUL, because packet bytes contain zeros.
    std::string Held() const {
        return std::string(reinterpret_cast<const char*>(core->receiveBuffer), core->receiveCount);
    }

    std::unique_ptr<ParentLinkTestCore> core;
};

// ---- identity ----

struct IdentityCase {
    const char* name;
    std::string body;
    std::string filename;
    std::string version;
    bool background;
};

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second
// ::testing::Test base beside the one PacketLoopTest already has.
class IdentityTest : public PacketLoopTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(IdentityTest, StoresTheFieldsItCarries) {
    const IdentityCase& c = GetParam();
    // Values an identity with fewer fields must leave alone.
    core->parentVersion = "old";
    // Starting from true makes both outcomes visible: a third field other than the true marker
    // must clear the flag, and a body without a third field must leave it set.
    core->backgroundFlag = true;
    // Slot 5 belongs to plug-in a, so the empty call list below shows that an identity is taken by
    // the core even when its target names a plug-in.
    Feed(Packet(TargetOfSlot(5), IPC_IDENTITY, c.body));
    // The identity fields are read under queueLock, the same mutex the start-up wait uses for
    // identityReceived.
    std::lock_guard<std::mutex> lock(core->queue.queueLock);
    EXPECT_EQ(core->parentFilename, c.filename);
    EXPECT_EQ(core->parentVersion, c.version);
    EXPECT_EQ(core->backgroundFlag.load(), c.background);
    EXPECT_TRUE(core->identityReceived);
    EXPECT_EQ(core->receiveCount, 0u);
    EXPECT_TRUE(Recorder().Calls().empty()) << "an identity is not forwarded";
}

// The explicit lengths carry the embedded NULs: 6 + 1 + 7 + 1 + 15 = 30 for AllThree. A field that
// is present but empty still counts, so TrailingEmptyField clears the flag while
// FileNameAndVersion, with no second NUL, keeps it. Only the exact text Background:true sets it.
INSTANTIATE_TEST_SUITE_P(
    Bodies, IdentityTest,
    ::testing::Values(IdentityCase{"AllThree",
                                   std::string("halvod\0"
                                               "5.6.7.8\0"
                                               "Background:true",
                                               30),
                                   "halvod", "5.6.7.8", true},
                      IdentityCase{"BackgroundFalse",
                                   std::string("halvod\0"
                                               "5.6.7.8\0"
                                               "Background:false",
                                               31),
                                   "halvod", "5.6.7.8", false},
                      IdentityCase{"OtherMarker",
                                   std::string("halvod\0"
                                               "1\0"
                                               "Background:TRUE",
                                               24),
                                   "halvod", "1", false},
                      IdentityCase{"TrailingEmptyField",
                                   std::string("halvod\0"
                                               "5.6.7.8\0",
                                               15),
                                   "halvod", "5.6.7.8", false},
                      IdentityCase{"ExtraFieldsIgnored",
                                   std::string("halvod\0"
                                               "2\0"
                                               "Background:true\0"
                                               "more",
                                               29),
                                   "halvod", "2", true},
                      IdentityCase{"FileNameOnly", "halvod", "halvod", "old", true},
                      IdentityCase{"FileNameAndVersion",
                                   std::string("halvod\0"
                                               "3.0",
                                               10),
                                   "halvod", "3.0", true},
                      IdentityCase{"EmptyFields", std::string("\0\0", 2), "", "", false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(PacketLoopTest, IdentityWakesTheStartUpWait) {
    // The lock is held before the other thread starts, and wait_for gives it up while waiting. The
    // predicate guards against spurious wake-ups, and ten seconds bounds a failing run.
    std::unique_lock<std::mutex> lock(core->queue.queueLock);
    std::thread parent([this] { Feed(Packet(0, IPC_IDENTITY, "halvod")); });
    const bool woken = core->queue.queueCondition.wait_for(
        lock, std::chrono::seconds(10), [this] { return core->identityReceived; });
    // wait_for returns with the lock held again. Joining before releasing it could hang if the
    // other thread still needed the mutex.
    lock.unlock();
    parent.join();
    EXPECT_TRUE(woken);
}

// ---- forwarding ----

TEST_F(PacketLoopTest, ForwardsInPlaceWithTheIoctlRecords) {
    // The second argument fills the target bits below the slot; the packet must still reach slot
    // 9, with those bits and the reserved value unchanged.
    const std::string packet = Packet(TargetOfSlot(9, 0xABCDE), 42, "payload", 0x77);
    Feed(packet);
    const std::vector<IoctlCall> calls = Recorder().Calls();
    ASSERT_EQ(calls.size(), 1u);
    const IoctlCall& call = calls[0];
    EXPECT_EQ(call.plugin, "b");
    // The sizes nest: the 40 bytes of the input record include its 24-byte request, and the 28
    // bytes of the output record include its 8-byte result.
    EXPECT_EQ(call.in.size, 40u);
    EXPECT_EQ(call.in.version, 1u);
    EXPECT_EQ(call.in.code, static_cast<uint32_t>(IOCTL_IPC));
    EXPECT_EQ(call.in.reserved, 0u);
    EXPECT_EQ(call.in.request.size, 24u);
    EXPECT_EQ(call.in.request.version, 1u);
    EXPECT_EQ(call.in.request.length, static_cast<int32_t>(packet.size()));
    // Equal pointers show that the plug-in gets the receive buffer itself and not a copy, so the
    // data holds this packet only until the loop moves on.
    EXPECT_EQ(call.in.request.data, static_cast<void*>(core->receiveBuffer));
    EXPECT_EQ(call.packet, packet) << "the whole packet, header included";
    EXPECT_EQ(call.out.size, 28u);
    EXPECT_EQ(call.out.version, 1u);
    EXPECT_EQ(call.out.code, static_cast<uint32_t>(IOCTL_IPC));
    EXPECT_EQ(call.out.error, 0);
    EXPECT_EQ(call.out.keep, 0u);
    EXPECT_EQ(call.out.result.size, 8u);
    EXPECT_EQ(call.out.result.version, 1u);
    EXPECT_TRUE(core->Lines().empty());
}

TEST_F(PacketLoopTest, IdentityCommandOfSixteenBytesIsForwarded) {
    // With no body there is nothing to store, so the sixteen-byte packet is routed by its slot
    // like any other command and identityReceived stays false.
    Feed(Packet(TargetOfSlot(5), IPC_IDENTITY));
    const std::vector<IoctlCall> calls = Recorder().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].plugin, "a");
    EXPECT_EQ(calls[0].packet, Packet(TargetOfSlot(5), IPC_IDENTITY));
    std::lock_guard<std::mutex> lock(core->queue.queueLock);
    EXPECT_FALSE(core->identityReceived);
}

TEST_F(PacketLoopTest, FirstPluginInListOrderWithTheSlotGetsThePacket) {
    // A later plug-in sharing slot 5 never sees packets for it.
    core->plugins.push_back(TestPlugin("c.so", SystemIDOfSlot(5) | 0x7, IoctlB));
    // IoctlB records as b, so a slot 5 packet that went to c.so would show up as b in the first
    // call.
    Feed(Packet(TargetOfSlot(5), 1) + Packet(TargetOfSlot(9), 2));
    const std::vector<IoctlCall> calls = Recorder().Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].plugin, "a");
    EXPECT_EQ(calls[1].plugin, "b");
}

TEST_F(PacketLoopTest, SlotIndexUsesTheTwelveHighBitsOfTarget) {
    // Slot 0x805 and systemID bits above 27 must not be confused with slot 5.
    core->plugins.push_back(
        TestPlugin("high.so", (uint64_t{0xF} << 28) | SystemIDOfSlot(0x805), IoctlB));
    // 0x805 has the same low eight bits as slot 5, so an index cut to a byte would hand this
    // packet to plug-in a.
    Feed(Packet(TargetOfSlot(0x805), 3));
    const std::vector<IoctlCall> calls = Recorder().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].plugin, "b");
}

TEST_F(PacketLoopTest, PacketForAnUnknownSlotIsDroppedSilently) {
    // The unknown slot comes first, so the second packet is reached only if the dropped one is
    // stepped over by its full length.
    Feed(Packet(TargetOfSlot(77), 3, "x") + Packet(TargetOfSlot(5), 4));
    const std::vector<IoctlCall> calls = Recorder().Calls();
    ASSERT_EQ(calls.size(), 1u) << "the packet after it is still handled";
    EXPECT_EQ(calls[0].plugin, "a");
    EXPECT_TRUE(core->Lines().empty());
    EXPECT_EQ(core->receiveCount, 0u);
}

TEST_F(PacketLoopTest, PluginWithoutIoctlEntryIsLeftOut) {
    // Placed ahead of b.so, which has the same slot. The search ends at the first plug-in with the
    // slot even when it has no ioctl entry, so b.so does not get the packet instead.
    core->plugins.insert(core->plugins.begin(),
                         TestPlugin("noioctl.so", SystemIDOfSlot(9), nullptr));
    Feed(Packet(TargetOfSlot(9), 3));
    EXPECT_TRUE(Recorder().Calls().empty());
    EXPECT_TRUE(core->Lines().empty());
}

// What the recording ioctl hands back: its return value and the error in its output record.
struct IoctlFailureCase {
    int32_t result;
    int32_t error;
};

class IoctlFailureTest : public PacketLoopTest,
                         public ::testing::WithParamInterface<IoctlFailureCase> {};

TEST_P(IoctlFailureTest, IsLoggedAtDetailLevelAndTheNextPacketIsHandled) {
    Recorder().result = GetParam().result;
    Recorder().error = GetParam().error;
    // Two packets for different plug-ins show that a failure in the first call does not end the
    // loop.
    Feed(Packet(TargetOfSlot(5), 3) + Packet(TargetOfSlot(9), 3));
    EXPECT_EQ(Recorder().Calls().size(), 2u);
    const std::vector<CapturedLine> lines = core->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "plugin a.so ipc ioctl returned " + std::to_string(GetParam().result) +
                                 " error " + std::to_string(GetParam().error));
    // Level 0 is captured only because SetUp lowers the core's log level to 0.
    EXPECT_EQ(lines[0].level, 0u);
    EXPECT_EQ(lines[0].providerID, DVRCORE_PROVIDER_ID);
    EXPECT_EQ(lines[1].text, "plugin b.so ipc ioctl returned " + std::to_string(GetParam().result) +
                                 " error " + std::to_string(GetParam().error));
}

// Either value alone counts as a failure: 3 with error 0, and 0 with error 5. The negative pair
// checks that both are logged as signed numbers.
INSTANTIATE_TEST_SUITE_P(Failures, IoctlFailureTest,
                         ::testing::Values(IoctlFailureCase{3, 0}, IoctlFailureCase{0, 5},
                                           IoctlFailureCase{-1, -22}));

TEST_F(PacketLoopTest, SuccessfulIoctlLogsNothingAtDetailLevel) {
    Feed(Packet(TargetOfSlot(5), 3));
    EXPECT_EQ(Recorder().Calls().size(), 1u);
    // Detail lines are switched on, so an empty log means that nothing was written, not that it
    // was filtered out.
    EXPECT_TRUE(core->Lines().empty());
}

// ---- stop ----

TEST_F(PacketLoopTest, StopThenMorePacketsInOneBufferAreAllHandled) {
    // A stop only sets a flag and the loop goes on, so the identity and the slot 9 packet behind
    // it still take effect. Stops are not forwarded, with or without a body, which leaves one
    // recorded call.
    Feed(Packet(0, IPC_STOP) + Packet(0, IPC_IDENTITY, "halvod") + Packet(TargetOfSlot(9), 5) +
         Packet(0, IPC_STOP, "ignored body"));
    EXPECT_TRUE(core->stopRequested);
    // A requested stop is kept apart from losing the parent.
    EXPECT_FALSE(core->parentLost);
    EXPECT_EQ(Recorder().Calls().size(), 1u);
    std::lock_guard<std::mutex> lock(core->queue.queueLock);
    EXPECT_EQ(core->parentFilename, "halvod");
    EXPECT_EQ(core->receiveCount, 0u);
}

// ---- lengths and partial packets ----

class BadLengthTest : public PacketLoopTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(BadLengthTest, DropsEverythingHeldAndTheNextReceiveStartsAfresh) {
    // A valid packet behind the bad header is dropped with it.
    std::string bytes = Header(GetParam(), TargetOfSlot(5), 3) + Packet(TargetOfSlot(5), 3);
    Feed(bytes);
    // Packets are found only by adding up lengths, so after a bad one there is no telling where
    // the next begins, and all held bytes go.
    EXPECT_EQ(core->receiveCount, 0u);
    EXPECT_TRUE(Recorder().Calls().empty());
    const std::vector<CapturedLine> lines = core->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, kBadLength);
    EXPECT_EQ(lines[0].level, 50u);

    // These bytes land at the start of the buffer. An exact match below shows that nothing of the
    // dropped data is left in front of them.
    Feed(Packet(TargetOfSlot(9), 3, "next"));
    const std::vector<IoctlCall> calls = Recorder().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].packet, Packet(TargetOfSlot(9), 3, "next"));
    EXPECT_EQ(core->Count(kBadLength), 1u);
}

// The valid range is 16, a bare header, to 65536, so 15 and 65537 are its nearest misses. A length
// of 0 would never advance the loop, and 0xFFFFFFFF would pass an upper bound check made on a
// signed value.
INSTANTIATE_TEST_SUITE_P(Lengths, BadLengthTest,
                         ::testing::Values(0u, 1u, 15u, 65537u, 70000u, 0xFFFFFFFFu));

TEST_F(PacketLoopTest, BadLengthAfterGoodPacketsDropsOnlyWhatFollows) {
    // A length of 8 is less than the header itself. The packet before it has already been
    // forwarded; the slot 9 packet after it is lost.
    Feed(Packet(TargetOfSlot(5), 3) + Header(8, 0, 3) + Packet(TargetOfSlot(9), 3));
    const std::vector<IoctlCall> calls = Recorder().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].plugin, "a");
    EXPECT_EQ(core->receiveCount, 0u);
    EXPECT_EQ(core->Count(kBadLength), 1u);
}

TEST_F(PacketLoopTest, LargestPacketIsHandled) {
    const std::string packet =
        Packet(TargetOfSlot(9), 3, std::string(DVRCORE_PACKET_MAX - 16, 'z'));
    // 65536 is also the size of the receive buffer, so the largest packet fills it exactly and
    // must start at its first byte.
    ASSERT_EQ(packet.size(), 65536u);
    Feed(packet);
    const std::vector<IoctlCall> calls = Recorder().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].packet, packet);
    EXPECT_EQ(core->receiveCount, 0u);
    EXPECT_TRUE(core->Lines().empty());
}

TEST_F(PacketLoopTest, PacketSplitAcrossTwoReceivesIsHandledOnce) {
    const std::string packet = Packet(TargetOfSlot(5), 3, std::string(100, 'p'));
    // A cut inside the header and one inside the body.
    for (size_t cut : {size_t{7}, size_t{40}}) {
        // Each cut expects exactly one call, so the calls of the previous cut have to go first.
        Recorder().Reset();
        Feed(packet.substr(0, cut));
        EXPECT_TRUE(Recorder().Calls().empty());
        // An unfinished packet is left as it came, whether the cut falls inside the 16-byte header
        // or after it.
        EXPECT_EQ(Held(), packet.substr(0, cut));
        Feed(packet.substr(cut));
        const std::vector<IoctlCall> calls = Recorder().Calls();
        ASSERT_EQ(calls.size(), 1u) << "cut at " << cut;
        EXPECT_EQ(calls[0].packet, packet);
        EXPECT_EQ(core->receiveCount, 0u);
    }
    EXPECT_TRUE(core->Lines().empty());
}

TEST_F(PacketLoopTest, UnfinishedPacketIsMovedToTheFront) {
    const std::string second = Packet(TargetOfSlot(9), 4, "second half");
    // The first packet takes 21 bytes. The 20 behind it are the second one's header and 4 of its
    // 11 body bytes, and the last 7 come with the next Feed.
    Feed(Packet(TargetOfSlot(5), 3, "first") + second.substr(0, 20));
    EXPECT_EQ(Recorder().Calls().size(), 1u);
    EXPECT_EQ(Held(), second.substr(0, 20));
    Feed(second.substr(20));
    const std::vector<IoctlCall> calls = Recorder().Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].packet, second);
    // The second packet first arrived at offset 21; being forwarded from the buffer's start shows
    // that it was moved, which leaves room for a packet of the largest size.
    EXPECT_EQ(calls[1].in.request.data, static_cast<void*>(core->receiveBuffer));
}

TEST_F(PacketLoopTest, ManySmallPacketsInOneBufferAreHandledInOrder) {
    std::string bytes;
    // Header-only packets of 16 bytes: 4096 of them make 65536 and fill the buffer exactly. Slots
    // alternate between 5 and 9, and the command carries the index, so order can be checked across
    // both plug-ins.
    for (uint32_t i = 0; i < 4096; ++i) bytes += Packet(TargetOfSlot(i % 2 ? 9 : 5), 100 + i);
    ASSERT_EQ(bytes.size(), ReceiveBufferSize);
    Feed(bytes);
    const std::vector<IoctlCall> calls = Recorder().Calls();
    ASSERT_EQ(calls.size(), 4096u);
    for (uint32_t i = 0; i < 4096; ++i) {
        ASSERT_EQ(
            ReadPacketHeader(reinterpret_cast<const uint8_t*>(calls[i].packet.data())).command,
            100 + i);
    }
    EXPECT_EQ(core->receiveCount, 0u);
}

// Arbitrary bytes from the parent, in arbitrary pieces: the loop always leaves a
// buffer that holds at most one unfinished packet, and never crashes.
TEST_F(PacketLoopTest, ArbitraryBytesLeaveOnlyAnUnfinishedPacketHeld) {
    // A fixed seed repeats the same sequence on each run with a given standard library, so a
    // failing round can be reproduced.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 2000; ++round) {
        // At least 1, because the round before asserted that the buffer is not full. The
        // distribution below needs its upper bound to be no less than 1.
        const size_t free = ReceiveBufferSize - core->receiveCount;
        const size_t size =
            std::uniform_int_distribution<size_t>(1, std::min<size_t>(free, 300))(random);
        std::string bytes(size, '\0');
        for (char& b : bytes) b = static_cast<char>(byte(random));
        if (round % 3 == 0 && size >= 16) {
            // Often a plausible header, so packets are also completed and handled.
            const uint32_t length = std::uniform_int_distribution<uint32_t>(16, 400)(random);
            // The length goes at the front of the new bytes, so it is read as a header only when
            // no unfinished packet is held. Up to 400 against pieces of at most 300 bytes means
            // some packets finish at once and others wait.
            std::memcpy(bytes.data(), &length, sizeof length);
        }
        Feed(bytes);
        // A full buffer could take no more bytes. It cannot occur, since a packet of the largest
        // valid length would be complete by then and already handled.
        ASSERT_LT(core->receiveCount, ReceiveBufferSize);
        // Below 16 bytes the header itself is unfinished, so there is no length to check yet.
        if (core->receiveCount >= 16) {
            const uint32_t length = ReadPacketHeader(core->receiveBuffer).length;
            ASSERT_TRUE(PacketLengthValid(length));
            // Holding length bytes or more would mean a complete packet that the loop should have
            // consumed.
            ASSERT_LT(core->receiveCount, length);
        }
    }
}

} // namespace
} // namespace parentlink_test
