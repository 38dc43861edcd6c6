/*
 * Scans a proc-style status file line by line for the resident size.
 */
#include "bench_support.h"

#include <fstream>

namespace bench {

long ResidentKiB(const std::string& statusPath) {
    std::ifstream status(statusPath);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    // Also reached when the file cannot be opened, as getline then fails at once.
    return -1;
}

} // namespace bench
