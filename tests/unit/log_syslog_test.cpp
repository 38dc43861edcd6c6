// Level-100 lines reach the system log. A child process gets a mount namespace
// of its own in which /dev/log is a datagram socket of the test, so the check
// sees exactly what the C library sends and the machine's log stays untouched.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "core/dvrcore.h"

namespace {

constexpr auto ChildTimeout = std::chrono::seconds(60);
// A "%%" that would arrive as "%" if the text were taken as a format.
constexpr const char* CriticalText = "critical line of the system log test, 100%% sure";

// The child's report: a first line "OK", "SKIP <reason>" or "FAIL <reason>",
// then every datagram received, each followed by a NUL.
void Report(int pipe, const std::string& report) {
    size_t written = 0;
    while (written < report.size()) {
        const ssize_t n = write(pipe, report.data() + written, report.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
}

[[noreturn]] void Stop(int pipe, const char* verdict, const char* step) {
    Report(pipe, std::string(verdict) + " " + step + ": " + std::strerror(errno) + "\n");
    _exit(0);
}

[[noreturn]] void RunChild(int pipe, const std::string& socketPath) {
    // Lines on a terminal are not the subject here.
    const int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) dup2(devNull, STDOUT_FILENO);
    closelog(); // no connection made before the namespace may be reused

    if (unshare(CLONE_NEWNS) != 0) Stop(pipe, errno == EPERM ? "SKIP" : "FAIL", "unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        Stop(pipe, "FAIL", "making the mounts private");
    }
    // A /dev of our own, so that a mount point for /dev/log exists whether or
    // not the machine has a log socket.
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
        Stop(pipe, errno == EPERM ? "SKIP" : "FAIL", "mounting a tmpfs on /dev");
    }
    const int mountPoint = open("/dev/log", O_CREAT | O_WRONLY, 0666);
    if (mountPoint < 0) Stop(pipe, "FAIL", "creating /dev/log");
    close(mountPoint);

    const int receiver = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (receiver < 0) Stop(pipe, "FAIL", "socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    if (bind(receiver, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        Stop(pipe, "FAIL", "bind");
    }
    if (mount(socketPath.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) != 0) {
        Stop(pipe, "FAIL", "bind-mounting the socket on /dev/log");
    }

    {
        dvrcore core("/nonexistent/dvrcore");
        core.SetProviderName(DVRCORE_PROVIDER_ID, "core");
        core.LogLine(DVRCORE_PROVIDER_ID, 100, CriticalText);
        core.LogLine(DVRCORE_PROVIDER_ID, 99, "level 99 stays off the system log");
        core.LogLine(DVRCORE_PROVIDER_ID, 101, "level 101 stays off the system log");
        core.LogLine(DVRCORE_PROVIDER_ID, 0, "level 0 stays off the system log");
        core.LogLine(0x00120000, 100 + (uint64_t{1} << 32), "only exactly 100 counts");
        core.LogLine(DVRCORE_PROVIDER_ID, 100, nullptr);
    }
    closelog();

    // syslog has sent every datagram before it returned.
    std::string report = "OK\n";
    char buffer[8192];
    for (;;) {
        const ssize_t n = recv(receiver, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        report.append(buffer, static_cast<size_t>(n));
        report.push_back('\0');
    }
    Report(pipe, report);
    _exit(0);
}

struct ChildReport {
    std::string verdict;
    std::vector<std::string> datagrams;
};

TEST(LogLineSystemLog, OnlyLevel100ReachesTheSystemLogAsCritical) {
    char folder[] = "/tmp/dvrcore-syslog-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr) << std::strerror(errno);
    const std::string socketPath = std::string(folder) + "/log";
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0) << std::strerror(errno);

    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        close(ends[0]);
        RunChild(ends[1], socketPath);
    }
    close(ends[1]);

    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + ChildTimeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << "the child's report did not end in time";
            break;
        }
        pollfd watched{ends[0], POLLIN, 0};
        const int ready = poll(&watched, 1, static_cast<int>(left.count()));
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(ends[0], buffer, sizeof buffer);
        if (n > 0) {
            received.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close(ends[0]);
    int status = -1;
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the child did not end in time";
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        usleep(10000);
    }
    unlink(socketPath.c_str());
    rmdir(folder);

    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    ChildReport report;
    const size_t lineEnd = received.find('\n');
    ASSERT_NE(lineEnd, std::string::npos) << received;
    report.verdict = received.substr(0, lineEnd);
    if (report.verdict.rfind("SKIP", 0) == 0) GTEST_SKIP() << report.verdict.substr(5);
    ASSERT_EQ(report.verdict, "OK");
    size_t start = lineEnd + 1;
    while (start < received.size()) {
        const size_t end = received.find('\0', start);
        ASSERT_NE(end, std::string::npos);
        report.datagrams.push_back(received.substr(start, end - start));
        start = end + 1;
    }

    std::string all;
    for (const std::string& datagram : report.datagrams) all += "\n  " + datagram;
    ASSERT_EQ(report.datagrams.size(), 1u) << "received:" << all;
    const std::string& line = report.datagrams[0];
    // Priority LOG_CRIT with the C library's default facility, LOG_USER.
    EXPECT_EQ(line.substr(0, 4), "<" + std::to_string(LOG_CRIT | LOG_USER) + ">") << line;
    EXPECT_EQ(line.substr(0, 4), "<10>") << line;
    const std::string tail = std::string(": ") + CriticalText;
    ASSERT_GE(line.size(), tail.size()) << line;
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
}

} // namespace
