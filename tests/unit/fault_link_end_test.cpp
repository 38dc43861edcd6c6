// The parent link ends while a plug-in thread sends packets for the parent: every
// packet is accepted (and later sent or freed) or refused with 1, none is lost or
// leaked, and once the end has been seen every packet is refused. The router's
// test of whether the link is open runs on the sender's thread while the I/O
// thread closes the socket, so this is also a test for ThreadSanitizer.
#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "capture_core.h"
#include "core/dvrcore.h"

namespace {

using LinkEndCore = test_support::CaptureCore;

int32_t SendPacketEvent(dvrcore& core) {
    auto* packet = static_cast<uint8_t*>(std::malloc(24));
    const _ParentPacketHeader header{24, 0, 0x400, 0};
    std::memcpy(packet, &header, sizeof header);
    _EventParmsIn event{};
    event.size = sizeof event;
    event.version = 1;
    event.length = 24;
    event.data = packet;
    event.providerID = 0x00710000;
    event.eventType = EVENT_TO_PARENT;
    _EventParmsOut out{12, 1, -99};
    core.PluginEvent(&event, &out);
    return out.result;
}

TEST(FaultLinkEnd, PacketsForTheParentWhileTheLinkEndsAreSentOrRefused) {
    LinkEndCore core;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    core.parentSocket.assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0), pair[1]);
    core.ReadParentLink();
    auto work = boost::asio::make_work_guard(core.ioService);
    std::thread io([&] { core.ioService.run(); });

    std::atomic<uint64_t> accepted{0}, refused{0}, other{0};
    std::atomic<bool> ended{false};
    std::thread sender([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int afterEnd = 0;
        while (afterEnd < 200 && std::chrono::steady_clock::now() < deadline) {
            // Read before the send: only a send that began after the end was seen
            // must be refused.
            const bool afterTheEnd = ended;
            const int32_t result = SendPacketEvent(core);
            (result == 0 ? accepted : result == 1 ? refused : other)++;
            if (afterTheEnd) ++afterEnd;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close(pair[0]); // the parent is gone
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!core.parentLost && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ended = true;
    sender.join();

    work.reset();
    core.ioService.stop();
    io.join();
    // What a stop frees: packets never sent.
    core.outgoingPackets.FreeAll();

    EXPECT_TRUE(core.parentLost);
    EXPECT_TRUE(core.stopRequested);
    EXPECT_GT(accepted.load(), 0u);
    EXPECT_GE(refused.load(), 200u);
    EXPECT_EQ(other.load(), 0u);
    EXPECT_EQ(SendPacketEvent(core), 1);
}

} // namespace
