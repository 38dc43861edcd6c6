// Provider names for console lines, read without allocating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

// The provider-name map with the lock that guards it. The core keeps the two
// apart (the map among the members the system defines, the lock after them);
// code that reads only the names takes them as this pair.
struct ProviderNamesView {
    const std::map<uint64_t, std::string>& names;
    std::shared_mutex& lock;
};

// The provider's name, "?" when it has none. Takes the lock shared.
std::string FindProviderName(ProviderNamesView names, uint64_t providerID);

// Copies the provider's name ("?" when it has none) into `buffer`, cut to
// size - 1 bytes and NUL-terminated. Takes the names lock shared and allocates
// nothing, so a console line costs no allocation whatever the name's length.
void CopyProviderName(ProviderNamesView names, uint64_t providerID, char* buffer, size_t size);
