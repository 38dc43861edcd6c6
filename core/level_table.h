// The log level table: for each provider slot the threshold in force and the
// default its plug-in reported. The constructor fills it; the configuration
// (config/) and the loader (plugins/) write it; the level filter (logging/) and
// the status document read it. Every entry is a single-byte atomic, so the table
// needs no lock: a reader sees the value before or after a concurrent store.
// The arrays stay public for the in-process tests; the core's own code goes
// through the operations below.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Number of entries of each log-level array (slots 0..254; slot 255 has none).
constexpr size_t LogLevelArraySize = 0xff;

struct LevelTable {
    // Every slot without a threshold or default (-1), but the core's slot 0: 25.
    LevelTable() {
        for (size_t i = 0; i < LogLevelArraySize; ++i) {
            logLevels[i].store(-1);
            defaultLogLevels[i].store(-1);
        }
        logLevels[0].store(25);
        defaultLogLevels[0].store(25);
    }
    LevelTable(const LevelTable&) = delete;
    LevelTable& operator=(const LevelTable&) = delete;

    // The slot of a provider ID; it may lie beyond the arrays.
    static size_t SlotOf(uint64_t providerID) {
        return static_cast<size_t>((providerID >> 16) & 0xfff);
    }

    // A provider's threshold and its plug-in's default; -1 for none, and for a
    // provider beyond the arrays (slot 255 and above). [any thread]
    int ThresholdOf(uint64_t providerID) const {
        const size_t slot = SlotOf(providerID);
        if (slot >= LogLevelArraySize) return -1;
        return logLevels[slot].load();
    }
    int DefaultOf(uint64_t providerID) const {
        const size_t slot = SlotOf(providerID);
        if (slot >= LogLevelArraySize) return -1;
        return defaultLogLevels[slot].load();
    }

    // The same by slot, which must be below LogLevelArraySize. [any thread]
    int Threshold(size_t slot) const { return logLevels[slot].load(); }
    int Default(size_t slot) const { return defaultLogLevels[slot].load(); }
    void SetThreshold(size_t slot, int8_t level) { logLevels[slot].store(level); }

    // A plug-in's own default, reported by its Load: also its threshold while
    // the configuration has set none. [main thread]
    void SetPluginDefault(size_t slot, int8_t level) {
        defaultLogLevels[slot].store(level);
        if (logLevels[slot].load() == -1) logLevels[slot].store(level);
    }

    // [any thread, atomic]
    std::atomic<int8_t> logLevels[LogLevelArraySize];
    // [any thread, atomic]
    std::atomic<int8_t> defaultLogLevels[LogLevelArraySize];
};
