// Process identity and privileges: the core runs as its parent's user, with that
// user's groups and only the capabilities the plug-ins need.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <linux/capability.h>
#include <mutex>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/dvrcore.h"
#include "logging/log.h"

namespace {

constexpr int SecureBitsNoSetuidFixup = 4; // SECBIT_NO_SETUID_FIXUP
constexpr long CapsetSyscall = 126;        // x86-64
constexpr uint32_t InitCapabilities = 0x23000;
constexpr int MaxGroups = 256;

// The real user ID of the parent process; 0 (root) when it cannot be found out.
uint32_t ParentUserID() {
    const std::string path = "/proc/" + std::to_string(getppid()) + "/status";
    std::ifstream file(path);
    if (!file) return 0;
    std::ostringstream whole;
    whole << file.rdbuf();
    std::istringstream lines(whole.str());
    std::string line;
    while (std::getline(lines, line)) {
        unsigned int uid = 0;
        if (std::sscanf(line.c_str(), "Uid: %u", &uid) == 1) return uid;
    }
    return 0;
}

// Takes on the user, primary group and supplementary groups of `uid`.
bool BecomeUser(uint32_t uid) {
    errno = 0; // getpwuid leaves errno alone when the user simply does not exist
    const passwd* entry = getpwuid(uid);
    if (entry == nullptr) {
        CORE_LOG(100, "getpwuid failed: %s", std::strerror(errno));
        return false;
    }
    // The name and group are copied: the entry is static storage.
    const std::string name = entry->pw_name;
    const uid_t userID = entry->pw_uid;
    const gid_t groupID = entry->pw_gid;

    // The user first: the secure bit keeps the capabilities the group calls need.
    if (setuid(userID) != 0 || setgid(groupID) != 0) {
        CORE_LOG(100, "setuid/gid failed: %s", std::strerror(errno));
        return false;
    }
    gid_t groups[MaxGroups];
    int count = MaxGroups;
    if (getgrouplist(name.c_str(), groupID, groups, &count) < 0) {
        CORE_LOG(100, "getgrouplist failed");
        return false;
    }
    if (setgroups(static_cast<size_t>(count), groups) != 0) {
        CORE_LOG(100, "setgroups failed: %s", std::strerror(errno));
        return false;
    }
    return true;
}

// After a failed Init the core never starts, so no main loop will deliver (and
// free) what the router queued meanwhile, such as the failure's own log line.
void DropUndeliverableEvents(dvrcore& core) {
    std::lock_guard<std::mutex> lock(core.queueLock);
    for (_EventParmsIn& event : core.eventQueue) std::free(event.data);
    core.eventQueue.clear();
}

} // namespace

bool dvrcore::Init(int descriptor) {
    SetProviderName(DVRCORE_PROVIDER_ID, "core");
    umask(0077);
    // Without the privilege this simply fails, which is fine.
    (void)prctl(PR_SET_SECUREBITS, SecureBitsNoSetuidFixup, 0, 0, 0);

    const uint32_t parentUser = ParentUserID();
    if (parentUser != getuid() && !BecomeUser(parentUser)) {
        DropUndeliverableEvents(*this);
        return false;
    }
    if (parentUser != 0) SetCapabilities(InitCapabilities);

    if (descriptor != -1) {
        // A descriptor that is not open fails here: the I/O service cannot
        // register it for polling.
        boost::system::error_code error;
        const boost::asio::generic::seq_packet_protocol protocol(AF_UNIX, 0);
        parentSocket.assign(protocol, descriptor, error);
        if (error) {
            CORE_LOG(100, "failed to open ipc pipe");
            DropUndeliverableEvents(*this);
            return false;
        }
    }
    return true;
}

void SetCapabilities(uint32_t mask) {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0; // the calling thread
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    data[0].effective = mask;
    data[0].permitted = mask;
    data[0].inheritable = 0;
    if (syscall(CapsetSyscall, &header, data) != 0) {
        CORE_LOG(50, "capset failed: %s", std::strerror(errno));
    }
}
