// One life of the real core in the check tree, with the checker as its parent:
// the core's standard output on a pseudo-terminal (it prints console lines only
// to a terminal), the parent link on a socket pair, the process's threads
// watched through /proc. The run ends when the core exits, or when it waits in
// vain for the plug-in (then the checker kills it and says what it waited for).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/checker/dvrcore_check_plugin_options.h"
#include "tools/checker/dvrcore_check_plugin_tree.h"
#include "tools/parent/parent_packets.h"

namespace check_plugin {

struct RunSettings {
    double runSeconds = 2.0;
    double closeWaitSeconds = 3.0;
    uint32_t headSlot = 0;
    uint32_t pluginSlot = 0;
    std::vector<PacketOrder> packets; // for the plug-in, bracketed by packets to the head
    std::string version;
    std::string spy; // audits the core's lookups to watch the plug-in's event entry; empty: none
};

// The `reserved` field of the checker's packets to the head: the first one
// finds the I/O thread; the others come in pairs around each packet for the
// plug-in (before: kPacketBefore + i, after: kPacketAfter + i).
constexpr uint32_t kFirstHeadPacket = 1;
constexpr uint32_t kPacketBefore = 1000;
constexpr uint32_t kPacketAfter = 2000;

struct SeenThread {
    std::string name;    // from /proc/<pid>/task/<tid>/comm
    int64_t firstNs = 0; // CLOCK_MONOTONIC, as the witnesses record
    int64_t goneNs = 0;  // 0 while it ran when last looked at
};

struct RunOutcome {
    pid_t pid = -1;
    bool started = false; // "successfully started core version"
    int64_t startedNs = 0;
    int64_t stopSentNs = 0;
    std::string console; // raw bytes of the pseudo-terminal
    std::string errors;  // the core's standard error
    std::string records; // the witnesses' records
    std::vector<parent_packets::Received> packets;
    std::map<pid_t, SeenThread> threads;

    std::string status; // core.xml as the core left it: its last status document

    // What the checker waited for in vain before it killed the core.
    enum class Wait { Nothing, Start, Drain, Close, Threads };
    Wait gaveUp = Wait::Nothing;
    bool exited = false;             // on its own; otherwise killed
    int exitStatus = 0;              // exited: its status; otherwise 128 + signal
    int signal = 0;                  // it ended by this signal (SIGKILL when the checker killed it)
    std::vector<pid_t> stuckThreads; // threads alive when the checker gave up
    bool interrupted = false;        // the checker was asked to stop
    bool spied = false;              // the spy watched the plug-in's event entry
};

// Set from a signal handler: the run kills the core and ends at once.
void InterruptCheck();
bool CheckInterrupted();

// Throws std::runtime_error when the core cannot be started.
RunOutcome RunCore(const CheckTree& tree, const RunSettings& settings);

} // namespace check_plugin
