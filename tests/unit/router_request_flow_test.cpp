// Requests: data for a request comes only from the event thread delivering it,
// stops once the request is cancelled, and waits for the release of its
// previous payload.
#include <gtest/gtest.h>

#include <future>

#include "router_test_support.h"

namespace router_test {
namespace {

constexpr uint64_t Reader = 0x30000;

using RequestFlowTest = RouterTest;

TEST_F(RequestFlowTest, CancelRefusesTheThreadsNextDataAndANewDeliveryClearsTheMark) {
    std::promise<void> cancelled;
    std::shared_future<void> cancelledSeen = cancelled.get_future().share();
    std::atomic<int> deliveries{0};
    std::atomic<int> before{-100}, after{-100}, again{-100};
    fakePlugins[0].read = [&](_ReadParmsIn* in, _ReadParmsOut*) {
        if (deliveries++ == 0) {
            before = SendText(*core, Reader, EVENT_CLASS_1, "before", in->requestID);
            if (cancelledSeen.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                return 1;
            }
            after = SendText(*core, Reader, EVENT_CLASS_1, "after", in->requestID);
        } else {
            again = SendText(*core, Reader, EVENT_CLASS_1, "again", in->requestID);
        }
        return 0;
    };
    AddPlugin(*core, 0, {.systemID = Reader, .wantsReader = true});

    ASSERT_EQ(Send(*core, 0, EVENT_CLASS_1, 0, nullptr, 0, 7), EVENT_RESULT_OK);
    ASSERT_TRUE(WaitUntil([&] { return before != -100; }));
    EXPECT_EQ(Send(*core, 0, EVENT_CANCEL, 0, nullptr, 0, 7), EVENT_RESULT_OK);
    EXPECT_EQ(core->routerTables.cancelledRequests.count(7), 1u);
    cancelled.set_value();
    core->WaitForEventThreads();
    EXPECT_EQ(before, EVENT_RESULT_OK);
    EXPECT_EQ(after, EVENT_RESULT_REFUSED);
    std::vector<_EventParmsIn> queued = TakeQueue(*core);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(PayloadText(queued[0].data, queued[0].length), "before");
    std::free(queued[0].data);

    // A new delivery of request 7 takes the cancellation back.
    ASSERT_EQ(Send(*core, 0, EVENT_CLASS_1, 0, nullptr, 0, 7), EVENT_RESULT_OK);
    core->WaitForEventThreads();
    EXPECT_EQ(again, EVENT_RESULT_OK);
    EXPECT_TRUE(core->routerTables.cancelledRequests.empty());
    EXPECT_EQ(QueueSize(*core), 1u);
}

TEST_F(RequestFlowTest, CancelOfAnotherRequestLeavesThisOneAlone) {
    std::atomic<int> result{-100};
    fakePlugins[0].read = [&](_ReadParmsIn* in, _ReadParmsOut*) {
        result = SendText(*core, Reader, EVENT_CLASS_1, "data", in->requestID);
        return 0;
    };
    AddPlugin(*core, 0, {.systemID = Reader, .wantsReader = true});
    ASSERT_EQ(Send(*core, 0, EVENT_CANCEL, 0, nullptr, 0, 8), EVENT_RESULT_OK);
    ASSERT_EQ(Send(*core, 0, EVENT_CANCEL, 0, nullptr, 0, 8), EVENT_RESULT_OK); // no duplicate
    ASSERT_EQ(Send(*core, 0, EVENT_CLASS_1, 0, nullptr, 0, 7), EVENT_RESULT_OK);
    core->WaitForEventThreads();
    EXPECT_EQ(result, EVENT_RESULT_OK);
    EXPECT_EQ(core->routerTables.cancelledRequests, std::set<uint64_t>{8});
}

struct OutsiderCase {
    const char* name;
    bool cancelled;
    bool withPayload;
};

class RequestFromOutsiderTest : public RouterTest,
                                public ::testing::WithParamInterface<OutsiderCase> {};

// A thread that is not delivering a request (a plug-in's own thread, its reader
// or worker) may not send data for one, cancelled or not.
TEST_P(RequestFromOutsiderTest, IsRefused) {
    if (GetParam().cancelled) Send(*core, 0, EVENT_CANCEL, 0, nullptr, 0, 7);
    const std::string text = "data";
    std::atomic<int> fromOwnThread{-100};
    std::thread([&] {
        fromOwnThread = GetParam().withPayload
                            ? SendText(*core, Reader, EVENT_CLASS_1, text, 7)
                            : Send(*core, Reader, EVENT_CLASS_1, 0, nullptr, 0, 7);
    }).join();
    EXPECT_EQ(fromOwnThread, EVENT_RESULT_REFUSED);
    EXPECT_EQ(QueueSize(*core), 0u);
    // The same event without a request is an ordinary event.
    EXPECT_EQ(SendText(*core, Reader, EVENT_CLASS_1, text), EVENT_RESULT_OK);
    EXPECT_EQ(QueueSize(*core), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestFromOutsiderTest,
                         ::testing::Values(OutsiderCase{"NeverCancelled", false, true},
                                           OutsiderCase{"Cancelled", true, true},
                                           OutsiderCase{"NoPayload", false, false}),
                         [](const ::testing::TestParamInfo<OutsiderCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(RequestFlowTest, EventWithARequestAndNoPayloadIsQueuedWithoutWaiting) {
    std::atomic<int> first{-100}, empty{-100};
    fakePlugins[0].read = [&](_ReadParmsIn* in, _ReadParmsOut*) {
        first = SendText(*core, Reader, EVENT_CLASS_1, "payload", in->requestID);
        // The first payload is still pending: nobody has released it.
        empty = Send(*core, Reader, EVENT_CLASS_1, 0, nullptr, 0, in->requestID);
        return 0;
    };
    AddPlugin(*core, 0, {.systemID = Reader, .wantsReader = true});
    ASSERT_EQ(Send(*core, 0, EVENT_CLASS_1, 0, nullptr, 0, 3), EVENT_RESULT_OK);
    core->WaitForEventThreads();
    EXPECT_EQ(first, EVENT_RESULT_OK);
    EXPECT_EQ(empty, EVENT_RESULT_OK);
    std::vector<_EventParmsIn> queued = TakeQueue(*core);
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(PayloadText(queued[0].data, queued[0].length), "payload");
    EXPECT_EQ(queued[1].data, nullptr);
    EXPECT_EQ(queued[1].length, 0);
    EXPECT_EQ(queued[1].requestID, 3u);
    std::free(queued[0].data);
}

struct StopBeforeAppendCase {
    const char* name;
    bool eventThread; // data for a request, from the event thread delivering it
};

class StopBeforeAppendTest : public RouterTest,
                             public ::testing::WithParamInterface<StopBeforeAppendCase> {};

// The stop comes while the sender waits for the queue lock, after it passed the
// first look at the stop flag. Once the main loop has seen the stop and an empty
// queue it is gone, so the event is refused there, and its pending mark undone.
TEST_P(StopBeforeAppendTest, IsRefusedUnderTheQueueLock) {
    std::atomic<int> result{-100};
    std::atomic<bool> markLeft{true};
    auto sendData = [&](uint64_t requestID) {
        result = SendText(*core, Reader, EVENT_CLASS_1, "late", requestID);
    };
    fakePlugins[0].read = [&](_ReadParmsIn* in, _ReadParmsOut*) {
        sendData(in->requestID);
        ThreadRecord* record = nullptr;
        {
            std::lock_guard<std::mutex> lock(core->routerTables.mutex);
            record = core->routerTables.threadRecords.at(pthread_self()).get();
        }
        std::lock_guard<std::mutex> lock(record->mutex);
        markLeft = record->pending != nullptr;
        return 0;
    };
    AddPlugin(*core, 0, {.systemID = Reader, .wantsReader = true});

    std::thread sender;
    {
        std::unique_lock<std::mutex> lock(core->queue.queueLock);
        if (GetParam().eventThread) {
            ASSERT_EQ(Send(*core, 0, EVENT_CLASS_1, 0, nullptr, 0, 4), EVENT_RESULT_OK);
        } else {
            sender = std::thread([&] { sendData(0); });
        }
        GiveThreadsTime();          // the sender is now blocked on the queue lock
        core->stopRequested = true; // set under the queue lock, as the stop is
    }
    if (sender.joinable()) sender.join();
    ASSERT_TRUE(WaitUntil([&] { return result != -100; }));
    core->WaitForEventThreads();
    EXPECT_EQ(result, EVENT_RESULT_REFUSED);
    EXPECT_EQ(QueueSize(*core), 0u);
    if (GetParam().eventThread) {
        EXPECT_FALSE(markLeft);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StopBeforeAppendTest,
                         ::testing::Values(StopBeforeAppendCase{"OrdinarySender", false},
                                           StopBeforeAppendCase{"RequestData", true}),
                         [](const ::testing::TestParamInfo<StopBeforeAppendCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(RequestFlowTest, ThreadRecordsExistOnlyWhileReadRuns) {
    std::atomic<size_t> recordsDuringRead{0};
    fakePlugins[0].read = [&](_ReadParmsIn*, _ReadParmsOut*) {
        std::lock_guard<std::mutex> lock(core->routerTables.mutex);
        recordsDuringRead = core->routerTables.threadRecords.count(pthread_self());
        return 0;
    };
    AddPlugin(*core, 0, {.systemID = Reader, .wantsReader = true});
    ASSERT_EQ(Send(*core, 0, EVENT_CLASS_1), EVENT_RESULT_OK);
    core->WaitForEventThreads();
    EXPECT_EQ(recordsDuringRead, 1u);
    std::lock_guard<std::mutex> lock(core->routerTables.mutex);
    EXPECT_TRUE(core->routerTables.threadRecords.empty());
}

TEST_F(RequestFlowTest, RegisterEventThreadKeepsOneRecordPerThread) {
    const pthread_t self = pthread_self();
    core->RegisterEventThread(self, true);
    ThreadRecord* record = core->routerTables.threadRecords.at(self).get();
    int payload = 0;
    record->pending = &payload;
    core->RegisterEventThread(self, true); // already there: unchanged
    EXPECT_EQ(core->routerTables.threadRecords.at(self).get(), record);
    EXPECT_EQ(record->pending, &payload);
    core->WakeWaitingSenders(nullptr); // matches nothing
    EXPECT_EQ(record->pending, &payload);
    core->WakeWaitingSenders(&payload);
    EXPECT_EQ(record->pending, nullptr);
    core->RegisterEventThread(self, false);
    core->RegisterEventThread(self, false); // gone already: nothing
    EXPECT_TRUE(core->routerTables.threadRecords.empty());
}

} // namespace
} // namespace router_test
