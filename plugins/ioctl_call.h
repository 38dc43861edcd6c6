// The records of one call of a plug-in's IOCTL entry, filled as the core fills
// them for every code: sizes, versions, the code on both sides, the request.
#pragma once

#include <cstdint>

#include "dvrcore_plugin.h"

struct IoctlCall {
    _IoctlParmsIn in{};
    _IoctlParmsOut out{};

    IoctlCall(uint32_t code, int32_t length, void* data,
              uint32_t requestSize = sizeof(_IoctlRequest)) {
        in.size = sizeof in;
        in.version = 1;
        in.code = code;
        in.request.size = requestSize;
        in.request.version = 1;
        in.request.length = length;
        in.request.data = data;
        out.size = sizeof out;
        out.version = 1;
        out.code = code;
        out.result.size = sizeof out.result;
        out.result.version = 1;
    }
};
