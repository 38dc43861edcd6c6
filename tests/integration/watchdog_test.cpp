// The real core names the plug-in at fault: the hang watchdog's lines for a
// call or a shut-down wait that does not end, the holder of a duplicate
// identity, the leak summary and the plug-in whose packet stalled the writer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dvrcore_plugin.h"
#include "plugin_probe.h"

namespace {

using namespace plugin_probe;

struct CoreLine {
    int colour;
    std::string text;
};

// The core's console lines, in order.
std::vector<CoreLine> CoreLines(const std::string& output) {
    const std::string marker = "\x1b[36m core  \x1b[0m ";
    std::vector<CoreLine> found;
    for (const std::string& line : SplitLines(output)) {
        const auto at = line.find(marker);
        if (at == std::string::npos) continue;
        const int colour =
            line.compare(0, 3, "\x1b[3") == 0 && line.size() > 3 ? line[3] - '0' : -1;
        found.push_back({colour, line.substr(at + marker.size())});
    }
    return found;
}

// The number in a line "<before><number><after...>", or -1.
long NumberIn(const std::string& line, const std::string& before, const std::string& after) {
    if (line.rfind(before, 0) != 0) return -1;
    size_t end = before.size();
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
    if (end == before.size() || line.compare(end, after.size(), after) != 0) return -1;
    return std::stol(line.substr(before.size(), end - before.size()));
}

// The numbers of every core line of that shape, and their colours.
std::vector<long> NumbersIn(const std::vector<CoreLine>& lines, const std::string& before,
                            const std::string& after, std::vector<int>* colours = nullptr) {
    std::vector<long> numbers;
    for (const CoreLine& line : lines) {
        const long n = NumberIn(line.text, before, after);
        if (n < 0) continue;
        numbers.push_back(n);
        if (colours != nullptr) colours->push_back(line.colour);
    }
    return numbers;
}

enum class Ending {
    Returns, // the call ends by itself and the core stops
    KillIt,  // it never ends: the test kills the core
};

struct HangCase {
    friend void PrintTo(const HangCase& c, std::ostream* out) { *out << c.name; }
    const char* name;
    const char* built;
    bool stopOnceStarted;
    // The watchdog's lines about it, {pid} standing for the core's process ID
    // (the main thread's): "<before>N<after>".
    const char* runningBefore;
    const char* runningAfter;
    const char* endBefore;
    std::vector<long> reports; // seconds
    Ending ending;
    long endAtLeast; // seconds of the end line, with one of slack for the first look
    long endAtMost;
};

std::string WithPid(std::string text, pid_t pid) {
    const std::string key = "{pid}";
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
        text.replace(at, key.size(), std::to_string(pid));
    }
    return text;
}

class SlowWatchdog : public ::testing::TestWithParam<HangCase> {};

TEST_P(SlowWatchdog, ReportsTheCallWhileItRunsAndWhenItEnds) {
    const HangCase& c = GetParam();
    CoreInstall install;
    install.AddPlugin(c.built);
    CoreProcess core(install, Terminal());
    const std::string runningBefore = WithPid(c.runningBefore, core.Pid());
    const std::string endBefore = WithPid(c.endBefore, core.Pid());
    auto reportsSeen = [&] {
        return NumbersIn(CoreLines(core.Output()), runningBefore, c.runningAfter).size();
    };

    if (c.stopOnceStarted) {
        ASSERT_TRUE(Started(core));
        core.Signal(SIGTERM);
    }
    if (c.ending == Ending::KillIt) {
        // Every report it should give, then no more waiting for a call that never ends.
        ASSERT_TRUE(WaitUntil([&] { return reportsSeen() >= c.reports.size(); }, 60000))
            << core.Output() << core.Errors();
        core.Signal(SIGKILL);
        EXPECT_EQ(core.Wait(20000), 128 + SIGKILL);
    } else {
        ASSERT_TRUE(Started(core));
        if (!c.stopOnceStarted) core.Signal(SIGTERM);
        EXPECT_EQ(core.Wait(60000), 0) << core.Output() << core.Errors();
    }

    const std::vector<CoreLine> lines = CoreLines(core.Output());
    std::vector<int> colours;
    const std::vector<long> reports = NumbersIn(lines, runningBefore, c.runningAfter, &colours);
    ASSERT_EQ(reports.size(), c.reports.size()) << core.Output();
    for (size_t i = 0; i < reports.size(); ++i) {
        // At the schedule's second, or a little later on a busy machine.
        EXPECT_GE(reports[i], c.reports[i]) << core.Output();
        EXPECT_LE(reports[i], c.reports[i] + 2) << core.Output();
        EXPECT_EQ(colours[i], Yellow) << "level 50";
    }
    std::vector<int> endColours;
    const std::vector<long> ends = NumbersIn(lines, endBefore, " s", &endColours);
    if (c.ending == Ending::KillIt) {
        EXPECT_TRUE(ends.empty()) << core.Output();
        return;
    }
    ASSERT_EQ(ends.size(), 1u) << core.Output();
    EXPECT_GE(ends[0], c.endAtLeast);
    EXPECT_LE(ends[0], c.endAtMost);
    EXPECT_EQ(endColours[0], Yellow);
    // Said in order: each report, then the end.
    long last = -1;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (NumberIn(lines[i].text, runningBefore, c.runningAfter) >= 0 ||
            NumberIn(lines[i].text, endBefore, " s") >= 0) {
            EXPECT_GT(static_cast<long>(i), last);
            last = static_cast<long>(i);
        }
    }
    EXPECT_GE(NumberIn(lines[static_cast<size_t>(last)].text, endBefore, " s"), 0)
        << "the end line comes last";
}

