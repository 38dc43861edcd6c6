// The plug-in checker on each video plug-in, as on the simple examples: each
// passes, with the identity, threads and subscriptions it is meant to have.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "video_support.h"

namespace {

using namespace video_test;

// Each case names a plug-in, extra checker arguments and the report fragments it must produce. The
// test builds one shell command from a case, runs the checker against the real core, then judges
// the exit status, the last line, the absence of a warnings section and each fragment in turn.
struct VideoCheckerCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> expected; // parts the report must hold
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace;
// otherwise failures print the parameter as raw bytes.
void PrintTo(const VideoCheckerCase& c, std::ostream* os) {
    *os << c.name;
}

class VideoChecker : public ::testing::TestWithParam<VideoCheckerCase> {};

TEST_P(VideoChecker, PluginPasses) {
    SKIP_WITHOUT_VIDEO();
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's own thread in the core reads as the plug-in's";
#endif
    const VideoCheckerCase& c = GetParam();
    std::string command =
        Quote(DVRCORE_CHECKER_TOOL) + " --core " + Quote(DVRCORE_EXECUTABLE) + " --run-seconds 2";
    for (const std::string& arg : c.args) command += " " + Quote(arg);
    // The plug-in path follows the options, and stderr joins stdout so that error messages also
    // reach the report.
    command += " " + Quote(std::string(EXAMPLE_PLUGIN_DIR) + "/" + c.name + ".so") + " 2>&1";
    const CommandResult run = RunCommand(command, 150);
    EXPECT_EQ(run.status, 0) << run.output;
    std::string last = run.output;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    // Trailing newlines must be gone by now, or this would yield an empty string. With no newline
    // left, rfind gives npos, and npos + 1 wraps to 0, keeping the whole text.
    last = last.substr(last.rfind('\n') + 1);
    EXPECT_EQ(last, "PASS") << run.output;
    // A warning fails the test even when the verdict is PASS.
    EXPECT_EQ(run.output.find("== Warnings"), std::string::npos) << run.output;
    for (const std::string& part : c.expected)
        EXPECT_NE(run.output.find(part), std::string::npos) << part << "\n" << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Plugins, VideoChecker,
    ::testing::Values(
        VideoCheckerCase{
            "testsrc-camera",
            {},
            {"systemID 0x2D0000, slot 45", "wantsWorker 1, wantsReader 0, wantsWrite 0",
             "accepted: listed as testsrc-camera.so", "its worker thread (IOCTL_WORKER): ended ",
             "none kept and never given back"}},
        VideoCheckerCase{"net-camera",
                         {},
                         {"systemID 0x2E0000, slot 46", "accepted: listed as net-camera.so",
                          "its worker thread (IOCTL_WORKER): ended ", "no source"}},
        VideoCheckerCase{
            "segment-recorder",
            {"--packet", "1"},
            {"systemID 0x2F0000, slot 47", "subscriptionMasks: [0] 0x2000020 [2] 0x2000010",
             "accepted: listed as segment-recorder.so", "target 0x02f00000 (slot 47), command 2",
             "none kept and never given back"}}),
    [](const ::testing::TestParamInfo<VideoCheckerCase>& param) {
        std::string name = param.param.name;
        // GoogleTest accepts only letters, digits and underscores here, so "net-camera" becomes
        // "net_camera"; the results must also stay unique.
        for (char& ch : name)
            if (ch == '-') ch = '_';
        return name;
    });

} // namespace
