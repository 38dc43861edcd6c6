// Crash-safe saving and backup-aware loading of XML files, also under faults:
// an unwritable directory, a backup that cannot be removed, a full file system
// and saves killed at random moments.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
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
#include "config_test_support.h"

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
    ASSERT_EQ(mkdir("core.xml.pending", 0755), 0);
    XmlDocument document = MarkedDocument("new");
    EXPECT_EQ(Report(SaveFileSafely(document, "core.xml"), document),
              "saved=0 id=2 text=create error " + std::to_string(EISDIR));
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

TEST_F(SafeSaveTest, FullFileSystemGivesWriteErrorAndKeepsTheOldContent) {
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

            XmlDocument document = MarkedDocument("new", 20000);
            const std::string saved = Report(SaveFileSafely(document, file.c_str()), document);
            return saved + " unchanged=" + std::to_string(ReadFile(file) == old) +
                   " pending=" + std::to_string(Exists(file + ".pending")) +
                   " bak=" + std::to_string(Exists(file + ".bak"));
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(report.has_value());
    if (report->rfind("skip: ", 0) == 0) GTEST_SKIP() << *report;
    EXPECT_EQ(*report, "saved=0 id=2 text=write error 28 unchanged=1 pending=0 bak=0");
}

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
