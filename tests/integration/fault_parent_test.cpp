// Faults of the parent: killed with SIGKILL in the middle of traffic, and a flood
// of messages of random lengths, many of them malformed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "soak_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The parent's end of the link in a child process of its own, so that it can be
// killed without the test: it sends traffic packets to the soak source and reads
// whatever comes back, using nothing but system calls, until it is killed.
pid_t StartStandInParent(int fd) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    uint8_t packet[24] = {};
    uint8_t incoming[65536];
    const uint32_t header[4] = {sizeof packet, soak::kSourceTarget, soak::kTraffic, 0};
    std::memcpy(packet, header, sizeof header);
    for (uint64_t sequence = 1;; ++sequence) {
        std::memcpy(packet + 16, &sequence, sizeof sequence);
        send(fd, packet, sizeof packet, MSG_NOSIGNAL | MSG_DONTWAIT);
        while (recv(fd, incoming, sizeof incoming, MSG_DONTWAIT) > 0) {
        }
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

TEST(FaultParent, KilledMidTrafficTheCoreStopsInOrderAfterTheMinutePause) {
    CoreInstall install;
    for (const char* plugin : {"soak_source", "soak_sink_a", "soak_reader"})
        install.AddPlugin(plugin);
    CoreProcess core(install, {.terminal = true});
    ASSERT_TRUE(core.WaitForOutput("successfully started core version", 30000)) << core.Output();

    const pid_t parent = StartStandInParent(core.ParentFd());
    ASSERT_GT(parent, 0);
    core.CloseParentLink(); // the stand-in holds the only parent end now
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_EQ(kill(parent, SIGKILL), 0);
    ASSERT_EQ(waitpid(parent, nullptr, 0), parent);
    const auto killedAt = Clock::now();

    EXPECT_TRUE(core.WaitForOutput("halvod ipc pipe disconnected", 10000)) << core.Output();
    EXPECT_TRUE(core.WaitForOutput("sleeping for one minute to allow active watchdogs to expire...",
                                   10000));
    EXPECT_TRUE(core.WaitForOutput("stopping core version", 10000));
    // The plug-ins run on during the pause: still open, still logging.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(core.Wait(0), -1) << "the core ended before the pause was over";
    EXPECT_TRUE(soak::Counts(install, "soak_source").empty());
    const size_t readerLines = soak::Occurrences(core.Output(), "soak-log soak_reader reader ");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_GT(soak::Occurrences(core.Output(), "soak-log soak_reader reader "), readerLines);

    EXPECT_EQ(core.Wait(90000), 0) << core.Output() << core.Errors();
    const double stopped = SecondsSince(killedAt);
    EXPECT_GE(stopped, 60.0);
    EXPECT_LT(stopped, 75.0);

    const auto source = soak::Counts(install, "soak_source");
    const auto sink = soak::Counts(install, "soak_sink_a");
    ASSERT_FALSE(source.empty() || sink.empty());
    // Packets the parent sent arrived; packets for a parent that is gone are refused.
    EXPECT_GT(source.at("ipc_received"), 100u);
    EXPECT_EQ(source.at("ipc_out_of_order"), 0u);
    EXPECT_GT(source.at("parent_refused"), 0u);
    // Events sent during the pause are refused; everything accepted was delivered.
    EXPECT_GT(source.at("queued_refused"), 0u);
    EXPECT_EQ(sink.at("queued_received"), source.at("queued_ok"));
    EXPECT_EQ(sink.at("released"), sink.at("kept"));
}

// One message of the flood; never empty (an empty message ends the link).
std::string FloodMessage(std::mt19937& random) {
    auto bytes = [&](size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(random());
        return s;
    };
    auto header = [](uint32_t length, uint32_t target, uint32_t command) {
        const uint32_t words[4] = {length, target, command, 0};
        return std::string(reinterpret_cast<const char*>(words), sizeof words);
    };
    // Commands that are neither identity nor stop: a flood must not stop the core.
    auto command = [&] {
        uint32_t c;
        do {
            c = static_cast<uint32_t>(random());
        } while (DVRCORE_PARENT_COMMAND_RESERVED(c));
        return c;
    };
    switch (random() % 6) {
    case 0: { // a whole packet for the probe
        const std::string body = bytes(random() % 2000);
        return header(static_cast<uint32_t>(16 + body.size()), 0x11u << 20, command()) + body;
    }
    case 1: { // a length below the header's own
        return header(static_cast<uint32_t>(random() % 16), 0x11u << 20, command()) +
               bytes(random() % 64);
    }
    case 2: { // a length above the largest packet
        return header(65537 + static_cast<uint32_t>(random() % 100000), 0, command()) +
               bytes(random() % 64);
    }
    case 3: { // random bytes, led by a harmless command field
        std::string message = bytes(1 + random() % 65536);
        if (message.size() >= 12) std::memset(message.data() + 8, 0xFF, 4);
        return message;
    }
    case 4: { // the largest packet, whole
        return header(65536, static_cast<uint32_t>(random()), command()) + bytes(65536 - 16);
    }
    default: { // the start of a packet whose rest never comes as announced
        return header(16 + static_cast<uint32_t>(random() % 60000), 0, command()) +
               bytes(random() % 100);
    }
    }
}

TEST(FaultParent, FloodOfRandomLengthsIsSurvivedAndAStopStillAnswered) {
    CoreInstall install;
    install.AddPlugin("probe_plain1"); // slot 0x11: records every packet it receives
    CoreProcess core(install, {.terminal = true});
    ASSERT_TRUE(core.WaitForOutput("successfully started core version", 30000)) << core.Output();
    // A core that stops reading must fail the test, not hang it.
    const timeval limit{10, 0};
    ASSERT_EQ(setsockopt(core.ParentFd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit), 0);

    std::mt19937 random(20240611);
    size_t messages = 0, bytes = 0;
    const auto start = Clock::now();
    while (SecondsSince(start) < 4.0) {
        const std::string message = FloodMessage(random);
        ASSERT_TRUE(core.SendRaw(message.data(), message.size())) << "message " << messages;
        ++messages;
        bytes += message.size();
    }
    // One whole buffer of zero bytes: whatever is held then is dropped as malformed
    // (or cut short), so the next message starts a packet.
    const std::string reset(65536, '\0');
    ASSERT_TRUE(core.SendRaw(reset.data(), reset.size()));
    ASSERT_TRUE(core.SendPacket(0x11u << 20, 0x777, "after the flood"));

    EXPECT_TRUE(WaitUntil(
        [&] {
            return install.ReadWorkFile("probe_plain1.calls").find("Command io 0x777 length=31") !=
                   std::string::npos;
        },
        30000))
        << "the packet after the flood never reached the plug-in";
    EXPECT_GT(soak::Occurrences(core.Output(), "bad ipc packet length"), 10u);
    EXPECT_EQ(core.Wait(0), -1) << "the core ended during the flood\n" << core.Errors();

    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    EXPECT_EQ(core.Wait(15000), 0) << core.Errors();
    EXPECT_EQ(core.Output().find("halvod ipc pipe disconnected"), std::string::npos);
    std::printf("flood: %zu messages, %zu bytes in 4 s; %zu \"bad ipc packet length\" lines\n",
                messages, bytes, soak::Occurrences(core.Output(), "bad ipc packet length"));
}

} // namespace
