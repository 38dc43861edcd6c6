// A core for the plug-in host's tests: a fake steady clock that entries can move
// on, and the log lines it would print, with their levels. The core's own
// threshold is 0 so that detail lines are seen too.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/dvrcore.h"

namespace plugin_test {

struct LoggedLine {
    uint64_t providerID;
    uint64_t level;
    std::string text;
    bool operator==(const LoggedLine&) const = default;
};

class PluginTestCore : public dvrcore {
  public:
    explicit PluginTestCore(const std::string& executable = "/nonexistent/lib/dvrcore/dvrcore")
        : dvrcore(executable) {
        logLevels[0].store(0);
        SetProviderName(DVRCORE_PROVIDER_ID, "core");
    }
    // No main loop runs here: the log events that passed the filter wait in the
    // queue with their payload copies.
    ~PluginTestCore() override {
        std::lock_guard<std::mutex> lock(queueLock);
        for (const _EventParmsIn& event : eventQueue) std::free(event.data);
        eventQueue.clear();
    }

    int64_t Now() override { return steadyNow.load(); }
    void LogLine(uint64_t providerID, uint64_t level, const char* text) override {
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.push_back({providerID, level, text != nullptr ? text : "(null)"});
    }

    // The core's own lines, in order.
    std::vector<LoggedLine> CoreLines() {
        std::lock_guard<std::mutex> lock(linesMutex);
        std::vector<LoggedLine> own;
        for (const LoggedLine& line : lines) {
            if (line.providerID == DVRCORE_PROVIDER_ID) own.push_back(line);
        }
        return own;
    }

    // Moves the fake clock on; entries call it through the core instance.
    static void Advance(int64_t nanoseconds) {
        static_cast<PluginTestCore*>(coreInstance)->steadyNow.fetch_add(nanoseconds);
    }

    std::atomic<int64_t> steadyNow{1'000'000'000};

  private:
    std::mutex linesMutex;
    std::vector<LoggedLine> lines;
};

inline PLUGININFO Record(const std::string& filename, DvrcorePluginEntry load) {
    PLUGININFO record;
    record.Filename = filename;
    record.Load = load;
    return record;
}

} // namespace plugin_test
