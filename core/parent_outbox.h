// Packets for the parent handed over by plug-in threads, waiting for the I/O
// thread. One job is posted for all that arrive before it runs, so a busy writer
// is not woken once per packet. The router (events/) hands packets over, the
// writer (parentlink/) takes them, the metrics (diagnostics/) count them. The
// fields stay public for the in-process tests; the core's own code goes through
// the operations below, each of which takes the mutex once and alone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "diagnostics/plugin_calls.h"

// One packet waiting for the parent link; the buffer came from malloc.
struct OutgoingPacket {
    void* buffer;
    int64_t length;
    // The plug-in that sent it, where known: named when its send stalls the writer.
    uint32_t source = diagnostics::NoPlugin;
};

struct ParentOutbox {
    // Appends a packet; the outbox owns its buffer from here on. Returns true
    // when no job to take the packets is posted yet: the caller posts one (and
    // gives the packet back with TakeBack when it cannot). Throws
    // std::bad_alloc, and keeps nothing, when there is no room for the entry.
    // [any thread] takes mutex.
    bool Hand(const OutgoingPacket& packet) {
        std::lock_guard<std::mutex> lock(mutex);
        packets.push_back(packet);
        const bool post = !jobPosted;
        jobPosted = true;
        return post;
    }
    // Takes back a packet whose job could not be posted; the caller owns its
    // buffer again. The other packets there go with the job of the next packet.
    // [any thread] takes mutex.
    void TakeBack(void* buffer) {
        std::lock_guard<std::mutex> lock(mutex);
        jobPosted = false;
        const auto found =
            std::find_if(packets.begin(), packets.end(),
                         [buffer](const OutgoingPacket& p) { return p.buffer == buffer; });
        if (found != packets.end()) packets.erase(found);
    }
    // Every packet handed over, in order; the next one handed over posts a job
    // again. [I/O thread] takes mutex.
    std::vector<OutgoingPacket> TakeAll() {
        std::vector<OutgoingPacket> taken;
        std::lock_guard<std::mutex> lock(mutex);
        taken.swap(packets);
        jobPosted = false;
        return taken;
    }
    // Packets handed over and not yet taken. [any thread] takes mutex.
    size_t Waiting() {
        std::lock_guard<std::mutex> lock(mutex);
        return packets.size();
    }
    // Whether a job to take the packets is posted and has not run yet.
    // [any thread] takes mutex.
    bool JobPosted() {
        std::lock_guard<std::mutex> lock(mutex);
        return jobPosted;
    }
    // Frees the packets no job took. [main thread] in the core's destructor,
    // when no other thread hands packets over any more.
    void FreeAll() {
        for (OutgoingPacket& packet : packets) std::free(packet.buffer);
        packets.clear();
    }

    std::mutex mutex; // [any thread] guards the two below
    std::vector<OutgoingPacket> packets;
    bool jobPosted = false;
};
