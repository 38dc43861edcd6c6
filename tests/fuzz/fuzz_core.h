// The core object the fuzz targets share: one per process, built on first use and
// never destroyed (the constructor sets the process-wide core instance), with log
// lines counted instead of printed and helpers that bring it back to a clean state
// between inputs.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/dvrcore.h"

class FuzzCore : public dvrcore {
  public:
    FuzzCore() : dvrcore("/nonexistent/lib/dvrcore/dvrcore") {}

    void LogLine(uint64_t, uint64_t, const char* text) override {
        if (text == nullptr) return;
        // strlen is checked by AddressSanitizer: a text without its NUL is a finding.
        const size_t length = std::strlen(text);
        if (length == 21 && std::memcmp(text, "bad ipc packet length", 21) == 0) ++badLengthLines;
        if (std::strncmp(text, "halvod ipc send failed: ", 24) == 0) ++sendFailedLines;
        if (std::strcmp(text, "halvod ipc pipe disconnected") == 0) ++disconnectedLines;
        ++lines;
    }
    void ReportThrottling() override { ++throttlingReports; }

    // Frees what the router queued (nobody delivers it here) and forgets the
    // per-input state of the router.
    void DropQueuedEvents() { queue.FreeAll(); }

    std::atomic<uint64_t> lines{0};
    std::atomic<uint64_t> badLengthLines{0};
    std::atomic<uint64_t> sendFailedLines{0};
    std::atomic<uint64_t> disconnectedLines{0};
    std::atomic<uint64_t> throttlingReports{0};
};

inline FuzzCore& TheFuzzCore() {
    // Reachable for the whole run, so the leak checker does not count it.
    static FuzzCore* core = new FuzzCore();
    return *core;
}

// Reads fuzz input front to back; past the end every read gives zeros.
class FuzzInput {
  public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return offset_ >= size_; }
    size_t Left() const { return Empty() ? 0 : size_ - offset_; }
    uint8_t Byte() { return Empty() ? 0 : data_[offset_++]; }
    uint16_t U16() {
        const uint16_t low = Byte();
        return static_cast<uint16_t>(low | (Byte() << 8));
    }
    // Copies up to `size` bytes, zero-filling what the input cannot provide.
    void Bytes(void* out, size_t size) {
        const size_t n = size < Left() ? size : Left();
        if (n > 0) std::memcpy(out, data_ + offset_, n);
        std::memset(static_cast<uint8_t*>(out) + n, 0, size - n);
        offset_ += n;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};
