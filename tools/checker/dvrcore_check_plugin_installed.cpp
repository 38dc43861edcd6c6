/*
 * Sorts the plug-ins of an install folder into those a second run of the core can load and those
 * it must leave out, then turns what that run printed into findings. FindInstalled fills an
 * InstalledSet, and JudgeWithInstalled reads that set beside the run's console and status text, so
 * the set must be the one the run was made with. Clashes of identity are taken from the core's own
 * refusal lines and become failures. Clashes of slot are worked out from the identities and become
 * warnings, since the core refuses neither plug-in for them.
 */
#include "tools/checker/dvrcore_check_plugin_installed.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "plugins/load_messages.h"
#include "tools/checker/dvrcore_check_plugin_format.h"
#include "tools/checker/dvrcore_check_plugin_records.h"
#include "tools/checker/dvrcore_check_plugin_witness.h"
#include "tools/inspect/inspect_plugins.h"

namespace check_plugin {

namespace {

// The folder a candidate path lies in: the last element before the file.
std::string FolderOf(const std::string& path) {
    // For "/opt/plugins/a.so" the last slash is at 12 and the one before it at 4, so seven
    // characters from 5 are kept: "plugins". A path without a folder name gives an empty string.
    // The test for slash 0 matters because "/a.so" would otherwise have its own file name returned
    // as the folder.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::string();
    const size_t before = path.rfind('/', slash - 1);
    return path.substr(before == std::string::npos ? 0 : before + 1,
                       slash - (before == std::string::npos ? 0 : before + 1));
}

// Pads to eight upper-case hex digits, so 0x210000 reads "0x00210000". Eight is a minimum: a
// longer identity is written whole, and 24 characters hold even sixteen digits with the prefix and
// the end mark.
std::string IdentityText(uint64_t id) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(id));
    return text;
}

} // namespace

bool IsCoreText(const std::string& text, const char* format, const std::string& file) {
    return load_messages_detail::Matches(format, text.c_str(), file, false);
}

InstalledSet FindInstalled(const std::string& installDir, const std::string& pluginFile,
                           const std::string& workdir) {
    // Names are sorted out first, before InspectCandidates calls any Load, so a plug-in left out
    // for its name is not opened here at all. What passes is then judged by how its Load went, and
    // each plug-in inspected ends in exactly one of the two lists.
    InstalledSet set;
    set.installDir = installDir;
    std::vector<std::string> candidates;
    for (const std::string& candidate : inspect::InstalledCandidates(installDir)) {
        // A path with no slash also works: npos + 1 wraps to 0 and the whole string is taken as
        // the file name.
        const std::string file = candidate.substr(candidate.rfind('/') + 1);
        if (file == pluginFile) {
            set.leftOut.push_back(candidate + ": left out, the plug-in under test takes its name");
        } else if (file == CHECK_WITNESS_HEAD_FILE || file == CHECK_WITNESS_TAIL_FILE) {
            set.leftOut.push_back(candidate + ": left out, the name of the checker's witness");
        } else {
            candidates.push_back(candidate);
        }
    }
    for (const inspect::Plugin& plugin :
         inspect::InspectCandidates(candidates, geteuid(), workdir)) {
        if (!inspect::Faulty(plugin)) {
            set.loaded.push_back(
                {plugin.path, plugin.file, FolderOf(plugin.path), plugin.out.systemID});
        } else if (plugin.status == inspect::Plugin::Status::Refused) {
            set.leftOut.push_back(plugin.path + ": left out, the core would refuse it: \"" +
                                  plugin.message + "\"");
        } else {
            // Crashed and Hung have wording of their own; any other faulty status that is not
            // Refused is reported as having ended its process.
            set.leftOut.push_back(plugin.path + ": left out, its Load " +
                                  (plugin.status == inspect::Plugin::Status::Crashed
                                       ? "crashed (signal " + std::to_string(plugin.signal) + ")"
                                   : plugin.status == inspect::Plugin::Status::Hung
                                       ? std::string("did not return")
                                       : std::string("ended its process")) +
                                  " when the checker called it");
        }
    }
    return set;
}

