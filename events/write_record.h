// The event as a plug-in's Write entry receives it.
#pragma once

#include <cstddef>
#include <cstring>

#include "dvrcore_plugin.h"

// An 8-byte longer head, then bytes 56 to 223 of the event unchanged.
inline _WriteParmsIn MakeWriteRecord(const _EventParmsIn& event) {
    _WriteParmsIn record{};
    record.size = sizeof record;
    record.version = 1;
    record.mode = DVRCORE_WRITE_MODE;
    record.length = event.length;
    record.data = event.data;
    record.providerID = event.providerID;
    record.requestID = event.requestID;
    record.eventType = event.eventType;
    record.flags = event.flags;
    static_assert(sizeof(_WriteParmsIn) - offsetof(_WriteParmsIn, specific0) ==
                  sizeof(_EventParmsIn) - offsetof(_EventParmsIn, specific0));
    std::memcpy(record.specific0, event.specific0,
                sizeof(_EventParmsIn) - offsetof(_EventParmsIn, specific0));
    return record;
}
