// The provider-name map: written on the main thread while plug-ins load, read by
// the console sink on any thread.
#include "plugins/provider_names.h"

#include <cstring>
#include <new>

#include "core/dvrcore.h"
#include "logging/log.h"

std::string FindProviderName(ProviderNamesView names, uint64_t providerID) {
    std::shared_lock<std::shared_mutex> lock(names.lock);
    auto it = names.names.find(providerID);
    return it == names.names.end() ? "?" : it->second;
}

std::string dvrcore::ProviderName(uint64_t providerID) {
    return FindProviderName({providerNames, providerNamesLock}, providerID);
}

void dvrcore::SetProviderName(uint64_t providerID, const std::string& name) {
    try {
        std::unique_lock<std::shared_mutex> lock(providerNamesLock);
        providerNames[providerID] = name;
    } catch (const std::bad_alloc& e) {
        // The provider keeps the name it had ("?" when none): its lines still
        // show, and loading goes on. Logged once the lock is free, since the
        // console sink takes it too.
        CORE_LOG(100, "failed to name provider %08lX: %s", static_cast<unsigned long>(providerID),
                 e.what());
    }
}

void CopyProviderName(ProviderNamesView names, uint64_t providerID, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return;
    std::shared_lock<std::shared_mutex> lock(names.lock);
    const auto it = names.names.find(providerID);
    const char* name = it == names.names.end() ? "?" : it->second.c_str();
    // A name may hold a NUL of its own; the line shows it only up to there anyway.
    const size_t length = strnlen(name, size - 1);
    std::memcpy(buffer, name, length);
    buffer[length] = '\0';
}
