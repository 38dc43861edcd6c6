// What one check found: the facts gathered from the dry run and from the core's
// run, and the rules of the plug-in guide they break.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/checker/dvrcore_check_plugin_dry_run.h"
#include "tools/checker/dvrcore_check_plugin_events.h"
#include "tools/checker/dvrcore_check_plugin_options.h"
#include "tools/checker/dvrcore_check_plugin_records.h"
#include "tools/checker/dvrcore_check_plugin_run.h"
#include "tools/checker/dvrcore_check_plugin_tree.h"

namespace check_plugin {

// Calls over this are reported, as the core itself reports slow Writes.
constexpr int64_t kSlowCallNs = 5 * 1000000;

struct CallTiming {
    explicit CallTiming(std::string name) : call(std::move(name)) {}
    std::string call;
    unsigned count = 0; // calls measured
    int64_t longestNs = 0;
    int64_t totalNs = 0;
    std::string note; // what the figure includes, or why there is none
};

struct ThreadFinding {
    pid_t tid = 0;
    std::string role;
    std::string name;
    int64_t endedAfterCloseNs = -1; // -1: it ended before the plug-in's Close began
    bool stuck = false;             // still running when the checker gave up
    bool outlivedLibrary = false;   // still running when its library was closed
};

struct EventFinding {
    PlannedEvents planned;
    unsigned sent = 0;
    unsigned accepted = 0;
    std::map<int32_t, unsigned> refused; // result -> count
    unsigned calls = 0;                  // Write calls timed, or event threads seen
    int64_t longestNs = 0;
    unsigned unfinished = 0; // direct: Reads still running after the witness's wait
};

struct Findings {
    std::string pluginFile;
    std::string consoleName;
    bool ran = false;                   // the core was started
    bool started = false;               // and got through its start-up
    bool listed = false;                // the core accepted the plug-in
    std::string refusal;                // the core's refusal line, when it refused it
    StatusRow row;                      // its row of the status document, when listed
    std::vector<std::string> coreLines; // the core's lines about the plug-in
    std::vector<std::string> leaks;     // the core's leak report lines
    std::vector<CallTiming> timings;
    std::vector<ThreadFinding> threads;
    std::vector<EventFinding> events;
    std::map<int, unsigned> logCounts; // band -> lines
    std::vector<ConsoleLine> logLines;
    std::vector<std::string> otherOutput;     // console output that is not a log line
    std::vector<std::string> packets;         // packets the plug-in sent to the parent
    std::string coreErrors;                   // the core's standard error
    std::string coreEnd;                      // how the core ended
    bool spied = false;                       // the spy watched its event entry
    std::string crashedIn;                    // the entry it was in when the core crashed
    std::vector<std::string> crashCandidates; // its calls under way then, when not one
    int crashSignal = 0;
    bool checkedWithInstalled = false;      // --with-installed: the second run was made
    std::vector<std::string> withInstalled; // what that run loaded, and what it left out
    std::vector<std::string> failures;
    std::vector<std::string> warnings;
};

struct CheckInput {
    const CheckOptions& options;
    const std::string& pluginFile;
    const DryRun& dryRun;
    const WitnessOrders& orders;
    const RunOutcome* run; // null when the core was not started
};

Findings Analyse(const CheckInput& input);

} // namespace check_plugin
