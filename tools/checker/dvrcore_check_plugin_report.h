// The report of one check: sections a person reads, then one last line, "PASS"
// or "FAIL: <reasons>".
#pragma once

#include <string>

#include "tools/checker/dvrcore_check_plugin_findings.h"

namespace check_plugin {

struct ReportHeading {
    std::string version;
    std::string library;
    std::string core;
    std::string keptTree; // empty unless the tree is kept
};

std::string RenderReport(const ReportHeading& heading, const DryRun& dryRun,
                         const Findings& findings);

} // namespace check_plugin
