// Default log levels reported at Load: what the real core's level query answers
// each plug-in at Open, and what its status document shows.
#include <gtest/gtest.h>

#include "plugin_probe.h"

namespace {

using namespace plugin_probe;

struct LevelCase {
    const char* probe;
    int threshold;            // the slot's entry of the level array
    const char* defaultLevel; // the slot's entry of the default array; null: not looked at
};

TEST(PluginHostLevels, ReportedDefaultsBecomeThresholdsOnlyWhereNoneIsSet) {
    const std::vector<LevelCase> cases{
        {"level0", -1, "-1"},     {"level101", -1, "-1"},
        {"levelm2", -1, "-1"},    {"levelm1", -1, "-1"},
        {"level40", 40, "40"},    {"levelset", 70, "40"}, // the core document sets 70 for its slot
        {"slot1a", 30, "60"},                             // the first of slot 1 sets the threshold,
        {"slot1b", 30, "60"},                             // the second only the default
        {"slot255", -1, nullptr},                         // slot 255 has no entry: none is answered
    };
    CoreInstall install;
    for (const LevelCase& c : cases) {
        install.AddPlugin(std::string("probe_") + c.probe, "plugins", std::string(c.probe) + ".so");
    }
    install.WriteWorkFile("core.xml", CoreDocument("<Plugin ID=\"2490368\" LogLevel=\"70\"/>"));
    CoreProcess core(install, Terminal());
    ASSERT_TRUE(Started(core));
    EXPECT_EQ(Stop(core), 0) << core.Output() << core.Errors();
    const std::string status = install.ReadWorkFile("core.xml");
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.probe);
        const std::string file = std::string(c.probe) + ".so";
        EXPECT_EQ(Starting(Calls(install, c.probe), "Level "),
                  std::vector<std::string>{"Level main " + std::to_string(c.threshold)});
        if (c.defaultLevel == nullptr) continue;
        EXPECT_EQ(Attributes(status, "Plugin", "Filename", file, "LogLevel"),
                  std::vector<std::string>{std::to_string(c.threshold)})
            << status;
        EXPECT_EQ(Attributes(status, "Plugin", "Filename", file, "LogLevelDefault"),
                  std::vector<std::string>{c.defaultLevel});
    }
}

} // namespace
