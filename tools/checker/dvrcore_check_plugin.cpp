// dvrcore-check-plugin: checks a plug-in library with the real core. It lists
// the library's exports and what its Load reports (a dry run in a child
// process), installs it with the core and two witness plug-ins into a temporary
// tree, runs the core there as its parent through the plug-in's whole life, and
// reports what it saw and which rules of the plug-in guide the plug-in breaks.
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tools/checker/dvrcore_check_plugin_dry_run.h"
#include "tools/checker/dvrcore_check_plugin_events.h"
#include "tools/checker/dvrcore_check_plugin_findings.h"
#include "tools/checker/dvrcore_check_plugin_installed.h"
#include "tools/checker/dvrcore_check_plugin_json.h"
#include "tools/checker/dvrcore_check_plugin_options.h"
#include "tools/checker/dvrcore_check_plugin_report.h"
#include "tools/checker/dvrcore_check_plugin_run.h"
#include "tools/checker/dvrcore_check_plugin_tree.h"

namespace {

using namespace check_plugin;

const char* const kName = "dvrcore-check-plugin";

std::string OwnDirectory() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    const std::string own(path);
    const size_t slash = own.rfind('/');
    return slash == std::string::npos ? "." : own.substr(0, slash);
}

bool IsFile(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The first of the candidates that exists: installed beside this program
// (<prefix>/bin -> <prefix>/lib/dvrcore), then in the build tree beside it,
// then where the configured prefix puts it.
std::string Locate(const std::vector<std::string>& candidates) {
    for (const std::string& candidate : candidates)
        if (IsFile(candidate)) return candidate;
    return candidates.back();
}

// Two slots of their own for the witnesses, away from the plug-in's and from
// those of the installed plug-ins loaded beside it.
void ChooseWitnessIdentities(uint64_t pluginID, const InstalledSet& installed,
                             WitnessOrders* orders) {
    constexpr uint64_t kLowBits = 0xC4EC; // unlikely to be anyone else's identity
    std::set<uint64_t> taken{DVRCORE_SLOT_INDEX(pluginID)};
    for (const InstalledPlugin& plugin : installed.loaded)
        taken.insert(DVRCORE_SLOT_INDEX(plugin.id));
    uint64_t slots[2] = {0, 0};
    int found = 0;
    for (uint64_t slot = 254; slot > 0 && found < 2; --slot) {
        if (taken.count(slot) == 0) slots[found++] = slot;
    }
    orders->headID = (slots[0] << 16) | kLowBits;
    orders->tailID = (slots[1] << 16) | kLowBits;
}

// Whether the executable names the thread sanitizer's runtime among the
// libraries it needs (the name stands in its dynamic string table).
bool LinksThreadSanitizer(const std::string& executable) {
    std::ifstream file(executable, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    return bytes.find("libtsan.so") != std::string::npos;
}

bool IsFolder(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The folder of the core's plug-in folders, as the core derives it from its own
// resolved path; or <prefix>/lib/dvrcore. Empty when there is none.
std::string InstallDirOf(const CheckOptions& options, const std::string& core) {
    const std::string folder = !options.prefix.empty() ? options.prefix + "/lib/dvrcore" : core;
    char* resolved = realpath(folder.c_str(), nullptr);
    if (resolved == nullptr) return std::string();
    std::string path = resolved;
    std::free(resolved);
    if (options.prefix.empty()) path = path.substr(0, path.rfind('/'));
    return IsFolder(path) ? path : std::string();
}

// The run with the installed plug-ins: its own tree, the same witnesses, no
// events and no run time; only what the core says while it loads them counts.
RunOutcome RunWithInstalled(const std::string& core, const std::string& witness,
                            const CheckOptions& options, const InstalledSet& installed,
                            const WitnessOrders& orders, uint64_t pluginID) {
    CheckTree tree(core, witness, options.library, false);
    for (const InstalledPlugin& plugin : installed.loaded)
        tree.AddPlugin(plugin.path, plugin.folder);
    WitnessOrders quiet = orders;
    quiet.events.clear();
    tree.WriteOrders(quiet);
    tree.WriteCoreDocument({pluginID});
    RunSettings settings;
    settings.runSeconds = 0;
    settings.closeWaitSeconds = options.closeWaitSeconds;
    settings.headSlot = DVRCORE_SLOT_INDEX(orders.headID);
    settings.pluginSlot = DVRCORE_SLOT_INDEX(pluginID);
    settings.version = DVRCORE_CHECKER_VERSION;
    return RunCore(tree, settings);
}

int Check(const CheckOptions& options) {
    const std::string own = OwnDirectory();
    const std::string prefixDir = options.prefix + "/lib/dvrcore";
    const std::string core =
        !options.core.empty() ? options.core
        : !options.prefix.empty()
            ? prefixDir + "/dvrcore"
            : Locate({own + "/../lib/dvrcore/dvrcore", DVRCORE_INSTALLED_CORE});
    std::vector<std::string> witnesses{own + "/../lib/dvrcore/dvrcore-check-witness.so",
                                       own + "/dvrcore-check-witness.so",
                                       DVRCORE_INSTALLED_WITNESS};
    if (!options.prefix.empty())
        witnesses.insert(witnesses.begin(), prefixDir + "/dvrcore-check-witness.so");
    const std::string witness = !options.witness.empty() ? options.witness : Locate(witnesses);
    for (const auto& [what, path] :
         {std::pair<const char*, const std::string&>{"library", options.library},
          {"core", core},
          {"witness plug-in", witness}}) {
        if (!IsFile(path)) {
            std::fprintf(stderr, "%s: no %s at %s\n", kName, what, path.c_str());
            return 2;
        }
    }
    if (access(core.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "%s: the core %s is not executable\n", kName, core.c_str());
        return 2;
    }

    std::string installDir;
    if (options.withInstalled) {
        installDir = InstallDirOf(options, core);
        if (installDir.empty()) {
            std::fprintf(stderr, "%s: no install folder for %s\n", kName,
                         options.prefix.empty() ? core.c_str() : prefixDir.c_str());
            return 2;
        }
    }

    CheckTree tree(core, witness, options.library, options.keep);
    const DryRun dryRun = DryRunLoad(tree.PluginPath(), tree.WorkDir());
    InstalledSet installed;
    if (options.withInstalled)
        installed = FindInstalled(installDir, tree.PluginFile(), tree.WorkDir());

    WitnessOrders orders;
    const _LoadParmsOut& load = dryRun.out;
    ChooseWitnessIdentities(load.systemID, installed, &orders);
    orders.shutdownKey = load.subscriptionMasks[5];
    if (dryRun.loadCalled)
        orders.events =
            PlanEvents(load, dryRun.Exports("Write"), dryRun.Exports("Read"), options.events);

    RunOutcome outcome;
    const bool run = dryRun.finished;
    if (run) {
        tree.WriteOrders(orders);
        tree.WriteCoreDocument({load.systemID});
        RunSettings settings;
        settings.runSeconds = options.runSeconds;
        settings.closeWaitSeconds = options.closeWaitSeconds;
        settings.headSlot = DVRCORE_SLOT_INDEX(orders.headID);
        settings.pluginSlot = DVRCORE_SLOT_INDEX(load.systemID);
        settings.packets = options.packets;
        settings.version = DVRCORE_CHECKER_VERSION;
        // The spy is installed beside the witness.
        const size_t slash = witness.rfind('/');
        const std::string spy =
            (slash == std::string::npos ? std::string() : witness.substr(0, slash + 1)) +
            "dvrcore-check-spy.so";
        // The thread sanitizer's runtime needs the static TLS room an
        // auditing library takes: such a core cannot start with the spy.
        if (char* path = IsFile(spy) && !LinksThreadSanitizer(core) ? realpath(spy.c_str(), nullptr)
                                                                    : nullptr) {
            settings.spy = path;
            std::free(path);
        }
        outcome = RunCore(tree, settings);
        if (outcome.interrupted) {
            std::fprintf(stderr, "%s: interrupted; the core was killed\n", kName);
            return 2;
        }
        tree.WriteWorkFile("console.txt", outcome.console);
    }
    RunOutcome together;
    const bool runTogether = run && options.withInstalled && dryRun.loadCalled;
    if (runTogether) {
        together = RunWithInstalled(core, witness, options, installed, orders, load.systemID);
        if (together.interrupted) {
            std::fprintf(stderr, "%s: interrupted; the core was killed\n", kName);
            return 2;
        }
    }

    Findings findings =
        Analyse({options, tree.PluginFile(), dryRun, orders, run ? &outcome : nullptr});
    if (runTogether)
        JudgeWithInstalled(installed, together, tree.PluginFile(), load.systemID, findings);
    ReportHeading heading{DVRCORE_CHECKER_VERSION, options.library, core,
                          options.keep ? tree.Root() : std::string()};
    const std::string text =
        options.json ? RenderJson(heading, findings) : RenderReport(heading, dryRun, findings);
    std::fputs(text.c_str(), stdout);
    return findings.failures.empty() ? 0 : 1;
}

void OnInterrupt(int) {
    InterruptCheck();
}

} // namespace

int main(int argc, char** argv) {
    CheckOptions options;
    std::string error;
    const int status = ParseCheckOptions(argc, argv, &options, &error);
    if (status == 0) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (status > 0) {
        std::fprintf(stderr, "%s: %s (see --help)\n", kName, error.c_str());
        return status;
    }
    // Interrupted, the checker still kills the core and removes its tree.
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    try {
        return Check(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kName, e.what());
        return 2;
    }
}
