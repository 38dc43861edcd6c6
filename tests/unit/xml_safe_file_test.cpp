// Crash-safe saving and backup-aware loading of XML files, also under faults:
// an unwritable directory, a backup that cannot be removed, a full file system
// and saves killed at random moments.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <optional>
#include <random>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "config/safe_xml.h"
#include "temp_dir_test.h"

namespace {

using config_test::Exists;
using config_test::ReadFile;
using config_test::TempDirTest;
using config_test::WaitForChild;
using config_test::WriteFile;

// A document whose root carries `marker` and, when asked, a text of `padding`
// bytes (to make saves take a while).
XmlDocument MarkedDocument(const std::string& marker, size_t padding = 0) {
    XmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    auto* root = new TiXmlElement("Zuvo");
    root->SetAttribute("Marker", marker.c_str());
    document.LinkEndChild(root);
    auto* child = new TiXmlElement("Child");
    if (padding != 0) child->LinkEndChild(new TiXmlText(std::string(padding, 'x').c_str()));
    root->LinkEndChild(child);
    return document;
}

std::string Printed(const TiXmlDocument& document) {
    TiXmlPrinter printer;
    document.Accept(&printer);
    return printer.Str();
}

// Marker of the loaded document, empty when it has none.
std::string MarkerOf(const XmlDocument& document) {
    const TiXmlElement* root = document.RootElement();
    const char* marker = root != nullptr ? root->Attribute("Marker") : nullptr;
    return marker != nullptr ? marker : "";
}

// Runs `job` in a child process and returns what it reported; nullopt when the
// child crashed or did not finish within the timeout.
std::optional<std::string> RunInChild(const std::function<std::string()>& job,
                                      std::chrono::milliseconds timeout) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        close(fds[0]);
        const std::string report = job();
        size_t sent = 0;
        while (sent < report.size()) {
            const ssize_t n = write(fds[1], report.data() + sent, report.size() - sent);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    const int status = WaitForChild(child, timeout);
    std::string report;
    char buffer[512];
    ssize_t n = 0;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        report.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return report;
}

std::string Report(bool saved, const XmlDocument& document) {
    return "saved=" + std::to_string(saved) + " id=" + std::to_string(document.ErrorId()) +
           " text=" + document.ErrorDesc();
}

class SafeSaveTest : public TempDirTest {};

TEST_F(SafeSaveTest, FirstSaveLeavesOnlyTheFile) {
    XmlDocument document = MarkedDocument("a");
    ASSERT_TRUE(SaveFileSafely(document, "core.xml")) << document.ErrorDesc();
    EXPECT_EQ(ReadFile("core.xml"), "<?xml ?>\n<Zuvo Marker=\"a\">\n    <Child />\n</Zuvo>\n");
    EXPECT_FALSE(Exists("core.xml.bak"));
    EXPECT_FALSE(Exists("core.xml.pending"));
    EXPECT_FALSE(document.Error());
}

TEST_F(SafeSaveTest, SaveReplacesTheContentAndTruncatesALeftoverPendingFile) {
    WriteFile("core.xml", Printed(MarkedDocument("old")));
    WriteFile("core.xml.pending", std::string(10000, 'j'));
    XmlDocument document = MarkedDocument("new");
    ASSERT_TRUE(SaveFileSafely(document, "core.xml")) << document.ErrorDesc();
    EXPECT_EQ(ReadFile("core.xml"), Printed(document));
    EXPECT_FALSE(Exists("core.xml.bak"));
    EXPECT_FALSE(Exists("core.xml.pending"));
}

TEST_F(SafeSaveTest, BackupThatCannotBeRemovedFailsTheSwap) {
    const std::string old = Printed(MarkedDocument("old"));
    WriteFile("core.xml", old);
    ASSERT_EQ(mkdir("core.xml.bak", 0755), 0);
    XmlDocument document = MarkedDocument("new");
    EXPECT_EQ(Report(SaveFileSafely(document, "core.xml"), document),
              "saved=0 id=2 text=xml file swap failed");
    EXPECT_EQ(ReadFile("core.xml"), old);
    EXPECT_FALSE(Exists("core.xml.pending"));
}

TEST_F(SafeSaveTest, PendingFileThatCannotBeCreatedFailsBeforeTheSwap) {
    const std::string old = Printed(MarkedDocument("old"));
    WriteFile("core.xml", old);
    // A directory cannot be removed as a stale pending file: the exclusive
    // create finds the name taken.
    ASSERT_EQ(mkdir("core.xml.pending", 0755), 0);
    XmlDocument document = MarkedDocument("new");
    EXPECT_EQ(Report(SaveFileSafely(document, "core.xml"), document),
              "saved=0 id=2 text=create error " + std::to_string(EEXIST));
    EXPECT_EQ(ReadFile("core.xml"), old);
    EXPECT_FALSE(Exists("core.xml.bak"));
}

TEST_F(SafeSaveTest, UnwritableDirectoryGivesCreateError) {
    // An ordinary user (nobody) in a directory it may read but not write.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string locked = dir + "/locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    const std::string file = locked + "/core.xml";
    const std::string old = Printed(MarkedDocument("old"));
    WriteFile(file, old);
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);

