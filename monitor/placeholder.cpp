// Placeholder definitions until the monitor lands.
#include "core/dvrcore.h"

MonitorReadings SystemMonitorReadings() { return {}; }
void dvrcore::MonitorTick(const boost::system::error_code&) {}
void dvrcore::SetMemoryLow(bool) {}
void dvrcore::ArmMonitor() {}
