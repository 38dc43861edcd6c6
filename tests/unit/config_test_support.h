// Shared pieces of the configuration and status tests: those of
// temp_dir_test.h, a core whose console sink only records, and the events the
// router queued.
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
#include "temp_dir_test.h"

namespace config_test {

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
    std::lock_guard<std::mutex> lock(core.queue.queueLock);
    core.queue.ForEach([&taken](const _EventParmsIn& event) {
        QueuedEvent copy{event.providerID, event.eventType, event.flags, event.length, {}};
        if (event.data != nullptr && event.length > 0) {
            copy.text.assign(static_cast<const char*>(event.data),
                             static_cast<size_t>(event.length));
        }
        std::free(event.data);
        taken.push_back(copy);
    });
    core.queue.clear();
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

} // namespace config_test
