// Reading the 16-byte header of a parent packet from raw bytes.
#pragma once

#include <cstdint>
#include <cstring>

#include "dvrcore_plugin.h"

// The header is little-endian, like the host; memcpy because packets after the
// first of a receive need not be aligned.
inline _ParentPacketHeader ReadPacketHeader(const uint8_t* bytes) {
    _ParentPacketHeader header;
    std::memcpy(&header, bytes, sizeof header);
    return header;
}

inline bool PacketLengthValid(uint32_t length) {
    return length >= DVRCORE_PACKET_MIN && length <= DVRCORE_PACKET_MAX;
}
