// A full file system while the core rewrites its status: a small tmpfs, mounted
// as the core's working directory in a private mount namespace, is filled up
// before a configuration update. "core.xml" must keep its last good content, and
// the next update after space is freed must be saved.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "soak_helpers.h"

namespace {

// Writes until the file system refuses even one more byte.
void Fill(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::vector<char> block(65536, 'x');
    for (size_t size : {size_t{65536}, size_t{4096}, size_t{1}}) {
        while (write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
        }
    }
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
}

TEST(FaultDisk, FullFileSystemKeepsTheLastGoodCoreDocument) {
    // Before any thread exists: a mount namespace of this test process alone.
    if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "unshare refused: " << std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "mount propagation refused: " << std::strerror(errno);
    CoreInstall install;
    if (mount("tmpfs", install.WorkDir().c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0)
        GTEST_SKIP() << "tmpfs refused: " << std::strerror(errno);
    install.AddPlugin("soak_quiet_source");

    {
        CoreProcess core(install, {.terminal = true});
        ASSERT_TRUE(core.WaitForOutput("successfully started core version", 30000))
            << core.Output() << core.Errors();
        ASSERT_TRUE(soak::Configure(core, 30));
        ASSERT_TRUE(soak::WaitForSourceStatus(core, 30, 20000)) << "first update never applied";
        const std::string good = install.ReadWorkFile("core.xml");
        ASSERT_NE(good.find("LogLevel=\"30\""), std::string::npos) << good;

        // Full: the next update cannot be saved.
        Fill(install.WorkDir() + "/filler");
        ASSERT_TRUE(soak::Configure(core, 40));
        ASSERT_TRUE(soak::WaitForSourceStatus(core, 40, 20000)) << "second update never applied";
        EXPECT_EQ(install.ReadWorkFile("core.xml"), good);
        EXPECT_NE(access((install.WorkDir() + "/core.xml.pending").c_str(), F_OK), 0);
        EXPECT_NE(access((install.WorkDir() + "/core.xml.bak").c_str(), F_OK), 0);

        // Space again: the next update is saved.
        ASSERT_EQ(unlink((install.WorkDir() + "/filler").c_str()), 0);
        ASSERT_TRUE(soak::Configure(core, 50));
        ASSERT_TRUE(soak::WaitForSourceStatus(core, 50, 20000)) << "third update never applied";
        const std::string saved = install.ReadWorkFile("core.xml");
        EXPECT_NE(saved.find("LogLevel=\"50\""), std::string::npos) << saved;
        EXPECT_NE(saved.find("</Zuvo>"), std::string::npos);

        ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
        EXPECT_EQ(core.Wait(15000), 0) << core.Output() << core.Errors();
    }
    umount2(install.WorkDir().c_str(), MNT_DETACH);
}

} // namespace
