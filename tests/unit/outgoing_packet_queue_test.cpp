// The writer's queue on its own: which part of the front packet goes next, what
// a completed send does to the queue, and who frees the buffers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/outgoing_packet_queue.h"

namespace {

using Next = OutgoingPacketQueue::Next;

OutgoingPacket Make(size_t length, uint32_t source = diagnostics::NoPlugin, char fill = 'x') {
    void* buffer = std::malloc(length == 0 ? 1 : length);
    std::memset(buffer, fill, length == 0 ? 1 : length);
    return OutgoingPacket{buffer, static_cast<int64_t>(length), source};
}

// One completed send and what must follow from it.
struct Step {
    bool failed;
    size_t bytes;
    Next next;
    size_t queuedAfter;
    size_t nextPartSize; // of the front packet after the step; 0 when none is queued
};

struct FinishCase {
    const char* name;
    std::vector<size_t> lengths; // packets queued, in order
    std::vector<Step> steps;
};

class OutgoingPacketQueueFinish : public ::testing::TestWithParam<FinishCase> {};

TEST_P(OutgoingPacketQueueFinish, StepsMoveTheQueueAsTheWriterExpects) {
    const FinishCase& c = GetParam();
    OutgoingPacketQueue queue;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
        EXPECT_EQ(queue.Append(Make(c.lengths[i], static_cast<uint32_t>(i))), i == 0)
            << "only the first packet finds the writer idle";
    }
    queue.Restart();
    size_t front = 0; // index of the packet at the front
    for (size_t s = 0; s < c.steps.size(); ++s) {
        const Step& step = c.steps[s];
        SCOPED_TRACE("step " + std::to_string(s));
        const OutgoingPacketQueue::Finished finished = queue.Finish(step.failed, step.bytes);
        EXPECT_EQ(finished.next, step.next);
        if (step.next != Next::Nothing) {
            EXPECT_EQ(finished.source, front) << "the finished packet's sender";
        }
        if (step.next == Next::NextPacket || step.next == Next::Failed) {
            ++front;
            EXPECT_EQ(queue.progress, 0u) << "the next packet starts from its first byte";
        }
        EXPECT_EQ(queue.size(), step.queuedAfter);
        if (step.nextPartSize != 0) {
            ASSERT_FALSE(queue.empty());
            const OutgoingPacketQueue::Part part = queue.NextPart();
            EXPECT_EQ(part.size, step.nextPartSize);
            EXPECT_EQ(part.start,
                      static_cast<const uint8_t*>(queue.packets.front().buffer) + queue.progress);
        }
    }
    queue.FreeAll();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.progress, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutgoingPacketQueueFinish,
    ::testing::Values(
        FinishCase{"WholeSendsInOrder",
                   {100, 200},
                   {{false, 100, Next::NextPacket, 1, 200}, {false, 200, Next::NextPacket, 0, 0}}},
        // The socket took less than the part: the rest of the same packet follows.
        FinishCase{"PartialSendsFinishTheSamePacket",
                   {100, 50},
                   {{false, 30, Next::SamePacket, 2, 70},
                    {false, 69, Next::SamePacket, 2, 1},
                    {false, 1, Next::NextPacket, 1, 50}}},
        FinishCase{
            "LargePacketInMessagesOfAtMost65536",
            {70000, 16},
            {{false, 65536, Next::SamePacket, 2, 4464}, {false, 4464, Next::NextPacket, 1, 16}}},
        // A send of nothing ends the packet (an empty packet is one empty message).
        FinishCase{"EmptySendEndsThePacket",
                   {0, 16, 16},
                   {{false, 0, Next::NextPacket, 2, 16}, {false, 0, Next::NextPacket, 1, 16}}},
        FinishCase{"FailureDropsTheFrontPacketOnly",
                   {100, 16, 16},
                   {{false, 40, Next::SamePacket, 3, 60}, {true, 0, Next::Failed, 2, 16}}},
        FinishCase{"FailureOfTheLastPacketEmptiesTheQueue", {100}, {{true, 0, Next::Failed, 0, 0}}},
        // A completion after everything was finished (or freed) changes nothing.
        FinishCase{"CompletionWithNothingQueued",
                   {16},
                   {{false, 16, Next::NextPacket, 0, 0}, {false, 16, Next::Nothing, 0, 0}}}),
    [](const ::testing::TestParamInfo<FinishCase>& param) {
        return std::string(param.param.name);
    });