INSTANTIATE_TEST_SUITE_P(
    Hangs, SlowWatchdog,
    ::testing::Values(
        HangCase{"OpenThatSleeps12s",
                 "hang_open",
                 false,
                 "plugin hang_open.so Open on the main thread (thread {pid}) has run for ",
                 " s",
                 "plugin hang_open.so Open on the main thread (thread {pid}) returned after ",
                 {5, 10},
                 Ending::Returns,
                 10,
                 12},
        HangCase{"WriteThatSleeps7s",
                 "hang_write",
                 false,
                 "plugin hang_write.so Write on the main thread (thread {pid}) has run for ",
                 " s",
                 "plugin hang_write.so Write on the main thread (thread {pid}) returned after ",
                 {5},
                 Ending::Returns,
                 5,
                 7},
        HangCase{"CloseThatNeverReturns",
                 "hang_close",
                 true,
                 "plugin hang_close.so Close on the main thread (thread {pid}) has run for ",
                 " s",
                 "plugin hang_close.so Close on the main thread (thread {pid}) returned after ",
                 {5, 10},
                 Ending::KillIt,
                 0,
                 0},
        HangCase{"WorkerThatOutlivesClose",
                 "hang_worker",
                 true,
                 "shutdown on the main thread (thread {pid}) has waited ",
                 " s for the worker thread of plugin hang_worker.so (thread ",
                 "shutdown on the main thread (thread {pid}) has stopped waiting for the worker "
                 "thread of plugin hang_worker.so after ",
                 {5},
                 Ending::Returns,
                 7,
                 8}),
    [](const auto& p) { return std::string(p.param.name); });

// The line after a duplicate's refusal names who holds the identity.
TEST(Naming, DuplicateIdentityNamesItsHolder) {
    CoreInstall install;
    install.AddPlugin("probe_dup", "plugins", "dupa.so"); // loads first
    install.AddPlugin("probe_dup", "plugins", "dupb.so");
    install.AddPlugin("probe_coreid", "plugins", "coreid.so");
    CoreProcess core(install, Terminal());
    ASSERT_TRUE(Started(core));
    EXPECT_EQ(Stop(core), 0) << core.Output() << core.Errors();

    const std::vector<CoreLine> lines = CoreLines(core.Output());
    const struct {
        const char* refusal;
        const char* holder;
    } cases[] = {
        {"plugin dupb.so ID 0x00160000 already loaded",
         "plugin dupb.so: ID 0x00160000 is held by the loaded plugin dupa.so"},
        {"plugin coreid.so ID 0x80000000 already loaded",
         "plugin coreid.so: ID 0x80000000 is the core's own"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        size_t at = 0;
        while (at < lines.size() && lines[at].text != c.refusal) ++at;
        ASSERT_LT(at + 1, lines.size()) << core.Output();
        EXPECT_EQ(lines[at + 1].text, c.holder) << "right after the refusal";
        EXPECT_EQ(lines[at + 1].colour, Yellow);
    }
}

// Without any threshold configured, the leak shows as one warning.
TEST(Naming, LeakSummaryShowsAtTheDefaultThresholds) {
    CoreInstall install;
    install.AddPlugin("hang_keeper");
    CoreOptions options = Terminal();
    options.inChild = [] {
        // The plug-in loses its payloads on purpose: not a leak of the core's.
        const char* given = getenv("ASAN_OPTIONS");
        const std::string all = std::string(given != nullptr ? given : "") + ":detect_leaks=0";
        setenv("ASAN_OPTIONS", all.c_str(), 1);
    };
    CoreProcess core(install, options);
    ASSERT_TRUE(Started(core));
    EXPECT_EQ(Stop(core), 0) << core.Output() << core.Errors();
    EXPECT_EQ(CoreLineColour(core.Output(),
                             "plugin hang_keeper.so (ID 0x00A40000) leaked 3 payloads, 300 bytes "
                             "in all"),
              Yellow)
        << core.Output();
    EXPECT_EQ(core.Output().find("leaked by plugin"), std::string::npos)
        << "the address lines stay detail";
}

// A parent that stops reading makes every send fail: the stall line names the
// plug-in whose packet failed.
TEST(Naming, StalledWriterNamesThePlugin) {
    CoreInstall install;
    install.AddPlugin("hang_sender");
    CoreOptions options;
    options.terminal = true;
    CoreProcess core(install, options);
    ASSERT_TRUE(Started(core));
    ASSERT_EQ(shutdown(core.ParentFd(), SHUT_RD), 0);
    // Answered by five packets for the parent at once: the first fails, four wait.
    ASSERT_TRUE(core.SendPacket(DVRCORE_TARGET_OF(UINT64_C(0x00A50000)), 99, "send"));
    const std::string stall = std::string("halvod ipc send failed: ") + std::strerror(EPIPE) +
                              ", no more packets are sent to halvod";
    ASSERT_TRUE(core.WaitForOutput(stall, 20000)) << core.Output();
    ASSERT_TRUE(core.WaitForOutput("came from plugin", 5000)) << core.Output();
    EXPECT_EQ(Stop(core), 0) << core.Output() << core.Errors();

    const std::vector<CoreLine> lines = CoreLines(core.Output());
    size_t at = 0;
    while (at < lines.size() && lines[at].text != stall) ++at;
    ASSERT_LT(at + 1, lines.size()) << core.Output();
    EXPECT_EQ(lines[at + 1].text,
              "the packet that could not be sent to halvod came from plugin hang_sender.so");
    EXPECT_EQ(lines[at + 1].colour, Red);
}

} // namespace
