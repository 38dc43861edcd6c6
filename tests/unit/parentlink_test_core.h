// A core for the parent link's and the identity's tests: log lines captured,
// in-process plug-ins whose IOCTL entries record what they are given.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "capture_core.h"
#include "core/dvrcore.h"

namespace parentlink_test {

using test_support::CapturedLine;
using ParentLinkTestCore = test_support::CaptureCore;

// A parent packet: header (length = 16 + body size) and body.
inline std::string Packet(uint32_t target, uint32_t command, const std::string& body = "",
                          uint32_t reserved = 0) {
    _ParentPacketHeader header{static_cast<uint32_t>(sizeof header + body.size()), target, command,
                               reserved};
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    return bytes + body;
}

// A header that announces `length` bytes, whatever follows it.
inline std::string Header(uint32_t length, uint32_t target, uint32_t command) {
    _ParentPacketHeader header{length, target, command, 0};
    return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

// Target field naming a slot index.
constexpr uint32_t TargetOfSlot(unsigned slot, uint32_t low = 0) {
    return (slot << 20) | low;
}
// A systemID in that slot.
constexpr uint64_t SystemIDOfSlot(unsigned slot) {
    return uint64_t{slot} << 16;
}

// What one IOCTL call received.
struct IoctlCall {
    std::string plugin; // which test entry was called
    _IoctlParmsIn in;
    _IoctlParmsOut out;
    std::string packet; // the bytes at request.data, request.length of them
};

// Shared by the test entries below (plain function pointers cannot carry state).
struct IoctlRecorder {
    std::mutex mutex;
    std::vector<IoctlCall> calls;
    int32_t result = 0; // what the entries return
    int32_t error = 0;  // what they put in out->error

    void Reset() {
        std::lock_guard<std::mutex> lock(mutex);
        calls.clear();
        result = 0;
        error = 0;
    }
    std::vector<IoctlCall> Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    int32_t Record(const char* plugin, void* inRecord, void* outRecord) {
        std::lock_guard<std::mutex> lock(mutex);
        IoctlCall call{plugin, {}, {}, {}};
        std::memcpy(&call.in, inRecord, sizeof call.in);
        std::memcpy(&call.out, outRecord, sizeof call.out);
        if (call.in.request.data != nullptr && call.in.request.length > 0) {
            call.packet.assign(static_cast<const char*>(call.in.request.data),
                               static_cast<size_t>(call.in.request.length));
        }
        calls.push_back(call);
        static_cast<_IoctlParmsOut*>(outRecord)->error = error;
        return result;
    }
};

inline IoctlRecorder& Recorder() {
    static IoctlRecorder recorder;
    return recorder;
}

inline int32_t IoctlA(void* in, void* out) {
    return Recorder().Record("a", in, out);
}
inline int32_t IoctlB(void* in, void* out) {
    return Recorder().Record("b", in, out);
}

inline PLUGININFO TestPlugin(const std::string& filename, uint64_t systemID,
                             DvrcorePluginEntry ioctl) {
    PLUGININFO plugin;
    plugin.Filename = filename;
    plugin.loadResult.systemID = systemID;
    plugin.IOCTL = ioctl;
    return plugin;
}

} // namespace parentlink_test
