// Init's own effects (as root with a root parent, so no change of user), the
// kinds of descriptor it takes as the link and a parent that has gone, each in
// a forked process, since Init sets the umask and the secure bits of the whole
// process; and the capability call on threads of their own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/identity.h"
#include "in_child.h"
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
    DVRCORE_IN_CHILD([&] {
        umask(0022);
        ParentLinkTestCore core;
        ASSERT_TRUE(core.Init(-1));
        EXPECT_EQ(core.ProviderName(DVRCORE_PROVIDER_ID), "core");
        EXPECT_EQ(umask(0022), 0077u);
        EXPECT_FALSE(core.parentSocket.is_open());
        EXPECT_TRUE(core.Lines().empty());
    });
}

TEST(IdentityInit, ReplacesAnEarlierNameOfTheCore) {
    DVRCORE_IN_CHILD([&] {
        ParentLinkTestCore core;
        core.SetProviderName(DVRCORE_PROVIDER_ID, "other");
        ASSERT_TRUE(core.Init(-1));
        EXPECT_EQ(core.ProviderName(DVRCORE_PROVIDER_ID), "core");
    });
}

TEST(IdentityInit, FilesCreatedAfterwardsHaveNoGroupOrOtherAccess) {
    DVRCORE_IN_CHILD([&] {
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
    });
}

TEST(IdentityInit, AdoptsAnOpenSocket) {
    DVRCORE_IN_CHILD([&] {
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
    });
}

// What Init changes of the whole process stays in the child that ran it, so
// that later tests in this program (a drop to an ordinary user among them)
// meet the process as it was.
TEST(IdentityInit, RunInAChildLeavesTheTestProcessAsItWas) {
    const int bitsBefore = prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
    const mode_t maskBefore = umask(0022);
    umask(maskBefore);
    DVRCORE_IN_CHILD([] {
        ParentLinkTestCore core;
        ASSERT_TRUE(core.Init(-1));
        EXPECT_EQ(umask(0077), 0077u);
        if (getuid() == 0) {
            EXPECT_NE(prctl(PR_GET_SECUREBITS, 0, 0, 0, 0), 0);
        }
    });
    EXPECT_EQ(prctl(PR_GET_SECUREBITS, 0, 0, 0, 0), bitsBefore);
    const mode_t maskAfter = umask(0022);
    umask(maskAfter);
    EXPECT_EQ(maskAfter, maskBefore);
}

class DescriptorNotOpenTest : public ::testing::TestWithParam<int> {};

TEST_P(DescriptorNotOpenTest, FailsToOpenTheIpcPipe) {
    DVRCORE_IN_CHILD([&] {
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
        std::lock_guard<std::mutex> lock(core.queue.queueLock);
        EXPECT_TRUE(core.queue.empty());
    });
}

INSTANTIATE_TEST_SUITE_P(Descriptors, DescriptorNotOpenTest, ::testing::Values(0, 999, 1 << 20));

// One kind of descriptor offered as the link. `make` returns the descriptor and
// adds every descriptor it opened to `opened`; -1 when the kind is not available.
struct DescriptorKind {
    const char* name;
    std::function<int(std::vector<int>& opened)> make;
    bool adopted;
};

int Pair(int type, std::vector<int>& opened) {
    int fds[2];
    if (socketpair(AF_UNIX, type, 0, fds) != 0) return -1;
    opened.insert(opened.end(), {fds[0], fds[1]});
    return fds[0];
}

int Kept(int fd, std::vector<int>& opened) {
    if (fd >= 0) opened.push_back(fd);
    return fd;
}

int PipeEnd(int end, std::vector<int>& opened) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    opened.insert(opened.end(), {fds[0], fds[1]});
    return fds[end];
}

int Terminal(std::vector<int>& opened) {
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
    opened.insert(opened.end(), {master, slave});
    return slave;
}

int RegularFile(std::vector<int>& opened) {
    char path[] = "/tmp/identity_link_XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) unlink(path);
    return Kept(fd, opened);
}

std::string DescriptorKindName(const ::testing::TestParamInfo<DescriptorKind>& info) {
    return info.param.name;
}

void PrintTo(const DescriptorKind& c, std::ostream* out) {
    *out << c.name;
}

class DescriptorKindTest : public ::testing::TestWithParam<DescriptorKind> {};

