// The real outside readings of the monitor: the process allocator, sysinfo,
// uname and the wall clock.
#include "monitor/monitor_readings.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#ifdef DVRCORE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace {

bool AllocatorProperty(const char* name, size_t* value) {
#ifdef DVRCORE_TCMALLOC
    return MallocExtension::instance()->GetNumericProperty(name, value);
#else
    // Without tcmalloc (sanitizer builds bring their own allocator) there are no
    // figures, so the monitor takes no throttling decision.
    (void)name;
    (void)value;
    return false;
#endif
}

bool SystemMemory(uint64_t* totalBytes) {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return false;
    *totalBytes = static_cast<uint64_t>(info.totalram) * static_cast<uint64_t>(info.mem_unit);
    return true;
}

bool MachineName(std::string* machine) {
    struct utsname names {};
    if (uname(&names) != 0) return false;
    *machine = names.machine;
    return true;
}

time_t WallClock() {
    return time(nullptr);
}

} // namespace

MonitorReadings SystemMonitorReadings() {
    MonitorReadings readings;
    readings.allocatorProperty = AllocatorProperty;
    readings.systemMemory = SystemMemory;
    readings.machineName = MachineName;
    readings.wallClock = WallClock;
    return readings;
}
