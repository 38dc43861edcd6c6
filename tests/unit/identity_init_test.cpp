// Init's own effects in-process (as root with a root parent, so no change of
// user), and the capability call on threads of their own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "parentlink_test_core.h"

namespace parentlink_test {
namespace {

// The effective capability set of the calling thread.
uint64_t ThreadCapEff() {
    std::ifstream status("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    }
    return ~uint64_t{0};
}

TEST(IdentityInit, WithoutDescriptorNamesTheCoreAndSetsTheMask) {
    umask(0022);
    ParentLinkTestCore core;
    ASSERT_TRUE(core.Init(-1));
    EXPECT_EQ(core.ProviderName(DVRCORE_PROVIDER_ID), "core");
    EXPECT_EQ(umask(0022), 0077u);
    EXPECT_FALSE(core.parentSocket.is_open());
    EXPECT_TRUE(core.Lines().empty());
}

TEST(IdentityInit, ReplacesAnEarlierNameOfTheCore) {
    ParentLinkTestCore core;
    core.SetProviderName(DVRCORE_PROVIDER_ID, "other");
    ASSERT_TRUE(core.Init(-1));
    EXPECT_EQ(core.ProviderName(DVRCORE_PROVIDER_ID), "core");
}

TEST(IdentityInit, FilesCreatedAfterwardsHaveNoGroupOrOtherAccess) {
    umask(0);
    ParentLinkTestCore core;
    ASSERT_TRUE(core.Init(-1));
    char path[] = "/tmp/identity_init_XXXXXX";
    const int dir = mkdtemp(path) ? 0 : -1;
    ASSERT_EQ(dir, 0);
    const std::string file = std::string(path) + "/f";
    const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0666);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    unlink(file.c_str());
    rmdir(path);
}

TEST(IdentityInit, AdoptsAnOpenSocket) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    {
        ParentLinkTestCore core;
        ASSERT_TRUE(core.Init(fds[0]));
        EXPECT_TRUE(core.parentSocket.is_open());
        EXPECT_EQ(core.parentSocket.native_handle(), fds[0]);
        EXPECT_TRUE(core.Lines().empty());
    }
    // The core's destruction closes its end.
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    close(fds[1]);
}

class DescriptorNotOpenTest : public ::testing::TestWithParam<int> {};

TEST_P(DescriptorNotOpenTest, FailsToOpenTheIpcPipe) {
    int descriptor = GetParam();
    if (descriptor == 0) {
        // A number that was open a moment ago.
        descriptor = dup(1);
        ASSERT_GE(descriptor, 0);
        close(descriptor);
    }
    ASSERT_EQ(fcntl(descriptor, F_GETFD), -1);
    ParentLinkTestCore core;
    EXPECT_FALSE(core.Init(descriptor));
    const std::vector<CapturedLine> lines = core.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "failed to open ipc pipe");
    EXPECT_EQ(lines[0].level, 100u);
    EXPECT_EQ(lines[0].providerID, DVRCORE_PROVIDER_ID);
    EXPECT_FALSE(core.parentSocket.is_open());
    // Nothing will ever deliver the failure's queued log line: it is dropped.
    std::lock_guard<std::mutex> lock(core.queueLock);
    EXPECT_TRUE(core.eventQueue.empty());
}

INSTANTIATE_TEST_SUITE_P(Descriptors, DescriptorNotOpenTest, ::testing::Values(0, 999, 1 << 20));

// Capabilities belong to a thread: each case runs on a thread of its own, so the
// test process keeps its own.
TEST(SetCapabilities, SetsEffectiveAndPermittedOfTheCallingThreadOnly) {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    ParentLinkTestCore core;
    const uint64_t before = ThreadCapEff();
    uint64_t narrowed = 0;
    uint64_t laterThread = 0;
    std::thread worker([&] {
        SetCapabilities(0x23000);
        narrowed = ThreadCapEff();
        std::thread child([&] { laterThread = ThreadCapEff(); });
        child.join();
    });
    worker.join();
    EXPECT_EQ(narrowed, 0x23000u);
    EXPECT_EQ(laterThread, 0x23000u) << "threads made afterwards inherit the set";
    EXPECT_EQ(ThreadCapEff(), before);
    EXPECT_TRUE(core.Lines().empty());
}

TEST(SetCapabilities, FailureIsLoggedAtWarningLevelAndChangesNothing) {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    ParentLinkTestCore core;
    uint64_t after = 0;
    std::thread worker([&] {
        SetCapabilities(0x3000);
        SetCapabilities(0x23000); // CAP_SYS_RAWIO is no longer permitted
        after = ThreadCapEff();
    });
    worker.join();
    EXPECT_EQ(after, 0x3000u);
    const std::vector<CapturedLine> lines = core.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "capset failed: Operation not permitted");
    EXPECT_EQ(lines[0].level, 50u);
}

} // namespace
} // namespace parentlink_test
