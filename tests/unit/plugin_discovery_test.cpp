// Which files become plug-in candidates, and the order they are loaded in.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "plugin_test_core.h"
#include "plugins/plugin_discovery.h"

namespace fs = boost::filesystem;

namespace {

// A temporary folder, removed with everything in it.
class TempTree {
  public:
    // unique_path puts random digits for the percent signs, so test runs side by side get separate
    // folders.
    TempTree() : root_(fs::temp_directory_path() / fs::unique_path("plugin-scan-%%%%-%%%%-%%%%")) {
        fs::create_directories(root_);
    }
    ~TempTree() {
        boost::system::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // uses it.
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const fs::path& Root() const { return root_; }
    fs::path File(const std::string& relative, const std::string& content = "not a library") {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path.string()) << content;
        return path;
    }

  private:
    fs::path root_;
};

// The order in which a directory lists its files is not fixed, so the result is compared as a set.
// A path added twice would not show here.
std::set<std::string> Scan(const fs::path& directory) {
    std::vector<std::string> candidates;
    ScanForPlugins(directory, PluginExtension, candidates);
    return {candidates.begin(), candidates.end()};
}

TEST(PluginScan, TakesRegularFilesAndLinksToThemWithExactlyTheExtension) {
    TempTree tree;
    const fs::path dir = tree.Root() / "plugins";
    // The first three are taken. The next four have another last extension or none, and the last
    // two lie one level down: the scan neither enters sub nor takes x.so, a folder whose name has
    // the extension.
    for (const char* name : {"cam.so", ".cam.so", ".so", "libcam.so.1", "cam.SO", "cam.so.bak",
                             "camso", "sub/inner.so", "x.so/inside.so"}) {
        tree.File(std::string("plugins/") + name);
    }
    // The link's own name decides, not the target's: link.so is taken although it leads to
    // target.bin. The other two links have the right name but lead to nothing and to a folder.
    const fs::path target = tree.File("elsewhere/target.bin");
    fs::create_symlink(target, dir / "link.so");
    fs::create_symlink(tree.Root() / "elsewhere/missing.bin", dir / "dangling.so");
    fs::create_symlink(tree.Root() / "elsewhere", dir / "dirlink.so");

    const std::string d = dir.string() + "/";
    EXPECT_EQ(Scan(dir),
              (std::set<std::string>{d + "cam.so", d + ".cam.so", d + ".so", d + "link.so"}));
}

TEST(PluginScan, AppendsToWhatTheListAlreadyHolds) {
    TempTree tree;
    tree.File("a/one.so");
    tree.File("b/two.so");
    std::vector<std::string> candidates;
    ScanForPlugins(tree.Root() / "a", ".so", candidates);
    ScanForPlugins(tree.Root() / "b", ".so", candidates);
    EXPECT_EQ(candidates, (std::vector<std::string>{(tree.Root() / "a/one.so").string(),
                                                    (tree.Root() / "b/two.so").string()}));
}

TEST(PluginScan, MissingOrNonDirectoryPathAddsNothing) {
    TempTree tree;
    const fs::path file = tree.File("plain.so");
    // The entry already there shows that neither call clears the list. plain.so has the right
    // extension, but is passed as the folder to scan.
    std::vector<std::string> candidates{"kept"};
    ScanForPlugins(tree.Root() / "missing", ".so", candidates);
    ScanForPlugins(file, ".so", candidates);
    EXPECT_EQ(candidates, std::vector<std::string>{"kept"});
}

struct NameCase {
    // gtest prints a parameter with this; without it a failure would show the struct's raw bytes.
    friend std::ostream& operator<<(std::ostream& out, const NameCase& c) { return out << c.name; }
    const char* name;
    const char* extension;
    const char* stem;
};

class FileNameParts : public ::testing::TestWithParam<NameCase> {};

TEST_P(FileNameParts, SplitsAtTheLastDot) {
    EXPECT_EQ(FileNameExtension(GetParam().name), GetParam().extension);
    EXPECT_EQ(FileNameStem(GetParam().name), GetParam().stem);
}

// The last dot stays with the extension: "a.b.c" gives "a.b" and ".c", and "x." gives "x" and ".".
// A leading dot counts too, so ".so" has an empty stem. The names "." and ".." are the exception
// and are all stem.
INSTANTIATE_TEST_SUITE_P(
    Names, FileNameParts,
    ::testing::Values(NameCase{"cam.so", ".so", "cam"}, NameCase{".so", ".so", ""},
                      NameCase{".cam.so", ".so", ".cam"},
                      NameCase{"CamDriver.so", ".so", "CamDriver"}, NameCase{"a.b.c", ".c", "a.b"},
                      NameCase{"noext", "", "noext"}, NameCase{"x.", ".", "x"},
                      NameCase{".", "", "."}, NameCase{"..", "", ".."}, NameCase{"", "", ""}));

// LoadPlugins scans both folders beside the executable, each whatever the other is.
struct FolderCase {
    friend std::ostream& operator<<(std::ostream& out, const FolderCase& c) {
        return out << c.name;
    }
    const char* name;
    const char* plugins;    // "dir", "file" or "missing"
    const char* protected_; // the same for protected-plugins
};

class PluginFolders : public ::testing::TestWithParam<FolderCase> {};

TEST_P(PluginFolders, EachFolderIsScannedWhateverTheOtherIs) {
    TempTree tree;
    const fs::path install = tree.Root() / "lib/dvrcore";
    fs::create_directories(install);
    std::set<std::string> expected;
    // For "plugins" and "dir" this writes plugins/plugins-cand.so and expects plugins-cand.so. The
    // folder is part of the name, so a missing entry tells which scan was skipped. Any kind but
    // "dir" and "file" makes nothing.
    const auto make = [&](const char* folder, const std::string& kind) {
        if (kind == "dir") {
            tree.File(std::string("lib/dvrcore/") + folder + "/" + folder + "-cand.so");
            expected.insert(std::string(folder) + "-cand.so");
        } else if (kind == "file") {
            tree.File(std::string("lib/dvrcore/") + folder);
        }
    };
    make("plugins", GetParam().plugins);
    make("protected-plugins", GetParam().protected_);

    plugin_test::PluginTestCore core((install / "dvrcore").string());
    EXPECT_FALSE(core.LoadPlugins());
    // The candidates are no libraries: each leaves a load-failure entry.
    std::set<std::string> failed;
    for (const auto& entry : core.loadFailures) failed.insert(entry.first);
    EXPECT_EQ(failed, expected);
    EXPECT_TRUE(core.plugins.empty());
}

// The last argument makes the case name part of the test name, where gtest takes letters and
// digits but no spaces.
INSTANTIATE_TEST_SUITE_P(Folders, PluginFolders,
                         ::testing::Values(FolderCase{"BothFolders", "dir", "dir"},
                                           FolderCase{"NoPluginsFolder", "missing", "dir"},
                                           FolderCase{"PluginsIsAFile", "file", "dir"},
                                           FolderCase{"NoProtectedFolder", "dir", "missing"},
                                           FolderCase{"ProtectedIsAFile", "dir", "file"},
                                           FolderCase{"Neither", "missing", "file"}),
                         [](const auto& p) { return std::string(p.param.name); });

struct OrderCase {
    friend std::ostream& operator<<(std::ostream& out, const OrderCase& c) { return out << c.name; }
    const char* name;
    const char* a;
    const char* b;
    bool before;
};

class PathOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(PathOrder, DecidesAndIsAntisymmetric) {
    const OrderCase& c = GetParam();
    EXPECT_EQ(PluginPathBefore(c.a, c.b), c.before);
    // Only a true answer is tried the other way round. A false one may come from two equal paths,
    // where both directions are false.
    if (c.before) {
        EXPECT_FALSE(PluginPathBefore(c.b, c.a));
    }
}

// Paths containing "wobnix" in small letters, even in the directory part, come first; otherwise,
// and between two such paths, elements are compared one by one. That is why "/i/plug/x.so" is
// before "/i/plug-ins/x.so": "plug" is a prefix of "plug-ins", while a comparison of whole strings
// would set '/' (47) against '-' (45) and decide the other way. Bytes count as unsigned: 0xC3 is
// 195 and comes after 'z' (122), but as a signed char it would be -61 and come before.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathOrder,
    ::testing::Values(
        OrderCase{"PluginsBeforeProtected", "/i/plugins/zeta.so", "/i/protected-plugins/alpha.so",
                  true},
        OrderCase{"ProtectedAfterPlugins", "/i/protected-plugins/alpha.so", "/i/plugins/zeta.so",
                  false},
        OrderCase{"MarkerFirstFromProtected", "/i/protected-plugins/wobnixbase.so",
                  "/i/plugins/alpha.so", true},
        OrderCase{"UnmarkedAfterMarker", "/i/plugins/alpha.so",
                  "/i/protected-plugins/wobnixbase.so", false},
        OrderCase{"MarkerInsideAName", "/i/plugins/zzwobnixzz.so", "/i/plugins/a.so", true},
        OrderCase{"MarkerInTheDirectoryPart", "/x/wobnix/plugins/z.so", "/a/plugins/a.so", true},
        OrderCase{"MarkerIsCaseSensitive", "/i/protected-plugins/WOBNIX.so", "/i/plugins/z.so",
                  false},
        OrderCase{"CapitalsBeforeSmallLetters", "/i/plugins/Zeta.so", "/i/plugins/alpha.so", true},
        OrderCase{"BothMarkedByElements", "/i/plugins/wobnix2.so",
                  "/i/protected-plugins/wobnix1.so", true},
        OrderCase{"BothMarkedSameFolder", "/i/plugins/wobnixb.so", "/i/plugins/wobnixa.so", false},
        OrderCase{"BytesAreUnsigned", "/i/plugins/\xc3\xa9.so", "/i/plugins/z.so", false},
        OrderCase{"ElementPrefixIsSmaller", "/i/plug/x.so", "/i/plug-ins/x.so", true},
        OrderCase{"NamePrefixIsSmaller", "/i/plugins/cam", "/i/plugins/cama", true},
        OrderCase{"ShorterPathFirst", "/i/plugins", "/i/plugins/a.so", true},
        OrderCase{"EqualIsNotBefore", "/i/plugins/a.so", "/i/plugins/a.so", false},
        OrderCase{"EqualMarkedIsNotBefore", "/i/plugins/wobnix.so", "/i/plugins/wobnix.so", false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(PathOrder, SortsTheCandidatesOfBothFolders) {
    // The two marked paths lead, then the rest of plugins before protected-plugins. Within plugins
    // '.' (46) is less than 'Z' (90), and 'Z' less than 'a' (97).
    const std::vector<std::string> expected{
        "/i/plugins/wobnixz.so",
        "/i/protected-plugins/wobnixbase.so",
        "/i/plugins/.so",
        "/i/plugins/Zeta.so",
        "/i/plugins/alpha.so",
        "/i/plugins/zeta.so",
        "/i/protected-plugins/alpha.so",
        "/i/protected-plugins/zeta.so",
    };
    std::vector<std::string> candidates = expected;
    std::mt19937 shuffle(12345);
    for (int round = 0; round < 20; ++round) {
        std::shuffle(candidates.begin(), candidates.end(), shuffle);
        // Both sorts get the same shuffled input, so SortPluginPaths is held to the order
        // PluginPathBefore defines. std::sort needs a strict order, which is why equal paths must
        // compare false.
        std::vector<std::string> byComparison = candidates;
        std::sort(byComparison.begin(), byComparison.end(), PluginPathBefore);
        EXPECT_EQ(byComparison, expected);
        SortPluginPaths(candidates);
        EXPECT_EQ(candidates, expected);
    }
}

} // namespace
