// The outside readings the memory and clock monitor depends on. Tests replace
// them to drive the arithmetic without changing the machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

struct MonitorReadings {
    // An allocator figure by property name; false when the allocator has none.
    std::function<bool(const char* name, size_t* value)> allocatorProperty;
    // Total RAM in bytes (sysinfo total x unit); false when the call fails.
    std::function<bool(uint64_t* totalBytes)> systemMemory;
    // The machine name of uname; false when the call fails.
    std::function<bool(std::string* machine)> machineName;
    // Wall-clock seconds since the epoch.
    std::function<time_t()> wallClock;
};

// The real readings: the process allocator (when it offers figures), sysinfo,
// uname and time.
MonitorReadings SystemMonitorReadings();
