// The parent-link writer: packets from plug-ins, sent unchanged one after the
// other, each in messages of at most 65,536 bytes. Runs on the I/O thread only.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>
#include <vector>

#include "core/dvrcore.h"
#include "diagnostics/plugin_calls.h"
#include "logging/log.h"

namespace {

struct Part {
    const uint8_t* start;
    size_t size;
};

// The next part of the front packet: at most one message.
Part NextPart(const dvrcore& core) {
    const OutgoingPacket& packet = core.outgoingPackets.front();
    const uint64_t left = static_cast<uint64_t>(packet.length) - core.sendProgress;
    return Part{static_cast<const uint8_t*>(packet.buffer) + core.sendProgress,
                static_cast<size_t>(std::min<uint64_t>(DVRCORE_PACKET_MAX, left))};
}

void ReportStall(const boost::system::error_code& error, uint32_t source) {
    char text[128];
    CORE_LOG(100, "halvod ipc send failed: %s, no more packets are sent to halvod",
             error.message(text, sizeof text));
    // Which plug-in's packet it was, so that a packet the parent cannot take is
    // traced to its sender.
    if (source != diagnostics::NoPlugin) {
        CORE_LOG(100, "the packet that could not be sent to halvod came from plugin %s",
                 diagnostics::PluginFilename(source));
    }
}

// Counts a finished send. True when the writer goes on at once with the next
// part or packet; false when it is done, the link is closed or sending stalled.
bool FinishSend(dvrcore& core, const boost::system::error_code& error, size_t bytes) {
    if (core.outgoingPackets.empty()) return false;
    core.sendProgress += bytes;
    const OutgoingPacket& packet = core.outgoingPackets.front();
    if (!error && bytes != 0 && core.sendProgress < static_cast<uint64_t>(packet.length)) {
        return true;
    }
    const uint32_t source = packet.source;
    std::free(packet.buffer);
    core.outgoingPackets.pop_front();
    if (error) {
        // The rest stays queued until shut-down, and so does every later packet:
        // the writer has stalled for good, which is said once, here.
        if (!core.outgoingPackets.empty()) ReportStall(error, source);
        return false;
    }
    if (core.outgoingPackets.empty() || !core.parentSocket.is_open()) return false;
    core.sendProgress = 0;
    return true;
}

// Sends parts while the socket takes them at once; the first part it cannot take
// now goes through the I/O service, which completes it when there is room.
// Each part is sent only after the previous one completed, as before; the loop
// saves a round through the I/O service per message.
void SendParts(dvrcore& core) {
    for (;;) {
        const Part part = NextPart(core);
        ssize_t sent;
        do {
            sent = send(core.parentSocket.native_handle(), part.start, part.size,
                        MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            core.parentSocket.async_send(
                boost::asio::buffer(part.start, part.size), 0,
                [&core](const boost::system::error_code& error, size_t bytes) {
                    core.OnPacketSent(error, bytes);
                });
            return;
        }
        if (sent < 0) {
            // Completed later, like a failed asynchronous send: packets handed
            // over meanwhile are queued first, and stay queued (stalled).
            const boost::system::error_code error(errno, boost::system::system_category());
            boost::asio::post(core.ioService, [&core, error] { core.OnPacketSent(error, 0); });
            return;
        }
        if (!FinishSend(core, {}, static_cast<size_t>(sent))) return;
    }
}

} // namespace

void dvrcore::QueuePacket(void* buffer, int64_t length, uint32_t source) {
    if (length < 0) {
        // Never sent: there is no such size to send.
        std::free(buffer);
        return;
    }
    outgoingPackets.push_back(OutgoingPacket{buffer, length, source});
    // With more than one entry a send is in progress, or sending has stalled.
    if (outgoingPackets.size() == 1) SendNextPacket();
}

void dvrcore::TakeParentOutbox() {
    for (const OutgoingPacket& packet : parentOutbox.TakeAll())
        QueuePacket(packet.buffer, packet.length, packet.source);
}

void dvrcore::SendNextPacket() {
    if (outgoingPackets.empty() || !parentSocket.is_open()) return;
    sendProgress = 0;
    SendParts(*this);
}

void dvrcore::OnPacketSent(const boost::system::error_code& error, size_t bytes) {
    if (FinishSend(*this, error, bytes)) SendParts(*this);
}
