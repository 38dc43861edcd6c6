// Default log levels reported at Load, as the real core's level query answers
// them back to each plug-in at Open.
#include <gtest/gtest.h>

#include "plugin_probe.h"

namespace {

using namespace plugin_probe;

struct LevelCase {
    const char* probe;
    int threshold;
};

TEST(PluginHostLevels, ReportedDefaultsBecomeThresholdsOnlyWhereNoneIsSet) {
    // The level-array entry of each probe's slot, after every probe has loaded.
    const std::vector<LevelCase> cases{
        {"level0", -1},  {"level101", -1}, {"levelm2", -1}, {"levelm1", -1},
        {"level40", 40}, {"slot1a", 30},   {"slot1b", 30}, // the first of the slot sets it
        {"slot255", -1}, // slot 255 has no entry: none is answered
    };
    CoreInstall install;
    for (const LevelCase& c : cases) {
        install.AddPlugin(std::string("probe_") + c.probe, "plugins", std::string(c.probe) + ".so");
    }
    CoreProcess core(install, Terminal());
    ASSERT_TRUE(Started(core));
    EXPECT_EQ(Stop(core), 0) << core.Output() << core.Errors();
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.probe);
        EXPECT_EQ(Starting(Calls(install, c.probe), "Level "),
                  std::vector<std::string>{"Level main " + std::to_string(c.threshold)});
    }
}

} // namespace
