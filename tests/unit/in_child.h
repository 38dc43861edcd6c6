// Runs a piece of a test in a forked child, for code that changes what belongs
// to the whole process (the secure bits, the umask, the user, signal
// dispositions, resource limits): the change ends with the child, so the unit
// program passes as one process and in any order. The child's GoogleTest
// failures are printed by the child itself and counted here as one failure.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

namespace test_support {

enum class ChildOutcome { Passed, Failed, Skipped };

namespace in_child_detail {
constexpr int FailedStatus = 1;
constexpr int SkippedStatus = 77;
} // namespace in_child_detail

// Runs `body` in a child and waits for it (killed after `timeout`). Only the
// calling thread exists in the child: `body` must not rely on other threads of
// the test process.
inline ChildOutcome RunInChild(const std::function<void()>& body,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::fflush(nullptr); // nothing buffered is printed twice
    const pid_t child = fork();
    if (child < 0) {
        ADD_FAILURE() << "fork failed";
        return ChildOutcome::Failed;
    }
    if (child == 0) {
        body();
        std::fflush(nullptr);
        if (::testing::Test::HasFailure()) _exit(in_child_detail::FailedStatus);
        _exit(::testing::Test::IsSkipped() ? in_child_detail::SkippedStatus : 0);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (waitpid(child, &status, WNOHANG) != child) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "the child did not end in time";
            return ChildOutcome::Failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ChildOutcome::Passed;
    if (WIFEXITED(status) && WEXITSTATUS(status) == in_child_detail::SkippedStatus) {
        return ChildOutcome::Skipped;
    }
    if (WIFEXITED(status)) {
        ADD_FAILURE() << "the child failed (status " << WEXITSTATUS(status) << "); see above";
    } else {
        ADD_FAILURE() << "the child ended by signal " << WTERMSIG(status);
    }
    return ChildOutcome::Failed;
}

} // namespace test_support

// The rest of the test body runs in a child; a skip there skips the test.
#define DVRCORE_IN_CHILD(...)                                                                      \
    do {                                                                                           \
        if (::test_support::RunInChild(__VA_ARGS__) == ::test_support::ChildOutcome::Skipped) {    \
            GTEST_SKIP() << "skipped in the child";                                                \
        }                                                                                          \
    } while (false)
