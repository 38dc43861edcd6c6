// The memory guard end to end, with the process's real allocator: a plug-in
// allocates more than the limit, the core throttles video, and lets it go about
// a minute after the memory is back.
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "dvrcore_plugin.h"

namespace {

#ifdef DVRCORE_TCMALLOC
constexpr uint32_t HogTarget = 0x50u << 20;

// The next packet from the core whose body is text; "" on timeout.
std::string NextReply(CoreProcess& core, int timeoutMs) {
    std::string packet;
    if (!core.ReceivePacket(&packet, timeoutMs) || packet.size() < sizeof(_ParentPacketHeader)) {
        return "";
    }
    return packet.substr(sizeof(_ParentPacketHeader));
}
#endif

TEST(MemoryThrottling, AllocationOverTheLimitThrottlesVideoUntilAMinuteAfterItIsFreed) {
#ifndef DVRCORE_TCMALLOC
    GTEST_SKIP() << "without tcmalloc the core has no allocator figures to throttle by";
#else
    CoreInstall install;
    install.AddPlugin("memory_hog");
    CoreProcess core(install, {.terminal = true});
    ASSERT_TRUE(core.WaitForOutput("successfully started core version", 15000)) << core.Output();
    // The monitor's first run announces the state.
    EXPECT_EQ(NextReply(core, 5000), "throttling 0");
    ASSERT_TRUE(core.SendPacket(HogTarget, 1, "stream"));
    EXPECT_EQ(NextReply(core, 5000), "stream 0");

    ASSERT_TRUE(core.SendPacket(HogTarget, 1, "alloc"));
    ASSERT_TRUE(core.WaitForOutput("available system memory is low, throttling video", 10000))
        << core.Output();
    EXPECT_EQ(NextReply(core, 5000), "throttling 1");
    ASSERT_TRUE(core.SendPacket(HogTarget, 1, "stream"));
    EXPECT_EQ(NextReply(core, 5000), "stream 5");

    ASSERT_TRUE(core.SendPacket(HogTarget, 1, "free"));
    ASSERT_TRUE(core.WaitForOutput("available system memory ok, not throttling video", 80000))
        << core.Output();
    EXPECT_EQ(NextReply(core, 5000), "throttling 0");
    ASSERT_TRUE(core.SendPacket(HogTarget, 1, "stream"));
    EXPECT_EQ(NextReply(core, 5000), "stream 0");

    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    EXPECT_EQ(core.Wait(20000), 0) << core.Output();
#endif
}

} // namespace
