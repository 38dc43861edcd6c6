// Splitting a byte range at a separator byte, as the parent's identity packet needs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The pieces between separator bytes, in order, empty pieces included: no
// separator gives one piece, an empty range one empty piece, a separator at the
// end an empty last piece.
std::vector<std::string> SplitFields(const char* bytes, size_t length, char separator);
