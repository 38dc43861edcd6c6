// Allocation failures inside the router: each way in that allocates is swept
// over the allocation that fails (the first, the second, ... until the call
// makes no more). Nothing is thrown out; the event is either accepted as usual
// or answered -1 with every change it made undone.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "allocation_failure.h"
#include "events/stream_gate.h"
#include "router_test_support.h"

namespace router_test {
namespace {

using allocation_failure::ScopedFailure;

constexpr uint64_t Sender = 0x10000;
constexpr uint64_t Reader = 0x30000;
constexpr uint64_t RequestID = 9;
constexpr size_t MaxSweep = 200;

struct Attempt {
    bool failed = false; // the chosen allocation was made, and failed
    int32_t result = -100;
};

// The router without any test helper around it: nothing here may allocate
// while a failure is armed except the router itself.
int32_t RawSend(dvrcore& core, _EventParmsIn event) {
    _EventParmsOut out{sizeof out, 1, 0};
    core.PluginEvent(&event, &out);
    return out.result;
}

bool StreamRunning(dvrcore& core, uint64_t providerID) {
    return core.streamTable.Running(providerID);
}

// Public: the cases of the table below are plain functions.
class NoMemoryTest : public RouterTest {
  public:
    TestCore& Core() { return *core; }

    // A new core for the next allocation of the sweep.
    void Fresh() {
        ASSERT_TRUE(EventThreadsEnded());
        FreeQueue(*core);
        core.reset();
        ClosePeer();
        for (FakePlugin& plugin : fakePlugins) plugin = FakePlugin{};
        core = std::make_unique<TestCore>();
        readResult = -100;
        readFailed = false;
        pendingAfterSend = nullptr;
        reads = 0;
    }

    bool EventThreadsEnded() {
        return WaitUntil([this] {
            std::lock_guard<std::mutex> lock(core->routerTables.mutex);
            return core->routerTables.eventThreadsRunning == 0;
        });
    }

    void OpenParentLink() {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        peer = fds[1];
        core->parentSocket.assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0), fds[0]);
    }

    void ClosePeer() {
        if (peer >= 0) close(peer);
        peer = -1;
    }

    size_t OutboxSize() { return core->parentOutbox.Waiting(); }

    bool JobPosted() { return core->parentOutbox.JobPosted(); }

    int peer = -1;
    // Seen by an event thread's Read.
    std::atomic<int32_t> readResult{-100};
    std::atomic<bool> readFailed{false};
    std::atomic<void*> pendingAfterSend{nullptr};
    std::atomic<int> reads{0};

  protected:
    void TearDown() override {
        RouterTest::TearDown();
        ClosePeer();
    }
};

struct NoMemoryCase {
    const char* name;
    void (*prepare)(NoMemoryTest&, size_t n); // not armed, except inside hooks it sets
    Attempt (*attempt)(NoMemoryTest&, size_t n);
    int32_t accepted;
    // What must hold once the attempt answered `result` (accepted or -1).
    void (*check)(NoMemoryTest&, int32_t result);
};

void NothingToPrepare(NoMemoryTest&, size_t) {}

template <typename Send> Attempt Armed(size_t n, Send send) {
    Attempt attempt;
    {
        ScopedFailure failure(n);
        attempt.result = send();
        attempt.failed = failure.Failed();
    }
    return attempt;
}

const char Bytes[] = "payload bytes";

Attempt SendOrdinary(NoMemoryTest& t, size_t n) {
    const _EventParmsIn event = MakeEvent(Sender, EVENT_CLASS_1, 0, Bytes, sizeof Bytes);
    return Armed(n, [&] { return RawSend(t.Core(), event); });
}

void CheckQueued(NoMemoryTest& t, int32_t result) {
    EXPECT_EQ(QueueSize(t.Core()), result == EVENT_RESULT_OK ? 1u : 0u);
}

Attempt SendStreamStart(NoMemoryTest& t, size_t n) {
    _EventParmsIn event = MakeEvent(Sender, EVENT_CLASS_0, EVENT_FLAG_STREAM, Bytes, sizeof Bytes);
    event.streamStart = 1;
    return Armed(n, [&] { return RawSend(t.Core(), event); });
}

