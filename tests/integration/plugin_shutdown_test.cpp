// Close and unload of real plug-ins: their order, libraries that stay mapped,
// libraries with a single entry and event threads still running at the end.
#include <gtest/gtest.h>

#include "plugin_probe.h"

namespace {

using namespace plugin_probe;

TEST(PluginHostShutdown, ClosesAndUnloadsByDescendingKey) {
    CoreInstall install;
    // Load order k0, k1, k16, ktop; keys 0, 1, 16 and the top bit.
    install.AddPlugin("probe_key0", "plugins", "k0.so");
    install.AddPlugin("probe_key1", "plugins", "k1.so");
    install.AddPlugin("probe_key16", "plugins", "k16.so");
    install.AddPlugin("probe_keytop", "plugins", "ktop.so");
    CoreProcess core(install, Terminal());
    ASSERT_TRUE(Started(core));
    EXPECT_EQ(Stop(core), 0) << core.Output() << core.Errors();
    const std::vector<std::string> shutdown{"ktop", "k16", "k1", "k0"};
    EXPECT_EQ(OrderOf(install, "Open"), (std::vector<std::string>{"k0", "k1", "k16", "ktop"}));
    EXPECT_EQ(OrderOf(install, "Close"), shutdown);
    EXPECT_EQ(OrderOf(install, "Unload"), shutdown);
    // One plug-in completely before the next: its library goes right after Unload.
    const auto all = AllCalls(install);
    for (size_t i = 0; i < shutdown.size(); ++i) {
        const long unload = IndexOf(all, shutdown[i] + " Unload main");
        ASSERT_GE(unload, 0);
        ASSERT_LT(static_cast<size_t>(unload + 1), all.size());
        EXPECT_EQ(all[static_cast<size_t>(unload + 1)], shutdown[i] + " Destructor main");
    }
}

TEST(PluginHostShutdown, FailedCloseAndUnloadAreDetailLines) {
    CoreInstall install;
    install.AddPlugin("probe_closeerr", "plugins", "closeerr.so");
    install.AddPlugin("probe_unloaderr", "plugins", "unloaderr.so");
    install.AddPlugin("probe_plain1", "plugins", "fine.so");
    install.WriteWorkFile("core.xml", CoreDocument());
    CoreProcess core(install, Terminal());
    ASSERT_TRUE(Started(core));
    EXPECT_EQ(Stop(core), 0) << core.Output() << core.Errors();
    const std::string out = core.Output();
    EXPECT_EQ(CoreLineColour(out, "plugin closeerr.so close returned 0 error 3"), Magenta) << out;
    EXPECT_EQ(CoreLineColour(out, "plugin unloaderr.so unload returned 2 error 4"), Magenta);
    EXPECT_EQ(out.find("plugin fine.so close"), std::string::npos);
    EXPECT_EQ(out.find("plugin fine.so unload"), std::string::npos);
    EXPECT_EQ(out.find("plugin closeerr.so unload"), std::string::npos);
    EXPECT_EQ(out.find("plugin unloaderr.so close"), std::string::npos);
    // Shut-down went on with every plug-in.
    EXPECT_EQ(OrderOf(install, "Unload").size(), 3u);
}

TEST(PluginHostShutdown, ResidentLibraryStaysMappedAfterUnload) {
    CoreInstall install;
    install.AddPlugin("probe_resident", "plugins", "resident.so");
    install.AddPlugin("probe_normal", "plugins", "normal.so");
    install.AddPlugin("probe_watcher", "plugins", "watcher.so"); // key 0: unloaded last
    CoreProcess core(install, Terminal());
    ASSERT_TRUE(Started(core));
    EXPECT_EQ(Stop(core), 0) << core.Output() << core.Errors();

    EXPECT_EQ(OrderOf(install, "Unload"),
              (std::vector<std::string>{"resident", "normal", "watcher"}));
    const auto mapped = Starting(Calls(install, "watcher"), "Mapped ");
    EXPECT_TRUE(Contains(mapped, "Mapped main resident.so"));
    EXPECT_TRUE(Contains(mapped, "Mapped main watcher.so"));
    EXPECT_FALSE(Contains(mapped, "Mapped main normal.so"));
    // Its Unload ran; the library went only with the process.
    const auto all = AllCalls(install);
    EXPECT_GT(IndexOf(all, "resident Destructor main"), IndexOf(all, "watcher Destructor main"));
    EXPECT_GE(IndexOf(all, "resident Unload main"), 0);
}

TEST(PluginHostShutdown, LibraryWithOnlyLoadLivesThroughEverything) {
    CoreInstall install;
    // Asks for both threads and both deliveries but exports only Load.
    install.AddPlugin("probe_loadonly", "plugins", "loadonly.so");
    // Sends a direct and a queued event of class 1 at its Open.
    install.AddPlugin("probe_sender", "plugins", "sender.so");
    CoreProcess core(install, Terminal());
    ASSERT_TRUE(Started(core));
    EXPECT_EQ(Stop(core), 0) << core.Output() << core.Errors();
    EXPECT_EQ(Calls(install, "loadonly"),
              (std::vector<std::string>{"Load main", "Destructor main"}));
    EXPECT_TRUE(Contains(Calls(install, "sender"), "Unload main"));
}

TEST(PluginHostShutdown, EventThreadStillInReadIsWaitedForBeforeItsLibraryCloses) {
    CoreInstall install;
    // Sends itself a direct delivery at Open; that Read sleeps 3 s.
    install.AddPlugin("probe_slowread", "plugins", "slowread.so");
    CoreProcess core(install, Terminal());
    ASSERT_TRUE(Started(core));
    ASSERT_TRUE(WaitUntil(
        [&] { return !Starting(Calls(install, "slowread"), "Read event length=9 ").empty(); },
        10000));
    EXPECT_EQ(Stop(core), 0) << core.Output() << core.Errors();
    const auto calls = Calls(install, "slowread");
    const long unload = IndexOf(calls, "Unload main");
    const long returned = IndexOf(calls, "Read-return event");
    const long unmapped = IndexOf(calls, "Destructor main");
    ASSERT_GE(unload, 0);
    ASSERT_GE(returned, 0);
    // Unloading began while Read still slept, and the library went only after it.
    EXPECT_LT(unload, returned);
    EXPECT_LT(returned, unmapped);
}

} // namespace
