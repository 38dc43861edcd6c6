// Hostile files in the core's working folder, with the real executable.
//
// Documents that are not regular files: a directory named "core.xml" would make
// the loader reserve a buffer for a size no file has, and opening a FIFO would
// wait for a writer that never comes. Either is an unreadable document: the core
// starts with the answers for one and stops in order.
//
// Links planted where the core writes: in a working folder that an ordinary user
// owns, that user can put a link at "core.xml.pending" or "plugins.xml" pointing
// at a file of root's outside the folder. The core, running as root, must change
// nothing outside the folder, and "core.xml" must stay a regular file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "soak_helpers.h"
#include "throwaway_user.h"

namespace {

constexpr int kStartMs = 30000;
constexpr int kStopMs = 15000;

// A core document that sets the soak source's threshold (slot 0x71) to 40.
const char* const kCoreDocument =
    "<?xml ?><Zuvo Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\"/><Modules>"
    "<Module ID=\"-2147483648\" Name=\"Core\" Version=\"0\"><Plugin ID=\"7405568\" "
    "LogLevel=\"40\" LogLevelDefault=\"-1\"/></Module></Modules></Zuvo>";
constexpr int kConfiguredLevel = 40;

std::string KindOf(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return "none";
    if (S_ISLNK(status.st_mode)) return "link";
    if (S_ISDIR(status.st_mode)) return "dir";
    if (S_ISFIFO(status.st_mode)) return "fifo";
    if (S_ISREG(status.st_mode)) return "file";
    return "other";
}

// The soak source's "LogLevel" in the first status document it relays; -2 when
// none arrives in time.
int FirstSourceLevel(CoreProcess& core, int timeoutMs) {
    const std::string row = "ID=\"" + std::to_string(soak::kSourceID) + "\"";
    int level = -2;
    WaitUntil(
        [&] {
            std::string packet;
            while (core.ReceivePacket(&packet, 0)) {
                if (soak::CommandOf(packet) != soak::kSourceStatus) continue;
                const size_t at = packet.find(row);
                if (at == std::string::npos) continue;
                const size_t value = packet.find("LogLevel=\"", at);
                if (value == std::string::npos) continue;
                level = std::atoi(packet.c_str() + value + 10);
                return true;
            }
            return false;
        },
        timeoutMs);
    return level;
}

enum class Odd { Directory, Fifo };
enum class Held { Nothing, Document, Damaged };

struct OddDocumentCase {
    const char* name;
    const char* file; // the name that is not a regular file
    Odd kind;
    Held coreDocument; // what "core.xml" holds (where `file` is not "core.xml")
    bool backup;       // a valid "core.xml.bak" (where `file` is not the backup)
    int level;         // the source's level in the first status, -1: not the configured one
};

void PrintTo(const OddDocumentCase& c, std::ostream* out) {
    *out << c.name;
}

class FaultOddDocuments : public ::testing::TestWithParam<OddDocumentCase> {};

TEST_P(FaultOddDocuments, StartWithTheAnswersForAnUnreadableFileAndStopInOrder) {
    const OddDocumentCase& c = GetParam();
    CoreInstall install;
    install.AddPlugin("soak_quiet_source");
    if (c.coreDocument == Held::Document) install.WriteWorkFile("core.xml", kCoreDocument);
    if (c.coreDocument == Held::Damaged)
        install.WriteWorkFile("core.xml", std::string(kCoreDocument).substr(0, 60));
    if (c.backup) install.WriteWorkFile("core.xml.bak", kCoreDocument);
    const std::string odd = install.WorkDir() + "/" + c.file;
    if (c.kind == Odd::Directory) {
        ASSERT_EQ(mkdir(odd.c_str(), 0755), 0) << std::strerror(errno);
    } else {
        ASSERT_EQ(mkfifo(odd.c_str(), 0644), 0) << std::strerror(errno);
    }

    CoreProcess core(install, {.terminal = true});
    // An unreadable "product.xml" leaves the build version in force.
    ASSERT_TRUE(core.WaitForOutput(
        std::string("successfully started core version ") + DVRCORE_BUILD_VERSION, kStartMs))
        << core.Output() << core.Errors();
    const int level = FirstSourceLevel(core, kStartMs);
    if (c.level >= 0) {
        EXPECT_EQ(level, c.level);
    } else {
        EXPECT_NE(level, -2) << "no status document arrived";
        EXPECT_NE(level, kConfiguredLevel);
    }
    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    EXPECT_EQ(core.Wait(kStopMs), 0) << core.Output() << core.Errors();
    // Whatever the swap made of the odd file, "core.xml" is a regular document.
    EXPECT_EQ(KindOf(install.WorkDir() + "/core.xml"), "file");
    EXPECT_NE(install.ReadWorkFile("core.xml").find("<Zuvo"), std::string::npos);
    EXPECT_EQ(KindOf(install.WorkDir() + "/core.xml.pending"), "none");
}

INSTANTIATE_TEST_SUITE_P(
    Files, FaultOddDocuments,
    ::testing::Values(OddDocumentCase{"CoreDocumentIsDirectory", "core.xml", Odd::Directory,
                                      Held::Nothing, false, -1},
                      OddDocumentCase{"CoreDocumentIsFifo", "core.xml", Odd::Fifo, Held::Nothing,
                                      false, -1},
                      // The backup is read in its place.
                      OddDocumentCase{"CoreDocumentIsDirectoryWithBackup", "core.xml",
                                      Odd::Directory, Held::Nothing, true, kConfiguredLevel},
                      OddDocumentCase{"CoreDocumentIsFifoWithBackup", "core.xml", Odd::Fifo,
                                      Held::Nothing, true, kConfiguredLevel},
                      OddDocumentCase{"ProductDocumentIsDirectory", "product.xml", Odd::Directory,
                                      Held::Document, false, kConfiguredLevel},
                      OddDocumentCase{"ProductDocumentIsFifo", "product.xml", Odd::Fifo,
                                      Held::Document, false, kConfiguredLevel},
                      OddDocumentCase{"BackupIsDirectory", "core.xml.bak", Odd::Directory,
                                      Held::Document, false, kConfiguredLevel},
                      OddDocumentCase{"BackupIsFifo", "core.xml.bak", Odd::Fifo, Held::Document,
                                      false, kConfiguredLevel},
                      // The backup is read only when "core.xml" does not load.
                      OddDocumentCase{"BackupIsDirectoryBehindADamagedDocument", "core.xml.bak",
                                      Odd::Directory, Held::Damaged, false, -1},
                      OddDocumentCase{"BackupIsFifoBehindADamagedDocument", "core.xml.bak",
                                      Odd::Fifo, Held::Damaged, false, -1}),
    [](const auto& param) { return std::string(param.param.name); });

using throwaway::ThrowawayUser;

enum class Planted { SymbolicLink, HardLink };

struct PlantedLinkCase {
    const char* name;
    std::vector<std::string> files; // names in the working folder made links
    Planted kind;
};

void PrintTo(const PlantedLinkCase& c, std::ostream* out) {
    *out << c.name;
}

class FaultPlantedLinks : public ::testing::TestWithParam<PlantedLinkCase> {};

// The status is written at start and after a configuration update, so every
// file is written more than once with the links in place.
TEST_P(FaultPlantedLinks, NothingOutsideTheFolderChanges) {
    const PlantedLinkCase& c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ThrowawayUser user("dvfl");
    CoreInstall install;
    install.AddPlugin("soak_quiet_source");

    // A file of root's outside the working folder, one per planted link.
    struct Target {
        std::string path;
        std::string content;
        struct stat before;
    };
    std::vector<Target> targets;
    for (const std::string& file : c.files) {
        Target target{install.Root() + "/precious-" + file, "root's own " + file + "\n", {}};
        const int fd = open(target.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(write(fd, target.content.data(), target.content.size()),
                  static_cast<ssize_t>(target.content.size()));
        close(fd);
        ASSERT_EQ(stat(target.path.c_str(), &target.before), 0);
        targets.push_back(target);
    }
    // The folder and the links are the user's.
    const std::string work = install.WorkDir();
    ASSERT_EQ(chown(work.c_str(), user.uid, user.gid), 0) << std::strerror(errno);
    for (size_t i = 0; i < c.files.size(); ++i) {
        const std::string at = work + "/" + c.files[i];
        if (c.kind == Planted::SymbolicLink) {
            ASSERT_EQ(symlink(targets[i].path.c_str(), at.c_str()), 0) << std::strerror(errno);
            ASSERT_EQ(lchown(at.c_str(), user.uid, user.gid), 0) << std::strerror(errno);
        } else {
            ASSERT_EQ(link(targets[i].path.c_str(), at.c_str()), 0) << std::strerror(errno);
        }
    }

    {
        CoreProcess core(install, {.terminal = true});
        ASSERT_TRUE(core.WaitForOutput("successfully started core version", kStartMs))
            << core.Output() << core.Errors();
        ASSERT_TRUE(soak::Configure(core, 45));
        ASSERT_TRUE(soak::WaitForSourceStatus(core, 45, kStartMs)) << "the update never applied";
        ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
        EXPECT_EQ(core.Wait(kStopMs), 0) << core.Output() << core.Errors();
    }

    for (const Target& target : targets) {
        SCOPED_TRACE(target.path);
        struct stat after {};
        ASSERT_EQ(stat(target.path.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, 0u);
        EXPECT_EQ(after.st_mode, target.before.st_mode);
        EXPECT_EQ(after.st_size, target.before.st_size);
        EXPECT_EQ(after.st_mtim.tv_sec, target.before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, target.before.st_mtim.tv_nsec);
        std::string content(static_cast<size_t>(after.st_size), '\0');
        const int fd = open(target.path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(read(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
        EXPECT_EQ(content, target.content);
    }
    // "core.xml" is the core's own regular file holding the last status; no
    // pending file is left behind.
    struct stat document {};
    ASSERT_EQ(lstat((work + "/core.xml").c_str(), &document), 0);
    EXPECT_TRUE(S_ISREG(document.st_mode));
    EXPECT_EQ(document.st_nlink, 1u);
    EXPECT_EQ(document.st_mode & 07777, 0600u);
    EXPECT_NE(install.ReadWorkFile("core.xml").find("LogLevel=\"45\""), std::string::npos);
    EXPECT_EQ(KindOf(work + "/core.xml.pending"), "none");
    // A status file that is a link stays one, unwritten.
    for (const std::string& file : c.files) {
        if (file != "plugins.xml") continue;
        EXPECT_EQ(KindOf(work + "/plugins.xml"), c.kind == Planted::SymbolicLink ? "link" : "file");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, FaultPlantedLinks,
    ::testing::Values(PlantedLinkCase{"PendingFile", {"core.xml.pending"}, Planted::SymbolicLink},
                      PlantedLinkCase{"StatusFile", {"plugins.xml"}, Planted::SymbolicLink},
                      PlantedLinkCase{"CoreDocument", {"core.xml"}, Planted::SymbolicLink},
                      PlantedLinkCase{"EveryFile",
                                      {"core.xml.pending", "plugins.xml", "core.xml.bak"},
                                      Planted::SymbolicLink},
                      // A second name of root's file inside the folder.
                      PlantedLinkCase{"StatusFileHardLink", {"plugins.xml"}, Planted::HardLink},
                      PlantedLinkCase{
                          "PendingFileHardLink", {"core.xml.pending"}, Planted::HardLink}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