void CheckStream(NoMemoryTest& t, int32_t result) {
    CheckQueued(t, result);
    // Refused: the stream is not left running on an event that never went out.
    EXPECT_EQ(StreamRunning(t.Core(), Sender), result == EVENT_RESULT_OK);
}

Attempt SendLogLine(NoMemoryTest& t, size_t n) {
    static const char text[] = "camera lost";
    _EventParmsIn event = MakeEvent(Sender, EVENT_LOG, EVENT_FLAGS_CORE_LOG, text, sizeof text);
    event.level = 50;
    return Armed(n, [&] { return RawSend(t.Core(), event); });
}

void CheckLogLine(NoMemoryTest& t, int32_t result) {
    CheckQueued(t, result);
    // Printed before it is queued: a refused line may have been printed.
    const size_t printed = t.Core().CountLines("camera lost");
    if (result == EVENT_RESULT_OK) {
        EXPECT_EQ(printed, 1u);
    } else {
        EXPECT_LE(printed, 1u);
    }
}

Attempt SendCancel(NoMemoryTest& t, size_t n) {
    const _EventParmsIn event = MakeEvent(0, EVENT_CANCEL, 0, nullptr, 0, RequestID);
    return Armed(n, [&] { return RawSend(t.Core(), event); });
}

void CheckCancel(NoMemoryTest& t, int32_t result) {
    std::lock_guard<std::mutex> lock(t.Core().routerTables.mutex);
    EXPECT_EQ(t.Core().routerTables.cancelledRequests.count(RequestID),
              result == EVENT_RESULT_OK ? 1u : 0u);
}

// A reader with a name too long for the short-string buffer: the list of
// receivers then allocates for it.
void AddCountingReader(NoMemoryTest& t, size_t) {
    fakePlugins[0].read = [&t](_ReadParmsIn*, _ReadParmsOut*) {
        ++t.reads;
        return 0;
    };
    AddPlugin(
        t.Core(), 0,
        {.systemID = Reader, .wantsReader = true, .filename = "a-reader-with-a-long-name.so"});
}

Attempt SendDirect(NoMemoryTest& t, size_t n) {
    const _EventParmsIn event = MakeEvent(0, EVENT_CLASS_1, 0, Bytes, sizeof Bytes);
    return Armed(n, [&] { return RawSend(t.Core(), event); });
}

void CheckDirect(NoMemoryTest& t, int32_t result) {
    ASSERT_TRUE(t.EventThreadsEnded());
    const size_t notStarted = t.Core().CountLines("failed to start event thread for plugin "
                                                  "a-reader-with-a-long-name.so");
    if (result == EVENT_RESULT_OK) {
        // Delivered, or the one thread that could not be made is said at level 50.
        EXPECT_EQ(t.reads + notStarted, 1u);
    } else {
        EXPECT_EQ(t.reads, 0);
        EXPECT_EQ(notStarted, 0u);
    }
}

// The event thread of a request sends one payload for it, armed.
void AddRequestSender(NoMemoryTest& t, size_t n) {
    fakePlugins[0].read = [&t, n](_ReadParmsIn* in, _ReadParmsOut*) {
        const _EventParmsIn event =
            MakeEvent(Reader, EVENT_CLASS_1, 0, Bytes, sizeof Bytes, in->requestID);
        const Attempt attempt = Armed(n, [&] { return RawSend(t.Core(), event); });
        ThreadRecord* record = nullptr;
        {
            std::lock_guard<std::mutex> lock(t.Core().routerTables.mutex);
            record = t.Core().routerTables.threadRecords.at(pthread_self()).get();
        }
        {
            std::lock_guard<std::mutex> lock(record->mutex);
            t.pendingAfterSend = record->pending;
        }
        t.readFailed = attempt.failed;
        t.readResult = attempt.result;
        return 0;
    };
    AddPlugin(t.Core(), 0, {.systemID = Reader, .wantsReader = true});
}

Attempt DeliverRequest(NoMemoryTest& t, size_t) {
    TestCore& core = t.Core();
    EXPECT_EQ(Send(core, 0, EVENT_CLASS_1, 0, nullptr, 0, RequestID), EVENT_RESULT_OK);
    EXPECT_TRUE(t.EventThreadsEnded());
    return Attempt{t.readFailed, t.readResult};
}

