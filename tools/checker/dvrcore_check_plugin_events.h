// Which events the checker has the head witness send: for every subscription
// class whose mask is not 0, a few events on each delivery path the plug-in asked
// for, with flags whose subscription key is as much of the mask as a key can be.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dvrcore_plugin.h"

namespace check_plugin {

struct PlannedEvents {
    bool direct = false; // direct delivery (Read on event threads), else queued (Write)
    int classIndex = 0;  // 0 to 8
    uint64_t eventType = 0;
    uint64_t flags = 0;
    unsigned count = 0;
};

// flags whose queued key is the mask without bit 24 (no key has it). For
// EVENT_LOG, bit 0 alone would make a level query, which is answered, not
// delivered: it is left out.
uint64_t QueuedFlagsFor(uint64_t mask, int classIndex);
// flags whose direct key is the mask without bit 63 (no key has it).
uint64_t DirectFlagsFor(uint64_t mask);

std::vector<PlannedEvents> PlanEvents(const _LoadParmsOut& load, bool exportsWrite,
                                      bool exportsRead, unsigned count);

// "class 0 (EVENT_CLASS_0)"
std::string ClassName(int classIndex);

} // namespace check_plugin
