// Loading one plug-in once its library is open and its entries are bound. Split
// from LoadPlugins so that the checks can be exercised with in-process entries.
#pragma once

#include "core/dvrcore.h"

// Calls Load, refuses the plug-in when Load failed or its identity is taken or
// out of range, records its default log level and name, starts its worker thread
// and lists it. A refused record's library (if any) is closed and Unload is never
// called. Returns true when the plug-in was listed.
bool LoadBoundPlugin(dvrcore& core, PLUGININFO&& record);
