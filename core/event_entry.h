// The core's event entry, apart from the core object: the log call (CORE_LOG)
// and code that only sends events need this, not the whole object.
#pragma once

#include <cstdint>

#include "dvrcore_plugin.h"

// The event entry handed to plug-ins: forwards to PluginEvent of the live core.
// A plug-in thread may outlive Unload (the resident library stays mapped, a
// thread may be left running) and call it while the core is being destroyed or
// after: from the start of the destructor on it answers `result` 1 and touches no
// core state (a packet for the parent is freed, as the core owns it), and the
// destructor waits for the calls already inside the router. What it reads to
// decide is process-wide, never part of the object.
int32_t CoreEventEntry(_EventParmsIn* in, _EventParmsOut* out);
