// Shared pieces of the configuration, status and XML file tests: a fresh
// temporary working directory per test, file helpers, a core whose console sink
// only records, and the events the router queued.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "capture_core.h"
#include "core/dvrcore.h"

namespace config_test {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline bool Exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// Each test runs in a temporary directory of its own as the working directory
// (the core's files are relative names); the old one is restored afterwards.
class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/dvrcore-config-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
        dir = pattern;
        previous = std::filesystem::current_path();
        std::filesystem::current_path(dir);
    }
    void TearDown() override {
        std::filesystem::current_path(previous);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::string dir;
    std::filesystem::path previous;
};

// A core whose console sink records lines instead of printing them. Its
// queue is left for the test to take (TakeQueuedEvents).
class QuietCore : public test_support::CaptureCore {
  public:
    QuietCore() : CaptureCore("/opt/halvo/lib/dvrcore/dvrcore") {}
};

// One event the router queued for the main loop, with its payload's text.
struct QueuedEvent {
    uint64_t providerID;
    uint64_t eventType;
    uint64_t flags;
    int32_t length;
    std::string text;
};

// Takes every queued event off the core's queue and frees its payload copy.
inline std::vector<QueuedEvent> TakeQueuedEvents(dvrcore& core) {
    std::vector<QueuedEvent> taken;
    std::lock_guard<std::mutex> lock(core.queueLock);
    for (const _EventParmsIn& event : core.eventQueue) {
        QueuedEvent copy{event.providerID, event.eventType, event.flags, event.length, {}};
        if (event.data != nullptr && event.length > 0) {
            copy.text.assign(static_cast<const char*>(event.data),
                             static_cast<size_t>(event.length));
        }
        std::free(event.data);
        taken.push_back(copy);
    }
    core.eventQueue.clear();
    return taken;
}

// Queued events other than the core's own log messages.
inline std::vector<QueuedEvent> TakeDocuments(dvrcore& core) {
    std::vector<QueuedEvent> documents;
    for (QueuedEvent& event : TakeQueuedEvents(core)) {
        if (event.eventType != EVENT_LOG) documents.push_back(std::move(event));
    }
    return documents;
}

// A temporary directory with a core constructed inside it; queued events are
// freed before the core goes.
class CoreInTempDirTest : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        core = std::make_unique<QuietCore>();
        core->coreVersion = "4.3.2.1";
    }
    void TearDown() override {
        if (core) TakeQueuedEvents(*core);
        core.reset();
        TempDirTest::TearDown();
    }

    std::unique_ptr<QuietCore> core;
};

// Waits up to `timeout` for the child to end; kills it when it does not.
// Returns the wait status, or -1 when it had to be killed.
inline int WaitForChild(pid_t child, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) return status;
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace config_test
