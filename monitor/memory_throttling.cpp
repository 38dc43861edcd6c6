// The throttling state: switched on by the first low reading, off again only by
// the first reading within the limit that comes a full hold time after the last
// low one, so that allocation hovering around the limit does not flap.
#include "core/dvrcore.h"
#include "logging/log.h"
#include "monitor/monitor_clock.h"

#include <limits>

namespace {

constexpr int64_t ThrottlingHoldNs = 60'000'000'000;
constexpr int64_t NoLowMemory = std::numeric_limits<int64_t>::max();

} // namespace

void dvrcore::SetMemoryLow(bool low) {
    const int64_t t = Now();
    // The router's stream gate follows every reading at once.
    throttlingActive = low;
    if (low) {
        if (lowMemoryTime == NoLowMemory) {
            CORE_LOG(50, "available system memory is low, throttling video");
            ReportThrottling();
        }
        lowMemoryTime = t;
        return;
    }
    if (lowMemoryTime == NoLowMemory) return;
    if (SteadyElapsed(t, lowMemoryTime) < ThrottlingHoldNs) return;
    CORE_LOG(50, "available system memory ok, not throttling video");
    ReportThrottling();
    lowMemoryTime = NoLowMemory;
}
