// The parent link over a real sequenced-packet socket pair in-process: the core
// adopts one end through Init, the test plays the parent on the other, and the
// core's I/O service runs on a thread of its own.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "parentlink_test_core.h"

namespace parentlink_test {
namespace {

constexpr int kTimeoutMs = 10000;

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = kTimeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void* Copy(const std::string& bytes) {
    void* buffer = std::malloc(bytes.empty() ? 1 : bytes.size());
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    return buffer;
}

class ParentSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Recorder().Reset();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        coreFd = fds[0];
        peer = fds[1];
        core = std::make_unique<ParentLinkTestCore>();
        core->plugins.push_back(TestPlugin("a.so", SystemIDOfSlot(5), IoctlA));
        // Adopted as Init adopts it (Init itself, which changes the whole
        // process, is tested in a child of its own).
        core->parentSocket.assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0), coreFd);
        ASSERT_TRUE(core->parentSocket.is_open());
        ASSERT_EQ(core->parentSocket.native_handle(), coreFd);
    }

    void StartIoThread(bool reading = true) {
        if (reading) core->ReadParentLink();
        work.emplace(boost::asio::make_work_guard(core->ioService));
        ioThread = std::thread([this] { core->ioService.run(); });
    }

    void TearDown() override {
        if (ioThread.joinable()) {
            work.reset();
            core->ioService.stop();
            ioThread.join();
        }
        // As at shut-down: whatever was never sent is freed.
        core->outgoingPackets.FreeAll();
        core.reset();
        if (peer >= 0) close(peer);
    }

    // Runs `job` on the I/O thread and waits for it.
    template <typename T> T OnIoThread(std::function<T()> job) {
        auto promise = std::make_shared<std::promise<T>>();
        boost::asio::post(core->ioService, [job, promise] { promise->set_value(job()); });
        auto future = promise->get_future();
        EXPECT_EQ(future.wait_for(std::chrono::milliseconds(kTimeoutMs)),
                  std::future_status::ready);
        return future.get();
    }

    void Queue(const std::string& bytes) {
        QueueRaw(Copy(bytes), static_cast<int64_t>(bytes.size()));
    }
    void QueueRaw(void* buffer, int64_t length) {
        boost::asio::post(core->ioService,
                          [this, buffer, length] { core->QueuePacket(buffer, length); });
    }

    // One message from the core; false after the timeout.
    bool Receive(std::string* message, int timeoutMs = kTimeoutMs) {
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return false;
        std::vector<char> buffer(1 << 18);
        const ssize_t n = recv(peer, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) return false;
        message->assign(buffer.data(), static_cast<size_t>(n));
        return true;
    }
    void Send(const std::string& bytes) {
        ASSERT_EQ(send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    bool IdentityIs(const std::string& filename) {
        std::lock_guard<std::mutex> lock(core->queue.queueLock);
        return core->parentFilename == filename;
    }

    int coreFd = -1;
    int peer = -1;
    std::unique_ptr<ParentLinkTestCore> core;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_service::executor_type>> work;
    std::thread ioThread;
};

// ---- writer ----

TEST_F(ParentSocketTest, PacketsLeaveInOrderAsOneMessageEach) {
    StartIoThread(false);
    const std::vector<std::string> packets = {Packet(1, 100, "one"), Packet(2, 200, "second"),
                                              Packet(3, 300, std::string(5000, 't'))};
    for (const std::string& packet : packets) Queue(packet);
    for (const std::string& packet : packets) {
        std::string message;
        ASSERT_TRUE(Receive(&message));
        EXPECT_EQ(message, packet);
    }
    EXPECT_EQ(OnIoThread<size_t>([this] { return core->outgoingPackets.size(); }), 0u);
    std::string extra;
    EXPECT_FALSE(Receive(&extra, 100)) << "nothing is sent twice";
}

TEST_F(ParentSocketTest, LargePacketLeavesInMessagesOfAtMost65536Bytes) {
    StartIoThread(false);
    std::string packet(70000, '\0');
    for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<char>(i * 7);
    Queue(packet);
    Queue("after");
    std::string first, second, third;
    ASSERT_TRUE(Receive(&first));
    ASSERT_TRUE(Receive(&second));
    ASSERT_TRUE(Receive(&third));
    EXPECT_EQ(first.size(), 65536u);
    EXPECT_EQ(second.size(), 4464u);
    EXPECT_EQ(first + second, packet);
    EXPECT_EQ(third, "after") << "the next packet follows the last part";
}

TEST_F(ParentSocketTest, EmptyPacketLeavesAsOneEmptyMessage) {
    StartIoThread(false);
    QueueRaw(std::malloc(1), 0);
    Queue("next");
    std::string message = "not received";
    ASSERT_TRUE(Receive(&message));
    EXPECT_EQ(message, "");
    ASSERT_TRUE(Receive(&message));
    EXPECT_EQ(message, "next") << "the link stays open after the empty message";
    EXPECT_EQ(OnIoThread<size_t>([this] { return core->outgoingPackets.size(); }), 0u);
}

TEST_F(ParentSocketTest, SendErrorDropsThePacketAndStallsTheQueue) {
    StartIoThread(false);
    ASSERT_EQ(shutdown(coreFd, SHUT_WR), 0); // every send now fails
    // Queued by one job, so that all three are queued before the failure of the
    // first completes, whatever the scheduling.
    boost::asio::post(core->ioService, [this] {
        for (const std::string bytes : {"fails", "waits 1", "waits 2"}) {
            core->QueuePacket(Copy(bytes), static_cast<int64_t>(bytes.size()));
        }
    });
    // The failed packet is freed (the leak checker would see it otherwise); the
    // other two stay queued, unsent, until shut-down frees them.
    ASSERT_TRUE(WaitUntil([this] {
        return OnIoThread<size_t>([this] { return core->outgoingPackets.size(); }) == 2;
    }));
    const std::string front = OnIoThread<std::string>([this] {
        const OutgoingPacket& packet = core->outgoingPackets.packets.front();
        return std::string(static_cast<const char*>(packet.buffer),
                           static_cast<size_t>(packet.length));
    });
    EXPECT_EQ(front, "waits 1");
    Queue("waits 3");
    EXPECT_EQ(OnIoThread<size_t>([this] { return core->outgoingPackets.size(); }), 3u)
        << "a stalled queue starts no send";
    // Said once, with the error, so that the packets left behind are no silent loss.
    const std::string stalled = std::string("halvod ipc send failed: ") + std::strerror(EPIPE) +
                                ", no more packets are sent to halvod";
    const std::vector<CapturedLine> lines = core->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, stalled);
    EXPECT_EQ(lines[0].level, 100u);
}

