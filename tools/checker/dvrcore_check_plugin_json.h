// The check's verdicts as JSON, one record per rule of the plug-in guide.
#pragma once

#include <string>

#include "tools/checker/dvrcore_check_plugin_findings.h"
#include "tools/checker/dvrcore_check_plugin_report.h"

namespace check_plugin {

// {"checker": ..., "library": ..., "result": "pass"|"fail", "rules": [{"id",
// "verdict": "pass"|"fail"|"warn", "detail": [...]}]}. A finding that fits no
// rule of the table is kept, under the id "other".
std::string RenderJson(const ReportHeading& heading, const Findings& findings);

} // namespace check_plugin
