// The command line of dvrcore-check-plugin.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace check_plugin {

// A packet the checker sends to the plug-in, as its parent would.
struct PacketOrder {
    uint32_t command = 0;
    std::string body;
};

struct CheckOptions {
    std::string library;
    std::string core;    // empty: the installed core
    std::string prefix;  // an install tree: its core, witness and plug-in folders
    std::string witness; // empty: the installed witness plug-in
    double runSeconds = 2.0;
    double closeWaitSeconds = 3.0;
    unsigned events = 3;     // per subscribed class and delivery path
    int64_t maxCallMs = 500; // a main-thread or I/O-thread call longer than this breaks a rule
    std::vector<PacketOrder> packets;
    bool keep = false;
    bool json = false; // the verdicts as JSON, one record per rule, instead of the report
    // A second run of the core with the installed plug-ins beside this one.
    bool withInstalled = false;
};

extern const char* const kHelp;

// Returns -1 to go on, 0 after --help, 2 on a usage error (with `error` set).
int ParseCheckOptions(int argc, char** argv, CheckOptions* options, std::string* error);

} // namespace check_plugin
