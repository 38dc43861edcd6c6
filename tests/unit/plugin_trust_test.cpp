// Which plug-in files the core trusts: the walk from "/" to the file, over trees
// made in a temporary folder with the modes, owners and links of each case.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugin_test_core.h"
#include "plugins/plugin_trust.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t Other = 65534;   // nobody: neither root nor the core's user
constexpr uid_t CoreUser = 4242; // an ordinary user the core runs as
// Relative to the tree's root, and the candidate of each case that does not name another.
constexpr char Plugin[] = "lib/dvrcore/plugins/cam.so";

// <root>/lib/dvrcore/plugins/cam.so and <root>/store/cam.so, files 0644 and
// folders 0755, all root's; <root> is made by mkdtemp below the temporary folder.
class TrustTree {
  public:
    TrustTree() {
        // mkdtemp writes the final name over the X characters, so the pattern must be a modifiable
        // string.
        std::string pattern = (fs::temp_directory_path() / "plugin-trust-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
        // Verdicts name paths with links resolved. If the temporary folder were itself reached
        // through a link, expected paths built from the raw name would not match.
        root_ = fs::canonical(pattern).string();
        // Parents stand before their children, and each level is listed so that it gets its mode
        // explicitly instead of one shaped by the umask.
        for (const char* folder : {"lib", "lib/dvrcore", "lib/dvrcore/plugins", "store"})
            Folder(folder, 0755);
        File(Plugin, 0644);
        File("store/cam.so", 0644);
    }
    // Uses the error_code overload because a throw from a destructor would end the program; a
    // leftover folder does not fail the test.
    ~TrustTree() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // uses it.
    TrustTree(const TrustTree&) = delete;
    TrustTree& operator=(const TrustTree&) = delete;

    // An empty name means the root itself, without a trailing slash; TreeRootOwnedByOther relies
    // on this for both the change and the expected path.
    std::string Path(const std::string& relative) const {
        return relative.empty() ? root_ : root_ + "/" + relative;
    }
    // Also accepts an existing folder, which then just changes its mode. Missing parents are
    // created too, but mode applies to the last folder alone.
    void Folder(const std::string& relative, mode_t mode) const {
        fs::create_directories(Path(relative));
        Mode(relative, mode);
    }
    void File(const std::string& relative, mode_t mode) const {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its mode changes. The content does not matter, as the walk looks at paths and does not
        // load anything.
        std::ofstream(Path(relative)) << "not a library";
        Mode(relative, mode);
    }
    void Mode(const std::string& relative, mode_t mode) const {
        // chmod follows links, so a case must name the target when it wants the target's mode
        // changed. A failure throws, which stops a case from running on a half-prepared tree.
        if (chmod(Path(relative).c_str(), mode) != 0) Fail("chmod", relative);
    }
    void Owner(const std::string& relative, uid_t owner) const {
        // lchown changes a link itself and not its target, which LinkOfAnyOwnerToTrustedFile
        // needs. A group of -1 leaves the group as it is.
        if (lchown(Path(relative).c_str(), owner, static_cast<gid_t>(-1)) != 0)
            Fail("lchown", relative);
    }
    // Replaces whatever is at `relative` by a link holding `target` (made
    // absolute inside the tree when it begins with '@').
    void Link(const std::string& relative, const std::string& target) const {
        // create_symlink fails on an existing name, so the old entry goes first. For a folder this
        // removes its whole content; for a link, the link and not its target.
        fs::remove_all(Path(relative));
        // "@store/cam.so" becomes <root>/store/cam.so. Other targets are stored as written and
        // resolve from the folder holding the link, so "../../../store/cam.so" in
        // lib/dvrcore/plugins leads to the same file.
        fs::create_symlink(target[0] == '@' ? Path(target.substr(1)) : target, Path(relative));
    }

  private:
    [[noreturn]] void Fail(const char* what, const std::string& relative) const {
        throw std::runtime_error(std::string(what) + " " + Path(relative) + ": " +
                                 std::strerror(errno));
    }
    std::string root_;
};

// One change to the plain tree and the judgement it must lead to. Cases fill the fields by
// position, so the order of the members is part of the table below.
struct TrustCase {
    const char* name;
    // Applied after the plain tree has passed, so the expected fault comes from this change.
    std::function<void(const TrustTree&)> make;
    PluginTrust::Verdict verdict;
    const char* fault = "";            // relative to the tree; "" with no fault
    std::vector<std::string> warned{}; // group-writable paths, relative, nearest first
    // Passed to JudgePluginPath as an argument; the test process itself remains root.
    uid_t effectiveUser = 0;
    uid_t owner = 0; // with OwnedByOther
    int error = 0;   // with Unexaminable
    // The path given to the walk. The fault may lie elsewhere, for instance at the target of a
    // link.
    const char* candidate = Plugin;
    friend std::ostream& operator<<(std::ostream& out, const TrustCase& c) { return out << c.name; }
};

using V = PluginTrust::Verdict;

class PluginTrustWalk : public ::testing::TestWithParam<TrustCase> {};

// Judges the untouched tree first, applies the case's change, judges again, then compares the
// verdict, the warnings, the fields that go with the verdict and the text built from them.
TEST_P(PluginTrustWalk, JudgesTheFileAndEveryFolderOnTheWay) {
    if (geteuid() != 0) GTEST_SKIP() << "owners are set with lchown, which needs root";
    const TrustCase& c = GetParam();
    TrustTree tree;
    // The folders above the tree are the machine's: the plain tree must pass.
    ASSERT_EQ(JudgePluginPath(tree.Path(Plugin), c.effectiveUser).verdict, V::Trusted)
        << PluginTrustReason(JudgePluginPath(tree.Path(Plugin), c.effectiveUser));
    // Comes after the check above, which stops the test when the machine's own folders would
    // already be refused for this user.
    c.make(tree);

    const PluginTrust trust = JudgePluginPath(tree.Path(c.candidate), c.effectiveUser);
    EXPECT_EQ(trust.verdict, c.verdict) << PluginTrustReason(trust);
    std::vector<std::string> warned;
    for (const std::string& relative : c.warned) warned.push_back(tree.Path(relative));
    // Compared in order, nearest path first. Cases that list no warnings thereby require that none
    // was recorded.
    EXPECT_EQ(trust.groupWritable, warned);
    // Holds one group for each warned path, at the same index.
    EXPECT_EQ(trust.groups.size(), warned.size());
    std::string reason;
    // Builds the expected text independently from the case. With V::Trusted it stays empty, so
    // PluginTrustReason must return an empty string as well.
    switch (c.verdict) {
    case V::Trusted:
        break;
    case V::WritableByOthers:
        reason = tree.Path(c.fault) + " is writable by other users";
        break;
    case V::OwnedByOther:
        // The owner is compared just for this verdict, and error likewise only for Unexaminable.
        EXPECT_EQ(trust.owner, c.owner);
        reason = tree.Path(c.fault) + " is owned by user " + std::to_string(c.owner);
        break;
    case V::Unexaminable:
        EXPECT_EQ(trust.error, c.error);
        reason = tree.Path(c.fault) + " cannot be examined: " + std::strerror(c.error);
        break;
    }
    if (c.verdict != V::Trusted) {
        EXPECT_EQ(trust.path, tree.Path(c.fault));
    }
    EXPECT_EQ(PluginTrustReason(trust), reason);
}

// For cases that differ from the plain tree only in the user or the candidate path.
const auto Nothing = [](const TrustTree&) {};

// A path fails when others may write to it or when it belongs to someone other than root and the
// given user. Group write access merely adds a warning. The walk goes from the file outwards and
// reports the first fault. A sticky bit excuses a folder writable by others only if root owns it
// and it does not directly hold the file or a link on the way.
INSTANTIATE_TEST_SUITE_P(
    Trees, PluginTrustWalk,
    ::
        testing::
            Values(
                TrustCase{"PlainTree", Nothing, V::Trusted},
                TrustCase{"RootsFilesForAnOrdinaryCoreUser", Nothing, V::Trusted, "", {}, CoreUser},
                // The file.
                TrustCase{"FileWritableByOthers",
                          [](const TrustTree& at) { at.Mode(Plugin, 0666); }, V::WritableByOthers,
                          Plugin},
                TrustCase{"FileGroupWritable",
                          [](const TrustTree& at) { at.Mode(Plugin, 0664); },
                          V::Trusted,
                          "",
                          {Plugin}},
                TrustCase{"FileOwnedByOther",
                          [](const TrustTree& at) { at.Owner(Plugin, Other); },
                          V::OwnedByOther,
                          Plugin,
                          {},
                          0,
                          Other},
                TrustCase{"FileOwnedByTheCoreUser",
                          [](const TrustTree& at) { at.Owner(Plugin, CoreUser); },
                          V::Trusted,
                          "",
                          {},
                          CoreUser},
                TrustCase{"FileOfTheCoreUserSeenByAnother",
                          [](const TrustTree& at) { at.Owner(Plugin, CoreUser); },
                          V::OwnedByOther,
                          Plugin,
                          {},
                          CoreUser + 1,
                          CoreUser},
                // The folder holding it: no allowance for the sticky bit there.
                TrustCase{"PluginFolderWritableByOthers",
                          [](const TrustTree& at) { at.Mode("lib/dvrcore/plugins", 0777); },
                          V::WritableByOthers, "lib/dvrcore/plugins"},
                TrustCase{"StickyPluginFolderWritableByOthers",
                          [](const TrustTree& at) { at.Mode("lib/dvrcore/plugins", 01777); },
                          V::WritableByOthers, "lib/dvrcore/plugins"},
                TrustCase{"PluginFolderGroupWritable",
                          [](const TrustTree& at) { at.Mode("lib/dvrcore/plugins", 0775); },
                          V::Trusted,
                          "",
                          {"lib/dvrcore/plugins"}},
                TrustCase{"PluginFolderOwnedByOther",
                          [](const TrustTree& at) { at.Owner("lib/dvrcore/plugins", Other); },
                          V::OwnedByOther,
                          "lib/dvrcore/plugins",
                          {},
                          0,
                          Other},
                // Folders above it.
                TrustCase{"FolderAboveWritableByOthers",
                          [](const TrustTree& at) { at.Mode("lib", 0777); }, V::WritableByOthers,
                          "lib"},
                TrustCase{"StickyRootFolderAboveIsSafe",
                          [](const TrustTree& at) { at.Mode("lib", 01777); }, V::Trusted},
                TrustCase{"StickyFolderAboveOfAnotherOwnerIsNot",
                          [](const TrustTree& at) {
                              // The core's own user passes the ownership rule, so ownership alone
                              // is no fault here. What fails is the sticky exception, which wants
                              // root as the folder's owner.
                              at.Owner("lib", CoreUser);
                              at.Mode("lib", 01777);
                          },
                          V::WritableByOthers,
                          "lib",
                          {},
                          CoreUser},
                TrustCase{"FolderAboveOwnedByOther",
                          [](const TrustTree& at) { at.Owner("lib", Other); },
                          V::OwnedByOther,
                          "lib",
                          {},
                          0,
                          Other},
                TrustCase{"TreeRootOwnedByOther",
                          [](const TrustTree& at) { at.Owner("", Other); },
                          V::OwnedByOther,
                          "",
                          {},
                          0,
                          Other},
                TrustCase{"EveryGroupWritablePathNearestFirst",
                          [](const TrustTree& at) {
                              // Set in a different order from the expected list, which follows the
                              // walk instead. lib/dvrcore/plugins keeps 0755 and is therefore
                              // absent.
                              at.Mode(Plugin, 0664);
                              at.Mode("lib", 0775);
                              at.Mode("lib/dvrcore", 0775);
                          },
                          V::Trusted,
                          "",
                          {Plugin, "lib/dvrcore", "lib"}},
                TrustCase{"TheFileIsJudgedFirst",
                          [](const TrustTree& at) {
                              // Two faults at once: the file is met before lib, so its write
                              // access is reported and the foreign owner is not.
                              at.Mode(Plugin, 0666);
                              at.Owner("lib", Other);
                          },
                          V::WritableByOthers, Plugin},
                TrustCase{"NearerFolderBeforeFartherOne",
                          [](const TrustTree& at) {
                              // Both folders are faulty, and the farther one is set first.
                              // lib/dvrcore lies nearer to the file, so its owner decides the
                              // verdict.
                              at.Mode("lib", 0777);
                              at.Owner("lib/dvrcore", Other);
                          },
                          V::OwnedByOther,
                          "lib/dvrcore",
                          {},
                          0,
                          Other},
                // Links: judged by their target and the folders on its way.
                TrustCase{"RelativeLinkToTrustedFile",
                          [](const TrustTree& at) { at.Link(Plugin, "../../../store/cam.so"); },
                          V::Trusted},
                TrustCase{"LinkOfAnyOwnerToTrustedFile",
                          [](const TrustTree& at) {
                              at.Link(Plugin, "@store/cam.so");
                              // Changes the owner of the link only. That does not count, since the
                              // link cannot be altered in place and replacing it depends on the
                              // folder around it.
                              at.Owner(Plugin, Other);
                          },
                          V::Trusted},
                TrustCase{"LinkToFileWritableByOthers",
                          [](const TrustTree& at) {
                              at.Link(Plugin, "@store/cam.so");
                              // The reported fault is the target's path, not the link's, because
                              // the mode that matters belongs to the file that would be loaded.
                              at.Mode("store/cam.so", 0666);
                          },
                          V::WritableByOthers, "store/cam.so"},
                TrustCase{"LinkToFileOwnedByOther",
                          [](const TrustTree& at) {
                              at.Link(Plugin, "@store/cam.so");
                              at.Owner("store/cam.so", Other);
                          },
                          V::OwnedByOther,
                          "store/cam.so",
                          {},
                          0,
                          Other},
                TrustCase{"LinkIntoFolderWritableByOthers",
                          [](const TrustTree& at) {
                              at.Link(Plugin, "@store/cam.so");
                              // The target is still 0644 and root's, but whoever may write to its
                              // folder could put another file in its place.
                              at.Mode("store", 0777);
                          },
                          V::WritableByOthers, "store"},
                TrustCase{"LinkInAFolderWritableByOthers",
                          [](const TrustTree& at) {
                              at.Link(Plugin, "@store/cam.so");
                              // The target and its folders are in order. Here the link itself
                              // could be exchanged, so the folder holding a link is judged like
                              // one holding the file.
                              at.Mode("lib/dvrcore/plugins", 0777);
                          },
                          V::WritableByOthers, "lib/dvrcore/plugins"},
                TrustCase{"LinkThroughStickyFolderHoldingALink",
                          [](const TrustTree& at) {
                              // A sticky root folder passes when it merely lies above, but this
                              // one directly holds hop.so, a link on the way from cam.so to
                              // store/cam.so. It is thus held to the stricter rule.
                              at.Folder("shared", 01777);
                              at.Link("shared/hop.so", "@store/cam.so");
                              at.Link(Plugin, "@shared/hop.so");
                          },
                          V::WritableByOthers, "shared"},
                TrustCase{"LinkToFileBelowStickyRootFolder",
                          [](const TrustTree& at) {
                              at.Folder("shared", 01777);
                              // Now shared is only above the folder that holds the file, and that
                              // folder is 0755, so the sticky exception applies again.
                              at.Folder("shared/store", 0755);
                              at.File("shared/store/cam.so", 0644);
                              at.Link(Plugin, "@shared/store/cam.so");
                          },
                          V::Trusted},
                TrustCase{"LinkedPluginFolderJudgedByItsTarget",
                          [](const TrustTree& at) {
                              at.Mode("store", 0777);
                              // Replaces the folder and the cam.so in it. From lib/dvrcore the
                              // target "../../store" leads to <root>/store, whose own cam.so keeps
                              // the candidate path valid.
                              at.Link("lib/dvrcore/plugins", "../../store");
                          },
                          V::WritableByOthers, "store"},
                TrustCase{"LinkedFolderOnTheWay",
                          [](const TrustTree& at) {
                              // Builds a second copy of the path, because linking lib below
                              // deletes the original with everything in it. The fault is then
                              // reported as "real", where the walk actually passes, and not as
                              // "lib".
                              at.Folder("real/dvrcore/plugins", 0755);
                              at.File("real/dvrcore/plugins/cam.so", 0644);
                              at.Owner("real", Other);
                              at.Link("lib", "@real");
                          },
                          V::OwnedByOther,
                          "real",
                          {},
                          0,
                          Other},
                // Paths that cannot be followed to a file.
                TrustCase{"MissingFile",
                          Nothing,
                          V::Unexaminable,
                          "lib/dvrcore/plugins/gone.so",
                          {},
                          0,
                          0,
                          ENOENT,
                          "lib/dvrcore/plugins/gone.so"},
                TrustCase{
                    "DanglingLink",
                    [](const TrustTree& at) { at.Link(Plugin, "@store/gone.so"); },
                    V::Unexaminable,
                    "store/gone.so",
                    {},
                    0,
                    0,
                    ENOENT},
                TrustCase{
                    "LinkLoop",
                    [](const TrustTree& at) {
                        at.Link("lib/dvrcore/plugins/loop.so", "cam.so");
                        // Closes the circle: odd links followed are cam.so and even ones loop.so,
                        // so the one that exceeds a limit of 40 is cam.so.
                        at.Link(Plugin, "loop.so");
                    },
                    // The 41st link followed is cam.so again.
                    V::Unexaminable,
                    Plugin,
                    {},
                    0,
                    0,
                    ELOOP},
                TrustCase{"FileUsedAsFolder",
                          Nothing,
                          V::Unexaminable,
                          Plugin,
                          {},
                          0,
                          0,
                          ENOTDIR,
                          "lib/dvrcore/plugins/cam.so/x.so"}),
    [](const auto& p) { return std::string(p.param.name); });

// Passes geteuid() as the user, so the tree belongs to the user it is judged for and the test can
// run without root.
TEST(PluginTrustWalkPaths, DotsAndRepeatedSlashesAreFollowedAsTheKernelDoes) {
    TrustTree tree;
    // Gives the walk a fault to report, so that the path it prints can be checked for leftover
    // dots and double slashes.
    tree.Mode("lib/dvrcore/plugins", 0777);
    const PluginTrust trust =
        JudgePluginPath(tree.Path("lib//dvrcore/./plugins/../plugins/cam.so"), geteuid());
    EXPECT_EQ(trust.verdict, V::WritableByOthers);
    EXPECT_EQ(trust.path, tree.Path("lib/dvrcore/plugins"));
    // An empty path is not taken as the current folder; it gives a verdict instead of an exception
    // or a pass.
    EXPECT_EQ(JudgePluginPath("", geteuid()).verdict, V::Unexaminable);
}

// What the core does with a verdict: the warning or the refusal line, and the
// refusal as a load failure of the file name.
TEST(PluginTrustAdmission, WarnsOfGroupWritablePathsAndRecordsRefusals) {
    if (geteuid() != 0) GTEST_SKIP() << "the tree is judged for root";
    TrustTree tree;
    tree.Mode(Plugin, 0664);
    // 0666 includes group write as well, yet the log expected below has just the refusal for this
    // file: a refused candidate gets no group warning.
    tree.File("lib/dvrcore/plugins/open.so", 0666);
    // AdmitPluginCandidate receives the failure map but no core, so this one must already exist to
    // capture the lines.
    plugin_test::PluginTestCore core;

    // The full path is what gets judged and quoted in the reason; the short name appears in the
    // log line and is the key of the failure map.
    EXPECT_TRUE(AdmitPluginCandidate(core.loadFailures, tree.Path(Plugin), "cam.so"));
    EXPECT_FALSE(AdmitPluginCandidate(core.loadFailures, tree.Path("lib/dvrcore/plugins/open.so"),
                                      "open.so"));
    const std::string open = tree.Path("lib/dvrcore/plugins/open.so");
    EXPECT_EQ(core.CoreLines(),
              (std::vector<plugin_test::LoggedLine>{
                  {DVRCORE_PROVIDER_ID, 50,
                   "plugin cam.so: " + tree.Path(Plugin) + " is writable by group 0"},
                  {DVRCORE_PROVIDER_ID, 100,
                   "plugin open.so refused: " + open + " is writable by other users"}}));
    // The stored reason lacks the "plugin open.so refused: " prefix of the log line, and the
    // warning about cam.so leaves no entry, as that file was admitted.
    EXPECT_EQ(core.loadFailures, (std::map<std::string, std::string>{
                                     {"open.so", open + " is writable by other users"}}));
}

} // namespace
