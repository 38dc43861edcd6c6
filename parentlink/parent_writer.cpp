// The parent-link writer: packets from plug-ins, sent unchanged one after the
// other, each in messages of at most 65,536 bytes. Runs on the I/O thread only.
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/uio.h>

#include "core/dvrcore.h"
#include "diagnostics/plugin_calls.h"
#include "logging/log.h"

namespace {

// Messages handed to the socket in one call at most.
constexpr size_t MessagesPerCall = 32;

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
bool FinishSend(OutgoingPacketQueue& queue, bool linkOpen, const boost::system::error_code& error,
                size_t bytes) {
    const OutgoingPacketQueue::Finished finished = queue.Finish(static_cast<bool>(error), bytes);
    switch (finished.next) {
    case OutgoingPacketQueue::Next::Nothing:
        return false;
    case OutgoingPacketQueue::Next::SamePacket:
        return true;
    case OutgoingPacketQueue::Next::Failed:
        // The rest stays queued until shut-down, and so does every later packet:
        // the writer has stalled for good, which is said once, here.
        if (!queue.empty()) ReportStall(error, finished.source);
        return false;
    case OutgoingPacketQueue::Next::NextPacket:
        break;
    }
    return !queue.empty() && linkOpen;
}

// Hands the socket what it takes at once, several messages a call where whole
// packets wait one behind the other; the first message it cannot take now goes
// through the I/O service, which completes it when there is room. Each message
// is still one packet or one part of one (the socket keeps their boundaries),
// and each part goes only after the previous one completed; gathering the calls
// saves a system call per packet, the loop a round through the I/O service.
void SendParts(dvrcore& core) {
    OutgoingPacketQueue& queue = core.outgoingPackets;
    const int descriptor = core.parentSocket.native_handle();
    OutgoingPacketQueue::Part parts[MessagesPerCall];
    for (;;) {
        const size_t count = queue.NextParts(parts, MessagesPerCall);
        const OutgoingPacketQueue::Part& first = parts[0];
        ssize_t sent;
        mmsghdr messages[MessagesPerCall];
        iovec buffers[MessagesPerCall];
        if (count == 1) {
            do {
                sent = send(descriptor, first.start, first.size, MSG_DONTWAIT | MSG_NOSIGNAL);
            } while (sent < 0 && errno == EINTR);
        } else {
            for (size_t i = 0; i < count; ++i) {
                buffers[i] = iovec{const_cast<uint8_t*>(parts[i].start), parts[i].size};
                messages[i] = mmsghdr{};
                messages[i].msg_hdr.msg_iov = &buffers[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            int taken;
            do {
                taken = sendmmsg(descriptor, messages, static_cast<unsigned>(count),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
            } while (taken < 0 && errno == EINTR);
            sent = taken < 0 ? -1 : static_cast<ssize_t>(messages[0].msg_len);
            // Every message after the first that the socket took.
            for (int i = 1; i < taken; ++i) {
                if (!FinishSend(queue, core.parentSocket.is_open(), {},
                                static_cast<size_t>(sent))) {
                    return;
                }
                sent = static_cast<ssize_t>(messages[i].msg_len);
            }
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            core.parentSocket.async_send(
                boost::asio::buffer(first.start, first.size), 0,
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
        if (!FinishSend(queue, core.parentSocket.is_open(), {}, static_cast<size_t>(sent))) {
            return;
        }
    }
}

} // namespace

void dvrcore::QueuePacket(void* buffer, int64_t length, uint32_t source) {
    if (length < 0) {
        // Never sent: there is no such size to send.
        std::free(buffer);
        return;
    }
    // With more than one entry a send is in progress, or sending has stalled.
    if (outgoingPackets.Append(OutgoingPacket{buffer, length, source})) SendNextPacket();
}

void dvrcore::TakeParentOutbox() {
    // All are queued before the first send starts, so that the writer finds
    // them waiting and gives the socket several in one call.
    bool idle = false;
    for (const OutgoingPacket& packet : parentOutbox.TakeAll()) {
        if (packet.length < 0) {
            std::free(packet.buffer); // as QueuePacket: never sent
            continue;
        }
        if (outgoingPackets.Append(packet)) idle = true;
    }
    if (idle) SendNextPacket();
}

void dvrcore::SendNextPacket() {
    if (outgoingPackets.empty() || !parentSocket.is_open()) return;
    outgoingPackets.Restart();
    SendParts(*this);
}

void dvrcore::OnPacketSent(const boost::system::error_code& error, size_t bytes) {
    if (FinishSend(outgoingPackets, parentSocket.is_open(), error, bytes)) SendParts(*this);
}
