// The inspector's listing: plain text for a terminal, or one JSON document.
#pragma once

#include <string>
#include <vector>

#include "tools/inspect/inspect_plugins.h"

namespace inspect {

// `folders` are the folders searched (empty for a single library). `seconds` is
// how long a Load may take before it counts as hung.
std::string TextReport(const std::vector<std::string>& folders, const std::vector<Plugin>& plugins,
                       int seconds);
std::string JsonReport(const std::vector<std::string>& folders, const std::vector<Plugin>& plugins,
                       int seconds);

// `text` as a JSON string, quotes included. Bytes that are not valid UTF-8
// become '?', so the document stays valid whatever a file is called.
std::string JsonString(const std::string& text);

} // namespace inspect
