// Many producers, two subscribers: nothing lost, each producer's order kept,
// nothing leaked.
#include <gtest/gtest.h>

#include <cstring>

#include "router_test_support.h"

namespace router_test {
namespace {

constexpr int Producers = 4;
// Four producers make 800,000 events for each matching subscriber.
constexpr uint32_t EventsPerProducer = 200'000;
// Producer p sends as this value plus p, which lets a receiver check the sender against the stamp.
constexpr uint64_t FirstProducerID = 0x100000;

// The whole payload of an event: who sent it and its place in that producer's sequence, counted
// from 0.
struct Stamp {
    uint32_t producer;
    uint32_t sequence;
};

// What one subscriber saw; Write runs on the main loop's thread only.
struct Tally {
    // The sequence number expected next from each producer.
    uint32_t next[Producers] = {};
    uint64_t received = 0;
    uint64_t outOfOrder = 0;
    // Also counts payloads that are null, of the wrong length or stamped with an unknown producer.
    uint64_t wrongSender = 0;
};

// Global because CountWrite has no captures to reach them through; the test resets them before
// use.
Tally tallies[2];

// One instance per subscriber, with N choosing its tally.
template <size_t N> int32_t CountWrite(_WriteParmsIn* in, _WriteParmsOut*) {
    Tally& tally = tallies[N];
    Stamp stamp;
    if (in->length != sizeof stamp || in->data == nullptr) {
        ++tally.wrongSender;
        return 1;
    }
    std::memcpy(&stamp, in->data, sizeof stamp);
    // The range check must come before the stamp is used as an index into next.
    if (stamp.producer >= Producers || in->providerID != FirstProducerID + stamp.producer) {
        ++tally.wrongSender;
        return 1;
    }
    // Expectation resumes from what arrived, so one gap counts once: expecting 5 and getting 7
    // adds one, then 8 is expected.
    tally.outOfOrder += stamp.sequence != tally.next[stamp.producer];
    tally.next[stamp.producer] = stamp.sequence + 1;
    ++tally.received;
    return 0;
}

using MainLoopLoadTest = RouterTest;

TEST_F(MainLoopLoadTest, FourProducersTwoSubscribersLoseNothing) {
    tallies[0] = Tally{};
    tallies[1] = Tally{};
    fakePlugins[0].write = CountWrite<0>;
    fakePlugins[1].write = CountWrite<1>;
    AddPlugin(*core, 0, {.systemID = 0x10000, .masks = 0x4, .wantsWrite = true});
    AddPlugin(*core, 1, {.systemID = 0x20000, .masks = AllKeys, .wantsWrite = true});
    // Subscribed to nothing these producers send.
    AddPlugin(*core, 2, {.systemID = 0x30000, .masks = 0x8, .wantsWrite = true});
    std::atomic<uint64_t> unsubscribedWrites{0};
    fakePlugins[2].write = [&](_WriteParmsIn*, _WriteParmsOut*) {
        ++unsubscribedWrites;
        return 0;
    };

    std::atomic<uint64_t> refused{0};
    // The main loop occupies this thread, so producers are started and joined on another. The stop
    // waits for all of them, as sends after it would be refused.
    std::thread coordinator([&] {
        std::vector<std::thread> producers;
        for (uint32_t p = 0; p < Producers; ++p) {
            // p is copied because the loop variable changes while the threads run.
            producers.emplace_back([&, p] {
                for (uint32_t i = 0; i < EventsPerProducer; ++i) {
                    // Gone after each pass, possibly with its event still queued, so this relies
                    // on Send copying the payload.
                    const Stamp stamp{p, i};
                    if (Send(*core, FirstProducerID + p, EVENT_CLASS_3, 0x4, &stamp,
                             sizeof stamp) != EVENT_RESULT_OK) {
                        ++refused;
                    }
                }
            });
        }
        for (std::thread& producer : producers) producer.join();
        core->RequestStop();
    });
    core->RunMainLoop();
    coordinator.join();

    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(unsubscribedWrites, 0u);
    for (const Tally& tally : tallies) {
        // The full count with nothing out of order rules out both lost and repeated events.
        EXPECT_EQ(tally.received, uint64_t{Producers} * EventsPerProducer);
        EXPECT_EQ(tally.outOfOrder, 0u);
        EXPECT_EQ(tally.wrongSender, 0u);
        for (uint32_t next : tally.next) EXPECT_EQ(next, EventsPerProducer);
    }
    EXPECT_EQ(QueueSize(*core), 0u);
    EXPECT_TRUE(core->payloadHolders.holders.empty());
}

} // namespace
} // namespace router_test
