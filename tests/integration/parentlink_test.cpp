// The parent link of the real core: packets forwarded to plug-ins, packets from
// plug-ins to the parent, the stop request, the identity and the start-up wait,
// and the end of the link.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core_fixture.h"
#include "dvrcore_plugin.h"

namespace {

using Clock = std::chrono::steady_clock;

// Upper limit for a core to report its start. It has to exceed the ten seconds that a core without
// an identity packet waits, because the test of that wait uses it too.
constexpr int kStartMs = 30000;
constexpr const char* kStarted = "successfully started core version";
constexpr const char* kDisconnected = "halvod ipc pipe disconnected";
constexpr const char* kSleeping = "sleeping for one minute to allow active watchdogs to expire...";

// A packet target carries the slot from bit 20 upwards: slot 0x11 gives 0x01100000. The low 20
// bits stay zero, and a test can set them to show that they play no part in choosing the plug-in.
constexpr uint32_t TargetOfSlot(unsigned slot) {
    return slot << 20;
}
constexpr unsigned kProbeSlot = 0x11; // probe_plain1
constexpr unsigned kEchoSlot = 0x61;  // parentlink_echo
// The plug-in answers this command by sending the same packet back, header included, so a test
// compares the answer with the very bytes it sent.
constexpr uint32_t kEcho = 0x200;
// The body is a decimal count n and the answer is the bytes of Pattern(n) with no header in front,
// which lets a test ask for sizes that no proper packet has.
constexpr uint32_t kSized = 0x201;

bool Contains(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

// The search resumes one character after each match, so overlapping matches count as well: "aa"
// occurs twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// The length field covers the header and the body: with the body "one" it is 16 + 3 = 19. Tests
// use this for SendRaw and to compare whole messages, where SendPacket would hide the header.
std::string PacketBytes(uint32_t target, uint32_t command, const std::string& body) {
    _ParentPacketHeader header{static_cast<uint32_t>(sizeof header + body.size()), target, command,
                               0};
    return std::string(reinterpret_cast<const char*>(&header), sizeof header) + body;
}

// Byte i is i * 7 modulo 256, so byte 37 is 259 - 256 = 3. A lost or shifted stretch shows up in a
// comparison, unless it is a multiple of 256 bytes long, and then the size differs.
std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(static_cast<uint8_t>(i * 7));
    return bytes;
}

// The output once the collector has read everything an ended core wrote: no
// change for 300 ms.
std::string SettledOutput(const CoreProcess& core) {
    std::string last = core.Output();
    WaitUntil(
        [&] {
            // The pause is inside the condition, so each comparison spans at least 300 ms however
            // often WaitUntil polls.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const std::string now = core.Output();
            const bool settled = now == last;
            last = now;
            return settled;
        },
        5000);
    // If the output is still growing after five seconds, this is the newest text read; the caller
    // is not told the difference.
    return last;
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(ParentLink, PacketForAPluginReachesItsIoctlOnTheIoThread) {
    CoreInstall install;
    install.AddPlugin("probe_plain1");
    install.AddPlugin("probe_plain2");
    CoreProcess core(install, {.terminal = true});
    ASSERT_TRUE(core.WaitForOutput(kStarted, kStartMs)) << core.Output() << core.Errors();
    // The low bits 0x12345 must not disturb the routing by slot. The recorded length is the whole
    // packet: 16 bytes of header and 13 of "for the probe" make 29.
    ASSERT_TRUE(core.SendPacket(TargetOfSlot(kProbeSlot) | 0x12345, 0x77, "for the probe"));
    ASSERT_TRUE(WaitUntil(
        [&] { return Contains(install.ReadWorkFile("probe_plain1.calls"), "Command io"); }, 10000));
    EXPECT_TRUE(Contains(install.ReadWorkFile("probe_plain1.calls"),
                         "IOCTL io code=4\nCommand io 0x77 length=29\n"))
        << install.ReadWorkFile("probe_plain1.calls");
    // Checked after the first plug-in has its packet, so the core has already routed it by then.
    EXPECT_FALSE(Contains(install.ReadWorkFile("probe_plain2.calls"), "Command"));
    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    EXPECT_EQ(core.Wait(20000), 0);
}

TEST(ParentLink, PacketsFromAPluginReachTheParentInOrder) {
    CoreInstall install;
    install.AddPlugin("parentlink_echo");
    CoreProcess core(install, {.terminal = true});
    ASSERT_TRUE(core.WaitForOutput(kStarted, kStartMs)) << core.Output() << core.Errors();
    const std::vector<std::string> packets = {
        PacketBytes(TargetOfSlot(kEchoSlot), kEcho, "one"),
        PacketBytes(TargetOfSlot(kEchoSlot), kEcho, "two"),
        PacketBytes(TargetOfSlot(kEchoSlot), kEcho, std::string(3000, '3'))};
    // All three go out before any answer is read, so the answers have to queue up in the core or
    // on the link and still come back in order.
    for (const std::string& packet : packets)
        ASSERT_TRUE(core.SendRaw(packet.data(), packet.size()));
    for (const std::string& packet : packets) {
        std::string message;
        ASSERT_TRUE(core.ReceivePacket(&message, 10000));
        EXPECT_EQ(message, packet);
    }

    // Larger than one message: 65,536 bytes, then the rest.
    ASSERT_TRUE(core.SendPacket(TargetOfSlot(kEchoSlot), kSized, "70000"));
    std::string first, second;
    ASSERT_TRUE(core.ReceivePacket(&first, 10000));
    ASSERT_TRUE(core.ReceivePacket(&second, 10000));
    EXPECT_EQ(first.size(), 65536u);
    // 70,000 - 65,536 = 4,464. The joined text below equals the pattern exactly, so nothing was
    // inserted where the core split the packet.
    EXPECT_EQ(second.size(), 4464u);
    EXPECT_EQ(first + second, Pattern(70000));

    // An empty packet, and one shorter than a header, are refused: the parent
    // would take the first for the end of the link. The packets after them
    // still arrive, and nothing arrives for them.
    ASSERT_TRUE(core.SendPacket(TargetOfSlot(kEchoSlot), kSized, "0"));
    ASSERT_TRUE(core.SendPacket(TargetOfSlot(kEchoSlot), kSized, "15"));
    ASSERT_TRUE(core.SendPacket(TargetOfSlot(kEchoSlot), kSized, "16"));
    ASSERT_TRUE(core.SendPacket(TargetOfSlot(kEchoSlot), kSized, "20"));
    // The first message to arrive has to be the 16-byte one. Had the requests for 0 or 15 bytes
    // produced a message, it would be received here instead and fail the comparison.
    std::string header = "none", twenty;
    ASSERT_TRUE(core.ReceivePacket(&header, 10000));
    EXPECT_EQ(header, Pattern(16));
    ASSERT_TRUE(core.ReceivePacket(&twenty, 10000));
    EXPECT_EQ(twenty, Pattern(20));

    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    EXPECT_EQ(core.Wait(20000), 0) << core.Output() << core.Errors();
}

TEST(ParentLink, StopRequestWhileTheLinkStaysOpenStopsWithoutThePause) {
    CoreInstall install;
    install.AddPlugin("probe_plain1");
    CoreProcess core(install, {.terminal = true});
    ASSERT_TRUE(core.WaitForOutput(kStarted, kStartMs)) << core.Output() << core.Errors();
    const auto stop = Clock::now();
    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    EXPECT_EQ(core.Wait(30000), 0) << core.Output() << core.Errors();
    // The pause that follows the end of the link lasts a minute, so a stop that took it could not
    // finish within this limit.
    EXPECT_LT(SecondsSince(stop), 30.0);
    EXPECT_TRUE(core.WaitForOutput("stopping core version", 5000));
    // A missing line proves something only once the console output has been read to its end, hence
    // the settled output.
    EXPECT_FALSE(Contains(SettledOutput(core), kDisconnected)) << core.Output();
    EXPECT_TRUE(Contains(install.ReadWorkFile("probe_plain1.calls"), "Close main\n"));
}

TEST(ParentLink, BadPacketsAreDroppedAndTheLinkGoesOn) {
    CoreInstall install;
    install.AddPlugin("probe_plain1");
    CoreProcess core(install, {.terminal = true});
    ASSERT_TRUE(core.WaitForOutput(kStarted, kStartMs)) << core.Output() << core.Errors();
    // The message itself is 16 bytes long, but its header claims 8, less than the header's own
    // size.
    const _ParentPacketHeader tooShort{8, TargetOfSlot(kProbeSlot), 0x50, 0};
    ASSERT_TRUE(core.SendRaw(&tooShort, sizeof tooShort));
    // One message of 70,000 bytes does not fit the buffer at all.
    const std::string huge =
        PacketBytes(TargetOfSlot(kProbeSlot), 0x51, std::string(70000 - 16, 'h'));
    ASSERT_TRUE(core.SendRaw(huge.data(), huge.size()));
    // The good packet goes last: once it arrives, the core has dealt with the two before it, and
    // their absence from the record is final.
    ASSERT_TRUE(core.SendPacket(TargetOfSlot(kProbeSlot), 0x52, "fine"));
    ASSERT_TRUE(WaitUntil(
        [&] { return Contains(install.ReadWorkFile("probe_plain1.calls"), "Command io 0x52"); },
        10000))
        << core.Output();
    const std::string calls = install.ReadWorkFile("probe_plain1.calls");
    EXPECT_FALSE(Contains(calls, "Command io 0x50"));
    EXPECT_FALSE(Contains(calls, "Command io 0x51"));
    // One line for each: the console may still be catching up.
    EXPECT_TRUE(
        WaitUntil([&] { return Occurrences(core.Output(), "bad ipc packet length") == 2; }, 5000))
        << core.Output();
    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    EXPECT_EQ(core.Wait(20000), 0);
}

TEST(ParentLink, IdentityPacketEndsTheStartUpWaitAtOnce) {
    CoreInstall install;
    CoreProcess core(install, {.sendIdentity = false, .terminal = true});
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(Contains(core.Output(), kStarted)) << "start-up waits for the identity";
    const auto sent = Clock::now();
    // The body holds null bytes between its fields, so its length is given explicitly: 13 for
    // "parentd-test" and its null, 8 for the version and its null, 16 for "Background:false", 37
    // in all.
    ASSERT_TRUE(core.SendPacket(0, IPC_IDENTITY,
                                std::string("parentd-test\0"
                                            "9.8.7.6\0"
                                            "Background:false",
                                            37)));
    ASSERT_TRUE(core.WaitForOutput(kStarted, kStartMs)) << core.Output() << core.Errors();
    // Two seconds of the ten had passed before the packet was sent. A core that ignored it would
    // start about eight seconds later, over this limit.
    EXPECT_LT(SecondsSince(sent), 6.0) << "well before the 10 s deadline";
    // The status document written after the wait names the parent.
    const std::string status = install.ReadWorkFile("core.xml");
    EXPECT_TRUE(Contains(status, "Filename=\"parentd-test\"")) << status;
    EXPECT_TRUE(Contains(status, "Version=\"9.8.7.6\"")) << status;
    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    EXPECT_EQ(core.Wait(20000), 0);
}

TEST(ParentLink, WithoutIdentityStartUpGoesOnAfterTenSeconds) {
    CoreInstall install;
    // Taken before the core is created, so the time measured includes its whole wait.
    const auto start = Clock::now();
    CoreProcess core(install, {.sendIdentity = false, .terminal = true});
    ASSERT_TRUE(core.WaitForOutput(kStarted, kStartMs)) << core.Output() << core.Errors();
    EXPECT_GE(SecondsSince(start), 9.5);
    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    EXPECT_EQ(core.Wait(20000), 0);
}

TEST(ParentLink, BackgroundParentSilencesTheConsole) {
    CoreInstall install;
    install.AddPlugin("probe_plain1");
    // The explicit length keeps the embedded nulls: 7 + 4 + 15 = 26. With this identity the start
    // line is not printed, so the test has to watch the plug-in's own record instead of the
    // console.
    CoreProcess core(install, {.identityBody = std::string("halvod\0"
                                                           "1.0\0"
                                                           "Background:true",
                                                           26),
                               .terminal = true});
    // Opened after the identity was stored, before the start line.
    ASSERT_TRUE(
        WaitUntil([&] { return Contains(install.ReadWorkFile("probe_plain1.calls"), "Open main"); },
                  kStartMs));
    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    EXPECT_EQ(core.Wait(20000), 0);
    const std::string output = SettledOutput(core);
    EXPECT_FALSE(Contains(output, kStarted)) << output;
    EXPECT_FALSE(Contains(output, "stopping core version")) << output;
}

// Slow: the core pauses a full minute before it closes its plug-ins.
TEST(ParentLink, EndOfLinkStopsTheCoreAfterAMinutesPause) {
    CoreInstall install;
    install.AddPlugin("probe_plain1");
    CoreProcess core(install, {.terminal = true});
    ASSERT_TRUE(core.WaitForOutput(kStarted, kStartMs)) << core.Output() << core.Errors();
    core.CloseParentLink();
    const auto closed = Clock::now();
    ASSERT_TRUE(core.WaitForOutput(kSleeping, 10000)) << core.Output();
    // This line is printed before the pause, not after it, so ten seconds are enough here although
    // the plug-ins close a minute later.
    ASSERT_TRUE(core.WaitForOutput("stopping core version", 10000)) << core.Output();
    const std::string output = core.Output();
    // Positions within one snapshot of the output give the order in which the three lines were
    // printed.
    const size_t disconnected = output.find(kDisconnected);
    const size_t sleeping = output.find(kSleeping);
    const size_t stopping = output.find("stopping core version");
    ASSERT_NE(disconnected, std::string::npos);
    EXPECT_LT(disconnected, sleeping);
    EXPECT_LT(sleeping, stopping);

    // The limit leaves room for the full minute and for the closing after it.
    ASSERT_TRUE(WaitUntil(
        [&] { return Contains(install.ReadWorkFile("probe_plain1.calls"), "Close main"); }, 80000))
        << install.ReadWorkFile("probe_plain1.calls");
    // The clock was read just after the link was cut, so a second of tolerance is allowed.
    EXPECT_GE(SecondsSince(closed), 59.0) << "plug-ins are closed only after the pause";
    EXPECT_EQ(core.Wait(15000), 0) << core.Output() << core.Errors();
}

} // namespace
