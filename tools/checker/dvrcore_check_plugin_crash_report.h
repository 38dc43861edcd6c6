// The core's crash report on its standard error, as the checker quotes it in
// its crash finding. The report begins with a line that begins
// "dvrcore crash report:" and ends with the line "end of crash report".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace check_plugin {

constexpr char kCrashReportStart[] = "dvrcore crash report:";
constexpr char kCrashReportEnd[] = "end of crash report";

// The lines between the first report's opening line and its closing line,
// without empty lines and line-end carriage returns; none when the text holds
// no whole report (a report cut short says too little to quote).
inline std::vector<std::string> CrashReportLines(const std::string& errors) {
    std::vector<std::string> lines;
    bool inside = false;
    size_t at = 0;
    while (at < errors.size()) {
        size_t end = errors.find('\n', at);
        if (end == std::string::npos) end = errors.size();
        std::string line = errors.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A report that opens before the last one closed was cut short (a
        // crash while it was written): the newer one counts.
        if (line.compare(0, sizeof kCrashReportStart - 1, kCrashReportStart) == 0) {
            inside = true;
            lines.clear();
            continue;
        }
        if (!inside) continue;
        if (line == kCrashReportEnd) return lines;
        if (!line.empty()) lines.push_back(line);
    }
    return {};
}

// ` (the core's crash report: "line", "line", ...)` for a finding, at most `most`
// lines and then how many more; empty without lines.
inline std::string QuoteCrashReport(const std::vector<std::string>& lines, size_t most = 32) {
    if (lines.empty()) return std::string();
    std::string text = " (the core's crash report:";
    for (size_t i = 0; i < lines.size() && i < most; ++i)
        text += std::string(i == 0 ? " \"" : ", \"") + lines[i] + "\"";
    if (lines.size() > most)
        text += " and " + std::to_string(lines.size() - most) + " more line(s)";
    return text + ")";
}

} // namespace check_plugin
