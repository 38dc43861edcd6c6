// The executable's own life: help, exit statuses, start and stop lines, signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/filesystem.hpp>

#include "core_fixture.h"

namespace {

// Starts the real executable in a fresh install tree, with no parent link, and judges it by its
// exit status, its two output streams and the files in its work folder. Tests that send signals
// first wait for the start line, which shows only with a terminal on standard output, so that the
// core is known to be up. The test without a terminal has no such line and waits a fixed time
// instead.
const std::string kVersion = DVRCORE_BUILD_VERSION;

class HelpTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(HelpTest, PrintsHelpOnStandardErrorAndExitsZero) {
    CoreInstall install;
    // The help shows the build's version even when the product document names another.
    install.WriteWorkFile("product.xml", "<Root><Product Version=\"9.9.9.9\"/></Root>");
    CoreProcess core(install, {.parentLink = false, .args = GetParam()});
    EXPECT_EQ(core.Wait(10000), 0);
    EXPECT_EQ(core.Errors(),
              "core version " + kVersion + "\nUsage: " + install.Executable() + " <pipe>\n");
    EXPECT_EQ(core.Output(), "");
    // No core ran: it would have written its status document.
    EXPECT_FALSE(boost::filesystem::exists(install.WorkDir() + "/plugins.xml"));
}

// In the mixed lists a help option follows another option and comes before a number, and must
// still be found. An unknown option with two dashes, as "--x", brings the help as well.
INSTANTIATE_TEST_SUITE_P(
    Arguments, HelpTest,
    ::testing::Values(std::vector<std::string>{"-h"}, std::vector<std::string>{"-help"},
                      std::vector<std::string>{"-x", "-h", "7"}, std::vector<std::string>{"--help"},
                      std::vector<std::string>{"--version"}, std::vector<std::string>{"--x"},
                      std::vector<std::string>{"-v", "--help", "7"}));

TEST(CoreLifecycle, HelpAfterTheDescriptorIsIgnored) {
    CoreInstall install;
    CoreProcess core(install, {.parentLink = false, .args = {"7", "-h"}});
    // The result goes unchecked: the core may have ended or still be running after 3 s, as only
    // the absence of the usage text counts.
    core.Wait(3000);
    EXPECT_EQ(core.Errors().find("Usage:"), std::string::npos);
}

struct StopSignal {
    int signal;
    const char* name;
};

class StopSignalTest : public ::testing::TestWithParam<StopSignal> {};

TEST_P(StopSignalTest, StopsInOrderWithStatusZero) {
    CoreInstall install;
    CoreProcess core(install, {.parentLink = false, .terminal = true});
    // Before the core has its handlers in place, a stop signal would kill it by default and Wait
    // would give 128 + signal, not 0.
    ASSERT_TRUE(core.WaitForOutput("successfully started core version " + kVersion, 10000))
        << core.Output() << core.Errors();
    // The start line is green, the name column cyan and six wide.
    EXPECT_NE(core.Output().find("\x1b[36m core  \x1b[0m successfully started core version " +
                                 kVersion + "\n"),
              std::string::npos)
        << core.Output();
    EXPECT_NE(core.Output().find("\x1b[32m"), std::string::npos);
    core.Signal(GetParam().signal);
    EXPECT_EQ(core.Wait(10000), 0) << core.Output() << core.Errors();
    EXPECT_NE(core.Output().find("stopping core version " + kVersion + "..."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest,
                         ::testing::Values(StopSignal{SIGINT, "SIGINT"},
                                           StopSignal{SIGTERM, "SIGTERM"},
                                           StopSignal{SIGQUIT, "SIGQUIT"}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(CoreLifecycle, LaterSignalsDuringShutDownChangeNothing) {
    CoreInstall install;
    install.AddPlugin("slow_close");
    CoreProcess core(install, {.parentLink = false, .terminal = true});
    ASSERT_TRUE(core.WaitForOutput("successfully started core version", 10000)) << core.Output();
    core.Signal(SIGTERM);
    // The stop line shows that SIGTERM was taken, so the next two signals are surely the later
    // ones.
    ASSERT_TRUE(core.WaitForOutput("stopping core version", 10000));
    // Close takes 1.5 s: these arrive while the plug-ins are being closed.
    core.Signal(SIGINT);
    core.Signal(SIGQUIT);
    EXPECT_EQ(core.Wait(10000), 0) << core.Output() << core.Errors();
    // Compared whole: a second "closed" line fails the test just as a missing file does, which
    // reads as "".
    EXPECT_EQ(install.ReadWorkFile("slow_close.calls"), "closed\n");
}

TEST(CoreLifecycle, PrintsNothingWhenStandardOutputIsNotATerminal) {
    CoreInstall install;
    CoreProcess core(install, {.parentLink = false, .terminal = false});
    // No console line to wait for: give start-up time, then stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    core.Signal(SIGTERM);
    EXPECT_EQ(core.Wait(10000), 0);
    EXPECT_EQ(core.Output(), "");
}

} // namespace