void CheckRequest(NoMemoryTest& t, int32_t result) {
    std::vector<_EventParmsIn> queued = TakeQueue(t.Core());
    if (result == EVENT_RESULT_OK) {
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(t.pendingAfterSend.load(), queued[0].data);
        std::free(queued[0].data);
    } else {
        EXPECT_TRUE(queued.empty());
        // No mark left behind that would block the thread's next payload.
        EXPECT_EQ(t.pendingAfterSend.load(), nullptr);
    }
}

void OpenLink(NoMemoryTest& t, size_t) {
    t.OpenParentLink();
}

Attempt SendPacket(NoMemoryTest& t, size_t n) {
    void* packet = std::malloc(32);
    std::memset(packet, 0x42, 32);
    const _EventParmsIn event = MakeEvent(Sender, EVENT_TO_PARENT, 0, packet, 32);
    // Refused or not, the buffer is the core's: the leak checker sees it freed.
    return Armed(n, [&] { return RawSend(t.Core(), event); });
}

void CheckPacket(NoMemoryTest& t, int32_t result) {
    const bool accepted = result == EVENT_RESULT_OK;
    EXPECT_EQ(t.OutboxSize(), accepted ? 1u : 0u);
    EXPECT_EQ(t.JobPosted(), accepted);
    // The outbox is not left waiting for a job that was never posted.
    void* next = std::malloc(32);
    std::memset(next, 0x43, 32);
    EXPECT_EQ(Send(t.Core(), Sender, EVENT_TO_PARENT, 0, next, 32), EVENT_RESULT_OK);
    EXPECT_TRUE(t.JobPosted());
}

class NoMemorySweepTest : public NoMemoryTest,
                          public ::testing::WithParamInterface<NoMemoryCase> {};

TEST_P(NoMemorySweepTest, NothingIsThrownAndARefusalLeavesNoTrace) {
    const NoMemoryCase& c = GetParam();
    bool refused = false;
    size_t n = 1;
    for (; n <= MaxSweep; ++n) {
        Fresh();
        c.prepare(*this, n);
        Attempt attempt;
        ASSERT_NO_THROW(attempt = c.attempt(*this, n)) << "allocation " << n;
        if (!attempt.failed) {
            // Past the last allocation of the call: all went as usual.
            EXPECT_EQ(attempt.result, c.accepted);
            c.check(*this, attempt.result);
            break;
        }
        SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
        EXPECT_TRUE(attempt.result == c.accepted || attempt.result == EVENT_RESULT_NO_MEMORY)
            << attempt.result;
        refused = refused || attempt.result == EVENT_RESULT_NO_MEMORY;
        c.check(*this, attempt.result);
    }
    EXPECT_LE(n, MaxSweep);
    EXPECT_TRUE(refused) << "no failed allocation made the router answer -1";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoMemorySweepTest,
    ::testing::Values(
        NoMemoryCase{"OrdinaryEvent", NothingToPrepare, SendOrdinary, EVENT_RESULT_OK, CheckQueued},
        NoMemoryCase{"StreamStart", NothingToPrepare, SendStreamStart, EVENT_RESULT_OK,
                     CheckStream},
        NoMemoryCase{"LogLine", NothingToPrepare, SendLogLine, EVENT_RESULT_OK, CheckLogLine},
        NoMemoryCase{"Cancel", NothingToPrepare, SendCancel, EVENT_RESULT_OK, CheckCancel},
        NoMemoryCase{"DirectDelivery", AddCountingReader, SendDirect, EVENT_RESULT_OK, CheckDirect},
        NoMemoryCase{"RequestData", AddRequestSender, DeliverRequest, EVENT_RESULT_OK,
                     CheckRequest},
        NoMemoryCase{"PacketForTheParent", OpenLink, SendPacket, EVENT_RESULT_OK, CheckPacket}),
    [](const ::testing::TestParamInfo<NoMemoryCase>& param) {
        return std::string(param.param.name);
    });

} // namespace
} // namespace router_test
