// The crash report: a plug-in that crashes in each kind of place brings down
// the real core, which names the plug-in, the entry point and the thread on
// standard error and in "crash-report.txt", then ends by the same signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core_fixture.h"
#include "plugin_probe.h"

namespace {

using plugin_probe::SplitLines;
using plugin_probe::Started;

constexpr const char* FirstLine = "dvrcore crash report:";
constexpr const char* LastLine = "end of crash report";

enum class Trigger {
    None,         // the crash comes by itself, at start-up or in the main loop
    ParentPacket, // a packet for the plug-in, once the core runs
    Stop,         // a stop, once the core runs (Close)
};

struct CrashCase {
    const char* name;
    const char* plugin; // built and installed under this name, ".so" added
    Trigger trigger;
    int signal;
    const char* detail;   // on the report's first line or just below it
    const char* thread;   // the thread line, after "thread N of process M: "
    const char* call;     // the call line, after "call on this thread: "
    const char* function; // named by a frame of the backtrace
};

const CrashCase crashCases[] = {
    {"NullInOpen", "crash_open", Trigger::None, SIGSEGV, "address 0x0 (address not mapped)",
     "main thread", "Open of plug-in crash_open.so (ID 0x00910000)", "CrashNullInOpen"},
    {"NullInWrite", "crash_write", Trigger::None, SIGSEGV, "address 0x0 (address not mapped)",
     "main thread", "Write of plug-in crash_write.so (ID 0x00920000)", "CrashNullInWrite"},
    {"NullInParentPacketIoctl", "crash_ioctl", Trigger::ParentPacket, SIGSEGV,
     "address 0x0 (address not mapped)", "I/O thread",
     "IOCTL (parent packet) of plug-in crash_ioctl.so (ID 0x00930000)", "CrashNullInIoctl"},
    {"NullInEventThreadRead", "crash_event_read", Trigger::None, SIGSEGV,
     "address 0x0 (address not mapped)", "event thread for plug-in crash_event_read.so",
     "Read of plug-in crash_event_read.so (ID 0x00940000)", "CrashNullInEventRead"},
    {"NullInPluginsOwnThread", "crash_own_thread", Trigger::None, SIGSEGV,
     "address 0x0 (address not mapped)", "a thread not started by the core",
     "none (not inside a call from the core to a plug-in)", "CrashNullInOwnThread"},
    {"AbortInClose", "crash_close_abort", Trigger::Stop, SIGABRT, "raised by the process itself",
     "main thread", "Close of plug-in crash_close_abort.so (ID 0x00960000)", "CrashAbortInClose"},
    {"StackOverflowInWrite", "crash_write_overflow", Trigger::None, SIGSEGV,
     "the address is next to the stack pointer: a stack overflow", "main thread",
     "Write of plug-in crash_write_overflow.so (ID 0x00970000)", "CrashRecurseInWrite"},
};

void PrintTo(const CrashCase& c, std::ostream* out) {
    *out << c.name;
}

// The one report in `text`, from its first line to its last, or "".
std::string ReportIn(const std::string& text) {
    const auto begin = text.find(FirstLine);
    if (begin == std::string::npos) return "";
    const auto end = text.find(std::string(LastLine) + "\n", begin);
    if (end == std::string::npos) return "";
    return text.substr(begin, end + std::string(LastLine).size() + 1 - begin);
}

// The text after `prefix` on the first line that starts with it, or "(none)".
std::string LineAfter(const std::string& report, const std::string& prefix) {
    for (const std::string& line : SplitLines(report)) {
        const auto at = line.find(prefix);
        if (at != std::string::npos) return line.substr(at + prefix.size());
    }
    return "(none)";
}

bool FrameNames(const std::string& report, const std::string& function) {
    for (const std::string& line : SplitLines(report)) {
        if (line.rfind("  #", 0) == 0 && line.find(" " + function + "+0x") != std::string::npos)
            return true;
    }
    return false;
}

CoreOptions TerminalAndParent() {
    CoreOptions options;
    options.terminal = true; // the start line shows on the console
    return options;
}

// Starts the core with the plug-in, sets off the crash, waits for the end.
void RunToCrash(const CrashCase& c, CoreProcess& core) {
    if (c.trigger == Trigger::ParentPacket) {
        ASSERT_TRUE(Started(core));
        // crash_ioctl.so is in slot 0x93: the packet's target names it.
        ASSERT_TRUE(core.SendPacket(0x93u << 20, 0x77, "crash"));
    } else if (c.trigger == Trigger::Stop) {
        ASSERT_TRUE(Started(core));
        core.Signal(SIGTERM);
    }
    ASSERT_NE(core.Wait(30000), -1) << "still running:\n" << core.Output() << core.Errors();
}

class CrashReportTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashReportTest, NamesPluginEntryAndThreadAndEndsBySignal) {
    const CrashCase& c = GetParam();
    CoreInstall install;
    install.AddPlugin(c.plugin);
    CoreProcess core(install, TerminalAndParent());
    RunToCrash(c, core);
    if (HasFatalFailure()) return;

