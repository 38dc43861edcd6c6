// LoadPlugins: the ordered candidates become the plug-in list.
#include <algorithm>
#include <cctype>
#include <dlfcn.h>

#include <boost/filesystem/path.hpp>

#include "core/dvrcore.h"
#include "logging/log.h"
#include "plugins/load_messages.h"
#include "plugins/plugin_discovery.h"
#include "plugins/plugin_list.h"
#include "plugins/plugin_loading.h"
#include "plugins/plugin_trust.h"
#include "plugins/provider_names.h"

namespace {

// PLUGININFO has no destructor that closes the handle, so each refusal in LoadBoundPlugin has to
// come through here. A null handle, as in-process entries have, is skipped.
void CloseLibrary(PLUGININFO& record) {
    if (record.library != nullptr) dlclose(record.library);
    record.library = nullptr;
}

DvrcorePluginEntry Symbol(void* library, const char* name) {
    // The loader hands out data pointers; entries are functions of one known form.
    return reinterpret_cast<DvrcorePluginEntry>(dlsym(library, name));
}

void BindEntries(PLUGININFO& record) {
// The same word names the member and the exported symbol: Load becomes record.Load =
// Symbol(record.library, "Load"). An entry the library lacks stays null, and only a null Load
// leads to a refusal.
#define DVRCORE_BIND_ENTRY(name) record.name = Symbol(record.library, #name);
    DVRCORE_ENTRY_POINTS(DVRCORE_BIND_ENTRY)
#undef DVRCORE_BIND_ENTRY
}

bool IdentityTaken(ProviderNamesView names, uint64_t systemID) {
    // The core's own identity is refused even where Init has not named it.
    if (systemID == DVRCORE_PROVIDER_ID) return true;
    std::shared_lock<std::shared_mutex> lock(names.lock);
    // A refused plug-in never gets a name in this table, so its identity stays free for a later
    // candidate.
    return names.names.count(systemID) != 0;
}

// Says, after the refusal, which loaded file holds the identity, so that the
// operator knows which two files clash.
void ReportIdentityHolder(PluginListView plugins, ProviderNamesView names, const char* file,
                          uint64_t systemID) {
    const auto id = static_cast<unsigned long>(systemID);
    if (systemID == DVRCORE_PROVIDER_ID) {
        CORE_LOG(50, DVRCORE_MSG_ID_HELD_BY_CORE, file, id);
        return;
    }
    // The name is copied so that the list's lock is released before anything is logged.
    std::string holder;
    {
        std::shared_lock<std::shared_mutex> lock(plugins.lock);
        for (const PLUGININFO& plugin : plugins.list) {
            if (plugin.systemID() != systemID) continue;
            holder = plugin.Filename;
            break;
        }
    }
    if (!holder.empty()) {
        CORE_LOG(50, DVRCORE_MSG_ID_HELD_BY_PLUGIN, file, id, holder.c_str());
    } else {
        // The identity has a name but no listed plug-in carries it, so the name table is the only
        // source left.
        CORE_LOG(50, DVRCORE_MSG_ID_HELD_BY_PROVIDER, file, id,
                 FindProviderName(names, systemID).c_str());
    }
}

// Slot 255 has no entry in the arrays; 0 means "none reported".
void ApplyDefaultLogLevel(LevelTable& levels, unsigned slot, int32_t level) {
    // Values from -1 to 100 except 0 pass, which also keeps the cast to int8_t lossless; 101 or -2
    // leaves the table as it was.
    if (slot >= LogLevelArraySize || level == 0 || level < -1 || level > 100) return;
    levels.SetPluginDefault(slot, static_cast<int8_t>(level));
}

// "Foo.Bar.so" gives "foo.bar": only the last extension goes. The cast to unsigned char is needed
// because tolower is undefined for most negative values.
std::string ProviderNameOf(const std::string& fileName) {
    std::string name = FileNameStem(fileName);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

} // namespace

// All checks come before the level table, the provider names and the list are touched, so a
// refusal has only the library to close. The record is moved from only when it is listed.
bool LoadBoundPlugin(dvrcore& core, PLUGININFO&& record) {
    // Points into the record, so it may not be used once the record has moved into the list.
    const char* file = record.Filename.c_str();
    if (record.Load == nullptr) {
        CloseLibrary(record);
        CORE_LOG(100, DVRCORE_MSG_MISSING_LOAD, file);
        return false;
    }

    _LoadParmsIn in = DvrcoreLoadInit(&core, CoreEventEntry);
    _LoadParmsOut out = DvrcoreLoadResultInit();
    const int64_t started = core.Now();
    int32_t result = 0;
    {
        diagnostics::CallScope call(record.diagnosticsId, diagnostics::CallEntry::Load);
        result = record.Load(&in, &out);
    }
    // Whole milliseconds, rounded down: a difference of 2,500,000 is stored as 2.
    record.loadTimeMs = (core.Now() - started) / 1000000;

    const auto id = static_cast<unsigned long>(out.systemID);
    // Either value alone refuses the plug-in, so a result of 0 with error 5 is still a failure.
    if (result != 0 || out.error != 0) {
        CloseLibrary(record);
        CORE_LOG(100, DVRCORE_MSG_LOAD_FAILED, file, result, out.error);
        return false;
    }
    const ProviderNamesView names{core.providerNames, core.providerNamesLock};
    if (IdentityTaken(names, out.systemID)) {
        CloseLibrary(record);
        CORE_LOG(50, DVRCORE_MSG_ID_TAKEN, file, id);
        ReportIdentityHolder({core.plugins, core.pluginListLock}, names, file, out.systemID);
        return false;
    }
    const unsigned slot = DVRCORE_SLOT_INDEX(out.systemID);
    // Slot 255 still loads, 256 is the first one refused.
    if (slot > 255) {
        CloseLibrary(record);
        CORE_LOG(100, DVRCORE_MSG_SLOT_TOO_HIGH, file, id);
        return false;
    }

    ApplyDefaultLogLevel(core.levelTable, slot, out.logLevelDefault);
    core.SetProviderName(out.systemID, ProviderNameOf(record.Filename));
    // Must precede wantsWorker(), which reads this copy, as do systemID() and the subscription
    // masks later.
    record.loadResult = out;
    diagnostics::SetPluginIdentity(record.diagnosticsId, out.systemID);
    diagnostics::SetPluginLoaded(record.diagnosticsId, true);
    // The worker may already be running before the plug-in is listed. Moving the record afterwards
    // is fine, since the thread took only the entry address and the diagnostics number.
    if (record.wantsWorker()) core.ProvideWorkerThread(record);

    std::unique_lock<std::shared_mutex> lock(core.pluginListLock);
    // This identity goes to the front however late it loads: [A, B] becomes [first, A, B].
    // OpenPlugins follows that order.
    if (out.systemID == DVRCORE_FIRST_PLUGIN_ID && !core.plugins.empty()) {
        core.plugins.insert(core.plugins.begin(), std::move(record));
    } else {
        core.plugins.push_back(std::move(record));
    }
    return true;
}

bool dvrcore::LoadPlugins() {
    const boost::filesystem::path installDir = boost::filesystem::path(exePath).parent_path();
    std::vector<std::string> candidates;
    ScanForPlugins(installDir / "plugins", PluginExtension, candidates);
    ScanForPlugins(installDir / "protected-plugins", PluginExtension, candidates);
    // Both folders are sorted as one sequence, so a marked path in protected-plugins loads before
    // an unmarked one in plugins.
    SortPluginPaths(candidates);
    {
        // Room for every candidate now: a plug-in whose Load has run must never
        // be lost because its record could not be added to the list.
        std::unique_lock<std::shared_mutex> lock(pluginListLock);
        plugins.reserve(plugins.size() + candidates.size());
    }

    for (const std::string& candidate : candidates) {
        const std::string fileName = boost::filesystem::path(candidate).filename().string();
        // Its code would run with the core's privileges: only from trusted files.
        if (!AdmitPluginCandidate(loadFailures, candidate, fileName)) continue;
        // RTLD_NOW makes unresolved functions fail here instead of at a first call; RTLD_LOCAL
        // keeps equally named entries of different plug-ins apart.
        void* library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            // Reading dlerror also clears it, so it is called once and its text copied.
            const char* reason = dlerror();
            const std::string text = reason != nullptr ? reason : "";
            CORE_LOG(100, DVRCORE_MSG_CANNOT_OPEN, fileName.c_str(), text.c_str());
            loadFailures[fileName] = text;
            continue;
        }
        PLUGININFO record;
        record.library = library;
        record.Filename = fileName;
        // Registered before Load runs, because the call scope around Load needs this number.
        record.diagnosticsId = diagnostics::RegisterPlugin(fileName.c_str());
        CORE_LOG(0, "Core: Loaded plugin: %s", fileName.c_str());
        BindEntries(record);
        // The result can be ignored: a refusal has already been logged and its library closed, and
        // the next candidate follows.
        LoadBoundPlugin(*this, std::move(record));
    }
    return !plugins.empty();
}
