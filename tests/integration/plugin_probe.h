// Helpers for the plug-in host's integration tests: running the core once with a
// set of probe plug-ins, reading what the probes recorded and what the core printed.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "core_fixture.h"

namespace plugin_probe {

// One probe library put into the install tree.
struct Installed {
    std::string built;  // the variant's target name
    std::string folder; // "plugins" or "protected-plugins"
    std::string as;     // file name in the folder
};

inline void InstallAll(const CoreInstall& install, const std::vector<Installed>& libraries) {
    for (const Installed& library : libraries) {
        install.AddPlugin(library.built, library.folder, library.as);
    }
}

// The loader's own text for a file that cannot be opened as a library, to
// compare with what the core and the tools report for it.
inline std::string LoaderError(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) {
        dlclose(handle);
        return "(opened)";
    }
    const char* text = dlerror();
    return text != nullptr ? text : "";
}

inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// What the probe of that name recorded, one call per line.
inline std::vector<std::string> Calls(const CoreInstall& install, const std::string& probe) {
    return SplitLines(install.ReadWorkFile(probe + ".calls"));
}

// The same without the configuration documents (IOCTL_UPDATE_CONFIG) the core
// sends whenever it writes its status: the life of the plug-in alone.
inline std::vector<std::string> Life(const CoreInstall& install, const std::string& probe) {
    std::vector<std::string> life;
    for (const std::string& line : Calls(install, probe)) {
        if (line.rfind("IOCTL main code=2", 0) == 0 ||
            line.rfind("IOCTL-return main code=2", 0) == 0)
            continue;
        life.push_back(line);
    }
    return life;
}

// Every probe's calls in the order they happened, each as "<probe> <line>".
inline std::vector<std::string> AllCalls(const CoreInstall& install) {
    return SplitLines(install.ReadWorkFile("probes.calls"));
}

// Position of the first line equal to `line`, or -1.
inline long IndexOf(const std::vector<std::string>& lines, const std::string& line) {
    const auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : static_cast<long>(it - lines.begin());
}

inline bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return IndexOf(lines, line) >= 0;
}

// The lines that start with `prefix`, in order.
inline std::vector<std::string> Starting(const std::vector<std::string>& lines,
                                         const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
}

// For each given probe, the first entry of its `call` lines in all probes' order:
// the probes ordered by when they got that call.
inline std::vector<std::string> OrderOf(const CoreInstall& install, const std::string& call) {
    std::vector<std::string> order;
    for (const std::string& line : AllCalls(install)) {
        const auto space = line.find(' ');
        if (space == std::string::npos) continue;
        if (line.compare(space + 1, call.size() + 1, call + " ") != 0) continue;
        const std::string probe = line.substr(0, space);
        if (std::find(order.begin(), order.end(), probe) == order.end()) order.push_back(probe);
    }
    return order;
}

// The colour number of the core's console line with exactly this text, or -1
// when there is none: 1 for levels 75 to 100, 3 for 50 to 74, 2 for 25 to 49 and
// 5 below 25.
inline int CoreLineColour(const std::string& output, const std::string& text) {
    const std::string needle = "\x1b[36m core  \x1b[0m " + text + "\n";
    const auto at = output.find(needle);
    if (at == std::string::npos) return -1;
    const auto start = output.rfind('\n', at);
    const auto line = start == std::string::npos ? 0 : start + 1;
    if (output.compare(line, 3, "\x1b[3") != 0 || line + 3 >= output.size()) return -1;
    return output[line + 3] - '0';
}

constexpr int Red = 1;     // levels 75 to 100
constexpr int Yellow = 3;  // levels 50 to 74
constexpr int Magenta = 5; // levels 0 to 24

// The core document that lowers the core's own threshold to 0, so that its detail
// lines are printed; `rows` adds further "Plugin" rows (ID, LogLevel).
inline std::string CoreDocument(const std::string& rows = "") {
    return "<Zuvo><Modules><Module><Plugin ID=\"-2147483648\" LogLevel=\"0\"/>" + rows +
           "</Module></Modules></Zuvo>";
}

// The value of `attribute` in every element `<tag ...>` of the document whose
// attribute `key` is `value`, in document order.
inline std::vector<std::string> Attributes(const std::string& xml, const std::string& tag,
                                           const std::string& key, const std::string& value,
                                           const std::string& attribute) {
    std::vector<std::string> found;
    const std::string open = "<" + tag + " ";
    for (auto at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
        const std::string element = xml.substr(at, xml.find('>', at) - at);
        if (element.find(" " + key + "=\"" + value + "\"") == std::string::npos) continue;
        const auto start = element.find(" " + attribute + "=\"");
        if (start == std::string::npos) continue;
        const auto from = start + attribute.size() + 3;
        found.push_back(element.substr(from, element.find('"', from) - from));
    }
    return found;
}

// Starts the core on a terminal without a parent link and waits until it runs.
inline CoreOptions Terminal() {
    CoreOptions options;
    options.parentLink = false;
    options.terminal = true;
    return options;
}

inline ::testing::AssertionResult Started(const CoreProcess& core) {
    if (core.WaitForOutput("successfully started core version", 20000)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no start line:\n" << core.Output() << core.Errors();
}

// Stops the core as a signal would and waits for its exit status.
inline int Stop(CoreProcess& core) {
    core.Signal(SIGTERM);
    return core.Wait(20000);
}

} // namespace plugin_probe
