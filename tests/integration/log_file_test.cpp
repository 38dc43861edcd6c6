// The core's log file (DVRCORE_LOG_FILE) with the real executable: its output on
// a pipe, lines from the core and a plug-in, rotation by rename and SIGHUP,
// paths that are refused, and a core without the variable.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "dvrcore_plugin.h"
#include "plugin_probe.h"

namespace {

using plugin_probe::SplitLines;

// A packet's target holds the slot from bit 20 up, giving 0x01100000, whereas the inspector
// reports this plug-in's identity as 0x00110000. The two are not interchangeable.
constexpr uint32_t ProbeTarget = 0x11u << 20; // probe_plain1, slot 0x11
constexpr uint32_t LogCommand = 0x100;        // the probe logs the body at level 50

// A file that cannot be opened reads as empty, without a failure, so FileHas can start polling
// before the core has created the log.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Reads the whole file again at each attempt, so it also finds text in a file that appears or is
// replaced during the wait.
bool FileHas(const std::string& path, const std::string& needle, int timeoutMs) {
    return WaitUntil([&] { return ReadFile(path).find(needle) != std::string::npos; }, timeoutMs);
}

// Every line whole and plain: "HH:MM:SS", a six-character name, the text; the
// file ends with a newline.
void ExpectWholePlainLines(const std::string& content) {
    // ASSERT returns from this helper only; the calling test goes on.
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(content.back(), '\n') << content;
    EXPECT_EQ(content.find('\x1b'), std::string::npos) << "colour escape in the file";
    for (const std::string& l : SplitLines(content)) {
        // In "12:34:56 probe_ text" the colons are at 2 and 5, the spaces at 8 and 15, and the
        // name fills 9 to 14. The size test comes first, and whole is tested before each digit, so
        // a short line is never read past its end.
        bool whole = l.size() >= 16 && l[2] == ':' && l[5] == ':' && l[8] == ' ' && l[15] == ' ';
        for (size_t i : {0, 1, 3, 4, 6, 7}) whole = whole && l[i] >= '0' && l[i] <= '9';
        EXPECT_TRUE(whole) << "not a whole line: " << l;
    }
}

CoreOptions WithLogFile(const std::string& path) {
    CoreOptions options;
    // The path is captured by copy because callers pass a temporary, which is gone by the time the
    // core is started.
    options.inChild = [path] { setenv("DVRCORE_LOG_FILE", path.c_str(), 1); };
    return options;
}

class LogFile : public ::testing::Test {
  protected:
    // The plug-in has to be in the tree before a test starts its core, so it is installed here and
    // not in the tests.
    void SetUp() override { install.AddPlugin("probe_plain1"); }
    std::string Path() const { return install.Root() + "/core.log"; }
    // The result covers the sending alone. A test that depends on the line must then wait for it
    // with FileHas.
    bool Log(CoreProcess& core, const std::string& text) {
        return core.SendPacket(ProbeTarget, LogCommand, text);
    }
    CoreInstall install;
};

TEST_F(LogFile, CoreOnAPipeWritesEveryLineToTheFile) {
    CoreProcess core(install, WithLogFile(Path()));
    ASSERT_TRUE(FileHas(Path(), " core   successfully started core version", 30000))
        << ReadFile(Path()) << core.Errors();
    ASSERT_TRUE(Log(core, "first from the probe"));
    // The escape byte and the newline must each become a question mark; kept as they are, they
    // would colour the file or split the record in two.
    ASSERT_TRUE(Log(core, "\x1b[31mred\x1b[0m and\na second line"));
    // Waits for the last text sent, so that the stop request cannot overtake it.
    ASSERT_TRUE(FileHas(Path(), "and?a second line", 20000)) << ReadFile(Path());
    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    EXPECT_EQ(core.Wait(20000), 0) << core.Errors();

    const std::string content = ReadFile(Path());
    ExpectWholePlainLines(content);
    const std::vector<std::string> lines = SplitLines(content);
    std::vector<std::string> texts;
    // Drops the eight characters of the time and the space after it, which differ from run to run.
    // What is left can be compared exactly, so an extra or reordered line fails too.
    for (const std::string& line : lines) texts.push_back(line.substr(9));
    const std::vector<std::string> expected = {
        "core   successfully started core version " DVRCORE_BUILD_VERSION,
        "probe_ first from the probe",
        "probe_ ?[31mred?[0m and?a second line",
        "core   stopping core version " DVRCORE_BUILD_VERSION "...",
    };
    EXPECT_EQ(texts, expected) << content;
    // Not a terminal: the console itself printed nothing.
    EXPECT_EQ(core.Output(), "");
    struct stat status {};
    ASSERT_EQ(stat(Path().c_str(), &status), 0);
    // The mask removes the file type and keeps the permission and special bits: the log may be
    // read and written by its owner alone.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(LogFile, RenameAndSighupStartANewFile) {
    CoreProcess core(install, WithLogFile(Path()));
    ASSERT_TRUE(FileHas(Path(), "successfully started core version", 30000)) << core.Errors();
    ASSERT_TRUE(Log(core, "before the rotation"));
    ASSERT_TRUE(FileHas(Path(), "before the rotation", 20000));

    const std::string rotated = Path() + ".1";
    ASSERT_EQ(rename(Path().c_str(), rotated.c_str()), 0);
    // A rename does not affect an open descriptor, so the core must go on writing to the same file
    // under its new name until it is told to reopen.
    ASSERT_TRUE(Log(core, "after the rename"));
    ASSERT_TRUE(FileHas(rotated, "after the rename", 20000)) << "the renamed file is still in use";
    // The rename has just removed this path, so its return shows that the core has opened a new
    // file. The same check serves the second rotation.
    const auto reopened = [&] { return access(Path().c_str(), F_OK) == 0; };
    ASSERT_TRUE(core.SignalAndWaitFor(SIGHUP, reopened, 20000)) << "no new file after SIGHUP";
    ASSERT_TRUE(Log(core, "after the reopen"));
    ASSERT_TRUE(FileHas(Path(), "after the reopen", 20000)) << ReadFile(Path());

    // A second rotation works the same way; the stop signals are as before.
    const std::string second = Path() + ".2";
    ASSERT_EQ(rename(Path().c_str(), second.c_str()), 0);
    ASSERT_TRUE(core.SignalAndWaitFor(SIGHUP, reopened, 20000));
    EXPECT_EQ(plugin_probe::Stop(core), 0) << core.Errors();

    // By now there are three files in sequence: ".1" ends before the first SIGHUP, ".2" holds what
    // came between the two signals, and the current one has the stop line. Each is checked for
    // whole lines and for text that belongs to it or to a neighbour.
    const std::string old = ReadFile(rotated);
    ExpectWholePlainLines(old);
    EXPECT_NE(old.find("before the rotation"), std::string::npos) << old;
    EXPECT_EQ(old.find("after the reopen"), std::string::npos) << old;
    ExpectWholePlainLines(ReadFile(second));
    EXPECT_NE(ReadFile(second).find("after the reopen"), std::string::npos);
    const std::string current = ReadFile(Path());
    ExpectWholePlainLines(current);
    EXPECT_NE(current.find("stopping core version"), std::string::npos) << current;
    EXPECT_EQ(current.find("before the rotation"), std::string::npos) << current;
}

struct RefusedPath {
    const char* name;
    const char* what; // "link", "dangling link" or "fifo"
    // Compared word for word, as the end of the line on standard error.
    const char* reason;
};

class LogFileRefused : public ::testing::TestWithParam<RefusedPath> {};

// A link (or a FIFO) at the path: refused with a line on standard error, and the
// core starts and stops as ever.
TEST_P(LogFileRefused, IsToldAndTheCoreRunsOn) {
    CoreInstall install;
    const std::string path = install.Root() + "/core.log";
    const std::string target = install.Root() + "/target";
    const std::string what = GetParam().what;
    if (what == "link") {
        // The known content shows later whether anything was written through the link.
        std::ofstream(target) << "untouched\n";
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    } else if (what == "dangling link") {
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    } else {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    CoreOptions options = WithLogFile(path);
    // The console stays silent on a pipe, as the first test shows, so with the log file refused a
    // terminal is what lets the core's lines be seen.
    options.terminal = true;
    CoreProcess core(install, options);
    // Opening a FIFO for writing can block while it has no reader, so for that case a successful
    // start also shows that the core did not get stuck on it.
    EXPECT_TRUE(plugin_probe::Started(core));
    EXPECT_NE(core.Errors().find("dvrcore: log file " + path + " not opened: " + GetParam().reason +
                                 "\n"),
              std::string::npos)
        << core.Errors();
    EXPECT_EQ(plugin_probe::Stop(core), 0) << core.Errors();
    if (what == "link") {
        // Refusing means leaving the target alone: an existing one keeps its content, and a
        // missing one is not created through the link.
        EXPECT_EQ(ReadFile(target), "untouched\n");
    } else if (what == "dangling link") {
        EXPECT_NE(access(target.c_str(), F_OK), 0) << "the link's target was created";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LogFileRefused,
                         ::testing::Values(RefusedPath{"Link", "link",
                                                       "it is a symbolic link, which is refused"},
                                           RefusedPath{"DanglingLink", "dangling link",
                                                       "it is a symbolic link, which is refused"},
                                           RefusedPath{"Fifo", "fifo", "it is not a regular file"}),
                         [](const auto& param) { return std::string(param.param.name); });

// Descriptors of the process that are regular files opened for appending.
std::vector<std::string> AppendedFiles(pid_t pid) {
    std::vector<std::string> found;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) return found;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string info = "/proc/" + std::to_string(pid) + "/fdinfo/" + entry->d_name;
        std::istringstream text(ReadFile(info));
        unsigned long flags = 0;
        for (std::string line; std::getline(text, line);) {
            // The kernel prints the flags in octal, hence base 8. In 0102001, for example, the
            // digit 2 in the fourth place from the right is O_APPEND on Linux.
            if (line.rfind("flags:", 0) == 0) flags = std::stoul(line.substr(6), nullptr, 8);
        }
        struct stat status {};
        // stat follows the /proc link to the open file itself. A descriptor closed since the
        // folder was read fails here and is skipped.
        if (stat((fds + "/" + entry->d_name).c_str(), &status) != 0) continue;
        if (S_ISREG(status.st_mode) && (flags & O_APPEND)) {
            char target[4096] = {};
            const ssize_t n =
                readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
            // readlink adds no terminating zero, so the name is built from the length it returned.
            const std::string name = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
            // The probe appends its records one line at a time; those come and go.
            const bool record = name.size() > 6 && name.compare(name.size() - 6, 6, ".calls") == 0;
            if (!record) found.push_back(name);
        }
    }
    closedir(dir);
    return found;
}

TEST_F(LogFile, OnlyTheNamedFileIsOpenForAppending) {
    CoreProcess core(install, WithLogFile(Path()));
    ASSERT_TRUE(FileHas(Path(), "successfully started core version", 30000)) << core.Errors();
    // Comparing whole lists also fails if a second file, or a second descriptor on the same file,
    // is open for appending.
    EXPECT_EQ(AppendedFiles(core.Pid()), std::vector<std::string>{Path()});
    EXPECT_EQ(plugin_probe::Stop(core), 0);
}

// Unset, nothing changes: no file is opened, and SIGHUP keeps its default
// action (it ends the core), as it always did.
TEST_F(LogFile, WithoutTheVariableNoFileAndSighupIsNotCaught) {
    CoreOptions options;
    options.terminal = true;
    // Removed explicitly, since the environment the tests run in may have the variable set.
    options.inChild = [] { unsetenv("DVRCORE_LOG_FILE"); };
    CoreProcess core(install, options);
    ASSERT_TRUE(plugin_probe::Started(core));
    EXPECT_TRUE(AppendedFiles(core.Pid()).empty());
    core.Signal(SIGHUP);
    // Death by a signal is reported as 128 plus its number, here 129; a core that caught SIGHUP
    // would run on or end with another status.
    EXPECT_EQ(core.Wait(20000), 128 + SIGHUP);
}

} // namespace
