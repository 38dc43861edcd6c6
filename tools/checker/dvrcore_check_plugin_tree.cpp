/*
 * Builds the folder tree in which one check runs the core, and exchanges files with that run
 * through its working directory. The constructor makes a fresh temporary root and copies in the
 * core, the plug-in and the witness twice, once for each role. The orders and the core document
 * are composed as text and written by the same helper; the witnesses read the orders when they
 * load, so these must be in place before the core starts. The destructor removes the whole tree
 * unless it is to be kept.
 */
#include "tools/checker/dvrcore_check_plugin_tree.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "dvrcore_plugin.h"
#include "tools/checker/dvrcore_check_plugin_format.h"
#include "tools/checker/dvrcore_check_plugin_witness.h"

namespace fs = std::filesystem;

namespace check_plugin {

namespace {

// Replaces a file already at `to`. The mode is set afterwards because the copy would otherwise
// carry over that of its source.
void Install(const std::string& from, const std::string& to) {
    std::error_code error;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    if (error)
        throw std::runtime_error("cannot copy " + from + " to " + to + ": " + error.message());
    chmod(to.c_str(), 0755);
}

} // namespace

CheckTree::CheckTree(const std::string& core, const std::string& witness,
                     const std::string& library, bool keep)
    : pluginFile_(fs::path(library).filename().string()), keep_(keep) {
    // A witness learns its role from its file name, and a plug-in named like the head would be
    // overwritten by it below.
    if (pluginFile_ == CHECK_WITNESS_HEAD_FILE || pluginFile_ == CHECK_WITNESS_TAIL_FILE)
        throw std::runtime_error(pluginFile_ + " is the name of the checker's own witness");
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dvrcore-check-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary folder from " + pattern);
    // mkdtemp has filled in the X's in place, so the pattern is now the real path.
    root_ = pattern;
    // No destructor runs for an object whose constructor throws, so a half-made tree is removed
    // here, even with `keep`.
    try {
        // The core loads only from folders that no other user can write, whatever
        // the caller's umask: each one 0755, below the mkdtemp folder (0700).
        for (const std::string& dir : {root_ + "/lib", InstallDir(), InstallDir() + "/plugins",
                                       InstallDir() + "/protected-plugins", WorkDir()}) {
            // Each level is listed because permissions() changes only the folder named, not the
            // parents made along with it.
            fs::create_directories(dir);
            fs::permissions(dir, fs::perms(0755));
        }
        // A copy, not a link: the core resolves its own path to find its plug-ins.
        Install(core, Executable());
        Install(library, PluginPath());
        Install(witness, InstallDir() + "/plugins/" CHECK_WITNESS_HEAD_FILE);
        Install(witness, InstallDir() + "/protected-plugins/" CHECK_WITNESS_TAIL_FILE);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
        throw;
    }
}

CheckTree::~CheckTree() {
    if (keep_) return;
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void CheckTree::AddPlugin(const std::string& library, const std::string& folder) const {
    if (folder != "plugins" && folder != "protected-plugins")
        throw std::runtime_error("no plug-in folder " + folder);
    Install(library, InstallDir() + "/" + folder + "/" + fs::path(library).filename().string());
}

void CheckTree::WriteOrders(const WitnessOrders& orders) const {
    std::ostringstream text;
    // The witness scans two words for these lines and five for an event.
    text << CHECK_ORDER_HEAD_ID << ' ' << Hex(orders.headID) << '\n'
         << CHECK_ORDER_TAIL_ID << ' ' << Hex(orders.tailID) << '\n'
         << CHECK_ORDER_SHUTDOWN_KEY << ' ' << Hex(orders.shutdownKey) << '\n';
    for (const PlannedEvents& events : orders.events) {
        text << CHECK_ORDER_EVENT << ' '
             << (events.direct ? CHECK_DELIVERY_DIRECT : CHECK_DELIVERY_QUEUED) << ' '
             << Hex(events.eventType) << ' ' << Hex(events.flags) << ' ' << events.count << '\n';
    }
    WriteWorkFile(CHECK_WITNESS_ORDERS_FILE, text.str());
}

void CheckTree::WriteCoreDocument(const std::vector<uint64_t>& identities) const {
    // IDs are read as signed 32-bit decimals, as the status document writes them.
    std::ostringstream text;
    text << "<?xml ?>\n<Zuvo Delta=\"0\"><Modules><Module>\n";
    text << "<Plugin ID=\"" << static_cast<int32_t>(DVRCORE_PROVIDER_ID) << "\" LogLevel=\"0\"/>\n";
    for (const uint64_t id : identities) {
        if (DVRCORE_SLOT_INDEX(id) > 254) continue; // no threshold there
        // Only the low 32 bits count: 0x80000001 is written as -2147483647.
        text << "<Plugin ID=\"" << static_cast<int32_t>(static_cast<uint32_t>(id))
             << "\" LogLevel=\"0\"/>\n";
    }
    text << "</Module></Modules></Zuvo>\n";
    WriteWorkFile("core.xml", text.str());
}

void CheckTree::WriteWorkFile(const std::string& name, const std::string& content) const {
    std::ofstream out(WorkDir() + "/" + name, std::ios::binary | std::ios::trunc);
    out << content;
    // A failed open also leaves the stream in error, so this covers both steps.
    if (!out) throw std::runtime_error("cannot write " + WorkDir() + "/" + name);
}

std::string CheckTree::ReadWorkFile(const std::string& name) const {
    std::ifstream in(WorkDir() + "/" + name, std::ios::binary);
    std::ostringstream content;
    // An empty file gives the same "" as a missing one.
    content << in.rdbuf();
    return content.str();
}

} // namespace check_plugin