    const std::optional<std::string> report = RunInChild(
        [&] {
            if (geteuid() == 0 &&
                (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
                return std::string("could not become nobody");
            }
            XmlDocument document = MarkedDocument("new");
            return Report(SaveFileSafely(document, file.c_str()), document);
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report, "saved=0 id=2 text=create error 13");
    EXPECT_EQ(ReadFile(file), old);
    EXPECT_FALSE(Exists(file + ".pending"));
    EXPECT_FALSE(Exists(file + ".bak"));
}

// A document larger than the stream's buffer meets the full disk in the write;
// a small one only when the buffer is flushed before the close, which counts as
// the close.
struct FullDiskCase {
    const char* name;
    size_t padding;
    const char* report;
};

void PrintTo(const FullDiskCase& c, std::ostream* out) {
    *out << c.name;
}

class FullDiskSaveTest : public TempDirTest, public ::testing::WithParamInterface<FullDiskCase> {};

TEST_P(FullDiskSaveTest, FullFileSystemKeepsTheOldContent) {
    const size_t padding = GetParam().padding;
    const std::string mountPoint = dir + "/small";
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    // The small file system exists only in the child's own mount namespace.
    const std::optional<std::string> report = RunInChild(
        [&]() -> std::string {
            if (unshare(CLONE_NEWNS) != 0) return "skip: unshare: " + std::string(strerror(errno));
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                return "skip: private mounts: " + std::string(strerror(errno));
            }
            if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) {
                return "skip: mount: " + std::string(strerror(errno));
            }
            const std::string file = mountPoint + "/core.xml";
            const std::string old = Printed(MarkedDocument("old"));
            WriteFile(file, old);
            const int filler = open((mountPoint + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
            const std::string block(4096, 'f');
            while (write(filler, block.data(), block.size()) > 0) {
            }
            while (write(filler, "f", 1) > 0) {
            }
            close(filler);

            XmlDocument document = MarkedDocument("new", padding);
            const std::string saved = Report(SaveFileSafely(document, file.c_str()), document);
            return saved + " unchanged=" + std::to_string(ReadFile(file) == old) +
                   " pending=" + std::to_string(Exists(file + ".pending")) +
                   " bak=" + std::to_string(Exists(file + ".bak"));
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(report.has_value());
    if (report->rfind("skip: ", 0) == 0) GTEST_SKIP() << *report;
    EXPECT_EQ(*report, GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FullDiskSaveTest,
    ::testing::Values(FullDiskCase{"LargeDocumentFailsInTheWrite", 20000,
                                   "saved=0 id=2 text=write error 28 unchanged=1 pending=0 bak=0"},
                      FullDiskCase{"SmallDocumentFailsInTheFlushBeforeTheClose", 0,
                                   "saved=0 id=2 text=close error 28 unchanged=1 pending=0 bak=0"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(SafeSaveTest, SavesKilledAtRandomMomentsNeverLeaveTheDocumentUnloadable) {
    XmlDocument documents[2] = {MarkedDocument("a", 200000), MarkedDocument("b", 300000)};
    const std::string a = Printed(documents[0]);
    const std::string b = Printed(documents[1]);

    // Kills land within about two saves' time, so some saves finish and most
    // are cut somewhere in the middle.
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(SaveFileSafely(documents[i % 2], "core.xml"));
    const auto perSave = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - started) /
                         4;
    std::mt19937 random(7);
    std::uniform_int_distribution<int64_t> delay(0, 2 * perSave.count() + 200);

    int seenA = 0;
    int seenB = 0;
    int interrupted = 0; // rounds that left a companion file or no N behind
    for (int round = 0; round < 300; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int n = 0;; n ^= 1) SaveFileSafely(documents[n], "core.xml");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        kill(child, SIGKILL);
        ASSERT_NE(WaitForChild(child, std::chrono::seconds(30)), -1);

        if (Exists("core.xml.pending") || Exists("core.xml.bak") || !Exists("core.xml")) {
            ++interrupted;
        }
        XmlDocument loaded;
        ASSERT_TRUE(LoadFileWithBackup(loaded, "core.xml"))
            << "round " << round << ": " << loaded.ErrorDesc();
        const std::string content = ReadFile("core.xml");
        ASSERT_TRUE(content == a || content == b) << "round " << round;
        ++(MarkerOf(loaded) == "a" ? seenA : seenB);
        EXPECT_FALSE(Exists("core.xml.bak"));
    }
    // Both documents turned up: the children did finish saves.
    EXPECT_GT(seenA, 0);
    EXPECT_GT(seenB, 0);
    // And some were cut in the middle of a save.
    EXPECT_GT(interrupted, 0);
}

// What a name in the folder is: "none", "dir", "fifo", "link", "device", or
// "file:" and the marker of the document it holds ("file:?" when it holds none).
std::string KindOf(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return "none";
    if (S_ISLNK(status.st_mode)) return "link";
    if (S_ISDIR(status.st_mode)) return "dir";
    if (S_ISFIFO(status.st_mode)) return "fifo";
    if (!S_ISREG(status.st_mode)) return "device";
    XmlDocument document;
    document.Parse(ReadFile(path).c_str());
    const std::string marker = MarkerOf(document);
    return "file:" + (marker.empty() ? "?" : marker);
}

// Things that can sit at a file's name, made at `path`; `outside` is a folder
// beside the working folder, whose files the core must never change.
enum class Planted {
    Nothing,
    DocumentA,
    DocumentB,
    Directory,
    Fifo,
    LinkToDirectory,
    LinkToFifo,
    LinkToDevice,
    LinkToOutsideFile,
    DanglingLink,
    HardLinkToOutsideFile
};

void Plant(Planted what, const std::string& path, const std::string& outside) {
    switch (what) {
    case Planted::Nothing:
        return;
    case Planted::DocumentA:
        return WriteFile(path, Printed(MarkedDocument("a")));
    case Planted::DocumentB:
        return WriteFile(path, Printed(MarkedDocument("b")));
    case Planted::Directory:
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        return;
    case Planted::Fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        return;
    case Planted::LinkToDirectory:
        ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
        return;
    case Planted::LinkToFifo:
        ASSERT_EQ(mkfifo((outside + "/fifo").c_str(), 0644), 0);
        ASSERT_EQ(symlink((outside + "/fifo").c_str(), path.c_str()), 0);
        return;
    case Planted::LinkToDevice:
        ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
        return;
    case Planted::LinkToOutsideFile:
        ASSERT_EQ(symlink((outside + "/precious").c_str(), path.c_str()), 0);
        return;
    case Planted::DanglingLink:
        ASSERT_EQ(symlink((outside + "/created").c_str(), path.c_str()), 0);
        return;
    case Planted::HardLinkToOutsideFile:
        ASSERT_EQ(link((outside + "/precious").c_str(), path.c_str()), 0);
        return;
    }
}

// A working folder with a folder "outside" beside it that holds "precious", a
// document of its own.
class PlantedFileTest : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        outside = dir + "-outside";
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        precious = Printed(MarkedDocument("precious"));
        WriteFile(outside + "/precious", precious);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(outside, ignored);
        TempDirTest::TearDown();
    }
    // The outside folder holds "precious" unchanged and nothing the core made.
    void ExpectOutsideUntouched() {
        EXPECT_EQ(ReadFile(outside + "/precious"), precious);
        EXPECT_FALSE(Exists(outside + "/created"));
        EXPECT_FALSE(Exists(outside + "/core.xml"));
    }

    std::string outside;
    std::string precious;
};

// Files that are not regular files where the core reads its documents: a
// directory would make the loader reserve a buffer for a size no file has, and
// opening a FIFO would wait for a writer. Each load runs in a child with a
// timeout, so a hang fails the test instead of stopping it.
struct OddFileCase {
    const char* name;
    Planted file;
    Planted backup;
    bool loads;
    const char* marker;
    const char* fileAfter;
    const char* backupAfter;
};

void PrintTo(const OddFileCase& c, std::ostream* out) {
    *out << c.name;
}

class OddFileLoadTest : public PlantedFileTest,
                        public ::testing::WithParamInterface<OddFileCase> {};

TEST_P(OddFileLoadTest, IsAnUnreadableDocument) {
    const OddFileCase& c = GetParam();
    Plant(c.file, "core.xml", outside);
    Plant(c.backup, "core.xml.bak", outside);
    const std::optional<std::string> report = RunInChild(
        [] {
            XmlDocument document;
            const bool loaded = LoadFileWithBackup(document, "core.xml");
            return "loaded=" + std::to_string(loaded) + " marker=" + MarkerOf(document) +
                   " id=" + std::to_string(loaded ? 0 : document.ErrorId());
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(report.has_value()) << "the load crashed or hung";
    const int id = c.loads ? 0 : TiXmlBase::TIXML_ERROR_OPENING_FILE;
    EXPECT_EQ(*report, "loaded=" + std::to_string(c.loads) + " marker=" + c.marker +
                           " id=" + std::to_string(id));
    EXPECT_EQ(KindOf("core.xml"), c.fileAfter);
    EXPECT_EQ(KindOf("core.xml.bak"), c.backupAfter);
    ExpectOutsideUntouched();
}

INSTANTIATE_TEST_SUITE_P(
    Files, OddFileLoadTest,
    ::testing::Values(
        OddFileCase{"DirectoryAlone", Planted::Directory, Planted::Nothing, false, "", "dir",
                    "none"},
        OddFileCase{"FifoAlone", Planted::Fifo, Planted::Nothing, false, "", "fifo", "none"},
        OddFileCase{"LinkToDirectory", Planted::LinkToDirectory, Planted::Nothing, false, "",
                    "link", "none"},
        OddFileCase{"LinkToFifo", Planted::LinkToFifo, Planted::Nothing, false, "", "link", "none"},
        OddFileCase{"LinkToDevice", Planted::LinkToDevice, Planted::Nothing, false, "", "link",
                    "none"},
        // The backup is loaded; removing a directory and renaming onto it fail,
        // and those results are ignored.
        OddFileCase{"DirectoryWithBackup", Planted::Directory, Planted::DocumentB, true, "b", "dir",
                    "file:b"},
        OddFileCase{"FifoWithBackup", Planted::Fifo, Planted::DocumentB, true, "b", "file:b",
                    "none"},
        OddFileCase{"BackupIsDirectory", Planted::DocumentA, Planted::Directory, true, "a",
                    "file:a", "dir"},
        OddFileCase{"BackupIsFifo", Planted::DocumentA, Planted::Fifo, true, "a", "file:a", "none"},
        OddFileCase{"MissingFileBackupIsDirectory", Planted::Nothing, Planted::Directory, false, "",
                    "none", "dir"},
        OddFileCase{"MissingFileBackupIsFifo", Planted::Nothing, Planted::Fifo, false, "", "none",
                    "fifo"},
        // Reading follows a link: an operator may keep the document elsewhere.
        OddFileCase{"LinkToDocument", Planted::LinkToOutsideFile, Planted::Nothing, true,
                    "precious", "link", "none"}),
    [](const auto& param) { return std::string(param.param.name); });

// Whatever sits at the pending name is removed (never followed) and the pending
// file is created afresh with mode 0600; the swap then replaces a link at N
// itself, so nothing outside the folder changes and N becomes a regular file.
struct PlantedSaveCase {
    const char* name;
    Planted pending;
    Planted file; // at N
    const char* result;
};

void PrintTo(const PlantedSaveCase& c, std::ostream* out) {
    *out << c.name;
}

class PlantedSaveTest : public PlantedFileTest,
                        public ::testing::WithParamInterface<PlantedSaveCase> {};

TEST_P(PlantedSaveTest, WritesOnlyInsideTheFolder) {
    const PlantedSaveCase& c = GetParam();
    Plant(c.pending, "core.xml.pending", outside);
    Plant(c.file, "core.xml", outside);
    const std::string before = KindOf("core.xml");
    XmlDocument document = MarkedDocument("new");
    const bool saved = SaveFileSafely(document, "core.xml");
    EXPECT_EQ(Report(saved, document), c.result);
    ExpectOutsideUntouched();
    if (saved) {
        EXPECT_EQ(KindOf("core.xml"), "file:new");
        struct stat status {};
        ASSERT_EQ(stat("core.xml", &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        EXPECT_EQ(status.st_nlink, 1u);
        EXPECT_EQ(KindOf("core.xml.pending"), "none");
    } else {
        EXPECT_EQ(KindOf("core.xml"), before);
    }
    EXPECT_EQ(KindOf("core.xml.bak"), "none");
}

INSTANTIATE_TEST_SUITE_P(
    Files, PlantedSaveTest,
    ::testing::Values(
        PlantedSaveCase{"PendingLinksToOutsideFile", Planted::LinkToOutsideFile, Planted::DocumentA,
                        "saved=1 id=0 text="},
        PlantedSaveCase{"PendingIsDanglingLink", Planted::DanglingLink, Planted::DocumentA,
                        "saved=1 id=0 text="},
        PlantedSaveCase{"PendingLinksToDirectory", Planted::LinkToDirectory, Planted::DocumentA,
                        "saved=1 id=0 text="},
        PlantedSaveCase{"PendingIsHardLinkToOutsideFile", Planted::HardLinkToOutsideFile,
                        Planted::DocumentA, "saved=1 id=0 text="},
        PlantedSaveCase{"PendingIsFifo", Planted::Fifo, Planted::DocumentA, "saved=1 id=0 text="},
        PlantedSaveCase{"PendingIsDirectory", Planted::Directory, Planted::DocumentA,
                        "saved=0 id=2 text=create error 17"},
        PlantedSaveCase{"FileLinksToOutsideFile", Planted::Nothing, Planted::LinkToOutsideFile,
                        "saved=1 id=0 text="},
        PlantedSaveCase{"FileIsHardLinkToOutsideFile", Planted::Nothing,
                        Planted::HardLinkToOutsideFile, "saved=1 id=0 text="}),
    [](const auto& param) { return std::string(param.param.name); });

// The status file is written in place, but only into a regular file of its own.
struct PlainWriteCase {
    const char* name;
    Planted file;
    bool written;
    const char* after; // kind of the name afterwards
};

void PrintTo(const PlainWriteCase& c, std::ostream* out) {
    *out << c.name;
}

class PlainWriteTest : public PlantedFileTest,
                       public ::testing::WithParamInterface<PlainWriteCase> {};

TEST_P(PlainWriteTest, WritesOnlyARegularFileOfItsOwn) {
    const PlainWriteCase& c = GetParam();
    Plant(c.file, "plugins.xml", outside);
    const std::string text = Printed(MarkedDocument("new"));
    const std::optional<std::string> report =
        RunInChild([&] { return std::to_string(WritePlainFile("plugins.xml", text)); },
                   std::chrono::seconds(20));
    ASSERT_TRUE(report.has_value()) << "the write crashed or hung";
    EXPECT_EQ(*report, std::to_string(c.written));
    EXPECT_EQ(KindOf("plugins.xml"), c.after);
    ExpectOutsideUntouched();
    if (c.written) {
        struct stat status {};
        ASSERT_EQ(stat("plugins.xml", &status), 0);
        EXPECT_EQ(ReadFile("plugins.xml"), text);
        if (c.file == Planted::Nothing) {
            EXPECT_EQ(status.st_mode & 07777, 0600u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, PlainWriteTest,
    ::testing::Values(PlainWriteCase{"Missing", Planted::Nothing, true, "file:new"},
                      PlainWriteCase{"OlderFile", Planted::DocumentA, true, "file:new"},
                      PlainWriteCase{"LinkToOutsideFile", Planted::LinkToOutsideFile, false,
                                     "link"},
                      PlainWriteCase{"DanglingLink", Planted::DanglingLink, false, "link"},
                      PlainWriteCase{"HardLinkToOutsideFile", Planted::HardLinkToOutsideFile, false,
                                     "file:precious"},
                      PlainWriteCase{"Fifo", Planted::Fifo, false, "fifo"},
                      PlainWriteCase{"Directory", Planted::Directory, false, "dir"},
                      PlainWriteCase{"LinkToDevice", Planted::LinkToDevice, false, "link"}),
    [](const auto& param) { return std::string(param.param.name); });

struct LoadCase {
    const char* name;
    std::optional<std::string> file;   // content of N, nullopt: absent
    std::optional<std::string> backup; // content of N + ".bak"
    bool loads;
    const char* marker;                   // of the loaded document
    std::optional<std::string> fileAfter; // content of N afterwards
    bool backupAfter;
    int errorId; // when it does not load
};

void PrintTo(const LoadCase& c, std::ostream* out) {
    *out << c.name;
}

std::string Nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<e>";
    for (int i = 0; i < depth; ++i) text += "</e>";
    return text;
}

std::vector<LoadCase> LoadCases() {
    const std::string a = Printed(MarkedDocument("a"));
    const std::string b = Printed(MarkedDocument("b"));
    const std::string cut = a.substr(0, a.size() / 2);
    return {
        {"TruncatedFileWithBackup", cut, b, true, "b", b, false, 0},
        {"EmptyFileWithBackup", std::string(), b, true, "b", b, false, 0},
        {"MissingFileWithBackup", std::nullopt, b, true, "b", b, false, 0},
        {"TooDeepFileWithBackup", Nested(101), b, true, "b", b, false, 0},
        {"ValidFileWithStaleBackup", a, b, true, "a", a, false, 0},
        {"ValidFileAlone", a, std::nullopt, true, "a", a, false, 0},
        {"TruncatedFileWithoutBackup", cut, std::nullopt, false, "", cut, false,
         TiXmlBase::TIXML_ERROR_OPENING_FILE},
        // The error left is the backup's.
        {"TruncatedFileWithTooDeepBackup", cut, Nested(101), false, "", cut, true,
         XmlErrorNestedTooDeeply},
        {"NeitherFile", std::nullopt, std::nullopt, false, "", std::nullopt, false,
         TiXmlBase::TIXML_ERROR_OPENING_FILE},
    };
}

class LoadWithBackupTest : public TempDirTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadWithBackupTest, LoadsTheFileOrItsBackup) {
    const LoadCase& c = GetParam();
    if (c.file) WriteFile("core.xml", *c.file);
    if (c.backup) WriteFile("core.xml.bak", *c.backup);

    XmlDocument document;
    ASSERT_EQ(LoadFileWithBackup(document, "core.xml"), c.loads) << document.ErrorDesc();
    if (c.loads) {
        EXPECT_EQ(MarkerOf(document), c.marker);
        EXPECT_FALSE(document.Error());
    } else {
        EXPECT_EQ(document.ErrorId(), c.errorId) << document.ErrorDesc();
    }
    EXPECT_EQ(Exists("core.xml"), c.fileAfter.has_value());
    if (c.fileAfter) {
        EXPECT_EQ(ReadFile("core.xml"), *c.fileAfter);
    }
    EXPECT_EQ(Exists("core.xml.bak"), c.backupAfter);
}

INSTANTIATE_TEST_SUITE_P(Files, LoadWithBackupTest, ::testing::ValuesIn(LoadCases()),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
