// The log file beside the console: the line it writes, how it is opened and
// refused, rotation under concurrent writers, and the real LogLine in a fresh
// copy of this program whose environment names the file (the file is opened
// when the program starts).
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "allocation_failure.h"
#include "core/dvrcore.h"
#include "logging/log_file.h"

// Exercises the line formatter, LogFile and dvrcore::LogLine at three levels: on a bare buffer, in
// a temporary folder, and in a child process. For the last, RunChild executes this same binary
// with a filter that selects LogFileChild.WritesLines; an environment variable gives the mode, and
// exit status, console text and packets come back in a ChildResult. ChildLines serves both sides:
// the child logs its entries in order and the parent compares what arrived entry by entry. Lines
// written in this process carry FixedTime and are compared whole, while the child's lines carry a
// real clock, so only the shape of their time is checked.
extern char** environ;

namespace {

// Its presence turns LogFileChild.WritesLines from a skipped test into the child's body, and its
// value picks the mode. The name begins with DVRCORE_LOG_FILE, so the prefix test in RunChild also
// removes an inherited copy.
constexpr const char* ChildModeVariable = "DVRCORE_LOG_FILE_CHILD";
// RunChild puts the pipe ends on these two numbers before the exec, and the child finds them by
// number alone, so both sides must agree.
constexpr int ChildPacketDescriptor = 3;
constexpr int ChildConsoleDescriptor = 4;
// One deadline covers both reading the child's output and waiting for its exit.
constexpr auto ChildTimeout = std::chrono::seconds(60);

// Single-digit values show that hour, minute and second are padded with zeros: 07:05:09.
struct tm FixedTime() {
    struct tm time {};
    time.tm_hour = 7;
    time.tm_min = 5;
    time.tm_sec = 9;
    return time;
}

// Formats into a buffer with eight '#' bytes behind the size the formatter is told, so that a
// write past that size can be noticed.
std::string Format(size_t size, const char* name, const char* text) {
    std::vector<char> buffer(size + 8, '#');
    const size_t length = FormatLogFileLine(buffer.data(), size, FixedTime(), name, text);
    EXPECT_LT(length, size);
    // Zero means that no line was made, so the buffer's content is not looked at.
    if (length == 0) return "";
    EXPECT_EQ(buffer[length], '\0');
    EXPECT_EQ(buffer[size + 1], '#') << "wrote beyond the buffer";
    return std::string(buffer.data(), length);
}

// The name is a plain pointer so that a case can pass null; the texts are strings so that a case
// can build one of exact length.
struct FormatCase {
    const char* what;
    size_t size;
    const char* name;
    std::string text;
    std::string expected;
};

// Eight characters of clock, a space, the name padded to six and a space make 16 bytes, the 16
// subtracted in Room. It must stay above FormatCases, since both are built at program start in the
// order they are defined.
const std::string Prefix = "07:05:09 core   ";
const size_t FullSize = LogFileLineSize;
// The most text a full line holds: all but the prefix, newline and NUL.
const size_t Room = FullSize - 2 - 16;

// A cut text gives up six bytes for " [cut]", hence Room - 6. A 24-byte buffer leaves 24 - 2 - 16
// = 6 bytes of text: "abcdef" fits, while "abcdefg" keeps none of its letters, only the marker.
// With 23 bytes the marker would not fit, and even the text "a" yields no line. Literals are split
// after \x7f and \x1b because a following e or b would be read as another hex digit.
const FormatCase FormatCases[] = {
    {"plain", FullSize, "core", "started", Prefix + "started\n"},
    {"empty text", FullSize, "core", "", Prefix + "\n"},
    {"six-character name", FullSize, "camera", "x", "07:05:09 camera x\n"},
    {"long name cut", FullSize, "recordingengine", "x", "07:05:09 record x\n"},
    {"no name", FullSize, nullptr, "x", "07:05:09 ?      x\n"},
    {"tab kept", FullSize, "core", "a\tb", Prefix + "a\tb\n"},
    {"newline, return, escape and DEL replaced", FullSize, "core",
     "a\nb\rc\x1b[31md\x7f"
     "e",
     Prefix + "a?b?c?[31md?e\n"},
    {"control characters in the name", FullSize,
     "a\x1b"
     "b",
     "x", "07:05:09 a?b    x\n"},
    {"text that just fits", FullSize, "core", std::string(Room, 'x'),
     Prefix + std::string(Room, 'x') + "\n"},
    {"one byte too long", FullSize, "core", std::string(Room + 1, 'x'),
     Prefix + std::string(Room - 6, 'x') + " [cut]\n"},
    {"far too long", FullSize, "core", std::string(3 * FullSize, 'y'),
     Prefix + std::string(Room - 6, 'y') + " [cut]\n"},
    {"smallest buffer, text fits", 24, "core", "abcdef", Prefix + "abcdef\n"},
    {"smallest buffer, text cut", 24, "core", "abcdefg", Prefix + " [cut]\n"},
    {"buffer too small for any line", 23, "core", "a", ""},
};

class LogFileLineFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LogFileLineFormat, IsOneWholePlainLine) {
    const FormatCase& c = GetParam();
    EXPECT_EQ(Format(c.size, c.name, c.text.c_str()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogFileLineFormat, ::testing::ValuesIn(FormatCases),
                         [](const ::testing::TestParamInfo<FormatCase>& param) {
                             // GoogleTest accepts only letters, digits and underscores in a case
                             // name, so spaces and punctuation are dropped. Two descriptions must
                             // not become equal by that, as names have to be unique.
                             std::string name;
                             for (const char* p = param.param.what; *p; ++p) {
                                 // The cast keeps a negative char away from isalnum, which is
                                 // undefined for it.
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             }
                             return name;
                         });

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before the caller goes on.
    std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> Lines(const std::string& content) {
    std::vector<std::string> lines;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // getline returns a last line without its newline just like a whole one, so the final byte is
    // checked separately.
    if (!content.empty()) {
        EXPECT_EQ(content.back(), '\n') << "the file ends inside a line";
    }
    return lines;
}

// A temporary folder and a LogFile that is closed with it.
class LogFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, which needs a writable array. Nothing is
        // created at the path itself: each test decides what Open finds there.
        char pattern[] = "/tmp/dvrcore-log-file-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
        dir = pattern;
        path = dir + "/core.log";
    }
    void TearDown() override {
        file.Close();
        ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    void Write(const char* text) { file.WriteLine(FixedTime(), "core", text); }

    std::string dir;
    std::string path;
    LogFile file;
};

TEST_F(LogFileTest, NewFileHasMode0600WhateverTheUmask) {
    // With an empty umask nothing but the mode that Open asks for can produce 0600. The old mask
    // is put back before the first assertion, which may leave the test, because the umask belongs
    // to the whole process.
    const mode_t old = umask(0);
    const int error = file.Open(path.c_str());
    umask(old);
    ASSERT_EQ(error, 0) << std::strerror(error);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // The mask drops the file type but keeps the set-ID and sticky bits, so these must be clear
    // too.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    const int flags = fcntl(file.Descriptor(), F_GETFL);
    // Append mode places every write at the current end of the file, and a blocking descriptor
    // does not fail just because a write would have to wait.
    EXPECT_TRUE(flags & O_APPEND);
    EXPECT_FALSE(flags & O_NONBLOCK);
    // Close-on-exec is a flag of the descriptor, not of the open file, hence the second fcntl
    // command.
    EXPECT_TRUE(fcntl(file.Descriptor(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(LogFileTest, ExistingFileIsAppendedTo) {
    WriteFile(path, "earlier line\n");
    ASSERT_EQ(file.Open(path.c_str()), 0);
    Write("first");
    Write("second");
    EXPECT_EQ(ReadFile(path), "earlier line\n" + Prefix + "first\n" + Prefix + "second\n");
}

// The description is also the key by which the test body chooses what to set up. A text that it
// does not recognise ends in the missing-folder branch.
struct RefusalCase {
    const char* what;
    int error;
};

const RefusalCase Refusals[] = {
    {"link to a file", ELOOP},    {"dangling link", ELOOP}, {"fifo without reader", EINVAL},
    {"fifo with reader", EINVAL}, {"directory", EISDIR},    {"missing folder", ENOENT},
};

// LogFileTest is already a ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class LogFileRefusal : public LogFileTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(LogFileRefusal, IsRefusedAndTouchesNothing) {
    const std::string what = GetParam().what;
    const std::string target = dir + "/target";
    std::string openPath = path;
    int reader = -1;
    if (what == "link to a file") {
        WriteFile(target, "target\n");
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    } else if (what == "dangling link") {
        // The target does not exist, so an open that followed the link and created files would
        // leave one there. The access check below looks for that.
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    } else if (what.rfind("fifo", 0) == 0) {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        // With a reader present, opening a FIFO for writing succeeds, so the refusal cannot rest
        // on a failed open and has to come from the file's type. The reader opens without blocking
        // because there is no writer yet to wait for.
        if (what == "fifo with reader") reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    } else if (what == "directory") {
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else {
        openPath = dir + "/missing/core.log";
    }
    // A FIFO must not hold the open up: this returns at once or not at all.
    EXPECT_EQ(file.Open(openPath.c_str()), GetParam().error);
    EXPECT_EQ(file.Descriptor(), -1);
    // The path is kept, so that a reopen can try again.
    EXPECT_TRUE(file.Configured());
    if (what == "link to a file") {
        EXPECT_EQ(ReadFile(target), "target\n");
    } else if (what == "dangling link") {
        EXPECT_NE(access(target.c_str(), F_OK), 0);
    }
    if (reader >= 0) close(reader);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogFileRefusal, ::testing::ValuesIn(Refusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& param) {
                             std::string name;
                             for (const char* p = param.param.what; *p; ++p) {
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             }
                             return name;
                         });

TEST_F(LogFileTest, PathsThatNameNoFileAreNotKept) {
    EXPECT_EQ(file.Open(""), ENOENT);
    EXPECT_FALSE(file.Configured());
    // PATH_MAX counts the terminating NUL, so this many letters are one byte too long.
    const std::string tooLong(PATH_MAX, 'a');
    EXPECT_EQ(file.Open(tooLong.c_str()), ENAMETOOLONG);
    EXPECT_FALSE(file.Configured());
    // Neither path was kept, so Reopen has nothing to try and reports ENOENT.
    EXPECT_EQ(file.Reopen(), ENOENT);
    EXPECT_EQ(file.Descriptor(), -1);
}

TEST_F(LogFileTest, ReopenAfterARefusalOpensOnceThePathIsFixed) {
    // The refused link leaves the path configured but no descriptor open; Reopen must then work as
    // a first open and create the file.
    ASSERT_EQ(symlink("/nonexistent", path.c_str()), 0);
    ASSERT_EQ(file.Open(path.c_str()), ELOOP);
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(file.Reopen(), 0);
    Write("now there is a file");
    EXPECT_EQ(ReadFile(path), Prefix + "now there is a file\n");
}

TEST_F(LogFileTest, RotationStartsANewFileUnderTheSameDescriptor) {
    ASSERT_EQ(file.Open(path.c_str()), 0);
    const int descriptor = file.Descriptor();
    Write("before");
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    // A rename does not affect an open descriptor, so this line still goes to the file now called
    // core.log.1.
    Write("after the rename");
    ASSERT_EQ(file.Reopen(), 0);
    EXPECT_EQ(file.Descriptor(), descriptor);
    Write("after the reopen");
    EXPECT_EQ(ReadFile(path + ".1"), Prefix + "before\n" + Prefix + "after the rename\n");
    EXPECT_EQ(ReadFile(path), Prefix + "after the reopen\n");
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // A descriptor duplicated onto an existing number does not bring the close-on-exec flag along,
    // so the flag is checked again after the change of files.
    EXPECT_TRUE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC);
}

TEST_F(LogFileTest, FailedReopenKeepsWritingToTheFileInUse) {
    ASSERT_EQ(file.Open(path.c_str()), 0);
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    // Reopen meets a link where the new file should be. It must refuse it without giving up the
    // descriptor it has, or later lines would be lost.
    ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), path.c_str()), 0);
    EXPECT_EQ(file.Reopen(), ELOOP);
    Write("still here");
    EXPECT_EQ(ReadFile(path + ".1"), Prefix + "still here\n");
    EXPECT_NE(access((dir + "/elsewhere").c_str(), F_OK), 0);
}

// Writers on several threads while the file is rotated again and again: every
// line lands whole in exactly one of the files, each thread's lines in order.
TEST_F(LogFileTest, RotationUnderConcurrentWritersLosesAndSplitsNoLine) {
    ASSERT_EQ(file.Open(path.c_str()), 0);
    constexpr int Writers = 4;
    constexpr int LinesEach = 2000;
    constexpr int Rotations = 20;
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < Writers; ++w) {
        // The writer's number is captured by value because the loop variable changes while the
        // threads start.
        writers.emplace_back([&, w] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < LinesEach; ++i) {
                const std::string text = "writer " + std::to_string(w) + " line " +
                                         std::to_string(i) + " " + std::string(100, 'z');
                file.WriteLine(FixedTime(), "core", text.c_str());
            }
        });
    }
    go = true;
    // Lines written between the rename and the reopen belong to file r, later ones to the new
    // file. The short sleep lets the writers fill each file a little.
    for (int r = 1; r <= Rotations; ++r) {
        ASSERT_EQ(rename(path.c_str(), (path + "." + std::to_string(r)).c_str()), 0);
        ASSERT_EQ(file.Reopen(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (std::thread& writer : writers) writer.join();

    int next[Writers] = {};
    auto check = [&](const std::string& name) {
        for (const std::string& line : Lines(ReadFile(name))) {
            int w = -1;
            int i = -1;
            ASSERT_EQ(std::sscanf(line.c_str(), "07:05:09 core   writer %d line %d ", &w, &i), 2)
                << line;
            // The number read from the line is used as an index into next, so its range is checked
            // first.
            ASSERT_TRUE(w >= 0 && w < Writers) << line;
            ASSERT_EQ(i, next[w]) << "out of order or lost before: " << line;
            // sscanf lets a blank match any amount of white space and ignores what follows, so the
            // whole line is compared as well.
            ASSERT_EQ(line, Prefix + "writer " + std::to_string(w) + " line " + std::to_string(i) +
                                " " + std::string(100, 'z'));
            ++next[w];
        }
    };
    for (int r = 1; r <= Rotations; ++r) check(path + "." + std::to_string(r));
    check(path);
    // The order check cannot see lines missing at a writer's end; the final count does.
    for (int w = 0; w < Writers; ++w) EXPECT_EQ(next[w], LinesEach) << "writer " << w;
}

// ---- The real LogLine, with the file opened from the environment ---------------

constexpr uint64_t Core = DVRCORE_PROVIDER_ID;
constexpr uint64_t Camera = 0x00130000;
// Never given a name in the child, so its column shows "?".
constexpr uint64_t Unknown = 0x00770000;

struct ChildLine {
    uint64_t provider;
    uint64_t level;
    bool background;
    const char* text;
    const char* expected; // after the time
};

// The order matters: entry i must be line i of the output. Expected texts start at the blank after
// the clock. In the last entry each escape byte becomes "?", while the harmless rest, such as
// "[31m", stays.
const ChildLine ChildLines[] = {
    {Core, 0, false, "detail", " core   detail"},
    {Core, 25, false, "started", " core   started"},
    {Camera, 50, true, "in the background", " camera in the background"},
    {Unknown, 75, false, "unknown provider", " ?      unknown provider"},
    {Core, 100, true, "failure\nforged line", " core   failure?forged line"},
    {Camera, 101, false, "plain anyway", " camera plain anyway"},
    {Core, 60, false, "\x1b[31mred\x1b[0m", " core   ?[31mred?[0m"},
};

// The child's body; skipped in an ordinary run.
TEST(LogFileChild, WritesLines) {
    const char* mode = std::getenv(ChildModeVariable);
    if (mode == nullptr) GTEST_SKIP() << "runs only as the child of LogFileProcess tests";
    if (std::strcmp(mode, "unset") == 0) {
        // The exit status is the child's whole report: 6 here, 5 for the packet pipe, 2 for the
        // console pipe and 4 for an allocation.
        _exit(ProcessLogFile().Configured() || ProcessLogFile().Descriptor() >= 0 ? 6 : 0);
    }
    if (std::strcmp(mode, "packets") == 0) {
        // Each write(2) to a packet-mode pipe is read back as one packet.
        const int descriptor = ProcessLogFile().Descriptor();
        // The pipe takes over the number LogFile already holds, so LogLine writes into it without
        // LogFile being told.
        if (descriptor < 0 || dup3(ChildPacketDescriptor, descriptor, O_CLOEXEC) < 0) _exit(5);
        close(ChildPacketDescriptor);
    }
    // The test framework's own output stays where it was; the console lines
    // would go to the pipe the parent reads.
    std::fflush(stdout);
    if (dup2(ChildConsoleDescriptor, STDOUT_FILENO) < 0) _exit(2);
    close(ChildConsoleDescriptor);
    {
        dvrcore core("/nonexistent/dvrcore");
        core.SetProviderName(Core, "core");
        core.SetProviderName(Camera, "camera");
        // A null text must leave no line: the parent expects exactly as many lines as ChildLines
        // has entries.
        core.LogLine(Core, 50, nullptr);
        // Counting starts after the core is built and the providers are named, so only the logging
        // calls are measured.
        const unsigned long before = allocation_failure::AllocationsOnThisThread();
        for (const ChildLine& line : ChildLines) {
            core.backgroundFlag = line.background;
            core.LogLine(line.provider, line.level, line.text);
        }
        if (allocation_failure::AllocationsOnThisThread() != before) _exit(4);
    }
    // _exit does not flush stdio, so console text still in the buffer would be lost and the
    // parent's check for empty output would pass wrongly.
    std::fflush(stdout);
    _exit(0);
}

struct ChildResult {
    std::string output;               // standard output
    std::vector<std::string> packets; // from the packet pipe, if any
    // The raw waitpid status. The initial -1 does not read as a normal exit, so a run that never
    // started fails the WIFEXITED check.
    int status = -1;
};

// Runs LogFileChild.WritesLines in a new copy of this program with
// DVRCORE_LOG_FILE=logFile (when not null) and standard output on a pipe.
ChildResult RunChild(const char* mode, const char* logFile, bool packets) {
    ChildResult result;
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        // Sixteen characters are the bare prefix without "=", which drops both the file variable
        // and the mode variable. Without this, a file named in the caller's environment would
        // reach the "unset" child.
        if (std::strncmp(*variable, "DVRCORE_LOG_FILE", 16) != 0)
            environment.emplace_back(*variable);
    }
    environment.push_back(std::string(ChildModeVariable) + "=" + mode);
    if (logFile != nullptr) environment.push_back(std::string(LogFileVariable) + "=" + logFile);
    std::vector<char*> envp;
    // These pointers lead into the strings of environment, so nothing may be added to that vector
    // from here on.
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string program = "dvrcore_unit_tests";
    std::string filter = "--gtest_filter=LogFileChild.WritesLines";
    char* argv[] = {program.data(), filter.data(), nullptr};

    int out[2];
    int packet[2] = {-1, -1};
    // Close-on-exec keeps the original ends out of the new program; the copies made by dup2 do not
    // have the flag and survive. O_DIRECT puts the second pipe into packet mode.
    if (pipe2(out, O_CLOEXEC) != 0 || (packets && pipe2(packet, O_CLOEXEC | O_DIRECT) != 0)) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int devNull = ::open("/dev/null", O_WRONLY);
        if (devNull < 0 || dup2(devNull, STDOUT_FILENO) < 0) _exit(126);
        // Moved out of the way first, so that neither lands on the other's number.
        const int console = fcntl(out[1], F_DUPFD, 10);
        // Copies made with F_DUPFD stay open across the exec, so the parent sees the end of the
        // output only when the child exits.
        const int packetEnd = packets ? fcntl(packet[1], F_DUPFD, 10) : -1;
        if (console < 0 || dup2(console, ChildConsoleDescriptor) < 0) _exit(126);
        if (packets && (packetEnd < 0 || dup2(packetEnd, ChildPacketDescriptor) < 0)) _exit(126);
        execve("/proc/self/exe", argv, envp.data());
        // 127 reports a failed exec, 126 a failed setup before it.
        _exit(127);
    }
    // The parent's own write ends must go, or its reads would never meet the end of file and would
    // run into the deadline.
    close(out[1]);
    if (packets) close(packet[1]);
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + ChildTimeout;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {packet[0], POLLIN, 0}};
    int open = packets ? 2 : 1;
    while (open > 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the child's output did not end in time";
            break;
        }
        // Waiting at most 100 ms brings the loop back to the deadline check even when the child is
        // silent.
        if (poll(fds, packets ? 2 : 1, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            // A read drops whatever part of a packet does not fit, so there is room for two full
            // lines: a write that joined them would arrive complete and be noticed.
            char buffer[2 * LogFileLineSize];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0 && i == 0) result.output.append(buffer, static_cast<size_t>(n));
            if (n > 0 && i == 1) result.packets.emplace_back(buffer, static_cast<size_t>(n));
            if (n == 0 || (n < 0 && errno != EINTR)) {
                close(fds[i].fd);
                // poll ignores a negative descriptor, and the cleanup loop below does not close it
                // twice.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& fd : fds) {
        if (fd.fd >= 0) close(fd.fd);
    }
    for (;;) {
        // Polling instead of blocking lets the deadline also catch a child that closed its output
        // but does not exit. After the kill, the blocking wait collects it.
        if (waitpid(child, &result.status, WNOHANG) == child) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the child did not end in time";
            kill(child, SIGKILL);
            waitpid(child, &result.status, 0);
            break;
        }
        usleep(10000);
    }
    return result;
}

