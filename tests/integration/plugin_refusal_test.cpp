// Libraries the real core refuses, each with its own line and level, while the
// others load as usual.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <fstream>

#include "plugin_probe.h"

namespace {

using namespace plugin_probe;

struct Refusal {
    const char* built;
    const char* as;
    int colour;
    std::string message;
    bool loadCalled;
};

TEST(PluginHostRefusal, EachRefusalIsLoggedAndTheRestLoads) {
    const std::vector<Refusal> refusals{
        {"probe_noload", "noload.so", Red,
         "Core: Failed to load plugin: noload.so (missing symbol)", false},
        {"probe_loaderr", "loaderr.so", Red, "plugin loaderr.so load returned 0 error 7", true},
        {"probe_dup", "dupb.so", Yellow, "plugin dupb.so ID 0x00160000 already loaded", true},
        {"probe_coreid", "coreid.so", Yellow, "plugin coreid.so ID 0x80000000 already loaded",
         true},
        {"probe_slot256", "slot256.so", Red,
         "plugin slot256.so ID 0x01000000 exceeds the log level array size, set "
         "LogLevelArraySize to 0xfff",
         true},
    };
    CoreInstall install;
    for (const Refusal& refusal : refusals) install.AddPlugin(refusal.built, "plugins", refusal.as);
    install.AddPlugin("probe_dup", "plugins", "dupa.so"); // loads before dupb.so
    install.AddPlugin("probe_slot255", "plugins", "slot255.so");
    install.WriteWorkFile("core.xml", CoreDocument());

    CoreProcess core(install, Terminal());
    ASSERT_TRUE(Started(core));
    EXPECT_EQ(Stop(core), 0) << core.Output() << core.Errors();

    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.as);
        EXPECT_EQ(CoreLineColour(core.Output(), refusal.message), refusal.colour) << core.Output();
        // Every one of them opened as a library before it was refused.
        EXPECT_EQ(CoreLineColour(core.Output(), std::string("Core: Loaded plugin: ") + refusal.as),
                  Magenta);
        const std::string probe =
            std::string(refusal.as).substr(0, std::string(refusal.as).size() - 3);
        const auto calls = Calls(install, probe);
        EXPECT_EQ(Contains(calls, "Load main"), refusal.loadCalled);
        // Refused: no thread, no other entry, and the library was closed.
        std::vector<std::string> expected;
        if (refusal.loadCalled) expected.push_back("Load main");
        expected.push_back("Destructor main");
        EXPECT_EQ(calls, expected);
    }
    // The earlier of two equal identities is untouched; slot 255 is listed.
    EXPECT_EQ(Life(install, "dupa"),
              (std::vector<std::string>{"Load main", "Open main", "Close main", "Unload main",
                                        "Destructor main"}));
    EXPECT_EQ(Life(install, "slot255"),
              (std::vector<std::string>{"Load main", "Open main", "Level main -1", "Close main",
                                        "Unload main", "Destructor main"}));
    // Only the two listed plug-ins are in the status; refusals leave no failure entry.
    const std::string status = install.ReadWorkFile("core.xml");
    for (const char* file : {"dupa.so", "slot255.so"}) {
        EXPECT_EQ(Attributes(status, "Plugin", "Filename", file, "Opened").size(), 1u) << file;
    }
    for (const Refusal& refusal : refusals) {
        EXPECT_TRUE(Attributes(status, "Plugin", "Filename", refusal.as, "Opened").empty());
        EXPECT_TRUE(Attributes(status, "Module", "Name", refusal.as, "Version").empty());
    }
}

TEST(PluginHostRefusal, LibraryThatCannotBeOpenedIsLoggedWithTheLoaderText) {
    CoreInstall install;
    { std::ofstream(install.PluginDir() + "/broken.so") << "not a library"; }
    // As installed, whatever the umask: a file others can write is refused before it is opened.
    chmod((install.PluginDir() + "/broken.so").c_str(), 0644);
    install.AddPlugin("probe_undefined", "protected-plugins", "broken.so");
    install.AddPlugin("probe_plain1", "plugins", "good.so");
    const std::string first = LoaderError(install.PluginDir() + "/broken.so");
    const std::string second = LoaderError(install.ProtectedDir() + "/broken.so");
    ASSERT_NE(first, second);
    ASSERT_NE(second.find("probe_symbol_nobody_defines"), std::string::npos) << second;
    install.WriteWorkFile("core.xml", CoreDocument());

    CoreProcess core(install, Terminal());
    ASSERT_TRUE(Started(core));
    EXPECT_EQ(Stop(core), 0) << core.Output() << core.Errors();
    EXPECT_EQ(CoreLineColour(core.Output(), "Core: Failed to load plugin 'broken.so': " + first),
              Red)
        << core.Output();
    EXPECT_EQ(CoreLineColour(core.Output(), "Core: Failed to load plugin 'broken.so': " + second),
              Red)
        << core.Output();
    EXPECT_TRUE(Calls(install, "broken").empty()); // nothing of it ever ran
    EXPECT_TRUE(Contains(Calls(install, "good"), "Unload main"));
    EXPECT_EQ(CoreLineColour(core.Output(), "Core: Loaded plugin: good.so"), Magenta);
    EXPECT_EQ(CoreLineColour(core.Output(), "Core: Loaded plugin: broken.so"), -1);
    // One load-failure entry for the name, holding the text of the second attempt.
    const std::string status = install.ReadWorkFile("core.xml");
    EXPECT_EQ(Attributes(status, "Module", "Name", "broken.so", "Version"),
              std::vector<std::string>{second})
        << status;
    EXPECT_EQ(Attributes(status, "Plugin", "Filename", "broken.so", "ID"),
              std::vector<std::string>{"1"});
}

} // namespace
