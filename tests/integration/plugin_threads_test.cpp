// Worker and reader threads of real plug-ins in the real core.
#include <gtest/gtest.h>

#include "plugin_probe.h"

namespace {

using namespace plugin_probe;

// a before b, both present.
::testing::AssertionResult Before(const std::vector<std::string>& lines, const std::string& a,
                                  const std::string& b) {
    const long ia = IndexOf(lines, a);
    const long ib = IndexOf(lines, b);
    if (ia >= 0 && ib >= 0 && ia < ib) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "\"" << a << "\" (" << ia << ") not before \"" << b << "\" (" << ib << ") in:";
    for (const std::string& line : lines) failure << "\n  " << line;
    return failure;
}

TEST(PluginHostThreads, WorkerRunsWhileLaterPluginsLoadAndEndsAfterClose) {
    CoreInstall install;
    install.AddPlugin("probe_worker", "plugins", "worker.so");
    install.AddPlugin("probe_awaiter", "plugins", "xawaiter.so"); // loads after worker.so
    CoreProcess core(install, Terminal());
    ASSERT_TRUE(Started(core));
    EXPECT_EQ(Stop(core), 0) << core.Output() << core.Errors();

    EXPECT_TRUE(Contains(Calls(install, "xawaiter"), "LoadAwait main found"));
    const auto worker = Calls(install, "worker");
    ASSERT_FALSE(Starting(worker, "CapEff worker ").empty());
    EXPECT_TRUE(Before(worker, "Load main", "IOCTL worker code=1"));
    EXPECT_TRUE(Before(worker, "Close main", "IOCTL-return worker code=1"));
    EXPECT_TRUE(Before(worker, "IOCTL-return worker code=1", "Unload main"));
    const auto all = AllCalls(install);
    EXPECT_TRUE(Before(all, "worker IOCTL worker code=1", "xawaiter LoadAwait main found"));
    EXPECT_TRUE(Before(all, "xawaiter Load main", "worker Open main"));
}

TEST(PluginHostThreads, ReaderStartsAfterEveryOpenEvenWhenOpenFailed) {
    CoreInstall install;
    install.AddPlugin("probe_open5", "plugins", "open5.so");
    install.AddPlugin("probe_plain1", "plugins", "zlater.so");
    CoreProcess core(install, Terminal());
    ASSERT_TRUE(Started(core));
    EXPECT_EQ(Stop(core), 0) << core.Output() << core.Errors();

    const auto all = AllCalls(install);
    EXPECT_TRUE(Before(all, "open5 Open main", "zlater Open main"));
    EXPECT_TRUE(Before(all, "zlater Open main", "open5 Read reader length=0 requestID=0"));
    const auto open5 = Calls(install, "open5");
    EXPECT_EQ(Starting(open5, "Read ").size(), 1u);
    EXPECT_EQ(Starting(open5, "CapEff reader ").size(), 1u);
    EXPECT_TRUE(Before(open5, "Read-return reader", "Unload main"));
    EXPECT_TRUE(Contains(open5, "Close main"));
}

TEST(PluginHostThreads, ReadThatBlocksUntilCloseLetsShutDownFinish) {
    CoreInstall install;
    install.AddPlugin("probe_blockread", "plugins", "blockread.so");
    CoreProcess core(install, Terminal());
    ASSERT_TRUE(Started(core));
    ASSERT_TRUE(WaitUntil(
        [&] { return Contains(Calls(install, "blockread"), "Read reader length=0 requestID=0"); },
        10000));
    EXPECT_EQ(Stop(core), 0) << core.Output() << core.Errors();
    EXPECT_EQ(Life(install, "blockread"),
              (std::vector<std::string>{"Load main", "Open main",
                                        "Read reader length=0 requestID=0", "Close main",
                                        "Read-return reader", "Unload main", "Destructor main"}));
}

TEST(PluginHostThreads, BothThreadsEndBeforeUnload) {
    CoreInstall install;
    install.AddPlugin("probe_both", "plugins", "both.so");
    CoreProcess core(install, Terminal());
    ASSERT_TRUE(Started(core));
    ASSERT_TRUE(WaitUntil(
        [&] { return Contains(Calls(install, "both"), "Read reader length=0 requestID=0"); },
        10000));
    EXPECT_EQ(Stop(core), 0) << core.Output() << core.Errors();
    const auto both = Calls(install, "both");
    EXPECT_TRUE(Before(both, "Close main", "Read-return reader"));
    EXPECT_TRUE(Before(both, "Close main", "IOCTL-return worker code=1"));
    EXPECT_TRUE(Before(both, "Read-return reader", "Unload main"));
    EXPECT_TRUE(Before(both, "IOCTL-return worker code=1", "Unload main"));
}

TEST(PluginHostThreads, RefusedPluginGetsNoThread) {
    CoreInstall install;
    install.AddPlugin("probe_slot256", "plugins", "slot256.so"); // asks for both threads
    CoreProcess core(install, Terminal());
    ASSERT_TRUE(Started(core));
    EXPECT_EQ(Stop(core), 0) << core.Output() << core.Errors();
    EXPECT_EQ(Calls(install, "slot256"),
              (std::vector<std::string>{"Load main", "Destructor main"}));
}

} // namespace
