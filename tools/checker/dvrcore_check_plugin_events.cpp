/*
 * Turns the subscription masks that Load reported into a list of events to send. For each class
 * with a mask it works backwards from the mask to event flags, once per delivery path, and plans
 * the event if the key computed from those flags lies inside the mask.
 */
#include "tools/checker/dvrcore_check_plugin_events.h"

#include "events/subscription_keys.h"

namespace check_plugin {

namespace {

constexpr uint64_t kClassBits[DVRCORE_SUBSCRIPTION_CLASSES] = DVRCORE_CLASS_BITS;
constexpr int kLogClass = 6;

} // namespace

// Example: mask 0x2000001 has bits 0 and 25. Bit 0 stays, bit 25 moves to flags bit 24, and the
// result is 0x1000001.
uint64_t QueuedFlagsFor(uint64_t mask, int classIndex) {
    // Invert the queued key: key bits 25 to 63 come from flags bits 24 to 62.
    uint64_t flags = (mask & 0xFFFFFF) | ((mask >> 25) << 24);
    if (classIndex == kLogClass && (flags & EVENT_FLAG_LOG_MESSAGE) == 0)
        flags &= ~EVENT_FLAG_LEVEL_QUERY;
    return flags;
}

// Example: mask 0x800001 has bits 0 and 23, which gives flags 0x1000001. Bit 63 would land on bit
// 64 and drops out.
uint64_t DirectFlagsFor(uint64_t mask) {
    // Invert the direct key: key bits 23 to 62 come from flags bits 24 to 63.
    return (mask & 0x7FFFFF) | ((mask >> 23) << 24);
}

std::vector<PlannedEvents> PlanEvents(const _LoadParmsOut& load, bool exportsWrite,
                                      bool exportsRead, unsigned count) {
    std::vector<PlannedEvents> plan;
    if (count == 0) return plan;
    for (int k = 0; k < DVRCORE_SUBSCRIPTION_CLASSES; ++k) {
        const uint64_t mask = load.subscriptionMasks[k];
        if (mask == 0) continue;
        // Wanting a path is not enough, its entry must be exported too; a class can get a queued
        // and a direct plan entry.
        if (load.wantsWrite != 0 && exportsWrite) {
            const uint64_t flags = QueuedFlagsFor(mask, k);
            // Whatever the inversion, the key must fall inside the mask.
            if ((QueuedSubscriptionKey(flags) & mask) == QueuedSubscriptionKey(flags))
                plan.push_back({false, k, kClassBits[k], flags, count});
        }
        if (load.wantsReader != 0 && exportsRead) {
            const uint64_t flags = DirectFlagsFor(mask);
            if ((DirectSubscriptionKey(flags) & mask) == DirectSubscriptionKey(flags))
                plan.push_back({true, k, kClassBits[k], flags, count});
        }
    }
    return plan;
}

std::string ClassName(int classIndex) {
    static const char* const names[DVRCORE_SUBSCRIPTION_CLASSES] = {
        "EVENT_CLASS_0", "EVENT_CLASS_1", "EVENT_CLASS_2", "EVENT_CLASS_3", "EVENT_CLASS_4",
        "EVENT_CLASS_5", "EVENT_LOG",     "EVENT_CLASS_7", "EVENT_CLASS_8"};
    if (classIndex < 0 || classIndex >= DVRCORE_SUBSCRIPTION_CLASSES) return "?";
    return "class " + std::to_string(classIndex) + " (" + names[classIndex] + ")";
}

} // namespace check_plugin
