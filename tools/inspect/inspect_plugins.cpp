/*
 * Takes plug-in libraries in load order and works out, for each, whether the core would load it
 * and with which message it would refuse it. The candidates are gathered from the two plug-in
 * folders or passed in by the caller. Each one goes through a path trust check, then a dry run of
 * its Load, then the checks on what Load reported. Those last checks share a map of identities
 * already taken, so the verdict on one plug-in depends on those before it and the order of
 * candidates matters.
 */
#include "tools/inspect/inspect_plugins.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

#include <boost/filesystem/path.hpp>

#include "plugins/load_messages.h"
#include "plugins/plugin_discovery.h"
#include "plugins/plugin_trust.h"
#include "tools/checker/dvrcore_check_plugin_dry_run.h"

namespace inspect {

namespace {

// Formats twice: the first pass only measures, the second writes into a string of that size. The
// first pass uses up `args`, hence the copy. A formatting error gives an empty string.
__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

void Refuse(Plugin& plugin, std::string message) {
    plugin.status = Plugin::Status::Refused;
    plugin.message = std::move(message);
}

// The core's checks on what Load reported, in the core's order. `taken` holds
// the identities of the plug-ins loaded before, with their paths.
void JudgeLoadResult(Plugin& plugin, std::map<uint64_t, std::string>& taken) {
    const char* file = plugin.file.c_str();
    const auto id = static_cast<unsigned long>(plugin.out.systemID);
    if (plugin.result != 0 || plugin.out.error != 0) {
        Refuse(plugin, Format(DVRCORE_MSG_LOAD_FAILED, file, plugin.result, plugin.out.error));
        return;
    }
    const auto earlier = taken.find(plugin.out.systemID);
    // The core's own identity is refused even when no plug-in holds it; `sameAs` then stays unset,
    // as there is no earlier path to name.
    if (plugin.out.systemID == DVRCORE_PROVIDER_ID || earlier != taken.end()) {
        Refuse(plugin, Format(DVRCORE_MSG_ID_TAKEN, file, id));
        if (earlier != taken.end()) plugin.sameAs = earlier->second;
        return;
    }
    if (DVRCORE_SLOT_INDEX(plugin.out.systemID) > 255) {
        Refuse(plugin, Format(DVRCORE_MSG_SLOT_TOO_HIGH, file, id));
        return;
    }
    // Reached only when every check has passed, so a refused plug-in leaves its identity free: if
    // the first of two with the same systemID fails in Load, the second can still be accepted.
    taken.emplace(plugin.out.systemID, plugin.path);
}

} // namespace

bool Faulty(const Plugin& plugin) {
    return plugin.status != Plugin::Status::Loaded;
}

const char* ClassName(int index) {
    static const char* const names[DVRCORE_SUBSCRIPTION_CLASSES] = {
        "EVENT_CLASS_0", "EVENT_CLASS_1", "EVENT_CLASS_2", "EVENT_CLASS_3", "EVENT_CLASS_4",
        "EVENT_CLASS_5", "EVENT_LOG",     "EVENT_CLASS_7", "EVENT_CLASS_8"};
    return index >= 0 && index < DVRCORE_SUBSCRIPTION_CLASSES ? names[index] : "";
}

std::vector<std::string> InstalledCandidates(const std::string& installDir) {
    const boost::filesystem::path folder(installDir);
    std::vector<std::string> candidates;
    ScanForPlugins(folder / "plugins", PluginExtension, candidates);
    ScanForPlugins(folder / "protected-plugins", PluginExtension, candidates);
    SortPluginPaths(candidates);
    return candidates;
}

std::vector<Plugin> InspectCandidates(const std::vector<std::string>& candidates, uid_t coreUser,
                                      const std::string& workdir) {
    std::vector<Plugin> plugins;
    std::map<uint64_t, std::string> taken;
    for (const std::string& candidate : candidates) {
        Plugin plugin;
        // Counts from 1 and includes refused plug-ins, since they are pushed to the list too.
        plugin.position = static_cast<int>(plugins.size()) + 1;
        plugin.path = candidate;
        plugin.file = boost::filesystem::path(candidate).filename().string();
        const char* file = plugin.file.c_str();

        // Comes before the dry run, so a library that fails this check is not opened here.
        const PluginTrust trust = JudgePluginPath(candidate, coreUser);
        if (trust.verdict != PluginTrust::Verdict::Trusted) {
            Refuse(plugin, Format(DVRCORE_MSG_UNTRUSTED, file, PluginTrustReason(trust).c_str()));
            plugins.push_back(std::move(plugin));
            continue;
        }
        // `groupWritable` and `groups` run in parallel: entry i of one belongs to entry i of the
        // other.
        for (size_t i = 0; i < trust.groupWritable.size(); ++i) {
            plugin.warnings.push_back(Format(DVRCORE_MSG_GROUP_WRITABLE, file,
                                             trust.groupWritable[i].c_str(),
                                             static_cast<unsigned>(trust.groups[i])));
        }

        const check_plugin::DryRun run = check_plugin::DryRunLoad(candidate, workdir);
        if (run.finished) {
            for (int i = 0; i < check_plugin::kEntryCount; ++i) {
                if (run.exports[i]) plugin.entries.emplace_back(check_plugin::kEntryNames[i]);
            }
        }
        // Tested first, so a timeout counts as Hung whatever `finished` and `signal` hold.
        if (run.timedOut) {
            plugin.status = Plugin::Status::Hung;
        } else if (!run.finished) {
            plugin.status = run.signal != 0 ? Plugin::Status::Crashed : Plugin::Status::Ended;
            plugin.signal = run.signal;
        } else if (!run.opened) {
            Refuse(plugin, Format(DVRCORE_MSG_CANNOT_OPEN, file, run.loaderError.c_str()));
        } else if (!run.loadCalled) {
            Refuse(plugin, Format(DVRCORE_MSG_MISSING_LOAD, file));
        } else {
            // Set before the result is judged, so it stays true for a plug-in whose Load reported
            // an error.
            plugin.loadRan = true;
            plugin.result = run.result;
            plugin.out = run.out;
            JudgeLoadResult(plugin, taken);
        }
        plugins.push_back(std::move(plugin));
    }
    return plugins;
}

} // namespace inspect
