// Threshold rows ("Plugin" elements) of the core document and of configuration
// documents.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tinyxml.h>

// Reads "ID" and "LogLevel"; false when either is missing or not an integer.
inline bool ReadThresholdRow(const TiXmlElement& row, int* id, int* level) {
    return row.QueryIntAttribute("ID", id) == TIXML_SUCCESS &&
           row.QueryIntAttribute("LogLevel", level) == TIXML_SUCCESS;
}

// The level-array slot of a provider ID written as a signed 32-bit number.
inline size_t ThresholdSlot(int id) {
    return static_cast<size_t>((static_cast<uint32_t>(id) >> 16) & 0xfff);
}

// -1 (none) to 100.
inline bool IsThreshold(int level) {
    return level >= -1 && level <= 100;
}
