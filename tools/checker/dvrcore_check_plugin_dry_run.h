// The dry run: the library opened and its Load called in a child process of the
// checker, as the core would open it and call it, but with an event entry of the
// checker's. It lists the exports and tells what Load reports before the real
// core runs: the checker needs the identity and the masks to prepare the run.
// Nothing else of the plug-in's life happens here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dvrcore_plugin.h"

namespace check_plugin {

// The entry points the core looks up, in the order it binds them.
constexpr const char* kEntryNames[] = {DVRCORE_ENTRY_POINTS(DVRCORE_ENTRY_NAME)};
constexpr int kEntryCount = DVRCORE_ENTRY_COUNT;

// How long the dry run waits for the library to open and Load to return.
constexpr int kDryRunSeconds = 10;

struct DryRun {
    bool finished = false; // the child answered
    bool timedOut = false; // Load (or opening the library) did not return in time
    int signal = 0;        // the child died of this signal before answering
    bool opened = false;   // dlopen with immediate binding and local scope worked
    std::string loaderError;
    bool exports[kEntryCount] = {};
    bool loadCalled = false;
    int32_t result = 0;
    _LoadParmsOut out{};
    int64_t loadNs = 0;
    int threadsLeft = 0; // threads running when Load returned, not there before dlopen
    unsigned eventsSent = 0;
    // Events sent during Load that were not full records from the plug-in itself.
    std::vector<std::string> badEvents;

    bool Exports(const char* name) const;
};

// Runs the dry run with `workdir` as the child's working directory.
DryRun DryRunLoad(const std::string& library, const std::string& workdir);

} // namespace check_plugin
