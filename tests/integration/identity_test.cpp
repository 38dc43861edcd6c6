// The core takes its parent's user, groups and a reduced set of capabilities.
//
// The core reads its parent's user from /proc/<parent>/status, and the fixture's
// process is the parent of the core it starts. To give the core a parent of
// another user while the core itself starts as root, the fixture's child splits
// in two (ParentAs below): the child stays root, waits until its parent has
// become the user and then goes on to exec the core; the parent drops to the
// user, tells the child, and waits for it, exiting with its status. The core
// therefore starts as root with a parent whose real user ID is the user's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "dvrcore_plugin.h"

namespace {

constexpr int kStartMs = 30000;

// Runs a program (no shell) and returns its exit status.
int Run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The user tools fail while another process holds the database lock: retry.
bool RunUntilDone(const std::vector<std::string>& args) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (Run(args) == 0) return true;
        usleep(50000);
    }
    return false;
}

// A user with a primary group and two supplementary groups, removed again on
// destruction (and when its creation fails half-way).
class ThrowawayUser {
  public:
    ThrowawayUser() {
        const std::string base = "dvpl" + std::to_string(getpid());
        name = base;
        groups = {base + "p", base + "a", base + "b"};
        Remove(); // left over from an earlier run that was killed
        try {
            for (const std::string& group : groups) {
                if (!RunUntilDone({"/usr/sbin/groupadd", group}))
                    throw std::runtime_error("groupadd " + group);
            }
            if (!RunUntilDone({"/usr/sbin/useradd", "-M", "-N", "-s", "/usr/sbin/nologin", "-g",
                               groups[0], "-G", groups[1] + "," + groups[2], name}))
                throw std::runtime_error("useradd " + name);
            const passwd* entry = getpwnam(name.c_str());
            if (entry == nullptr) throw std::runtime_error("getpwnam " + name);
            uid = entry->pw_uid;
            gid = entry->pw_gid;
            for (const std::string& group : groups) {
                const struct group* found = getgrnam(group.c_str());
                if (found == nullptr) throw std::runtime_error("getgrnam " + group);
                gids.insert(found->gr_gid);
            }
        } catch (...) {
            Remove();
            throw;
        }
    }
    ~ThrowawayUser() { Remove(); }
    ThrowawayUser(const ThrowawayUser&) = delete;
    ThrowawayUser& operator=(const ThrowawayUser&) = delete;

    std::string name;
    std::vector<std::string> groups; // primary first
    uid_t uid = 0;
    gid_t gid = 0;
    std::set<gid_t> gids; // primary and supplementary

  private:
    void Remove() {
        if (getpwnam(name.c_str()) != nullptr) RunUntilDone({"/usr/sbin/userdel", name});
        for (const std::string& group : groups) {
            if (getgrnam(group.c_str()) != nullptr) RunUntilDone({"/usr/sbin/groupdel", group});
        }
    }
};

// Makes the fixture's child the parent of the core, running as `uid`; see the
// top of this file. The core's own process ID comes back through a pipe.
class ParentAs {
  public:
    explicit ParentAs(uid_t parentUid) : uid(parentUid) {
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
    int pidPipe[2] = {-1, -1};
    pid_t corePid = -1;
};

// Kills the core started through ParentAs if its parent still waits for it (the
// fixture kills only its own child). Declared after the CoreProcess.
struct KillCoreOnExit {
    CoreProcess& process;
    ParentAs& parent;
    ~KillCoreOnExit() {
        const pid_t pid = parent.CorePid(0);
        if (pid > 0 && process.Wait(0) == -1) kill(pid, SIGKILL);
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

TEST(Identity, RootCoreTakesTheParentsUserGroupsAndCapabilities) {
    RequireRoot();
    ThrowawayUser user;
    CoreInstall install;
    // The core and its plug-ins write their files as the user now.
    ASSERT_EQ(chown(install.WorkDir().c_str(), user.uid, user.gid), 0);
    install.AddPlugin("probe_worker"); // records CapEff on its worker thread
    install.AddPlugin("probe_open5");  // and this one on its reader thread
    ParentAs parent(user.uid);
    CoreProcess core(install, {.terminal = true, .inChild = parent.InChild()});
    KillCoreOnExit killer{core, parent};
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
    KillCoreOnExit killer{core, parent};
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

} // namespace
