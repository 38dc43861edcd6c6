// Console lines of LogLine. Whether standard output is a terminal is asked once
// per process, so every run below happens in a fresh copy of this program
// (fork and exec) whose standard output is the slave side of a pseudo-terminal
// or a pipe; this side reads what arrives and checks it byte for byte.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <latch>
#include <new>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "allocation_failure.h"
#include "core/dvrcore.h"

extern char** environ;

namespace {

constexpr const char* ChildModeVariable = "DVRCORE_LOG_LINE_CHILD";
constexpr int ChildOutputDescriptor = 3;
constexpr auto ChildTimeout = std::chrono::seconds(60);

constexpr uint64_t Core = DVRCORE_PROVIDER_ID;
constexpr uint64_t LongNamed = 0x00120000;
constexpr uint64_t SixNamed = 0x00130000;
constexpr uint64_t Unknown = 0x00770000;
// Longer than a string keeps without allocating.
constexpr uint64_t VeryLongNamed = 0x00140000;

constexpr int Plain = -1;

struct LineCase {
    uint64_t providerID;
    uint64_t level;
    bool colour;
    const char* text;
    int colourNumber; // of the time column, or Plain
    const char* column;
};

const LineCase Lines[] = {
    {Core, 0, true, "detail line", 5, "core  "},
    {Core, 24, true, "level 24", 5, "core  "},
    {LongNamed, 25, true, "level 25", 2, "record"},
    {LongNamed, 49, true, "level 49", 2, "record"},
    {SixNamed, 50, true, "level 50", 3, "camera"},
    {SixNamed, 74, true, "level 74", 3, "camera"},
    {Unknown, 75, true, "level 75", 1, "?     "},
    {Unknown, 99, true, "level 99", 1, "?     "},
    {Core, 100, true, "level 100", 1, "core  "},
    {Core, 101, true, "level 101", Plain, "core  "},
    {LongNamed, UINT64_MAX, true, "largest level", Plain, "record"},
    {SixNamed, 50, false, "colour off", Plain, "camera"},
    {Unknown, 0, false, "colour off detail", Plain, "?     "},
    {Core, 30, true, "100% sure: %s %n is text, not a format", 2, "core  "},
    {LongNamed, 60, true, "", 3, "record"},
};

void NameProviders(dvrcore& core) {
    core.SetProviderName(Core, "core");
    core.SetProviderName(LongNamed, "recordingengine");
    core.SetProviderName(SixNamed, "camera");
}

constexpr const char* Marker = "written directly\n";
constexpr int Threads = 4;
constexpr int LinesPerThread = 50;

std::string ThreadLineText(int thread, int line) {
    return "thread " + std::to_string(thread) + " line " + std::to_string(line);
}

// Threads that make their first calls at the same moment.
void LogFromThreads(dvrcore& core) {
    std::latch start(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&core, &start, t] {
            start.arrive_and_wait();
            for (int i = 0; i < LinesPerThread; ++i) {
                core.LogLine(Core, 50, ThreadLineText(t, i).c_str());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
}

// The body of the child process. Skipped in an ordinary run of the program.
TEST(LogLineChild, WritesLines) {
    const char* mode = std::getenv(ChildModeVariable);
    if (mode == nullptr) GTEST_SKIP() << "runs only as the child process of LogLineConsole tests";
    const bool background = std::strcmp(mode, "background") == 0;
    const bool lateTerminal = std::strcmp(mode, "late-terminal") == 0;
    {
        dvrcore core("/nonexistent/dvrcore");
        NameProviders(core);
        // The first line, while standard output is still not a terminal, fixes
        // the answer for the rest of the process.
        if (lateTerminal) core.LogLine(Core, 50, "before the terminal");
        // The test framework's own output stays where it was; the lines go to
        // the descriptor the parent reads.
        std::fflush(stdout);
        if (dup2(ChildOutputDescriptor, STDOUT_FILENO) < 0) _exit(2);
        close(ChildOutputDescriptor);

        if (std::strcmp(mode, "allocations") == 0) {
            core.SetProviderName(VeryLongNamed, "networkcameradriverwithalongname");
            // The first line sets up the stream's buffer; that is once per process.
            core.LogLine(Core, 50, "first line");
            const unsigned long before = allocation_failure::AllocationsOnThisThread();
            for (const uint64_t provider : {Core, LongNamed, VeryLongNamed, Unknown}) {
                for (const uint64_t level : {0ull, 50ull, 99ull, 101ull}) {
                    core.LogLine(provider, level, "counted line");
                }
            }
            core.colourFlag = false;
            core.LogLine(VeryLongNamed, 50, "counted plain line");
            const unsigned long allocations =
                allocation_failure::AllocationsOnThisThread() - before;
            std::printf("allocations %lu\n", allocations);
            std::fflush(stdout);
            _exit(0);
        }
        if (std::strcmp(mode, "threads") == 0) {
            LogFromThreads(core);
            std::fflush(stdout);
            _exit(0);
        }
        core.backgroundFlag = background;
        for (const LineCase& c : Lines) {
            core.colourFlag = c.colour;
            core.LogLine(c.providerID, c.level, c.text);
        }
        core.colourFlag = true;
        core.LogLine(Core, 50, nullptr);
        core.LogLine(Core, 100, nullptr);
        if (background) {
            // Proves the terminal was there all along.
            core.backgroundFlag = false;
            core.LogLine(Unknown, 200, "back in front");
        }
    }
    std::fflush(stdout);
    if (lateTerminal && write(STDOUT_FILENO, Marker, std::strlen(Marker)) < 0) _exit(3);
    _exit(0);
}

struct ChildRun {
    std::string output;
    int status = -1;
    time_t started = 0;
    time_t ended = 0;
};

void SetCloseOnExec(int fd) {
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// Runs LogLineChild.WritesLines in a new copy of this program with `mode`;
// `output` becomes its descriptor 3, and `readEnd` (if not -1) is read until the
// child's side is closed or the timeout passes.
ChildRun RunChild(const char* mode, int output, int readEnd) {
    ChildRun run;
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, ChildModeVariable, std::strlen(ChildModeVariable)) != 0 &&
            std::strncmp(*variable, "TZ=", 3) != 0) {
            environment.emplace_back(*variable);
        }
    }
    environment.push_back(std::string(ChildModeVariable) + "=" + mode);
    // A local time far from UTC, so that a line in local time would show.
    environment.push_back("TZ=XYZ-5:30");
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string program = "dvrcore_unit_tests";
    std::string filter = "--gtest_filter=LogLineChild.WritesLines";
    char* argv[] = {program.data(), filter.data(), nullptr};

    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0) {
        ADD_FAILURE() << "open /dev/null: " << std::strerror(errno);
        return run;
    }
    SetCloseOnExec(output);
    if (readEnd >= 0) SetCloseOnExec(readEnd);
    std::fflush(nullptr); // nothing buffered here may reach the child's output
    run.started = time(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (output == ChildOutputDescriptor) {
            fcntl(output, F_SETFD, 0);
        } else if (dup2(output, ChildOutputDescriptor) < 0) {
            _exit(126);
        }
        if (dup2(devNull, STDOUT_FILENO) < 0) _exit(126);
        execve("/proc/self/exe", argv, envp.data());
        _exit(127);
    }
    close(devNull);
    close(output);
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return run;
    }

    const auto deadline = std::chrono::steady_clock::now() + ChildTimeout;
    while (readEnd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << "the child's output did not end in time";
            break;
        }
        pollfd watched{readEnd, POLLIN, 0};
        const int ready = poll(&watched, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(readEnd, buffer, sizeof buffer);
        if (n > 0) {
            run.output.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break; // end of file on a pipe, EIO on a pseudo-terminal whose slave is closed
    }
    if (readEnd >= 0) close(readEnd);

    for (;;) {
        const pid_t done = waitpid(child, &run.status, WNOHANG);
        if (done == child) break;
        if (done < 0 && errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the child did not end in time";
            kill(child, SIGKILL);
            waitpid(child, &run.status, 0);
            break;
        }
        usleep(10000);
    }
    run.ended = time(nullptr);
    return run;
}

