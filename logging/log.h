// The core's log call and level queries. Every message is an event sent through
// an event entry, so the router's level filter decides what is printed.
#pragma once

#include <cstdint>

#include "core/event_entry.h"
#include "dvrcore_plugin.h"

void LogMessage(uint64_t providerID, DvrcoreEventEntry entry, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int GetLogLevel(uint64_t providerID, DvrcoreEventEntry entry);
bool IsLogLevelEnabled(uint64_t providerID, DvrcoreEventEntry entry, int level);

// The core's own messages: provider 0x80000000 through the core's event entry.
#define CORE_LOG(level, ...) LogMessage(DVRCORE_PROVIDER_ID, CoreEventEntry, (level), __VA_ARGS__)
