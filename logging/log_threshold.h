#pragma once

#include <cstdint>

class dvrcore;

// The provider's threshold in the core's level array; -1 for none (also for
// slot indexes beyond the array).
int LogThreshold(const dvrcore& core, uint64_t providerID);