TEST(OutgoingPacketQueue, PartsFollowTheBytesOfThePacket) {
    OutgoingPacketQueue queue;
    std::string bytes(140000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
    OutgoingPacket packet = Make(bytes.size());
    std::memcpy(packet.buffer, bytes.data(), bytes.size());
    ASSERT_TRUE(queue.Append(packet));
    queue.Restart();
    std::string sent;
    std::vector<size_t> sizes;
    for (;;) {
        const OutgoingPacketQueue::Part part = queue.NextPart();
        // Taken a little at a time, as a socket short of room would.
        const size_t taken = part.size > 1000 ? part.size - 1000 : part.size;
        sent.append(reinterpret_cast<const char*>(part.start), taken);
        sizes.push_back(part.size);
        if (queue.Finish(false, taken).next != Next::SamePacket) break;
    }
    EXPECT_EQ(sent, bytes);
    ASSERT_GE(sizes.size(), 3u);
    EXPECT_EQ(sizes[0], 65536u) << "never more than one message's worth";
    EXPECT_EQ(sizes[1], 65536u);
    EXPECT_TRUE(queue.empty());
}

// Which messages may go in one call: whole packets of one message each behind
// a front part that ends its packet, never more than asked for.
struct NextPartsCase {
    const char* name;
    std::vector<size_t> lengths;
    uint64_t progress; // of the front packet
    size_t most;
    std::vector<size_t> sizes; // of the parts returned
};

class OutgoingPacketQueueNextParts : public ::testing::TestWithParam<NextPartsCase> {};

TEST_P(OutgoingPacketQueueNextParts, GathersWholePacketsBehindTheFront) {
    const NextPartsCase& c = GetParam();
    OutgoingPacketQueue queue;
    for (size_t length : c.lengths) queue.Append(Make(length));
    queue.progress = c.progress;
    std::vector<OutgoingPacketQueue::Part> parts(c.most);
    const size_t count = queue.NextParts(parts.data(), c.most);
    ASSERT_EQ(count, c.sizes.size());
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(parts[i].size, c.sizes[i]) << "part " << i;
        const auto* start = static_cast<const uint8_t*>(queue.packets[i].buffer);
        EXPECT_EQ(parts[i].start, i == 0 ? start + c.progress : start) << "part " << i;
    }
    queue.FreeAll();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutgoingPacketQueueNextParts,
    ::testing::Values(NextPartsCase{"OnePacket", {100}, 0, 8, {100}},
                      NextPartsCase{
                          "WholePacketsInOrder", {16, 4096, 65536}, 0, 8, {16, 4096, 65536}},
                      NextPartsCase{"NoMoreThanAsked", {16, 17, 18, 19}, 0, 3, {16, 17, 18}},
                      NextPartsCase{"RestOfAPartlySentFront", {100, 16}, 40, 8, {60, 16}},
                      // The front's part does not end it: its next part comes first.
                      NextPartsCase{"LargeFrontAlone", {70000, 16}, 0, 8, {65536}},
                      NextPartsCase{"LastPartOfALargeFront", {70000, 16}, 65536, 8, {4464, 16}},
                      NextPartsCase{"StopsBeforeALargePacket", {16, 16, 70000, 16}, 0, 8, {16, 16}},
                      NextPartsCase{"EmptyPackets", {0, 0}, 0, 8, {0, 0}}),
    [](const ::testing::TestParamInfo<NextPartsCase>& param) {
        return std::string(param.param.name);
    });

} // namespace
