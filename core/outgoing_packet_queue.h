// The packets the parent-link writer has taken from the outbox, in the order it
// sends them, and how far the front one has been sent. The writer (parentlink/)
// appends, sends parts and finishes them; shut-down (core/) frees what is left;
// the metrics (diagnostics/) count the packets. Touched on the I/O thread only
// (and by shut-down once the I/O thread has ended), so there is no lock. The
// fields stay public for the in-process tests; the core's own code goes through
// the operations below.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>

#include "core/parent_outbox.h"
#include "dvrcore_plugin.h"

struct OutgoingPacketQueue {
    // One message's worth of the front packet.
    struct Part {
        const uint8_t* start;
        size_t size;
    };

    // What the writer does after a send operation completed.
    enum class Next {
        Nothing,    // nothing was queued: a completion left over from before
        SamePacket, // the next part of the front packet
        NextPacket, // the front packet is done; the next one, if any, starts
        Failed,     // the send failed: the packet is dropped and nothing more is sent
    };
    struct Finished {
        Next next;
        // The plug-in whose packet was finished (for the stall line).
        uint32_t source;
    };

    // Appends a packet; the queue owns its buffer from here on. True when it is
    // the only one, so that no send is in progress and the writer starts it.
    // Throws std::bad_alloc, and keeps nothing, when there is no room.
    bool Append(const OutgoingPacket& packet) {
        packets.push_back(packet);
        return packets.size() == 1;
    }

    // Sending of the front packet starts again from its first byte.
    void Restart() { progress = 0; }

    // The next part of the front packet, which must exist: at most one message.
    Part NextPart() const {
        const OutgoingPacket& packet = packets.front();
        const uint64_t left = static_cast<uint64_t>(packet.length) - progress;
        return Part{static_cast<const uint8_t*>(packet.buffer) + progress,
                    static_cast<size_t>(std::min<uint64_t>(DVRCORE_PACKET_MAX, left))};
    }

    // The messages the writer may hand the socket in one call, at most `most`
    // (at least 1) of them written to `parts`: the next part of the front packet
    // and, when that part ends it, the whole packets behind it that are one
    // message each. Each stays a message of its own; the front packet must exist.
    size_t NextParts(Part* parts, size_t most) const {
        parts[0] = NextPart();
        const OutgoingPacket& front = packets.front();
        if (progress + parts[0].size != static_cast<uint64_t>(front.length)) return 1;
        size_t count = 1;
        for (auto packet = packets.begin() + 1; packet != packets.end() && count < most;
             ++packet, ++count) {
            if (packet->length > DVRCORE_PACKET_MAX) break;
            parts[count] = Part{static_cast<const uint8_t*>(packet->buffer),
                                static_cast<size_t>(packet->length)};
        }
        return count;
    }

    // Counts `bytes` of a completed send. The front packet is finished (its
    // buffer freed, the entry removed, the progress back at 0) when the send
    // failed, sent nothing, or sent its last byte.
    Finished Finish(bool failed, size_t bytes) {
        if (packets.empty()) return Finished{Next::Nothing, diagnostics::NoPlugin};
        progress += bytes;
        const OutgoingPacket& packet = packets.front();
        if (!failed && bytes != 0 && progress < static_cast<uint64_t>(packet.length)) {
            return Finished{Next::SamePacket, packet.source};
        }
        const uint32_t source = packet.source;
        std::free(packet.buffer);
        packets.pop_front();
        progress = 0; // the next packet starts from its first byte
        return Finished{failed ? Next::Failed : Next::NextPacket, source};
    }

    // Packets queued, the front one (being sent or stalled) included.
    size_t size() const { return packets.size(); }
    bool empty() const { return packets.empty(); }

    // Frees every packet still queued; they are never sent. [main thread] at
    // shut-down, once the I/O thread has ended.
    void FreeAll() {
        for (const OutgoingPacket& packet : packets) std::free(packet.buffer);
        packets.clear();
        progress = 0;
    }

    // [I/O thread]
    std::deque<OutgoingPacket> packets;
    // Bytes of the front packet already written. [I/O thread]
    uint64_t progress = 0;
};