void ExpectChildLines(const std::vector<std::string>& lines) {
    ASSERT_EQ(lines.size(), std::size(ChildLines));
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(ChildLines[i].text);
        // substr(8) would throw on a shorter line, so the length is asserted first.
        ASSERT_GE(lines[i].size(), 8u);
        EXPECT_EQ(lines[i][2], ':');
        EXPECT_EQ(lines[i][5], ':');
        EXPECT_EQ(lines[i].substr(8), ChildLines[i].expected);
        EXPECT_EQ(lines[i].find('\x1b'), std::string::npos);
    }
}

class LogFileProcess : public LogFileTest {};

// Standard output is a pipe, so the console prints nothing; the file gets every
// line, the backgrounded ones too, plain, and the line allocates nothing.
TEST_F(LogFileProcess, FileGetsEveryConsoleLineWithoutATerminal) {
    // "file" matches none of the modes the child compares with, so it runs just the common part.
    const ChildResult run = RunChild("file", path.c_str(), false);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << "4: the line allocated";
    EXPECT_EQ(run.output, "");
    ExpectChildLines(Lines(ReadFile(path)));
}

TEST_F(LogFileProcess, EachLineIsOneWrite) {
    const ChildResult run = RunChild("packets", path.c_str(), true);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    std::vector<std::string> lines;
    for (const std::string& packet : run.packets) {
        ASSERT_FALSE(packet.empty());
        // The first newline must also be the last byte, which rejects both a partial line and two
        // lines in one write: in "a\nb\n" it is found at 1, not at 3.
        EXPECT_EQ(packet.find('\n'), packet.size() - 1) << "not one whole line: " << packet;
        lines.push_back(packet.substr(0, packet.size() - 1));
    }
    ExpectChildLines(lines);
}

TEST_F(LogFileProcess, WithoutTheVariableNoFileIsOpened) {
    const ChildResult run = RunChild("unset", nullptr, false);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << "6: a log file was configured";
}

} // namespace
