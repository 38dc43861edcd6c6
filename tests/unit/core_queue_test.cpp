// The core event queue on its own: the main loop's takes keep the one arrival
// order of all senders, nothing is queued once the stop has been seen, and a
// record pushed while the main loop goes to sleep still wakes it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/event_queue.h"

namespace {

_EventParmsIn Record(uint64_t sender, uint64_t sequence) {
    _EventParmsIn record{};
    record.providerID = sender;
    record.requestID = sequence;
    return record;
}

// Every record the consumer takes until Take reports the queue drained.
std::vector<_EventParmsIn> TakeUntilDrained(CoreQueue& queue, const std::atomic<bool>& stop) {
    std::vector<_EventParmsIn> taken;
    EventBatch batch;
    while (queue.Take(batch, stop)) {
        EXPECT_FALSE(batch.empty());
        for (const _EventParmsIn& record : batch) taken.push_back(record);
    }
    EXPECT_TRUE(batch.empty());
    return taken;
}

void SetStop(CoreQueue& queue, std::atomic<bool>& stop) {
    {
        std::lock_guard<std::mutex> lock(queue.queueLock);
        stop = true;
    }
    queue.queueCondition.notify_all();
}

// Takes on this thread while the senders run; stops the queue once they end.
std::vector<_EventParmsIn> TakeWhileSendersRun(CoreQueue& queue, std::atomic<bool>& stop,
                                               std::vector<std::thread>& senders) {
    std::thread stopper([&] {
        for (std::thread& sender : senders) sender.join();
        SetStop(queue, stop);
    });
    std::vector<_EventParmsIn> taken = TakeUntilDrained(queue, stop);
    stopper.join();
    return taken;
}

// Senders take turns at a shared sequence, so the order the records arrived in
// is known; the consumer takes them in batches of whatever size the race makes,
// across many blocks.
TEST(CoreQueueTest, TakesKeepOneArrivalOrderAcrossSenders) {
    constexpr int Senders = 4;
    constexpr uint64_t PerSender = 3000;
    CoreQueue queue;
    std::atomic<bool> stop{false};
    std::mutex turn;
    uint64_t next = 0;
    std::vector<std::thread> senders;
    for (int s = 0; s < Senders; ++s) {
        senders.emplace_back([&, s] {
            for (uint64_t i = 0; i < PerSender; ++i) {
                std::lock_guard<std::mutex> hold(turn);
                ASSERT_EQ(queue.Push(Record(static_cast<uint64_t>(s), next), stop),
                          CoreQueue::Pushed::Queued);
                ++next;
            }
        });
    }
    const std::vector<_EventParmsIn> taken = TakeWhileSendersRun(queue, stop, senders);
    ASSERT_EQ(taken.size(), Senders * PerSender);
    for (size_t i = 0; i < taken.size(); ++i) {
        ASSERT_EQ(taken[i].requestID, i) << "record " << i << " out of order";
    }
}

// Senders that do not take turns: each one's records still come in its order,
// and none is lost or doubled.
TEST(CoreQueueTest, TakesKeepEachSendersOrder) {
    constexpr int Senders = 3;
    constexpr uint64_t PerSender = 20000;
    CoreQueue queue;
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int s = 0; s < Senders; ++s) {
        senders.emplace_back([&, s] {
            for (uint64_t i = 0; i < PerSender; ++i) {
                ASSERT_EQ(queue.Push(Record(static_cast<uint64_t>(s), i), stop),
                          CoreQueue::Pushed::Queued);
            }
        });
    }
    const std::vector<_EventParmsIn> taken = TakeWhileSendersRun(queue, stop, senders);
    ASSERT_EQ(taken.size(), Senders * PerSender);
    std::vector<uint64_t> expected(Senders, 0);
    for (const _EventParmsIn& record : taken) {
        ASSERT_EQ(record.requestID, expected[record.providerID]++)
            << "sender " << record.providerID;
    }
}

// The stop is tested under the queue lock: a record pushed after it is refused,
// and every record accepted before it is taken before the queue reports drained.
// Senders race the stop; what they were told must match what the consumer got.
TEST(CoreQueueTest, NothingSlipsPastTheStop) {
    for (int round = 0; round < 20; ++round) {
        CoreQueue queue;
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> accepted{0};
        std::atomic<bool> refused{false};
        std::vector<std::thread> senders;
        for (int s = 0; s < 2; ++s) {
            senders.emplace_back([&, s] {
                for (uint64_t i = 0;; ++i) {
                    const CoreQueue::Pushed pushed =
                        queue.Push(Record(static_cast<uint64_t>(s), i), stop);
                    if (pushed == CoreQueue::Pushed::Stopped) {
                        refused = true;
                        return;
                    }
                    ASSERT_EQ(pushed, CoreQueue::Pushed::Queued);
                    ++accepted;
                }
            });
        }
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
            SetStop(queue, stop);
        });
        const size_t taken = TakeUntilDrained(queue, stop).size();
        // The queue said drained; senders still running after this are refused.
        for (std::thread& sender : senders) sender.join();
        stopper.join();
        EXPECT_TRUE(refused);
        EXPECT_EQ(taken, accepted.load()) << "round " << round;
        EXPECT_EQ(queue.Waiting(), 0u) << "round " << round;
        EXPECT_EQ(queue.Push(Record(0, 0), stop), CoreQueue::Pushed::Stopped);
        EXPECT_EQ(queue.Waiting(), 0u) << "round " << round;
    }
}

