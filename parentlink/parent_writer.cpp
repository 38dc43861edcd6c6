// The parent-link writer: packets from plug-ins, sent unchanged one after the
// other, each in messages of at most 65,536 bytes. Runs on the I/O thread only.
#include <algorithm>
#include <cstdlib>

#include "core/dvrcore.h"

namespace {

// Sends the next part of the front packet as one message.
void SendNextPart(dvrcore& core) {
    const OutgoingPacket& packet = core.outgoingPackets.front();
    const uint64_t left = static_cast<uint64_t>(packet.length) - core.sendProgress;
    const size_t size = static_cast<size_t>(std::min<uint64_t>(DVRCORE_PACKET_MAX, left));
    const auto* start = static_cast<const uint8_t*>(packet.buffer) + core.sendProgress;
    core.parentSocket.async_send(boost::asio::buffer(start, size), 0,
                                 [&core](const boost::system::error_code& error, size_t bytes) {
                                     core.OnPacketSent(error, bytes);
                                 });
}

} // namespace

void dvrcore::QueuePacket(void* buffer, int64_t length) {
    if (length < 0) {
        // Never sent: there is no such size to send.
        std::free(buffer);
        return;
    }
    outgoingPackets.push_back(OutgoingPacket{buffer, length});
    // With more than one entry a send is in progress, or sending has stalled.
    if (outgoingPackets.size() == 1) SendNextPacket();
}

void dvrcore::SendNextPacket() {
    if (outgoingPackets.empty() || !parentSocket.is_open()) return;
    sendProgress = 0;
    SendNextPart(*this);
}

void dvrcore::OnPacketSent(const boost::system::error_code& error, size_t bytes) {
    if (outgoingPackets.empty()) return;
    sendProgress += bytes;
    const OutgoingPacket& packet = outgoingPackets.front();
    if (!error && bytes != 0 && sendProgress < static_cast<uint64_t>(packet.length)) {
        SendNextPart(*this);
        return;
    }
    std::free(packet.buffer);
    outgoingPackets.pop_front();
    // After an error the rest stays queued until shut-down.
    if (!error) SendNextPacket();
}
