#pragma once

#include <cstdint>

struct LevelTable;

// The provider's threshold in the core's level table; -1 for none (also for
// slot indexes beyond the arrays).
int LogThreshold(const LevelTable& levels, uint64_t providerID);
