// A core for the monitor's tests: a fake steady clock, captured log lines and
// counted throttling documents, and fake outside readings the test steers.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture_core.h"
#include "core/dvrcore.h"

namespace monitor_test {

constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t MiB = 1ull << 20;
constexpr int64_t Second = 1'000'000'000;

using test_support::CapturedLine;

class MonitorTestCore : public test_support::CaptureCore {
  public:
    MonitorTestCore() { useFakeClock = true; }

    void ReportThrottling() override {
        std::lock_guard<std::mutex> lock(documentsMutex_);
        documents_.push_back(throttlingActive.load());
    }
    // The throttling-active flag at each ReportThrottling call.
    std::vector<bool> Documents() {
        std::lock_guard<std::mutex> lock(documentsMutex_);
        return documents_;
    }
    void Tick() { MonitorTick(boost::system::error_code()); }

  private:
    std::mutex documentsMutex_;
    std::vector<bool> documents_;
};

// The outside world as the monitor sees it. Installed by reference: it must
// outlive the core's use of it.
struct FakeReadings {
    std::atomic<time_t> wall{1'700'000'000};
    std::atomic<int> wallReads{0};
    bool allocatorWorks = true;
    size_t heap = 0;
    size_t allocated = 0;
    std::atomic<int> allocatorReads{0};
    bool sysinfoWorks = true;
    uint64_t totalRam = 8 * GiB;
    bool unameWorks = true;
    std::string machine = "x86_64";

    void Install(dvrcore& core) {
        core.monitorReadings.allocatorProperty = [this](const char* name, size_t* value) {
            ++allocatorReads;
            const std::string property = name;
            // A failed read may leave anything behind; the monitor must not use it.
            if (property == "generic.heap_size") {
                *value = heap;
                return allocatorWorks;
            }
            if (property == "generic.current_allocated_bytes") {
                *value = allocated;
                return allocatorWorks;
            }
            return false;
        };
        core.monitorReadings.systemMemory = [this](uint64_t* total) {
            if (!sysinfoWorks) return false;
            *total = totalRam;
            return true;
        };
        core.monitorReadings.machineName = [this](std::string* name) {
            if (!unameWorks) return false;
            *name = machine;
            return true;
        };
        core.monitorReadings.wallClock = [this] {
            ++wallReads;
            return wall.load();
        };
    }
};

// A core with fake readings, and the core's threshold at `coreThreshold`.
struct MonitorFixture {
    explicit MonitorFixture(int8_t coreThreshold = 25) : core(std::make_unique<MonitorTestCore>()) {
        readings.Install(*core);
        core->levelTable.logLevels[0].store(coreThreshold);
    }
    MonitorFixture(const MonitorFixture&) = delete;
    MonitorFixture& operator=(const MonitorFixture&) = delete;
    // One run a wall-clock second (and a steady-clock second) after the last.
    void TickNextSecond() {
        readings.wall += 1;
        core->steadyNow += Second;
        core->Tick();
    }

    FakeReadings readings;
    std::unique_ptr<MonitorTestCore> core;
};

} // namespace monitor_test