void JudgeWithInstalled(const InstalledSet& installed, const RunOutcome& run,
                        const std::string& pluginFile, uint64_t pluginID, Findings& findings) {
    // Set before any finding is added, because RenderJson leaves out the rules for installed
    // plug-ins, and with them their findings, while this is false.
    findings.checkedWithInstalled = true;
    std::vector<std::string>& notes = findings.withInstalled;
    notes.push_back("install folder: " + installed.installDir);
    for (const InstalledPlugin& plugin : installed.loaded)
        notes.push_back("loaded with it: " + plugin.path + " (systemID " + IdentityText(plugin.id) +
                        ", slot " + std::to_string(DVRCORE_SLOT_INDEX(plugin.id)) + ")");
    for (const std::string& line : installed.leftOut) notes.push_back(line);
    if (installed.loaded.empty()) notes.push_back("no installed plug-in the core would load");

    const std::string pluginID8 = IdentityText(pluginID);
    std::set<std::string> refused; // files the core refused in this run
    for (const ConsoleLine& line : ParseConsole(run.console)) {
        // Only lines under the core's own name count; a plug-in could print the same words under
        // another name.
        if (line.name != "core") continue;
        const std::string& text = line.text;
        // The core names the file it refuses, so a match on this file means that the other holder
        // of the identity was loaded first. The failure then names the installed plug-in with that
        // identity, and the line is not tried against the installed files again.
        if (IsCoreText(text, DVRCORE_MSG_ID_TAKEN, pluginFile)) {
            refused.insert(pluginFile);
            for (const InstalledPlugin& plugin : installed.loaded) {
                if (plugin.id != pluginID) continue;
                findings.failures.push_back(
                    "with the installed plug-ins the core refuses it: \"" + text +
                    "\": the "
                    "installed " +
                    plugin.path + " has the identity " + pluginID8 + " and loads before it");
            }
            continue;
        }
        for (const InstalledPlugin& plugin : installed.loaded) {
            // The opposite order: the line names an installed file, so the plug-in under test
            // already held the identity. Comparing identities as well keeps out a clash between
            // two installed plug-ins, which is no fault of the one being checked.
            if (plugin.id != pluginID || !IsCoreText(text, DVRCORE_MSG_ID_TAKEN, plugin.file))
                continue;
            refused.insert(plugin.file);
            findings.failures.push_back("with it the core refuses the installed " + plugin.path +
                                        ": \"" + text + "\": " + pluginFile + " has the identity " +
                                        pluginID8 + " and loads before it");
        }
    }
    // Two identities with one slot: both load, but they share a log threshold,
    // and the parent's packets for the slot reach only the first in the list.
    const unsigned slot = DVRCORE_SLOT_INDEX(pluginID);
    // The rows are searched from the top for the slot warning, so their order decides which
    // plug-in is named as the one that gets the packets.
    const std::vector<StatusRow> rows = ParseStatusRows(run.status);
    for (const InstalledPlugin& plugin : installed.loaded) {
        // Equal identities were dealt with above as refusals. A plug-in the core refused is not
        // loaded and so shares nothing, and if the plug-in under test was refused no pair is left
        // to report. Slots outside 1 to 255 raise no warning.
        if (plugin.id == pluginID || DVRCORE_SLOT_INDEX(plugin.id) != slot || slot == 0 ||
            slot > 255 || refused.count(plugin.file) != 0 || refused.count(pluginFile) != 0)
            continue;
        // Stays empty when neither file has a row in the status document; the warning then leaves
        // out the part about packets instead of guessing who receives them.
        std::string first;
        for (const StatusRow& row : rows) {
            if (row.filename == pluginFile || row.filename == plugin.file) {
                first = row.filename;
                break;
            }
        }
        findings.warnings.push_back(
            "it shares slot " + std::to_string(slot) + " with the installed " + plugin.path +
            " (systemID " + IdentityText(plugin.id) +
            "): the core loads both, but the two share "
            "one log threshold" +
            (first.empty() ? std::string()
                           : ", and the parent's packets for slot " + std::to_string(slot) +
                                 " reach only " + first + ", the first of them in its list") +
            ": the guide's rule is \"give your plug-in a slot of its own\"");
    }
    // Giving up is looked at first when the text is chosen, so a core that the checker had to kill
    // is described that way and not by the signal that ended it.
    if (!run.exited || run.gaveUp != RunOutcome::Wait::Nothing)
        findings.warnings.push_back("with the installed plug-ins the core did not stop in order (" +
                                    (run.gaveUp != RunOutcome::Wait::Nothing
                                         ? std::string("the checker killed it")
                                         : "signal " + std::to_string(run.signal)) +
                                    "): see the inspector's listing of " + installed.installDir);
}

} // namespace check_plugin
