// Helpers of the soak and fault tests: the soak plug-ins' counts, the packets they
// exchange with the parent, the core's memory and console lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core_fixture.h"
#include "dvrcore_plugin.h"

namespace soak {

// Packets between the parent and the soak source (see tests/plugins/soak_plugin.c).
constexpr uint32_t kSourceTarget = 0x71u << 20;
constexpr uint32_t kTraffic = 0x300, kQuiesce = 0x301, kBurst = 0x302, kConfigure = 0x303;
constexpr uint32_t kSourceTraffic = 0x400, kSourceQuiet = 0x401, kSourceStatus = 0x402;

// A core document that sets the core's own threshold to 0, so that detail lines
// (the leak report among them) reach the console.
inline const char* const kCoreDetailLogging =
    "<?xml ?><Zuvo Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\"/><Modules>"
    "<Module ID=\"-2147483648\" Name=\"Core\" Version=\"0\"><Plugin ID=\"-2147483648\" "
    "LogLevel=\"0\" LogLevelDefault=\"25\"/></Module></Modules></Zuvo>";

// "key value" lines a soak plug-in wrote at Unload; empty when it never did.
inline std::map<std::string, uint64_t> Counts(const CoreInstall& install, const std::string& name) {
    std::map<std::string, uint64_t> counts;
    std::istringstream lines(install.ReadWorkFile(name + ".soak"));
    std::string key;
    uint64_t value = 0;
    while (lines >> key >> value) counts[key] = value;
    return counts;
}

inline std::string Body(const void* bytes, size_t size) {
    return std::string(static_cast<const char*>(bytes), size);
}

inline uint32_t CommandOf(const std::string& packet) {
    uint32_t command = 0;
    if (packet.size() >= 16) std::memcpy(&command, packet.data() + 8, 4);
    return command;
}

// The core's resident memory in KiB, 0 once the process is gone.
inline uint64_t ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// Occurrences of `needle` in `text`.
inline size_t Occurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// Sanitizer builds keep freed memory aside for a while; a small quarantine keeps
// the core's memory figures meaningful. Set before the core starts (it inherits
// the environment).
inline void LimitSanitizerQuarantine() {
#if defined(__SANITIZE_ADDRESS__)
    std::string options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS",
           (options + ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64").c_str(), 1);
#endif
}

// The soak source's own identity (slot 0x71), as the status document writes it.
constexpr int32_t kSourceID = 0x00710000;

// Asks the source to send a configuration update that sets `id`'s threshold.
inline bool Configure(CoreProcess& core, int32_t level, int32_t id = kSourceID) {
    const int32_t values[2] = {id, level};
    return core.SendPacket(kSourceTarget, kConfigure, Body(values, sizeof values));
}

// Waits for a status document, relayed by a source built with SOAK_REPORT_STATUS,
// in which the source's own row carries `level`. The core saves the document
// before it sends it.
inline bool WaitForSourceStatus(CoreProcess& core, int level, int timeoutMs) {
    const std::string row = "ID=\"" + std::to_string(kSourceID) + "\"";
    const std::string wanted = "LogLevel=\"" + std::to_string(level) + "\"";
    return WaitUntil(
        [&] {
            std::string packet;
            while (core.ReceivePacket(&packet, 0)) {
                if (CommandOf(packet) != kSourceStatus) continue;
                const size_t at = packet.find(row);
                if (at == std::string::npos) continue;
                const size_t end = packet.find("/>", at);
                if (packet.substr(at, end - at).find(wanted) != std::string::npos) return true;
            }
            return false;
        },
        timeoutMs);
}

inline bool SanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

} // namespace soak
