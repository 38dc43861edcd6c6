// The provider-name map: written on the main thread while plug-ins load, read by
// the console sink on any thread.
#include "core/dvrcore.h"

std::string dvrcore::ProviderName(uint64_t providerID) {
    std::shared_lock<std::shared_mutex> lock(providerNamesLock);
    auto it = providerNames.find(providerID);
    return it == providerNames.end() ? "?" : it->second;
}

void dvrcore::SetProviderName(uint64_t providerID, const std::string& name) {
    std::unique_lock<std::shared_mutex> lock(providerNamesLock);
    providerNames[providerID] = name;
}