    const int raw = core.RawStatus();
    ASSERT_TRUE(WIFSIGNALED(raw)) << "status " << raw << "\n" << core.Errors();
    EXPECT_EQ(WTERMSIG(raw), c.signal);

    const std::string errors = core.Errors();
    const std::string report = ReportIn(errors);
    ASSERT_FALSE(report.empty()) << "no report on standard error:\n" << errors;
    EXPECT_EQ(errors.find(FirstLine, errors.find(FirstLine) + 1), std::string::npos)
        << "more than one report:\n"
        << errors;
    EXPECT_EQ(report.rfind(std::string(FirstLine) + " signal " + std::to_string(c.signal) + " ", 0),
              0u)
        << report;
    EXPECT_NE(report.find(c.detail), std::string::npos) << report;
    EXPECT_EQ(LineAfter(report, " of process " + std::to_string(core.Pid()) + ": "), c.thread)
        << report;
    EXPECT_EQ(LineAfter(report, "call on this thread: "), c.call) << report;
    EXPECT_TRUE(FrameNames(report, c.function)) << report;
    EXPECT_NE(report.find("core version " DVRCORE_BUILD_VERSION ", "), std::string::npos) << report;
    EXPECT_NE(report.find("\n  " + std::string(c.plugin) + ".so ID 0x009"), std::string::npos)
        << report;

    // The file holds the same report, for the owner alone.
    const std::string path = install.WorkDir() + "/crash-report.txt";
    struct stat file {};
    ASSERT_EQ(lstat(path.c_str(), &file), 0);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(install.ReadWorkFile("crash-report.txt"), report);
}

INSTANTIATE_TEST_SUITE_P(Crashes, CrashReportTest, ::testing::ValuesIn(crashCases),
                         [](const ::testing::TestParamInfo<CrashCase>& param) {
                             return std::string(param.param.name);
                         });

// A link planted at the report's name, or at the name it is written under
// first, is replaced, never followed: the file it points to stays as it was.
TEST(CrashReportFileTest, LinksAtItsNamesAreNotFollowed) {
    CoreInstall install;
    install.AddPlugin("crash_open");
    install.WriteWorkFile("target", "untouched");
    const std::string work = install.WorkDir();
    ASSERT_EQ(symlink((work + "/target").c_str(), (work + "/crash-report.txt").c_str()), 0);
    ASSERT_EQ(symlink((work + "/target").c_str(), (work + "/crash-report.txt.new").c_str()), 0);

    CoreProcess core(install, TerminalAndParent());
    ASSERT_NE(core.Wait(30000), -1);
    ASSERT_TRUE(WIFSIGNALED(core.RawStatus()));
    EXPECT_EQ(install.ReadWorkFile("target"), "untouched");
    struct stat file {};
    ASSERT_EQ(lstat((work + "/crash-report.txt").c_str(), &file), 0);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(install.ReadWorkFile("crash-report.txt"), ReportIn(core.Errors()));
    EXPECT_NE(ReportIn(core.Errors()), "");
}

// The newest report replaces the one before.
TEST(CrashReportFileTest, NewestReportReplacesTheOneBefore) {
    CoreInstall install;
    install.AddPlugin("crash_open");
    install.WriteWorkFile("crash-report.txt", "an older report\n");
    CoreProcess core(install, TerminalAndParent());
    ASSERT_NE(core.Wait(30000), -1);
    const std::string report = ReportIn(core.Errors());
    ASSERT_NE(report, "");
    EXPECT_EQ(install.ReadWorkFile("crash-report.txt"), report);
}

} // namespace