TEST_P(DescriptorKindTest, OnlyALocalSequencedPacketSocketIsALink) {
    DVRCORE_IN_CHILD([&] {
        std::vector<int> opened;
        const int descriptor = GetParam().make(opened);
        if (descriptor < 0) {
            for (int fd : opened) close(fd);
            GTEST_SKIP() << "this kind of descriptor cannot be made here";
        }
        {
            ParentLinkTestCore core;
            EXPECT_EQ(IsParentLinkSocket(descriptor), GetParam().adopted);
            EXPECT_EQ(core.Init(descriptor), GetParam().adopted);
            EXPECT_EQ(core.parentSocket.is_open(), GetParam().adopted);
            const std::vector<CapturedLine> lines = core.Lines();
            if (GetParam().adopted) {
                EXPECT_TRUE(lines.empty());
                // The socket owns the descriptor now and closes it.
                std::erase(opened, descriptor);
            } else {
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_EQ(lines[0].text, "failed to open ipc pipe");
                EXPECT_EQ(lines[0].level, 100u);
                std::lock_guard<std::mutex> lock(core.queue.queueLock);
                EXPECT_TRUE(core.queue.empty());
            }
        }
        for (int fd : opened) close(fd);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DescriptorKindTest,
    ::testing::Values(
        DescriptorKind{"SequencedPacketPair", [](auto& o) { return Pair(SOCK_SEQPACKET, o); },
                       true},
        DescriptorKind{"StreamPair", [](auto& o) { return Pair(SOCK_STREAM, o); }, false},
        DescriptorKind{"DatagramPair", [](auto& o) { return Pair(SOCK_DGRAM, o); }, false},
        DescriptorKind{"PipeReadEnd", [](auto& o) { return PipeEnd(0, o); }, false},
        DescriptorKind{"PipeWriteEnd", [](auto& o) { return PipeEnd(1, o); }, false},
        DescriptorKind{"Tcp", [](auto& o) { return Kept(socket(AF_INET, SOCK_STREAM, 0), o); },
                       false},
        DescriptorKind{"Udp", [](auto& o) { return Kept(socket(AF_INET, SOCK_DGRAM, 0), o); },
                       false},
        // A sequenced-packet socket of another family is no local link either.
        DescriptorKind{
            "SctpSequencedPacket",
            [](auto& o) { return Kept(socket(AF_INET, SOCK_SEQPACKET, IPPROTO_SCTP), o); }, false},
        DescriptorKind{"DevNull", [](auto& o) { return Kept(open("/dev/null", O_RDWR), o); },
                       false},
        DescriptorKind{"Terminal", [](auto& o) { return Terminal(o); }, false},
        DescriptorKind{"RegularFile", [](auto& o) { return RegularFile(o); }, false},
        DescriptorKind{"Directory",
                       [](auto& o) { return Kept(open("/tmp", O_RDONLY | O_DIRECTORY), o); },
                       false}),
    DescriptorKindName);

struct StatusCase {
    const char* name;
    const char* content; // nullptr: no such file
    std::optional<uint32_t> user;
};

void PrintTo(const StatusCase& c, std::ostream* out) {
    *out << c.name;
}

class StatusFileTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusFileTest, TakesTheFirstUidLine) {
    char dir[] = "/tmp/identity_status_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/status";
    if (GetParam().content != nullptr) {
        std::ofstream(path) << GetParam().content;
    }
    EXPECT_EQ(UserFromStatusFile(path), GetParam().user);
    unlink(path.c_str());
    rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Contents, StatusFileTest,
    ::testing::Values(StatusCase{"Proc", "Name:\tx\nUmask:\t0022\nUid:\t1000\t0\t0\t0\nGid:\t5\n",
                                 1000},
                      StatusCase{"Space", "Uid: 7\n", 7},
                      StatusCase{"FirstMatchingLine", "Uid:\tnone\nUid:\t8\t8\t8\t8\nUid:\t9\n", 8},
                      StatusCase{"NoUidLine", "Name:\tx\nGid:\t0\t0\t0\t0\n", std::nullopt},
                      StatusCase{"Empty", "", std::nullopt},
                      StatusCase{"Missing", nullptr, std::nullopt}),
    [](const ::testing::TestParamInfo<StatusCase>& param) {
        return std::string(param.param.name);
    });

// Init run by an orphan: a process whose parent has exited, so that process 1 is
// its parent. Runs `body` in that orphan and returns what it wrote to the pipe;
// "skip" when the orphan was adopted by some other process (a subreaper).
std::string AsOrphan(const std::function<std::string()>& body) {
    int report[2];
    if (pipe(report) != 0) return "pipe failed";
    const pid_t middle = fork();
    if (middle < 0) return "fork failed";
    if (middle == 0) {
        const pid_t parent = getpid();
        if (fork() != 0) _exit(0); // the middle process exits at once
        close(report[0]);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (getppid() == parent && std::chrono::steady_clock::now() < deadline) usleep(1000);
        const std::string result = getppid() == 1 ? body() : "skip";
        (void)!write(report[1], result.data(), result.size());
        _exit(0);
    }
    close(report[1]);
    int status = 0;
    waitpid(middle, &status, 0);
    std::string result;
    char buffer[512];
    pollfd p{report[0], POLLIN, 0};
    while (poll(&p, 1, 20000) == 1) {
        const ssize_t n = read(report[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.append(buffer, static_cast<size_t>(n));
    }
    close(report[0]);
    return result;
}

// Init's result and its lines, as one text.
std::string InitOutcome(ParentLinkTestCore& core, int descriptor) {
    std::string outcome = core.Init(descriptor) ? "true" : "false";
    for (const CapturedLine& line : core.Lines()) {
        outcome += " [" + std::to_string(line.level) + "] " + line.text;
    }
    return outcome;
}

struct OrphanCase {
    const char* name;
    bool link;
    bool realRoot; // false: real user ID "nobody", effective and saved root
    const char* outcome;
};

void PrintTo(const OrphanCase& c, std::ostream* out) {
    *out << c.name;
}

class OrphanTest : public ::testing::TestWithParam<OrphanCase> {};

TEST_P(OrphanTest, AParentThatHasGoneHandsOnNoUser) {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    const OrphanCase& c = GetParam();
    const std::string outcome = AsOrphan([&] {
        if (!c.realRoot && setresuid(65534, 0, 0) != 0) return std::string("setresuid failed");
        int fds[2] = {-1, -1};
        // The orphan makes the link itself: process 1 did not.
        if (c.link && socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) return std::string("pair");
        ParentLinkTestCore core;
        return InitOutcome(core, fds[0]);
    });
    if (outcome == "skip") GTEST_SKIP() << "the orphan was adopted by a subreaper";
    EXPECT_EQ(outcome, c.outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrphanTest,
    ::testing::Values(OrphanCase{"WithLink", true, true,
                                 "false [100] parent process has exited, its user is unknown"},
                      OrphanCase{"WithLinkStartedSetuid", true, false,
                                 "false [100] parent process has exited, its user is unknown"},
                      // Started by hand as root: process 1 counts as the parent, as before.
                      OrphanCase{"WithoutLinkAsRoot", false, true, "true"},
                      // A setuid-root copy whose parent has gone never takes root from process 1.
                      OrphanCase{"WithoutLinkStartedSetuid", false, false,
                                 "false [100] parent process has exited, its user is unknown"}),
    [](const ::testing::TestParamInfo<OrphanCase>& param) {
        return std::string(param.param.name);
    });

// A daemon that is process 1 (of its own process namespace) and made the link is
// a real parent, not a sign that the parent has gone.
TEST(IdentityInit, ParentThatIsProcessOneAndMadeTheLinkIsAccepted) {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        close(report[0]);
        if (unshare(CLONE_NEWPID) != 0) {
            (void)!write(report[1], "skip", 4);
            _exit(0);
        }
        const pid_t init = fork(); // process 1 of the new namespace
        if (init == 0) {
            int fds[2];
            if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) _exit(1);
            const pid_t core = fork();
            if (core == 0) {
                close(fds[1]);
                ParentLinkTestCore instance;
                const std::string outcome = (getppid() == 1 ? "" : "not a child of process 1: ") +
                                            InitOutcome(instance, fds[0]);
                (void)!write(report[1], outcome.data(), outcome.size());
                _exit(0);
            }
            int status = 0;
            waitpid(core, &status, 0);
            _exit(0);
        }
        int status = 0;
        if (init > 0) waitpid(init, &status, 0);
        _exit(0);
    }
    close(report[1]);
    std::string outcome;
    char buffer[512];
    pollfd p{report[0], POLLIN, 0};
    while (poll(&p, 1, 20000) == 1) {
        const ssize_t n = read(report[0], buffer, sizeof buffer);
        if (n <= 0) break;
        outcome.append(buffer, static_cast<size_t>(n));
    }
    close(report[0]);
    int status = 0;
    waitpid(outer, &status, 0);
    if (outcome == "skip") GTEST_SKIP() << "no new process namespace here";
    EXPECT_EQ(outcome, "true");
}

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
