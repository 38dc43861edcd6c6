// The parent packet loop: every whole packet held in the receive buffer is
// handled in order, then the unfinished rest is moved to the front. Runs on the
// I/O thread, and over raw bytes in tests.
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/dvrcore.h"
#include "diagnostics/metrics.h"
#include "logging/log.h"
#include "parentlink/packet_header.h"
#include "parentlink/split_fields.h"
#include "plugins/ioctl_call.h"

namespace {

// Stores the parent's file name, version and background flag and ends the
// start-up wait.
void StoreIdentity(dvrcore& core, const uint8_t* body, size_t length) {
    const std::vector<std::string> fields =
        SplitFields(reinterpret_cast<const char*>(body), length, '\0');
    {
        std::lock_guard<std::mutex> lock(core.queue.queueLock);
        if (fields.size() >= 3) core.backgroundFlag = fields[2] == "Background:true";
        if (fields.size() >= 2) core.parentVersion = fields[1];
        core.parentFilename = fields[0];
        core.identityReceived = true;
    }
    core.queue.queueCondition.notify_one();
}

// Hands the packet, in place, to the IOCTL entry of the first plug-in with the
// slot index of its target; dropped silently when there is none.
void ForwardPacket(dvrcore& core, uint8_t* packet, const _ParentPacketHeader& header) {
    const unsigned slot = DVRCORE_TARGET_SLOT(header.target);
    DvrcorePluginEntry ioctl = nullptr;
    std::string filename;
    uint32_t diagnosticsId = diagnostics::NoPlugin;
    {
        // Not held during the call: the plug-in may send events that need it.
        std::shared_lock<std::shared_mutex> lock(core.pluginListLock);
        for (const PLUGININFO& plugin : core.plugins) {
            if (DVRCORE_SLOT_INDEX(plugin.systemID()) != slot) continue;
            ioctl = plugin.IOCTL;
            filename = plugin.Filename;
            diagnosticsId = plugin.diagnosticsId;
            break;
        }
    }
    if (ioctl == nullptr) return;
    metrics::CountFromParent(diagnosticsId, header.length);

    IoctlCall call(IOCTL_IPC, static_cast<int32_t>(header.length), packet);
    _IoctlParmsIn& in = call.in;
    _IoctlParmsOut& out = call.out;
    int32_t result = 0;
    {
        diagnostics::CallScope scope(diagnosticsId, diagnostics::CallEntry::ParentPacketIoctl);
        result = ioctl(&in, &out);
    }
    if (result != 0 || out.error != 0) {
        CORE_LOG(0, "plugin %s ipc ioctl returned %d error %d", filename.c_str(), result,
                 out.error);
    }
}

} // namespace

void dvrcore::ProcessReceivedPackets() {
    size_t offset = 0;
    while (receiveCount - offset >= sizeof(_ParentPacketHeader)) {
        uint8_t* packet = receiveBuffer + offset;
        const _ParentPacketHeader header = ReadPacketHeader(packet);
        if (!PacketLengthValid(header.length)) {
            // Nothing held can be trusted to start a packet any more.
            CORE_LOG(50, "bad ipc packet length");
            receiveCount = 0;
            return;
        }
        if (receiveCount - offset < header.length) break; // the rest is still to come

        if (header.command == IPC_STOP) {
            RequestStop();
        } else if (header.command == IPC_IDENTITY && header.length > sizeof header) {
            StoreIdentity(*this, packet + sizeof header, header.length - sizeof header);
        } else {
            ForwardPacket(*this, packet, header);
        }
        offset += header.length;
    }
    if (offset == 0) return;
    // One move for all packets handled, not one per packet.
    receiveCount -= offset;
    std::memmove(receiveBuffer, receiveBuffer + offset, receiveCount);
}