ChildRun RunOnTerminal(const char* mode) {
    termios raw{};
    cfmakeraw(&raw); // no newline translation: the bytes arrive as written
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << std::strerror(errno);
        return ChildRun{};
    }
    return RunChild(mode, slave, master);
}

void ExpectSuccessfulExit(const ChildRun& run) {
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
}

// Checks "HH:MM:SS" and that it is a UTC time of the child's run.
void ExpectTimeOfRun(const std::string& clock, const ChildRun& run) {
    ASSERT_EQ(clock.size(), 8u) << clock;
    for (size_t i : {0, 1, 3, 4, 6, 7}) {
        ASSERT_TRUE(clock[i] >= '0' && clock[i] <= '9') << clock;
    }
    ASSERT_EQ(clock[2], ':') << clock;
    ASSERT_EQ(clock[5], ':') << clock;
    const int seconds = std::stoi(clock.substr(0, 2)) * 3600 + std::stoi(clock.substr(3, 2)) * 60 +
                        std::stoi(clock.substr(6, 2));
    struct tm start {};
    gmtime_r(&run.started, &start);
    const int startSeconds = start.tm_hour * 3600 + start.tm_min * 60 + start.tm_sec;
    const long since = ((seconds - startSeconds) % 86400 + 86400) % 86400;
    EXPECT_LE(since, static_cast<long>(run.ended - run.started)) << clock;
}

