// Steady-clock arithmetic of the monitor. The clock is virtual (tests drive a
// fake one), so differences saturate instead of overflowing.
#pragma once

#include <cstdint>
#include <limits>

// now - since, kept within the range of int64_t.
inline int64_t SteadyElapsed(int64_t now, int64_t since) {
    int64_t elapsed = 0;
    if (!__builtin_sub_overflow(now, since, &elapsed)) return elapsed;
    return now > since ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}
