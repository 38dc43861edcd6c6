// Provider names for console lines, read without allocating.
#pragma once

#include <cstddef>
#include <cstdint>

class dvrcore;

// Copies the provider's name ("?" when it has none) into `buffer`, cut to
// size - 1 bytes and NUL-terminated. Takes the names lock shared and allocates
// nothing, so a console line costs no allocation whatever the name's length.
void CopyProviderName(dvrcore& core, uint64_t providerID, char* buffer, size_t size);
