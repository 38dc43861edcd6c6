// The core takes its parent's user, groups and a reduced set of capabilities.
//
// The core reads its parent's user from /proc/<parent>/status, and the fixture's
// process is the parent of the core it starts. To give the core a parent of
// another user while the core itself starts as root, the fixture's child splits
// in two (ParentAs below): the child stays root, waits until its parent has
// become the user and then goes on to exec the core; the parent drops to the
// user, tells the child, and waits for it, exiting with its status. The core
// therefore starts as root with a parent whose real user ID is the user's.
// With ParentPlay the core itself can start as the user too (a setuid-root copy
// then runs with effective user root), and the parent can exit early instead of
// waiting, so that the core is left to process 1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "dvrcore_plugin.h"
#include "throwaway_user.h"

namespace {

constexpr int kStartMs = 30000;

using throwaway::ThrowawayUser;

// How ParentAs plays the parent beyond taking the user.
struct ParentPlay {
    // The core process takes the user too before exec, so that a setuid-root copy
    // starts with the user's real ID and effective and saved ID root.
    bool coreAsUser = false;
    // -1: the parent waits for the core. 0 or more: the parent exits this many
    // milliseconds after letting the core go.
    int exitAfterMs = -1;
    // The parent exits at once and the core waits for that before exec.
    bool exitBeforeExec = false;
};

// Makes the fixture's child the parent of the core, running as `uid`; see the
// top of this file. The core's own process ID comes back through a pipe.
class ParentAs {
  public:
    explicit ParentAs(uid_t parentUid) : uid(parentUid) {
        if (pipe(pidPipe) != 0) throw std::runtime_error("pipe");
    }
    ParentAs(const ThrowawayUser& user, ParentPlay parentPlay)
        : uid(user.uid), gid(user.gid), groups(user.gids.begin(), user.gids.end()),
          play(parentPlay) {
        if (pipe(pidPipe) != 0) throw std::runtime_error("pipe");
    }
    ~ParentAs() {
        close(pidPipe[0]);
        if (pidPipe[1] >= 0) close(pidPipe[1]);
    }
    ParentAs(const ParentAs&) = delete;
    ParentAs& operator=(const ParentAs&) = delete;

    // Runs in the fixture's child, after fork: async-signal-safe calls only.
    std::function<void()> InChild() {
        return [this] {
            int go[2];
            if (pipe(go) != 0) _exit(120);
            const pid_t parent = getpid();
            const pid_t core = fork();
            if (core < 0) _exit(121);
            if (core == 0) {
                close(go[1]);
                close(pidPipe[0]);
                close(pidPipe[1]);
                char byte = 0;
                ssize_t n;
                while ((n = read(go[0], &byte, 1)) < 0 && errno == EINTR) {
                }
                if (n != 1) _exit(122); // the parent could not become the user
                close(go[0]);
                if (play.exitBeforeExec) {
                    for (int i = 0; i < 5000 && getppid() == parent; ++i) usleep(1000);
                    if (getppid() == parent) _exit(126);
                }
                if (play.coreAsUser &&
                    (setgroups(groups.size(), groups.data()) != 0 ||
                     setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0))
                    _exit(127);
                return; // on to exec the core
            }
            close(go[0]);
            if (write(pidPipe[1], &core, sizeof core) != sizeof core) _exit(123);
            // Keep nothing of the core's: in particular not its end of the link.
            for (int fd = 3; fd < 1024; ++fd) {
                if (fd != go[1]) close(fd);
            }
            if (setuid(uid) != 0) _exit(124);
            if (write(go[1], "g", 1) != 1) _exit(125);
            close(go[1]);
            if (play.exitBeforeExec) _exit(0);
            if (play.exitAfterMs >= 0) {
                timespec pause{play.exitAfterMs / 1000, (play.exitAfterMs % 1000) * 1000000L};
                while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
                }
                _exit(0);
            }
            // Not reaped: while this process lives, the core's ID stays its own.
            siginfo_t info{};
            while (waitid(P_PID, static_cast<id_t>(core), &info, WEXITED | WNOWAIT) != 0 &&
                   errno == EINTR) {
            }
            _exit(info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status);
        };
    }

