// Placeholder definitions until the plug-in host lands.
#include "core/dvrcore.h"

bool dvrcore::LoadPlugins() { return false; }
void dvrcore::ProvideWorkerThread(PLUGININFO&) {}
void dvrcore::StartAsyncReader(PLUGININFO&) {}
bool dvrcore::OpenPlugins() { return true; }
bool dvrcore::ClosePlugins() { return true; }
// Only drops the records; no Unload entry is called and no library is closed.
bool dvrcore::UnloadPlugins() {
    plugins.clear();
    return true;
}
// An identity without a name gives "?". The text is returned as a copy, so it outlives the lock.
std::string dvrcore::ProviderName(uint64_t providerID) {
    std::shared_lock<std::shared_mutex> lock(providerNamesLock);
    auto it = providerNames.find(providerID);
    return it == providerNames.end() ? "?" : it->second;
}
// A second call for the same identity replaces the earlier name.
void dvrcore::SetProviderName(uint64_t providerID, const std::string& name) {
    std::unique_lock<std::shared_mutex> lock(providerNamesLock);
    providerNames[providerID] = name;
}