// Splits the output into lines; every line must end with a newline.
std::vector<std::string> SplitLines(const std::string& output) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < output.size()) {
        const size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "unterminated line: " << output.substr(start);
            break;
        }
        lines.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void ExpectLine(const std::string& line, const LineCase& c, const ChildRun& run) {
    SCOPED_TRACE("level " + std::to_string(c.level) + ", text \"" + c.text + "\"");
    std::string clock;
    std::string rest;
    std::string expectedRest;
    if (c.colourNumber == Plain) {
        ASSERT_GE(line.size(), 8u) << line;
        clock = line.substr(0, 8);
        rest = line.substr(8);
        expectedRest = std::string(" ") + c.column + " " + c.text;
    } else {
        const std::string start = "\033[3" + std::to_string(c.colourNumber) + "m";
        ASSERT_EQ(line.substr(0, start.size()), start) << line;
        clock = line.substr(start.size(), 8);
        rest = line.substr(std::min(line.size(), start.size() + 8));
        expectedRest = std::string("\033[36m ") + c.column + "\033[0m " + c.text;
    }
    ExpectTimeOfRun(clock, run);
    EXPECT_EQ(rest, expectedRest);
}

TEST(LogLineConsole, TerminalShowsEveryLineInItsColourAndColumns) {
    const ChildRun run = RunOnTerminal("table");
    ExpectSuccessfulExit(run);
    const std::vector<std::string> lines = SplitLines(run.output);
    constexpr size_t count = sizeof Lines / sizeof Lines[0];
    ASSERT_EQ(lines.size(), count) << run.output;
    for (size_t i = 0; i < count; ++i) ExpectLine(lines[i], Lines[i], run);
}

TEST(LogLineConsole, BackgroundFlagSilencesTheConsole) {
    const ChildRun run = RunOnTerminal("background");
    ExpectSuccessfulExit(run);
    const std::vector<std::string> lines = SplitLines(run.output);
    ASSERT_EQ(lines.size(), 1u) << run.output;
    ExpectLine(lines[0], LineCase{Unknown, 200, true, "back in front", Plain, "?     "}, run);
}

TEST(LogLineConsole, LinesFromConcurrentThreadsStayWhole) {
    const ChildRun run = RunOnTerminal("threads");
    ExpectSuccessfulExit(run);
    const std::vector<std::string> lines = SplitLines(run.output);
    ASSERT_EQ(lines.size(), static_cast<size_t>(Threads * LinesPerThread)) << run.output;
    int next[Threads] = {};
    for (const std::string& line : lines) {
        const size_t at = line.find("thread ");
        ASSERT_NE(at, std::string::npos) << line;
        const int thread = line[at + 7] - '0';
        ASSERT_TRUE(thread >= 0 && thread < Threads) << line;
        // Each thread's lines arrive whole and in its own order.
        const std::string text = ThreadLineText(thread, next[thread]++);
        ExpectLine(line, LineCase{Core, 50, true, text.c_str(), 3, "core  "}, run);
    }
}

TEST(LogLineConsole, LineAllocatesNothingWhateverTheNameLength) {
    const ChildRun run = RunOnTerminal("allocations");
    ExpectSuccessfulExit(run);
    const std::vector<std::string> lines = SplitLines(run.output);
    ASSERT_EQ(lines.size(), 19u) << run.output;
    // The long name is cut to the column, as any other.
    ExpectLine(lines[17], LineCase{VeryLongNamed, 50, false, "counted plain line", Plain, "networ"},
               run);
    EXPECT_EQ(lines[18], "allocations 0");
}

TEST(LogLineConsole, TerminalIsAskedOnlyOnce) {
    const ChildRun run = RunOnTerminal("late-terminal");
    ExpectSuccessfulExit(run);
    EXPECT_EQ(run.output, Marker);
}

TEST(LogLineConsole, PipeGetsNothing) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0) << std::strerror(errno);
    const ChildRun run = RunChild("pipe", ends[1], ends[0]);
    ExpectSuccessfulExit(run);
    EXPECT_EQ(run.output, "");
}

TEST(LogLineConsole, RegularFileGetsNothing) {
    char path[] = "/tmp/dvrcore-log-line-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0) << std::strerror(errno);
    const ChildRun run = RunChild("file", file, -1);
    ExpectSuccessfulExit(run);
    struct stat written {};
    const int statResult = stat(path, &written);
    unlink(path);
    ASSERT_EQ(statResult, 0) << std::strerror(errno);
    EXPECT_EQ(written.st_size, 0);
}

} // namespace
