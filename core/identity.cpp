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
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/dvrcore.h"
#include "core/identity.h"
#include "logging/log.h"

namespace {

constexpr int SecureBitsNoSetuidFixup = 4; // SECBIT_NO_SETUID_FIXUP
constexpr long CapsetSyscall = 126;        // x86-64
constexpr uint32_t InitCapabilities = 0x23000;
constexpr int MaxGroups = 256;

// The parent as Init finds it: its real user ID, and whether that is really the
// user of the process that started the core.
struct Parent {
    enum Problem { None, Gone, Unreadable };
    uint32_t user = 0;
    Problem problem = None;
    std::string statusPath;
};

// The process that made the link (for a socket pair, the one that called
// socketpair); -1 when the descriptor cannot tell.
pid_t LinkCreator(int descriptor) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return -1;
    return credentials.pid;
}

Parent FindParent(int descriptor) {
    Parent parent;
    const pid_t parentPid = getppid();
    parent.statusPath = "/proc/" + std::to_string(parentPid) + "/status";
    const std::optional<uint32_t> user = ReadParentStatusUser(parent.statusPath);
    parent.user = user.value_or(0); // as before when nothing better is known
    // An orphan is adopted by process 1: the parent that started the core has
    // gone, unless process 1 itself made the link (a daemon that is init in a
    // container). A parent that exits while its status is read leaves its number
    // free for another process, so the number is checked again afterwards.
    const bool adopted =
        parentPid == 1 ? descriptor == -1 || LinkCreator(descriptor) != 1 : getppid() != parentPid;
    if (adopted) {
        parent.problem = Parent::Gone;
    } else if (!user) {
        parent.problem = Parent::Unreadable;
    }
    return parent;
}

bool AllUserIDsAre(uid_t user) {
    uid_t real = 0, effective = 0, saved = 0;
    if (getresuid(&real, &effective, &saved) != 0) return false;
    return real == user && effective == user && saved == user;
}

// Takes on the user, primary group and supplementary groups of `uid`: every one
// of the real, effective and saved IDs, so that nothing can switch back.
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

    // The groups first, while the process is still allowed to set them; the
    // user last. The secure bit keeps the capabilities across the user change.
    if (setresgid(groupID, groupID, groupID) != 0) {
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
    if (setresuid(userID, userID, userID) != 0) {
        CORE_LOG(100, "setuid/gid failed: %s", std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace

bool dvrcore::Init(int descriptor) {
    SetProviderName(DVRCORE_PROVIDER_ID, "core");
    umask(0077);
    // Without the privilege this simply fails, which is fine.
    (void)prctl(PR_SET_SECUREBITS, SecureBitsNoSetuidFixup, 0, 0, 0);

    const Parent parent = FindParent(descriptor);
    // A parent that cannot be identified hands on no user: with a link the core
    // refuses to start. Without one (started by hand) it goes on as before, but
    // a core that does not already run as root never becomes root that way.
    if (parent.problem != Parent::None &&
        (descriptor != -1 || (parent.user == 0 && !AllUserIDsAre(0)))) {
        if (parent.problem == Parent::Gone) {
            CORE_LOG(100, "parent process has exited, its user is unknown");
        } else {
            CORE_LOG(100, "failed to read parent user from %s", parent.statusPath.c_str());
        }
        // The core never starts after a failed Init, so no main loop will
        // deliver (and free) what the router queued meanwhile, such as the
        // failure's own log line.
        queue.FreeAll();
        return false;
    }
    const uint32_t parentUser = parent.user;
    if (!AllUserIDsAre(parentUser) && !BecomeUser(parentUser)) {
        queue.FreeAll();
        return false;
    }
    if (parentUser != 0) SetCapabilities(InitCapabilities);

    if (descriptor != -1) {
        // Only a local sequenced-packet socket is a link: a pipe, a stream or
        // datagram socket, a terminal or a file would be misread as one. A
        // descriptor that is not open fails the same test.
        boost::system::error_code error;
        const boost::asio::generic::seq_packet_protocol protocol(AF_UNIX, 0);
        bool adopted = false;
        if (IsParentLinkSocket(descriptor)) {
            parentSocket.assign(protocol, descriptor, error);
            adopted = !error;
        }
        if (!adopted) {
            CORE_LOG(100, "failed to open ipc pipe");
            queue.FreeAll();
            return false;
        }
    }
    return true;
}

std::optional<uint32_t> UserFromStatusFile(const std::string& path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::ostringstream whole;
    whole << file.rdbuf();
    if (file.bad()) return std::nullopt;
    return UserFromStatusText(whole.str());
}

std::optional<uint32_t> (*ReadParentStatusUser)(const std::string& path) = UserFromStatusFile;

std::optional<uint32_t> UserFromStatusText(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned int uid = 0;
        if (std::sscanf(line.c_str(), "Uid: %u", &uid) == 1) return uid;
    }
    return std::nullopt;
}

bool IsParentLinkSocket(int descriptor) {
    int type = 0;
    int domain = 0;
    socklen_t size = sizeof type;
    if (getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &size) != 0) return false;
    size = sizeof domain;
    if (getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) return false;
    return type == SOCK_SEQPACKET && domain == AF_UNIX;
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
