// The one clock of a check: CLOCK_MONOTONIC in nanoseconds, the clock the
// witnesses stamp their records with, so that both sides' times compare.
#pragma once

#include <time.h>

#include <cstdint>

namespace check_plugin {

inline int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace check_plugin
