// --with-installed: the installed plug-ins the core would load, judged as the
// inspector judges them, and what the core said when it loaded them together
// with the plug-in under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/checker/dvrcore_check_plugin_findings.h"
#include "tools/checker/dvrcore_check_plugin_run.h"

namespace check_plugin {

struct InstalledPlugin {
    std::string path;   // where it is installed
    std::string file;   // the name the core's messages use
    std::string folder; // "plugins" or "protected-plugins"
    uint64_t id = 0;    // what its Load reported
};

struct InstalledSet {
    std::string installDir;
    std::vector<InstalledPlugin> loaded; // those the core would load, in load order
    std::vector<std::string> leftOut;    // why others stay out of the run, one line each
};

// The plug-ins of <installDir>/plugins and protected-plugins that the core, run
// by this user, would load; each opened and its Load called in a child process
// with `workdir` as its working folder. A file named as the plug-in under test
// is left out: the plug-in under test takes its place.
InstalledSet FindInstalled(const std::string& installDir, const std::string& pluginFile,
                           const std::string& workdir);

// Turns the core's lines of the run with the installed plug-ins into findings:
// an identity taken (either way round, naming both files) and a shared slot.
void JudgeWithInstalled(const InstalledSet& installed, const RunOutcome& run,
                        const std::string& pluginFile, uint64_t pluginID, Findings& findings);

// Whether `text` is the core's line made from the printf `format` with `file`
// as its first argument (any text stands for the other conversions).
bool IsCoreText(const std::string& text, const char* format, const std::string& file);

} // namespace check_plugin
