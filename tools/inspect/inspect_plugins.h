// What the core would do with each installed plug-in, found without running it:
// the core's own discovery, load order and trust rule, and each library opened
// and its Load called in a child process (the checker's dry run), then judged
// with the core's own checks in load order.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dvrcore_plugin.h"

namespace inspect {

struct Plugin {
    enum class Status {
        Loaded,  // the core would add it to its plug-in list
        Refused, // the core would refuse it; `message` is the core's line
        Crashed, // Load (or opening the library) ended the process with `signal`
        Hung,    // Load did not return within the dry run's time
        Ended,   // the process ended without answering (exit in Load, or no child)
    };
    int position = 0; // 1-based, in the order the core calls Load
    std::string path;
    std::string file; // the name the core's messages use
    Status status = Status::Loaded;
    std::string message;  // the core's message for a refusal
    std::string sameAs;   // the path already holding the identity, for a duplicate
    int signal = 0;       // for Crashed
    bool loadRan = false; // Load returned: the fields below are what it reported
    int32_t result = 0;
    _LoadParmsOut out{};
    std::vector<std::string> entries;  // the exported entry names, in binding order
    std::vector<std::string> warnings; // the core's warnings (group-writable paths)
};

// Whether the plug-in keeps the core from starting as it should: refused,
// crashed, hung or ended.
bool Faulty(const Plugin& plugin);

// The candidates of <installDir>/plugins and <installDir>/protected-plugins in the
// core's load order.
std::vector<std::string> InstalledCandidates(const std::string& installDir);

// Judges the candidates in order as the core would load them, for a core whose
// effective user is `coreUser`. Libraries are opened with `workdir` as the
// working directory; a file refused by the trust rule is never opened.
std::vector<Plugin> InspectCandidates(const std::vector<std::string>& candidates, uid_t coreUser,
                                      const std::string& workdir);

// "EVENT_CLASS_0" ... "EVENT_LOG" ... for mask index 0..8.
const char* ClassName(int index);

} // namespace inspect