    // The core's process ID, once the child has reported it; -1 after the timeout.
    pid_t CorePid(int timeoutMs) {
        if (corePid > 0) return corePid;
        close(pidPipe[1]);
        pidPipe[1] = -1;
        pollfd p{pidPipe[0], POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return -1;
        pid_t pid = -1;
        if (read(pidPipe[0], &pid, sizeof pid) != sizeof pid) return -1;
        corePid = pid;
        return pid;
    }

  private:
    uid_t uid;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    ParentPlay play;
    int pidPipe[2] = {-1, -1};
    pid_t corePid = -1;
};

// Whether the process has ended (gone, or a zombie about to be reaped).
bool Gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' ||
           text[close + 2] == 'X';
}

// Kills the core started through ParentAs if it still runs (the fixture kills
// only its own child, and the core's parent may be gone). Declared after the
// CoreProcess.
struct KillCoreOnExit {
    ParentAs& parent;
    ~KillCoreOnExit() {
        const pid_t pid = parent.CorePid(0);
        if (pid > 0 && !Gone(pid)) kill(pid, SIGKILL);
    }
};

// The value of a line "<key>:\t..." of a /proc status file, "" when missing.
std::string StatusField(const std::string& path, const std::string& key) {
    std::ifstream status(path);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            const size_t start = line.find_first_not_of(" \t", key.size() + 1);
            return start == std::string::npos ? "" : line.substr(start);
        }
    }
    return "";
}

std::vector<unsigned long> Numbers(const std::string& text) {
    std::istringstream stream(text);
    std::vector<unsigned long> numbers;
    for (unsigned long n; stream >> n;) numbers.push_back(n);
    return numbers;
}

std::string ProcStatus(pid_t pid) {
    return "/proc/" + std::to_string(pid) + "/status";
}