// A send error with nothing queued behind it stalls nothing: the next packet is
// tried again, and nothing is said.
TEST_F(ParentSocketTest, SendErrorWithNothingQueuedIsNoStall) {
    StartIoThread(false);
    ASSERT_EQ(shutdown(coreFd, SHUT_WR), 0);
    Queue("fails");
    ASSERT_TRUE(WaitUntil([this] {
        return OnIoThread<size_t>([this] { return core->outgoingPackets.size(); }) == 0;
    }));
    Queue("fails too");
    ASSERT_TRUE(WaitUntil([this] {
        return OnIoThread<size_t>([this] { return core->outgoingPackets.size(); }) == 0;
    }));
    EXPECT_TRUE(core->Lines().empty());
}

struct RefusedPacketCase {
    const char* name;
    bool withData;
    int32_t length;
};

class RefusedPacketTest : public ParentSocketTest,
                          public ::testing::WithParamInterface<RefusedPacketCase> {};

// A packet the parent could not take is refused by the router, and the writer
// goes on: every packet after it arrives, and nothing arrives for it.
TEST_P(RefusedPacketTest, EveryLaterPacketStillArrives) {
    StartIoThread(false);
    auto send = [this](void* data, int32_t length) {
        _EventParmsIn event{};
        event.size = sizeof event;
        event.version = 1;
        event.eventType = EVENT_TO_PARENT;
        event.providerID = SystemIDOfSlot(5);
        event.data = data;
        event.length = length;
        _EventParmsOut out{sizeof out, 1, 0};
        EXPECT_EQ(core->PluginEvent(&event, &out), 0);
        return out.result;
    };
    const RefusedPacketCase& c = GetParam();
    const std::vector<std::string> later = {Packet(1, 100, "after"), Packet(2, 200, "and after")};
    EXPECT_EQ(send(c.withData ? Copy(std::string(20, 'r')) : nullptr, c.length),
              EVENT_RESULT_REFUSED);
    for (const std::string& packet : later) {
        EXPECT_EQ(send(Copy(packet), static_cast<int32_t>(packet.size())), EVENT_RESULT_OK);
    }
    for (const std::string& packet : later) {
        std::string message;
        ASSERT_TRUE(Receive(&message));
        EXPECT_EQ(message, packet);
    }
    std::string extra;
    EXPECT_FALSE(Receive(&extra, 100)) << "nothing arrives for the refused packet";
    EXPECT_TRUE(core->Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedPacketTest,
                         ::testing::Values(RefusedPacketCase{"NullDataWithLength", false, 32},
                                           RefusedPacketCase{"NullDataLengthZero", false, 0},
                                           RefusedPacketCase{"LengthZero", true, 0},
                                           RefusedPacketCase{"ShorterThanTheHeader", true, 15},
                                           RefusedPacketCase{"NegativeLength", true, -20}),
                         [](const ::testing::TestParamInfo<RefusedPacketCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(ParentSocketTest, NegativeLengthIsNeverSent) {
    StartIoThread(false);
    QueueRaw(Copy("bad"), -1);
    Queue("good");
    std::string message;
    ASSERT_TRUE(Receive(&message));
    EXPECT_EQ(message, "good");
}

// A packet numbered for its sender: `sender` and `sequence` in the body, then
// filler up to `size` bytes.
std::string NumberedPacket(uint32_t sender, uint32_t sequence, size_t size) {
    std::string body(size - sizeof(_ParentPacketHeader), static_cast<char>('a' + sender));
    std::memcpy(&body[0], &sender, sizeof sender);
    std::memcpy(&body[4], &sequence, sizeof sequence);
    return Packet(sender, 100, body);
}

// Sizes that mix single messages with packets of several.
size_t NumberedSize(uint32_t sender, uint32_t sequence) {
    if ((sequence + sender) % 97 == 0) return 70000;
    return 16 + 8 + (sequence * 31 + sender * 7) % 300;
}

// The next whole packet from the core: its messages put together.
bool ReceivePacket(const std::function<bool(std::string*)>& receive, std::string* packet) {
    std::string message;
    if (!receive(&message) || message.size() < sizeof(_ParentPacketHeader)) return false;
    *packet = message;
    uint32_t length = 0;
    std::memcpy(&length, packet->data(), sizeof length);
    while (packet->size() < length) {
        if (!receive(&message)) return false;
        *packet += message;
    }
    return packet->size() == length;
}

// Packets from several plug-in threads at once reach the parent whole, each
// once, and in the order each thread sent them, while the parent reads along.
TEST_F(ParentSocketTest, PacketsOfSeveralPluginThreadsArriveInEachThreadsOrder) {
    StartIoThread(false);
    constexpr uint32_t Senders = 4;
    constexpr uint32_t PerSender = 400;
    std::vector<std::thread> senders;
    std::atomic<uint32_t> refused{0};
    for (uint32_t sender = 0; sender < Senders; ++sender) {
        senders.emplace_back([this, sender, &refused] {
            for (uint32_t sequence = 0; sequence < PerSender; ++sequence) {
                const std::string packet =
                    NumberedPacket(sender, sequence, NumberedSize(sender, sequence));
                _EventParmsIn event{};
                event.size = sizeof event;
                event.version = 1;
                event.eventType = EVENT_TO_PARENT;
                event.providerID = SystemIDOfSlot(5);
                event.data = Copy(packet);
                event.length = static_cast<int32_t>(packet.size());
                _EventParmsOut out{sizeof out, 1, 0};
                core->PluginEvent(&event, &out);
                if (out.result != EVENT_RESULT_OK) ++refused;
            }
        });
    }
    std::vector<uint32_t> next(Senders, 0);
    bool whole = true;
    for (uint32_t i = 0; i < Senders * PerSender && whole; ++i) {
        std::string packet;
        whole = ReceivePacket([this](std::string* m) { return Receive(m); }, &packet);
        if (!whole) break;
        uint32_t sender = 0, sequence = 0;
        std::memcpy(&sender, packet.data() + 16, sizeof sender);
        std::memcpy(&sequence, packet.data() + 20, sizeof sequence);
        ASSERT_LT(sender, Senders);
        ASSERT_EQ(sequence, next[sender]) << "sender " << sender;
        ASSERT_EQ(packet, NumberedPacket(sender, sequence, NumberedSize(sender, sequence)));
        ++next[sender];
    }
    for (std::thread& thread : senders) thread.join();
    EXPECT_TRUE(whole) << "a packet did not arrive whole";
    EXPECT_EQ(refused.load(), 0u);
    EXPECT_EQ(next, std::vector<uint32_t>(Senders, PerSender));
    std::string extra;
    EXPECT_FALSE(Receive(&extra, 100)) << "nothing is sent twice";
    EXPECT_TRUE(core->Lines().empty());
}

// A parent that reads nothing for a while: the socket fills, the rest waits in
// the queue, and once the parent reads again every packet follows in order.
TEST_F(ParentSocketTest, ParentThatStopsReadingGetsEveryPacketInOrderLater) {
    StartIoThread(false);
    constexpr uint32_t Count = 3000;
    boost::asio::post(core->ioService, [this] {
        for (uint32_t sequence = 0; sequence < Count; ++sequence) {
            const std::string packet = NumberedPacket(0, sequence, NumberedSize(0, sequence));
            core->QueuePacket(Copy(packet), static_cast<int64_t>(packet.size()));
        }
    });
    // Queued packets stop leaving once the socket is full.
    size_t waiting = 0;
    ASSERT_TRUE(WaitUntil([&] {
        const size_t before = OnIoThread<size_t>([this] { return core->outgoingPackets.size(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        waiting = OnIoThread<size_t>([this] { return core->outgoingPackets.size(); });
        return waiting == before && waiting > 0;
    }));
    EXPECT_LT(waiting, Count) << "the socket took some before it was full";
    for (uint32_t sequence = 0; sequence < Count; ++sequence) {
        std::string packet;
        ASSERT_TRUE(ReceivePacket([this](std::string* m) { return Receive(m); }, &packet))
            << "packet " << sequence;
        ASSERT_EQ(packet, NumberedPacket(0, sequence, NumberedSize(0, sequence)));
    }
    EXPECT_EQ(OnIoThread<size_t>([this] { return core->outgoingPackets.size(); }), 0u);
    std::string extra;
    EXPECT_FALSE(Receive(&extra, 100)) << "nothing is sent twice";
    EXPECT_TRUE(core->Lines().empty());
}

// ---- reader ----

TEST_F(ParentSocketTest, IdentityPacketIsStoredAndWakesTheWait) {
    StartIoThread();
    Send(Packet(0, IPC_IDENTITY,
                std::string("halvod\0"
                            "5.6.7.8\0"
                            "Background:true",
                            30)));
    std::unique_lock<std::mutex> lock(core->queue.queueLock);
    ASSERT_TRUE(core->queue.queueCondition.wait_for(lock, std::chrono::milliseconds(kTimeoutMs),
                                                    [this] { return core->identityReceived; }));
    EXPECT_EQ(core->parentFilename, "halvod");
    EXPECT_EQ(core->parentVersion, "5.6.7.8");
    EXPECT_TRUE(core->backgroundFlag);
}

TEST_F(ParentSocketTest, PacketsOfSeveralMessagesAndStopKeepReading) {
    StartIoThread();
    const std::string packet = Packet(TargetOfSlot(5), 3, std::string(300, 'q'));
    Send(packet.substr(0, 10)); // not even a whole header
    Send(packet.substr(10, 100));
    Send(packet.substr(110));
    ASSERT_TRUE(WaitUntil([] { return Recorder().Calls().size() == 1; }));
    EXPECT_EQ(Recorder().Calls()[0].packet, packet);

    Send(Packet(0, IPC_STOP));
    ASSERT_TRUE(WaitUntil([this] { return core->stopRequested.load(); }));
    // The link stays open after a stop request and reading goes on.
    Send(Packet(0, IPC_IDENTITY, "after stop"));
    ASSERT_TRUE(WaitUntil([this] { return IdentityIs("after stop"); }));
    EXPECT_FALSE(core->parentLost);
    EXPECT_TRUE(OnIoThread<bool>([this] { return core->parentSocket.is_open(); }));
    EXPECT_TRUE(core->Lines().empty());
}

// More messages waiting than one wake-up takes: the rest are read all the same,
// with nothing more arriving to wake the reader again.
TEST_F(ParentSocketTest, MoreMessagesThanOneWakeUpTakesAreAllRead) {
    constexpr int Count = 200;
    for (int i = 0; i < Count; ++i) Send(Packet(TargetOfSlot(5), 3, std::to_string(i)));
    StartIoThread();
    ASSERT_TRUE(WaitUntil([] { return Recorder().Calls().size() == Count; }))
        << Recorder().Calls().size() << " of " << Count << " forwarded";
    const std::vector<IoctlCall> calls = Recorder().Calls();
    for (int i = 0; i < Count; ++i)
        EXPECT_EQ(calls[static_cast<size_t>(i)].packet,
                  Packet(TargetOfSlot(5), 3, std::to_string(i)));
}

TEST_F(ParentSocketTest, MessageCutByTheBufferEndDropsEverythingAndReadingGoesOn) {
    StartIoThread();
    Send(std::string(10, '\1')); // held: a header still to be completed
    ASSERT_TRUE(WaitUntil(
        [this] { return OnIoThread<uint64_t>([this] { return core->receiveCount; }) == 10; }));
    // 65,536 bytes do not fit the 65,526 left: the message is cut.
    Send(Packet(TargetOfSlot(5), 3, std::string(65536 - 16, 'c')));
    Send(Packet(0, IPC_IDENTITY, "whole"));
    ASSERT_TRUE(WaitUntil([this] { return IdentityIs("whole"); }));
    EXPECT_EQ(core->Count("bad ipc packet length"), 1u);
    EXPECT_TRUE(Recorder().Calls().empty());
}

TEST_F(ParentSocketTest, MessageLargerThanTheBufferIsDropped) {
    StartIoThread();
    Send(Packet(TargetOfSlot(5), 3, std::string(70000 - 16, 'L')));
    Send(Packet(TargetOfSlot(5), 3, "small"));
    ASSERT_TRUE(WaitUntil([] { return Recorder().Calls().size() == 1; }));
    EXPECT_EQ(Recorder().Calls()[0].packet, Packet(TargetOfSlot(5), 3, "small"));
    EXPECT_EQ(core->Count("bad ipc packet length"), 1u);
}

TEST_F(ParentSocketTest, EndOfLinkStopsTheCoreAndClosesTheSocket) {
    StartIoThread();
    Send(Packet(TargetOfSlot(5), 3, "last")); // handled before the end is seen
    close(peer);
    peer = -1;
    ASSERT_TRUE(WaitUntil([this] { return core->stopRequested.load(); }));
    EXPECT_TRUE(core->parentLost);
    EXPECT_EQ(Recorder().Calls().size(), 1u);
    ASSERT_TRUE(WaitUntil([this] { return core->Lines().size() >= 2; }));
    const std::vector<CapturedLine> lines = core->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "halvod ipc pipe disconnected");
    EXPECT_EQ(lines[0].level, 100u);
    EXPECT_EQ(lines[1].text, "sleeping for one minute to allow active watchdogs to expire...");
    EXPECT_EQ(lines[1].level, 100u);
    EXPECT_FALSE(OnIoThread<bool>([this] { return core->parentSocket.is_open(); }));
    EXPECT_EQ(fcntl(coreFd, F_GETFD), -1) << "the descriptor is closed";

    // Packets for the parent are refused now, their buffer freed by the router.
    _EventParmsIn event{};
    event.size = sizeof event;
    event.version = 1;
    event.eventType = EVENT_TO_PARENT;
    event.providerID = SystemIDOfSlot(5);
    event.data = Copy(Packet(0, 1, "late"));
    event.length = 17;
    _EventParmsOut out{sizeof out, 1, 0};
    EXPECT_EQ(core->PluginEvent(&event, &out), 0);
    EXPECT_EQ(out.result, EVENT_RESULT_REFUSED);
    // Nothing queued while the link is closed is ever sent.
    Queue("never sent");
    EXPECT_EQ(OnIoThread<size_t>([this] { return core->outgoingPackets.size(); }), 1u);
}

TEST_F(ParentSocketTest, SendInProgressWhenTheLinkEndsIsDropped) {
    StartIoThread();
    // The parent reads nothing, so the socket fills and one send stays pending.
    for (int i = 0; i < 40; ++i) Queue(Packet(1, 1, std::string(65536 - 16, 'f')));
    size_t pending = 0;
    ASSERT_TRUE(WaitUntil([&] {
        const size_t before = OnIoThread<size_t>([this] { return core->outgoingPackets.size(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pending = OnIoThread<size_t>([this] { return core->outgoingPackets.size(); });
        return pending == before && pending > 0 && pending < 40;
    }));
    close(peer);
    peer = -1;
    ASSERT_TRUE(WaitUntil([this] { return core->parentLost.load(); }));
    // The send in progress fails and its packet is freed; the rest stay queued.
    ASSERT_TRUE(WaitUntil([&] {
        return OnIoThread<size_t>([this] { return core->outgoingPackets.size(); }) == pending - 1;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(OnIoThread<size_t>([this] { return core->outgoingPackets.size(); }), pending - 1);
}

} // namespace
} // namespace parentlink_test
