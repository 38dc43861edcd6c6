// The records of one call of a plug-in's IOCTL entry, filled as the core fills
// them for every code: sizes, versions, the code on both sides, the request.
#pragma once

#include <cstdint>

#include "dvrcore_plugin.h"

struct IoctlCall {
    _IoctlParmsIn in;
    _IoctlParmsOut out;

    // IOCTL_WORKER's request block is only its 8-byte head.
    IoctlCall(uint32_t code, int32_t length, void* data)
        : in(DvrcoreIoctlInit(code, data, length)), out(DvrcoreIoctlResultInit(code)) {}
};
