// The real core loads plug-ins only from files that nobody but root and its own
// user can change: each case changes one mode, owner or link of the install
// tree and shows the core's line and the plug-in's row in the status document.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <functional>
#include <ostream>

#include "plugin_probe.h"

namespace {

using namespace plugin_probe;
namespace fs = boost::filesystem;

// An unprivileged user ID that is neither root nor the core's (the core runs as
// root here). Only the number matters, so no account is made for it.
constexpr uid_t Nobody = 65534;

enum class Outcome { Loaded, Warned, Refused };

struct TrustCase {
    const char* name;
    const char* folder;                           // where cam.so is installed
    std::function<void(const CoreInstall&)> make; // after it is installed
    Outcome outcome;
    const char* fault = "";  // relative to the tree's root
    const char* reason = ""; // what the line says of it
    friend std::ostream& operator<<(std::ostream& out, const TrustCase& c) { return out << c.name; }
};

std::string Under(const CoreInstall& install, const std::string& relative) {
    return relative.empty() ? install.Root() : install.Root() + "/" + relative;
}

void Mode(const CoreInstall& install, const std::string& relative, mode_t mode) {
    ASSERT_EQ(chmod(Under(install, relative).c_str(), mode), 0) << relative;
}

// <root>/store/cam.so: the probe outside the plug-in folders, for links to it.
void Store(const CoreInstall& install, mode_t mode) {
    fs::create_directory(Under(install, "store"));
    Mode(install, "store", 0755);
    fs::copy_file(std::string(TEST_PLUGIN_DIR) + "/probe_plain1.so",
                  Under(install, "store/cam.so"));
    Mode(install, "store/cam.so", mode);
}

void LinkToStore(const CoreInstall& install) {
    const std::string link = install.PluginDir() + "/cam.so";
    fs::remove(link);
    fs::create_symlink(Under(install, "store/cam.so"), link);
}

class PluginTrustRules : public ::testing::TestWithParam<TrustCase> {};

TEST_P(PluginTrustRules, RefusesWhatOthersCanChangeAndSaysWhy) {
    const TrustCase& c = GetParam();
    const std::string other = std::string(c.folder) == "plugins" ? "protected-plugins" : "plugins";
    CoreInstall install;
    install.AddPlugin("probe_plain1", c.folder, "cam.so");
    install.AddPlugin("probe_plain2", other, "other.so"); // trusted: always loads
    c.make(install);
    install.WriteWorkFile("core.xml", CoreDocument());

    CoreProcess core(install, Terminal());
    ASSERT_TRUE(Started(core));
    EXPECT_EQ(Stop(core), 0) << core.Output() << core.Errors();
    const std::string output = core.Output();
    const std::string status = install.ReadWorkFile("core.xml");
    const std::string fault = Under(install, c.fault);

    switch (c.outcome) {
    case Outcome::Refused: {
        const std::string reason = fault + " is " + c.reason;
        EXPECT_EQ(CoreLineColour(output, "plugin cam.so refused: " + reason), Red) << output;
        // Never opened: nothing of it ran.
        EXPECT_EQ(CoreLineColour(output, "Core: Loaded plugin: cam.so"), -1) << output;
        EXPECT_TRUE(Calls(install, "cam").empty());
        // A load failure: a "Plugin" row with open code 79 and a "Module" row
        // with the reason.
        EXPECT_EQ(Attributes(status, "Plugin", "Filename", "cam.so", "ID"),
                  std::vector<std::string>{"1"})
            << status;
        EXPECT_EQ(Attributes(status, "Plugin", "Filename", "cam.so", "OpenCode"),
                  std::vector<std::string>{"79"});
        EXPECT_EQ(Attributes(status, "Module", "Name", "cam.so", "Version"),
                  std::vector<std::string>{reason});
        break;
    }
    case Outcome::Warned:
        EXPECT_EQ(CoreLineColour(output, "plugin cam.so: " + fault + " is " + c.reason), Yellow)
            << output;
        [[fallthrough]];
    case Outcome::Loaded:
        EXPECT_EQ(CoreLineColour(output, "Core: Loaded plugin: cam.so"), Magenta) << output;
        EXPECT_EQ(Life(install, "cam"),
                  (std::vector<std::string>{"Load main", "Open main", "Close main", "Unload main",
                                            "Destructor main"}));
        EXPECT_EQ(Attributes(status, "Plugin", "Filename", "cam.so", "OpenCode"),
                  std::vector<std::string>{"0"})
            << status;
        EXPECT_TRUE(Attributes(status, "Module", "Name", "cam.so", "Version").empty()) << status;
        break;
    }
    if (c.outcome == Outcome::Loaded) {
        EXPECT_EQ(output.find("plugin cam.so"), std::string::npos) << output;
    }
    // The other plug-in is not touched by the fault.
    EXPECT_TRUE(Contains(Life(install, "other"), "Open main"));
    EXPECT_EQ(output.find("plugin other.so"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PluginTrustRules,
    ::testing::Values(
        TrustCase{"FileWritableByOthers", "plugins",
                  [](const CoreInstall& at) { Mode(at, "lib/dvrcore/plugins/cam.so", 0666); },
                  Outcome::Refused, "lib/dvrcore/plugins/cam.so", "writable by other users"},
        TrustCase{"FolderWritableByOthers", "plugins",
                  [](const CoreInstall& at) { Mode(at, "lib/dvrcore/plugins", 0777); },
                  Outcome::Refused, "lib/dvrcore/plugins", "writable by other users"},
        // The sticky bit keeps others from renaming what is there, not from
        // adding a library of their own.
        TrustCase{"StickyFolderWritableByOthers", "plugins",
                  [](const CoreInstall& at) { Mode(at, "lib/dvrcore/plugins", 01777); },
                  Outcome::Refused, "lib/dvrcore/plugins", "writable by other users"},
        TrustCase{"FolderOwnedByAnotherUser", "protected-plugins",
                  [](const CoreInstall& at) {
                      ASSERT_EQ(chown(at.ProtectedDir().c_str(), Nobody, 0), 0);
                  },
                  Outcome::Refused, "lib/dvrcore/protected-plugins", "owned by user 65534"},
        TrustCase{"GroupWritableFile", "plugins",
                  [](const CoreInstall& at) { Mode(at, "lib/dvrcore/plugins/cam.so", 0664); },
                  Outcome::Warned, "lib/dvrcore/plugins/cam.so", "writable by group 0"},
        // Above the plug-in folders, like /tmp above every tree here.
        TrustCase{"StickyRootFolderAbove", "plugins",
                  [](const CoreInstall& at) { Mode(at, "", 01777); }, Outcome::Loaded},
        TrustCase{"LinkToTrustedFile", "plugins",
                  [](const CoreInstall& at) {
                      Store(at, 0755);
                      LinkToStore(at);
                  },
                  Outcome::Loaded},
        TrustCase{"LinkToUntrustedFile", "plugins",
                  [](const CoreInstall& at) {
                      Store(at, 0666);
                      LinkToStore(at);
                  },
                  Outcome::Refused, "store/cam.so", "writable by other users"}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
