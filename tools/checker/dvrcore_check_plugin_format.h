// How the checker writes numbers in its report.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

namespace check_plugin {

// "0x210000"; with `digits`, at least that many ("0x00210000", as the core writes IDs).
inline std::string Hex(uint64_t value, int digits = 0) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%0*" PRIX64, digits, value);
    return text;
}

// "0.012 ms", "12.34 ms": three decimals below a millisecond, since the
// witnesses see microseconds.
inline std::string Milliseconds(int64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, ns < 1000000 ? "%.3f ms" : "%.2f ms",
                  static_cast<double>(ns) / 1e6);
    return text;
}

// "3 s", "0.5 s"
inline std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

} // namespace check_plugin
