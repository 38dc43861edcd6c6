// The one capturing test core: a dvrcore whose console sink records each line
// (provider, level, text) instead of printing it, with a steady clock a test can
// drive. The test cores of each subsystem's tests derive from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/dvrcore.h"

namespace test_support {

struct CapturedLine {
    uint64_t providerID;
    uint64_t level;
    std::string text;
    bool operator==(const CapturedLine&) const = default;
};

class CaptureCore : public dvrcore {
  public:
    explicit CaptureCore(const std::string& executable = "/nonexistent/bin/dvrcore")
        : dvrcore(executable) {}
    // No main loop runs in most tests: what the router queued (log lines among
    // them) is dropped with its payload copies, as delivery would drop it.
    ~CaptureCore() override { DropQueuedEvents(); }

    // The fake clock when useFakeClock is set, else the real one.
    int64_t Now() override { return useFakeClock ? steadyNow.load() : dvrcore::Now(); }
    void LogLine(uint64_t providerID, uint64_t level, const char* text) override {
        std::lock_guard<std::mutex> lock(linesMutex_);
        lines_.push_back({providerID, level, text != nullptr ? text : "(null)"});
    }

    std::vector<CapturedLine> Lines() {
        std::lock_guard<std::mutex> lock(linesMutex_);
        return lines_;
    }
    std::vector<std::string> Texts() {
        std::vector<std::string> texts;
        for (const CapturedLine& line : Lines()) texts.push_back(line.text);
        return texts;
    }
    // The core's own lines, in order.
    std::vector<CapturedLine> CoreLines() {
        std::vector<CapturedLine> own;
        for (const CapturedLine& line : Lines()) {
            if (line.providerID == DVRCORE_PROVIDER_ID) own.push_back(line);
        }
        return own;
    }
    std::vector<CapturedLine> LinesStartingWith(const std::string& prefix) {
        std::vector<CapturedLine> found;
        for (const CapturedLine& line : Lines()) {
            if (line.text.rfind(prefix, 0) == 0) found.push_back(line);
        }
        return found;
    }
    // Lines with exactly this text.
    size_t Count(const std::string& text) {
        size_t n = 0;
        for (const CapturedLine& line : Lines()) n += line.text == text ? 1 : 0;
        return n;
    }
    // Lines whose text contains part.
    size_t CountContaining(const std::string& part) {
        size_t n = 0;
        for (const CapturedLine& line : Lines()) n += line.text.find(part) != std::string::npos;
        return n;
    }
    void ClearLines() {
        std::lock_guard<std::mutex> lock(linesMutex_);
        lines_.clear();
    }
    void DropQueuedEvents() { queue.FreeAll(); }

    std::atomic<bool> useFakeClock{false};
    std::atomic<int64_t> steadyNow{0};

  private:
    std::mutex linesMutex_;
    std::vector<CapturedLine> lines_;
};

} // namespace test_support