// One record at a time, each sent when the consumer has just taken the last:
// the pushes land in every phase of the consumer's way to sleep (the brief
// look, the test under the lock, the wait). A lost wake-up leaves a record
// untaken and the sender waiting in vain.
TEST(CoreQueueTest, PushAsTheMainLoopGoesToSleepWakesIt) {
    constexpr uint64_t Records = 4000;
    CoreQueue queue;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> taken{0};
    std::thread consumer([&] {
        EventBatch batch;
        while (queue.Take(batch, stop)) taken += batch.size();
    });
    bool lost = false;
    for (uint64_t i = 0; i < Records && !lost; ++i) {
        // From no delay to well past the consumer's brief look before it sleeps.
        const auto delay = std::chrono::microseconds((i * 7) % 60);
        const auto until = std::chrono::steady_clock::now() + delay;
        while (std::chrono::steady_clock::now() < until) {
        }
        ASSERT_EQ(queue.Push(Record(0, i), stop), CoreQueue::Pushed::Queued);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (taken.load() != i + 1) {
            if (std::chrono::steady_clock::now() > deadline) {
                lost = true;
                break;
            }
            std::this_thread::yield();
        }
        EXPECT_FALSE(lost) << "record " << i << " never taken";
    }
    SetStop(queue, stop);
    consumer.join();
    if (!lost) {
        EXPECT_EQ(taken.load(), Records);
    }
}

// Records that no main loop will deliver: FreeAll frees their payloads (the
// sanitizer and leak builds see a miss) and leaves the queue empty and usable.
TEST(CoreQueueTest, FreeAllFreesEveryPayloadAndEmptiesTheQueue) {
    CoreQueue queue;
    std::atomic<bool> stop{false};
    for (uint64_t i = 0; i < 3 * EventBlock::Capacity + 1; ++i) {
        _EventParmsIn record = Record(0, i);
        record.data = std::malloc(16);
        record.length = 16;
        ASSERT_EQ(queue.Push(record, stop), CoreQueue::Pushed::Queued);
    }
    EXPECT_EQ(queue.Waiting(), 3 * EventBlock::Capacity + 1);
    queue.FreeAll();
    EXPECT_EQ(queue.Waiting(), 0u);
    ASSERT_EQ(queue.Push(Record(0, 7), stop), CoreQueue::Pushed::Queued);
    SetStop(queue, stop);
    const std::vector<_EventParmsIn> taken = TakeUntilDrained(queue, stop);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].requestID, 7u);
}

// A take may end inside a block that senders go on filling. What is taken and
// delivered is not freed again; only the records after the main loop's place
// are queued still, for FreeAll and for the next take.
TEST(CoreQueueTest, TakeInsideABlockLeavesTheRestQueued) {
    CoreQueue queue;
    std::atomic<bool> stop{false};
    constexpr uint64_t First = EventBlock::Capacity + 5; // ends inside the second block
    constexpr uint64_t Then = EventBlock::Capacity;      // fills it and starts a third
    uint64_t next = 0;
    auto push = [&](uint64_t count) {
        for (uint64_t i = 0; i < count; ++i) {
            _EventParmsIn record = Record(0, next++);
            record.data = std::malloc(8);
            ASSERT_EQ(queue.Push(record, stop), CoreQueue::Pushed::Queued);
        }
    };
    push(First);
    {
        EventBatch batch;
        ASSERT_TRUE(queue.Take(batch, stop));
        ASSERT_EQ(batch.size(), First);
        uint64_t expected = 0;
        for (const _EventParmsIn& record : batch) {
            EXPECT_EQ(record.requestID, expected++);
            std::free(record.data);
        }
        EXPECT_EQ(expected, First);
        EXPECT_EQ(queue.Waiting(), 0u);
        push(Then);
        EXPECT_EQ(queue.Waiting(), Then);
        ASSERT_TRUE(queue.Take(batch, stop));
        ASSERT_EQ(batch.size(), Then);
        for (const _EventParmsIn& record : batch) {
            EXPECT_EQ(record.requestID, expected++);
            std::free(record.data);
        }
        push(3); // after the batch's place, in the block it ends in
    }
    EXPECT_EQ(queue.Waiting(), 3u);
    std::vector<uint64_t> left;
    {
        std::lock_guard<std::mutex> lock(queue.queueLock);
        queue.ForEach([&left](const _EventParmsIn& record) { left.push_back(record.requestID); });
    }
    EXPECT_EQ(left, (std::vector<uint64_t>{First + Then, First + Then + 1, First + Then + 2}));
    queue.FreeAll();
    EXPECT_EQ(queue.Waiting(), 0u);
}

// A drained queue serves a main loop started again (the stop cleared), and one
// that slept in between, as a new one.
TEST(CoreQueueTest, ADrainedQueueServesTheNextMainLoop) {
    CoreQueue queue;
    std::atomic<bool> stop{false};
    for (uint64_t round = 0; round < 3; ++round) {
        stop = false;
        std::vector<std::thread> senders;
        senders.emplace_back([&] {
            for (uint64_t i = 0; i < 3 * EventBlock::Capacity; ++i) {
                ASSERT_EQ(queue.Push(Record(round, i), stop), CoreQueue::Pushed::Queued);
                // Now and then long enough for the main loop to go to sleep.
                if (i % 40 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        const std::vector<_EventParmsIn> taken = TakeWhileSendersRun(queue, stop, senders);
        ASSERT_EQ(taken.size(), 3 * EventBlock::Capacity) << "round " << round;
        for (size_t i = 0; i < taken.size(); ++i) {
            EXPECT_EQ(taken[i].providerID, round);
            EXPECT_EQ(taken[i].requestID, i);
        }
        EXPECT_EQ(queue.Waiting(), 0u);
    }
}

} // namespace
