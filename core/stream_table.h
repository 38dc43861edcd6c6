// The stream gate's state: for each provider with a running video stream, the
// continuing events accepted since its last stream start. The router (events/)
// counts and drops streams through the operations below, each of which takes
// the mutex once and alone; the fields stay public for the in-process tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

// Continuing events a stream may carry after each stream start.
constexpr uint64_t MaxContinuingStreamEvents = 766;

struct StreamTable {
    enum class Verdict { Admitted, NotStarted, TooLong, Throttled };

    // Counts one stream event of a provider: a stream start (re)starts its
    // stream, a continuing event needs a running stream with room left. A
    // stream that ran too long, or that memory being low (`throttling`, read
    // after the count under the mutex) drops, is forgotten: it resumes only
    // with the provider's next stream start. Throws std::bad_alloc when a new
    // stream's entry cannot be made. [any thread] takes mutex.
    Verdict Count(uint64_t providerID, bool start, const std::atomic<bool>& throttling) {
        std::lock_guard<std::mutex> lock(mutex);
        auto entry = counts.find(providerID);
        if (entry == counts.end()) {
            if (!start) return Verdict::NotStarted;
            entry = counts.emplace(providerID, 0).first;
        } else if (start) {
            entry->second = 0;
        } else if (entry->second >= MaxContinuingStreamEvents) {
            counts.erase(entry);
            return Verdict::TooLong;
        } else {
            ++entry->second;
        }
        if (throttling) {
            counts.erase(entry);
            return Verdict::Throttled;
        }
        return Verdict::Admitted;
    }
    // Forgets the provider's running stream; its next event must be a stream
    // start. [any thread] takes mutex.
    void Drop(uint64_t providerID) {
        std::lock_guard<std::mutex> lock(mutex);
        counts.erase(providerID);
    }
    // Whether the provider's stream runs. [any thread] takes mutex.
    bool Running(uint64_t providerID) {
        std::lock_guard<std::mutex> lock(mutex);
        return counts.count(providerID) != 0;
    }
    // Whether no stream runs. [any thread] takes mutex.
    bool Empty() {
        std::lock_guard<std::mutex> lock(mutex);
        return counts.empty();
    }
    // Forgets every stream. [any thread] takes mutex.
    void DropAll() {
        std::lock_guard<std::mutex> lock(mutex);
        counts.clear();
    }

    std::mutex mutex; // [any thread] guards counts
    std::map<uint64_t, uint64_t> counts;
};