bool Contains(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

void RequireRoot() {
    if (getuid() != 0) GTEST_SKIP() << "changing the user needs root";
}

// The status file of every thread of the process.
std::vector<std::string> ThreadStatuses(pid_t pid) {
    std::vector<std::string> statuses;
    boost::system::error_code error;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (boost::filesystem::directory_iterator it(tasks, error), end; !error && it != end;
         it.increment(error)) {
        statuses.push_back(it->path().string() + "/status");
    }
    return statuses;
}

// Every user and group ID of every thread is the user's, with the user's groups.
void ExpectEveryThreadIsTheUser(pid_t pid, const ThrowawayUser& user) {
    const std::vector<std::string> statuses = ThreadStatuses(pid);
    ASSERT_FALSE(statuses.empty());
    for (const std::string& status : statuses) {
        // Real, effective, saved and file-system IDs.
        EXPECT_EQ(Numbers(StatusField(status, "Uid")), std::vector<unsigned long>(4, user.uid))
            << status;
        EXPECT_EQ(Numbers(StatusField(status, "Gid")), std::vector<unsigned long>(4, user.gid))
            << status;
        const std::vector<unsigned long> groups = Numbers(StatusField(status, "Groups"));
        EXPECT_EQ(std::set<unsigned long>(groups.begin(), groups.end()),
                  std::set<unsigned long>(user.gids.begin(), user.gids.end()))
            << status;
    }
}

// A setuid-root copy of the core in the install tree; skips where the file
// system ignores the bit.
bool MakeSetuidRoot(const CoreInstall& install) {
    struct statvfs fs {};
    if (statvfs(install.Executable().c_str(), &fs) != 0 || (fs.f_flag & ST_NOSUID) != 0)
        return false;
    return chown(install.Executable().c_str(), 0, 0) == 0 &&
           chmod(install.Executable().c_str(), 04755) == 0;
}

TEST(Identity, RootCoreTakesTheParentsUserGroupsAndCapabilities) {
    RequireRoot();
    ThrowawayUser user("dvpl");
    CoreInstall install;
    // The core and its plug-ins write their files as the user now.
    ASSERT_EQ(chown(install.WorkDir().c_str(), user.uid, user.gid), 0);
    install.AddPlugin("probe_worker"); // records CapEff on its worker thread
    install.AddPlugin("probe_open5");  // and this one on its reader thread
    ParentAs parent(user.uid);
    CoreProcess core(install, {.terminal = true, .inChild = parent.InChild()});
    KillCoreOnExit killer{parent};
    const pid_t pid = parent.CorePid(10000);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(core.WaitForOutput("successfully started core version", kStartMs))
        << core.Output() << core.Errors();

    const std::string status = ProcStatus(pid);
    const std::vector<unsigned long> expectUid(4, user.uid);
    const std::vector<unsigned long> expectGid(4, user.gid);
    EXPECT_EQ(Numbers(StatusField(status, "Uid")), expectUid);
    EXPECT_EQ(Numbers(StatusField(status, "Gid")), expectGid);
    const std::vector<unsigned long> groups = Numbers(StatusField(status, "Groups"));
    EXPECT_EQ(std::set<unsigned long>(groups.begin(), groups.end()),
              std::set<unsigned long>(user.gids.begin(), user.gids.end()));
    // The main thread after Open: network administration and raw network only.
    EXPECT_EQ(StatusField(status, "CapEff"), "0000000000003000");
    EXPECT_EQ(StatusField(status, "CapPrm"), "0000000000003000");

    // Made while plug-ins were loaded: raw device access as well.
    ASSERT_TRUE(WaitUntil(
        [&] { return Contains(install.ReadWorkFile("probe_worker.calls"), "CapEff worker"); },
        10000));
    EXPECT_TRUE(
        Contains(install.ReadWorkFile("probe_worker.calls"), "CapEff worker 0000000000023000\n"))
        << install.ReadWorkFile("probe_worker.calls");
    // Made after the narrowing.
    ASSERT_TRUE(WaitUntil(
        [&] { return Contains(install.ReadWorkFile("probe_open5.calls"), "CapEff reader"); },
        10000));
    EXPECT_TRUE(
        Contains(install.ReadWorkFile("probe_open5.calls"), "CapEff reader 0000000000003000\n"))
        << install.ReadWorkFile("probe_open5.calls");
    EXPECT_FALSE(Contains(core.Output(), "capset failed")) << core.Output();

    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    EXPECT_EQ(core.Wait(20000), 0) << core.Output() << core.Errors();
}

TEST(Identity, RootCoreWithRootParentChangesNothing) {
    RequireRoot();
    CoreInstall install;
    install.AddPlugin("probe_worker");
    CoreProcess core(install, {.terminal = true});
    ASSERT_TRUE(core.WaitForOutput("successfully started core version", kStartMs))
        << core.Output() << core.Errors();
    const std::string status = ProcStatus(core.Pid());
    const std::string own = "/proc/self/status";
    EXPECT_EQ(Numbers(StatusField(status, "Uid")), std::vector<unsigned long>(4, 0));
    EXPECT_EQ(StatusField(status, "Gid"), StatusField(own, "Gid"));
    EXPECT_EQ(StatusField(status, "Groups"), StatusField(own, "Groups"));
    EXPECT_EQ(StatusField(status, "CapEff"), StatusField(own, "CapEff"));
    EXPECT_EQ(StatusField(status, "CapPrm"), StatusField(own, "CapPrm"));
    ASSERT_TRUE(WaitUntil(
        [&] { return Contains(install.ReadWorkFile("probe_worker.calls"), "CapEff worker"); },
        10000));
    EXPECT_TRUE(Contains(install.ReadWorkFile("probe_worker.calls"),
                         "CapEff worker " + StatusField(own, "CapEff") + "\n"))
        << install.ReadWorkFile("probe_worker.calls");
    EXPECT_FALSE(Contains(core.Output(), "capset failed")) << core.Output();
    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    EXPECT_EQ(core.Wait(20000), 0);
}

TEST(Identity, ParentUserWithoutDatabaseEntryFailsInit) {
    RequireRoot();
    uid_t unknown = 61000;
    while (getpwuid(unknown) != nullptr) ++unknown;
    CoreInstall install;
    ParentAs parent(unknown);
    CoreProcess core(install, {.terminal = true, .inChild = parent.InChild()});
    KillCoreOnExit killer{parent};
    EXPECT_EQ(core.Wait(kStartMs), 2) << core.Output() << core.Errors();
    EXPECT_TRUE(core.WaitForOutput("getpwuid failed: ", 5000)) << core.Output();
    EXPECT_TRUE(WaitUntil([&] { return core.Errors() == "failed to initialize core\n"; }, 5000))
        << core.Errors();
    EXPECT_FALSE(Contains(core.Output(), "successfully started"));
}

TEST(Identity, DescriptorThatIsNotOpenFailsInit) {
    const int descriptor = 57;
    ASSERT_EQ(fcntl(descriptor, F_GETFD), -1) << "the test itself holds descriptor 57";
    CoreInstall install;
    CoreProcess core(install, {.parentLink = false, .terminal = true, .args = {"57"}});
    EXPECT_EQ(core.Wait(kStartMs), 2) << core.Output() << core.Errors();
    EXPECT_TRUE(core.WaitForOutput("failed to open ipc pipe", 5000)) << core.Output();
    EXPECT_TRUE(WaitUntil([&] { return core.Errors() == "failed to initialize core\n"; }, 5000))
        << core.Errors();
}

TEST(Identity, FilesHaveNoGroupOrOtherAccessWhateverTheInheritedMask) {
    CoreInstall install;
    install.AddPlugin("probe_plain1"); // creates its record file with mode 0644
    CoreProcess core(install, {.inChild = [] { umask(0); }});
    ASSERT_TRUE(
        WaitUntil([&] { return !install.ReadWorkFile("probe_plain1.calls").empty(); }, kStartMs));
    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    EXPECT_EQ(core.Wait(20000), 0);
    size_t files = 0;
    for (const auto& entry : boost::filesystem::directory_iterator(install.WorkDir())) {
        struct stat info {};
        ASSERT_EQ(stat(entry.path().c_str(), &info), 0);
        if (!S_ISREG(info.st_mode)) continue;
        ++files;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path().string();
    }
    EXPECT_GE(files, 1u);
}

// An ordinary user starts a setuid-root copy: the core starts with effective and
// saved user ID root and must keep neither.
TEST(Identity, SetuidRootCopyStartedByAUserKeepsNoRootID) {
    RequireRoot();
    ThrowawayUser user("dvpl");
    CoreInstall install;
    if (!MakeSetuidRoot(install)) GTEST_SKIP() << "the file system ignores setuid";
    ASSERT_EQ(chown(install.WorkDir().c_str(), user.uid, user.gid), 0);
    install.AddPlugin("probe_worker"); // records CapEff on its worker thread
    install.AddPlugin("probe_open5");  // and this one on its reader thread
    install.AddPlugin("privilege_probe");
    ParentAs parent(user, {.coreAsUser = true});
    CoreProcess core(install, {.terminal = true, .inChild = parent.InChild()});
    KillCoreOnExit killer{parent};
    const pid_t pid = parent.CorePid(10000);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(core.WaitForOutput("successfully started core version", kStartMs))
        << core.Output() << core.Errors();
    // Reader threads are made after the narrowing: wait for one to be sure that
    // every kind of thread is there.
    ASSERT_TRUE(WaitUntil(
        [&] { return Contains(install.ReadWorkFile("probe_open5.calls"), "CapEff reader"); },
        10000));

    ExpectEveryThreadIsTheUser(pid, user);
    // Threads made while plug-ins were loaded and opened keep raw device access;
    // the main thread and every later one have network capabilities only.
    const std::string mainThread = ProcStatus(pid);
    EXPECT_EQ(StatusField(mainThread, "CapEff"), "0000000000003000");
    for (const std::string& status : ThreadStatuses(pid)) {
        const std::string effective = StatusField(status, "CapEff");
        EXPECT_TRUE(effective == "0000000000003000" || effective == "0000000000023000")
            << status << ": " << effective;
        EXPECT_EQ(StatusField(status, "CapPrm"), effective) << status;
        EXPECT_EQ(StatusField(status, "CapInh"), "0000000000000000") << status;
    }
    EXPECT_TRUE(
        Contains(install.ReadWorkFile("probe_worker.calls"), "CapEff worker 0000000000023000\n"))
        << install.ReadWorkFile("probe_worker.calls");
    EXPECT_TRUE(
        Contains(install.ReadWorkFile("probe_open5.calls"), "CapEff reader 0000000000003000\n"))
        << install.ReadWorkFile("probe_open5.calls");
    EXPECT_FALSE(Contains(core.Output(), "capset failed")) << core.Output();

    // A plug-in cannot take root back: no ID of the process is root any more.
    const std::string ids =
        std::to_string(user.uid) + "," + std::to_string(user.uid) + "," + std::to_string(user.uid);
    const std::string refused = " setresuid=-1 errno=" + std::to_string(EPERM) +
                                " setresgid=-1 errno=" + std::to_string(EPERM) + " uid=" + ids +
                                "\n";
    EXPECT_EQ(install.ReadWorkFile("privilege_probe.result"), "Load" + refused + "Open" + refused);

    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    EXPECT_EQ(core.Wait(20000), 0) << core.Output() << core.Errors();
}

struct EarlyExit {
    const char* name;
    ParentPlay play;
};

void PrintTo(const EarlyExit& c, std::ostream* out) {
    *out << c.name;
}

class ParentExitsEarlyTest : public ::testing::TestWithParam<EarlyExit> {};

// The parent exits right after starting the core, before or after the core has
// looked at it: the core either runs as the parent's user or refuses to start,
// and it never runs as root.
TEST_P(ParentExitsEarlyTest, CoreRunsAsTheParentsUserOrNotAtAll) {
    RequireRoot();
    ThrowawayUser user("dvpl");
    CoreInstall install;
    if (GetParam().play.coreAsUser && !MakeSetuidRoot(install))
        GTEST_SKIP() << "the file system ignores setuid";
    ASSERT_EQ(chown(install.WorkDir().c_str(), user.uid, user.gid), 0);
    install.AddPlugin("probe_worker");
    ParentAs parent(user, GetParam().play);
    CoreProcess core(install, {.terminal = true, .inChild = parent.InChild()});
    KillCoreOnExit killer{parent};
    const pid_t pid = parent.CorePid(10000);
    ASSERT_GT(pid, 0);
    const std::string started = "successfully started core version";
    ASSERT_TRUE(WaitUntil(
        [&] { return Contains(core.Output(), started) || !core.Errors().empty(); }, kStartMs))
        << core.Output() << core.Errors();

    if (!Contains(core.Output(), started)) {
        // The exit status is the parent's to see, and the parent is gone: the
        // message of status 2 stands for it.
        EXPECT_TRUE(WaitUntil([&] { return core.Errors() == "failed to initialize core\n"; }, 5000))
            << core.Errors();
        EXPECT_TRUE(core.WaitForOutput("parent process has exited, its user is unknown", 5000))
            << core.Output();
        EXPECT_TRUE(WaitUntil([&] { return Gone(pid); }, 10000));
        EXPECT_TRUE(install.ReadWorkFile("probe_worker.calls").empty()) << "no plug-in loaded";
        RecordProperty("outcome", "refused");
        return;
    }
    RecordProperty("outcome", "ran as the user");
    EXPECT_FALSE(GetParam().play.exitBeforeExec) << "the parent was gone before the core ran";
    ExpectEveryThreadIsTheUser(pid, user);
    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    EXPECT_TRUE(WaitUntil([&] { return Gone(pid); }, 20000)) << core.Output();
}

INSTANTIATE_TEST_SUITE_P(
    Delays, ParentExitsEarlyTest,
    ::testing::Values(EarlyExit{"RootCoreParentGoneBeforeExec", {.exitBeforeExec = true}},
                      EarlyExit{"RootCoreAfter0ms", {.exitAfterMs = 0}},
                      EarlyExit{"RootCoreAfter2ms", {.exitAfterMs = 2}},
                      EarlyExit{"RootCoreAfter10ms", {.exitAfterMs = 10}},
                      EarlyExit{"RootCoreAfter50ms", {.exitAfterMs = 50}},
                      EarlyExit{"RootCoreAfter500ms", {.exitAfterMs = 500}},
                      EarlyExit{"SetuidCopyParentGoneBeforeExec",
                                {.coreAsUser = true, .exitBeforeExec = true}},
                      EarlyExit{"SetuidCopyAfter0ms", {.coreAsUser = true, .exitAfterMs = 0}},
                      EarlyExit{"SetuidCopyAfter2ms", {.coreAsUser = true, .exitAfterMs = 2}},
                      EarlyExit{"SetuidCopyAfter10ms", {.coreAsUser = true, .exitAfterMs = 10}},
                      EarlyExit{"SetuidCopyAfter50ms", {.coreAsUser = true, .exitAfterMs = 50}},
                      EarlyExit{"SetuidCopyAfter500ms", {.coreAsUser = true, .exitAfterMs = 500}}),
    [](const ::testing::TestParamInfo<EarlyExit>& param) { return std::string(param.param.name); });

// What is offered as the link. `make` returns the descriptor number to name on
// the command line and adds every descriptor it opened to `opened`.
struct LinkKind {
    const char* name;
    std::function<int(const CoreInstall&, std::vector<int>&)> make;
    bool onStandardInput = false; // the descriptor becomes 0 and the argument is "abc"
};

int Opened(int fd, std::vector<int>& opened) {
    if (fd >= 0) opened.push_back(fd);
    return fd;
}

int PairOf(int type, std::vector<int>& opened) {
    int fds[2];
    if (socketpair(AF_UNIX, type, 0, fds) != 0) return -1;
    opened.insert(opened.end(), {fds[0], fds[1]});
    return fds[0];
}

int PtySlave(std::vector<int>& opened) {
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
    opened.insert(opened.end(), {master, slave});
    return slave;
}

void PrintTo(const LinkKind& c, std::ostream* out) {
    *out << c.name;
}

class LinkKindTest : public ::testing::TestWithParam<LinkKind> {};

// Anything but a local sequenced-packet socket is refused at once, as a
// descriptor that cannot be opened is: no core runs on a misread link.
TEST_P(LinkKindTest, IsRefusedWithStatusTwo) {
    CoreInstall install;
    std::vector<int> opened;
    const int descriptor = GetParam().make(install, opened);
    ASSERT_GE(descriptor, 0);
    CoreOptions options{.parentLink = false, .terminal = true};
    if (GetParam().onStandardInput) {
        options.args = {"abc"}; // typed by hand: descriptor 0
        options.inChild = [descriptor] { dup2(descriptor, STDIN_FILENO); };
    } else {
        options.args = {std::to_string(descriptor)};
    }
    {
        CoreProcess core(install, options);
        EXPECT_EQ(core.Wait(kStartMs), 2) << core.Output() << core.Errors();
        EXPECT_TRUE(core.WaitForOutput("failed to open ipc pipe", 5000)) << core.Output();
        EXPECT_TRUE(WaitUntil([&] { return core.Errors() == "failed to initialize core\n"; }, 5000))
            << core.Errors();
        EXPECT_FALSE(Contains(core.Output(), "successfully started"));
    }
    for (int fd : opened) close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LinkKindTest,
    ::testing::
        Values(
            LinkKind{"Pipe",
                     [](const CoreInstall&, std::vector<int>& o) {
                         int fds[2];
                         if (pipe(fds) != 0) return -1;
                         o.insert(o.end(), {fds[0], fds[1]});
                         return fds[0];
                     }},
            LinkKind{"StreamPair", [](const CoreInstall&,
                                      std::vector<int>& o) { return PairOf(SOCK_STREAM, o); }},
            LinkKind{"DatagramPair",
                     [](const CoreInstall&, std::vector<int>& o) { return PairOf(SOCK_DGRAM, o); }},
            LinkKind{"Tcp",
                     [](const CoreInstall&, std::vector<int>& o) {
                         return Opened(socket(AF_INET, SOCK_STREAM, 0), o);
                     }},
            LinkKind{"Udp",
                     [](const CoreInstall&, std::vector<int>& o) {
                         return Opened(socket(AF_INET, SOCK_DGRAM, 0), o);
                     }},
            LinkKind{"DevNull",
                     [](const CoreInstall&,
                        std::vector<int>& o) { return Opened(open("/dev/null", O_RDWR), o); }},
            LinkKind{"Terminal",
                     [](const CoreInstall&, std::vector<int>& o) { return PtySlave(o); }},
            // Once taken for a lost link, with the minute's pause.
            LinkKind{
                "RegularFile",
                [](const CoreInstall& install, std::vector<int>& o) {
                    const std::string path = install.Root() + "/link-file";
                    return Opened(open(path.c_str(), O_RDWR | O_CREAT, 0600), o);
                }},
            LinkKind{"TerminalTypedByHand",
                     [](const CoreInstall&, std::vector<int>& o) { return PtySlave(o); }, true}),
    [](const ::testing::TestParamInfo<LinkKind>& param) { return std::string(param.param.name); });

} // namespace
