// Reading what the run left: the witnesses' records, the core's console lines
// and its status document.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace check_plugin {

// One line of the witnesses' records (see dvrcore_check_plugin_witness.h).
struct WitnessRecord {
    int64_t ns = 0;
    std::string role; // "head" or "tail"
    std::string what;
    pid_t thread = 0;
    std::map<std::string, std::string> fields;
    std::vector<pid_t> tasks; // the process's threads, on entry records

    bool Is(const char* role, const char* what) const;
    std::string Field(const std::string& key) const; // "" when absent
    uint64_t Number(const std::string& key) const;   // 0 when absent
    std::vector<pid_t> Threads(const std::string& key) const;
};

// In time order; lines cut short (the core was killed while writing) are left out.
std::vector<WitnessRecord> ParseWitnessRecords(const std::string& text);

// One console line of the core: "HH:MM:SS name   text", coloured by level up to
// 100 (the colour tells the band of 25 levels, not the level itself).
struct ConsoleLine {
    int band = -1;    // 0, 25, 50 or 75 (75 to 100); -1: above 100 (no colour)
    std::string name; // the provider's name, six characters at most
    std::string text;
};

std::vector<ConsoleLine> ParseConsole(const std::string& raw);
std::string BandName(int band); // "0-24", ..., "above 100"

// One "Plugin" row of the status document.
struct StatusRow {
    int64_t id = 0;
    std::string filename;
    int64_t loadTimeMs = 0;
    int64_t openTimeMs = 0;
    int64_t openCode = 0;
    int64_t logLevel = 0;
    int64_t logLevelDefault = 0;
};

// Every "Plugin" row in document order: the core's own, then the plug-in list in
// list order, then one row per library that failed to open.
std::vector<StatusRow> ParseStatusRows(const std::string& document);

// The provider name the core gives a library: its file name without the last
// extension, in small letters, as the console shows it (six characters at most).
std::string ConsoleName(const std::string& file);

} // namespace check_plugin
