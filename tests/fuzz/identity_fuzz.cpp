// Fuzzes the process identity: the parser of the parent's /proc status text, and
// Init's decisions over every answer the system can give. The system calls of
// Init are wrapped at link time (--wrap) by a small model of the kernel's
// identity (user and group IDs, supplementary groups, the root privilege they
// need) and of the user database; the status file is read through Init's
// replaceable reader. Nothing of the real process changes.
//
// Oracles, written out independently:
// - the parser: the C library's "Uid: %u" over each line, restated (white space,
//   a sign, overflow to the largest value, the cut to 32 bits, a NUL ending the
//   line);
// - Init: it refuses exactly the parents that cannot be identified (with a link:
//   process 1 that did not make the link, a parent that changed while its status
//   was read, an unreadable status; without one: only when root would be handed
//   on to a core that is not root), every failure is its one line and false, and
//   a true answer leaves all three user IDs and all three group IDs at the
//   parent's, with that user's supplementary groups, capabilities 0x23000 for an
//   ordinary parent, the file-creation mask 0077 and, with a link, the link
//   adopted.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <linux/capability.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/identity.h"
#include "fuzz_core.h"

extern "C" {
pid_t __real_getppid();
int __real_getresuid(uid_t* r, uid_t* e, uid_t* s);
passwd* __real_getpwuid(uid_t uid);
long __real_syscall(long number, ...);
int __real_prctl(int option, ...);
int __real_getsockopt(int fd, int level, int name, void* value, socklen_t* size);
pid_t __wrap_getppid();
int __wrap_getresuid(uid_t* r, uid_t* e, uid_t* s);
passwd* __wrap_getpwuid(uid_t uid);
int __wrap_setresgid(gid_t r, gid_t e, gid_t s);
int __wrap_getgrouplist(const char* user, gid_t group, gid_t* groups, int* count);
int __wrap_setgroups(size_t count, const gid_t* groups);
int __wrap_setresuid(uid_t r, uid_t e, uid_t s);
int __wrap_getsockopt(int fd, int level, int name, void* value, socklen_t* size);
long __wrap_syscall(long number, ...);
int __wrap_prctl(int option, ...);
}

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "identity: %s\n", what);
    std::abort();
}

// ---- the parser's model ---------------------------------------------------------

bool Space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// "Uid: %u" on one line (up to its first NUL, which ends the C string).
std::optional<uint32_t> MatchLine(const std::string& whole) {
    const std::string line = whole.substr(0, whole.find('\0'));
    if (line.compare(0, 4, "Uid:") != 0) return std::nullopt;
    size_t i = 4;
    while (i < line.size() && Space(line[i])) ++i;
    bool negative = false;
    if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
    if (i >= line.size() || line[i] < '0' || line[i] > '9') return std::nullopt;
    unsigned __int128 value = 0;
    bool overflow = false;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        value = value * 10 + static_cast<unsigned>(line[i] - '0');
        if (value > UINT64_MAX) overflow = true, value = UINT64_MAX;
    }
    // As strtoul: an overflow is the largest value, sign or not; otherwise a
    // minus sign negates modulo 2^64. Then the cut to unsigned int.
    uint64_t v = static_cast<uint64_t>(value);
    if (!overflow && negative) v = 0 - v;
    if (overflow) v = UINT64_MAX;
    return static_cast<uint32_t>(v);
}

std::optional<uint32_t> ModelStatusUser(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (const auto user = MatchLine(text.substr(start, end - start))) return user;
        start = end + 1;
    }
    return std::nullopt;
}

// ---- the system as Init sees it ---------------------------------------------------

struct Account {
    bool exists = true;
    int lookupErrno = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::vector<gid_t> groups; // more than 256 makes getgrouplist fail
};

struct System {
    bool armed = false;
    // answers
    pid_t firstParent = 0, laterParent = 0;
    bool peerKnown = true;
    pid_t peer = 0;
    bool resuidFails = false;
    int failSetresgid = 0, failSetgroups = 0, failSetresuid = 0, failCapset = 0; // errno
    Account account;
    std::optional<std::string> statusText;
    // the modelled kernel state
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    std::vector<gid_t> groups;
    uint32_t capabilities = 0xffffffff;
    // what Init asked
    int getppidCalls = 0;
    std::vector<std::string> statusPaths;
    bool peerAsked = false, secureBitsSet = false, capsetCalled = false;
    bool lookedUp = false;
    std::vector<std::string> steps;
    passwd entry{};
} sys;

int FailWith(int error) {
    errno = error;
    return -1;
}

std::optional<uint32_t> StatusReader(const std::string& path) {
    sys.statusPaths.push_back(path);
    if (!sys.statusText) return std::nullopt;
    return UserFromStatusText(*sys.statusText);
}

} // namespace

extern "C" pid_t __wrap_getppid() {
    if (!sys.armed) return __real_getppid();
    return sys.getppidCalls++ == 0 ? sys.firstParent : sys.laterParent;
}

extern "C" int __wrap_getresuid(uid_t* r, uid_t* e, uid_t* s) {
    if (!sys.armed) return __real_getresuid(r, e, s);
    if (sys.resuidFails) return FailWith(EFAULT);
    *r = sys.ruid, *e = sys.euid, *s = sys.suid;
    return 0;
}

extern "C" passwd* __wrap_getpwuid(uid_t uid) {
    if (!sys.armed) return __real_getpwuid(uid);
    sys.lookedUp = true;
    sys.steps.push_back("getpwuid");
    errno = sys.account.lookupErrno;
    if (!sys.account.exists) return nullptr;
    sys.account.uid = uid; // the entry of the user asked for
    sys.entry.pw_name = sys.account.name.data();
    sys.entry.pw_uid = sys.account.uid;
    sys.entry.pw_gid = sys.account.gid;
    return &sys.entry;
}

extern "C" int __wrap_setresgid(gid_t r, gid_t e, gid_t s) {
    sys.steps.push_back("setresgid");
    if (r != sys.account.gid || e != r || s != r)
        Fail("setresgid with another group than the user's");
    if (sys.failSetresgid) return FailWith(sys.failSetresgid);
    if (sys.euid != 0) return FailWith(EPERM);
    sys.rgid = r, sys.egid = e, sys.sgid = s;
    return 0;
}

extern "C" int __wrap_getgrouplist(const char* user, gid_t group, gid_t* groups, int* count) {
    sys.steps.push_back("getgrouplist");
    if (user == nullptr || sys.account.name != user || group != sys.account.gid)
        Fail("getgrouplist for another user or group");
    if (*count != 256) Fail("getgrouplist with another room than 256 groups");
    const int have = static_cast<int>(sys.account.groups.size());
    const int room = *count;
    *count = have;
    if (have > room) return -1;
    for (int i = 0; i < have; ++i) groups[i] = sys.account.groups[static_cast<size_t>(i)];
    return have;
}

extern "C" int __wrap_setgroups(size_t count, const gid_t* groups) {
    sys.steps.push_back("setgroups");
    if (count != sys.account.groups.size() ||
        (count > 0 && std::memcmp(groups, sys.account.groups.data(), count * sizeof(gid_t)) != 0))
        Fail("setgroups with another list than getgrouplist gave");
    if (sys.failSetgroups) return FailWith(sys.failSetgroups);
    if (sys.euid != 0) return FailWith(EPERM);
    sys.groups.assign(groups, groups + count);
    return 0;
}

extern "C" int __wrap_setresuid(uid_t r, uid_t e, uid_t s) {
    sys.steps.push_back("setresuid");
    if (r != sys.account.uid || e != r || s != r)
        Fail("setresuid with another user than the parent's");
    if (sys.failSetresuid) return FailWith(sys.failSetresuid);
    if (sys.euid != 0 && !(r == sys.ruid || r == sys.euid || r == sys.suid)) return FailWith(EPERM);
    sys.ruid = r, sys.euid = e, sys.suid = s;
    return 0;
}

extern "C" int __wrap_getsockopt(int fd, int level, int name, void* value, socklen_t* size) {
    if (sys.armed && level == SOL_SOCKET && name == SO_PEERCRED) {
        sys.peerAsked = true;
        if (!sys.peerKnown) return FailWith(ENOTSOCK);
        ucred credentials{sys.peer, 0, 0};
        std::memcpy(value, &credentials, std::min<size_t>(*size, sizeof credentials));
        return 0;
    }
    return __real_getsockopt(fd, level, name, value, size);
}

extern "C" long __wrap_syscall(long number, ...) {
    va_list args;
    va_start(args, number);
    // The core makes one system call directly, capset, with two arguments.
    if (number != 126) Fail("a direct system call other than capset");
    auto* header = va_arg(args, __user_cap_header_struct*);
    auto* data = va_arg(args, __user_cap_data_struct*);
    va_end(args);
    if (!sys.armed) return __real_syscall(number, header, data);
    sys.capsetCalled = true;
    sys.steps.push_back("capset");
    if (header->version != 0x20080522 || header->pid != 0) Fail("capset header malformed");
    if (data[0].effective != data[0].permitted || data[0].inheritable != 0 || data[1].effective ||
        data[1].permitted || data[1].inheritable)
        Fail("capset data malformed");
    if (sys.failCapset) return FailWith(sys.failCapset);
    sys.capabilities = data[0].effective;
    return 0;
}

extern "C" int __wrap_prctl(int option, ...) {
    va_list args;
    va_start(args, option);
    unsigned long a[4];
    for (unsigned long& value : a) value = va_arg(args, unsigned long);
    va_end(args);
    if (!sys.armed) return __real_prctl(option, a[0], a[1], a[2], a[3]);
    const unsigned long value = a[0];
    if (option != 28 || value != 4)
        Fail("prctl other than PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP");
    sys.secureBitsSet = true;
    return FailWith(EPERM); // as without the privilege; Init does not look
}

namespace {

std::vector<std::string> initLines;

class IdentityCore : public FuzzCore {
  public:
    void LogLine(uint64_t, uint64_t, const char* text) override { initLines.push_back(text); }
};

IdentityCore& Core() {
    static IdentityCore* core = [] {
        ReadParentStatusUser = StatusReader;
        return new IdentityCore();
    }();
    return *core;
}

void CheckParser(const std::string& text) {
    if (UserFromStatusText(text) != ModelStatusUser(text))
        Fail("status parser differs from the model");
}

std::string Text(FuzzInput& input, size_t most) {
    std::string text(std::min<size_t>(input.Byte(), most), '\0');
    input.Bytes(text.data(), text.size());
    return text;
}

uint32_t PickID(FuzzInput& input) {
    const uint8_t pick = input.Byte();
    if (pick < 128) return 0;
    if (pick < 200) return 1000 + pick % 4;
    return static_cast<uint32_t>(input.U16()) << 16 | input.U16();
}

int PickErrno(FuzzInput& input) {
    static constexpr int errors[] = {0, 0, 0, 0, 0, EPERM, EAGAIN, EINVAL};
    return errors[input.Byte() % 8];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    IdentityCore& core = Core();
    FuzzInput input(data, size);
    const uint8_t mode = input.Byte();
    if (size == 0) return 0;
    if (mode < 64) {
        CheckParser(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
        return 0;
    }

    sys = System{};
    initLines.clear();
    core.levelTable.logLevels[0].store(0);
    // The parent, as getppid says before and after its status was read.
    const uint8_t who = input.Byte();
    sys.firstParent = who % 4 == 0 ? 1 : 4000 + who % 3;
    sys.laterParent = who & 0x10 ? 1 : sys.firstParent;
    sys.peerKnown = (who & 0x20) == 0;
    sys.peer = who & 0x40 ? 1 : 4000 + who % 3;
    // Its status file: a Uid line for a chosen user, fuzzed text, or none.
    const uint8_t statusForm = input.Byte();
    const uint32_t parentUser = PickID(input);
    if (statusForm % 4 == 0) {
        sys.statusText.reset();
    } else if (statusForm % 4 == 1) {
        sys.statusText = Text(input, 200);
    } else {
        sys.statusText = "Name:\tparent\nState:\tS\nUid:\t" + std::to_string(parentUser) + "\t" +
                         std::to_string(parentUser) + "\nGid:\t0\n";
    }
    CheckParser(sys.statusText.value_or(""));
    // The core's own IDs.
    const uint8_t self = input.Byte();
    sys.ruid = self & 1 ? PickID(input) : 0;
    sys.euid = self & 2 ? PickID(input) : sys.ruid;
    sys.suid = self & 4 ? PickID(input) : sys.euid;
    sys.resuidFails = (self & 0x80) != 0 && (self & 0x40) != 0;
    // The user database and the faults.
    const uint8_t faults = input.Byte();
    sys.account.exists = (faults & 1) == 0;
    sys.account.lookupErrno = PickErrno(input);
    sys.account.gid = PickID(input);
    sys.account.name = Text(input, 40);
    sys.account.name.erase(std::find(sys.account.name.begin(), sys.account.name.end(), '\0'),
                           sys.account.name.end());
    const size_t groupCount = faults & 2 ? 257 + input.Byte() : input.Byte() % 12;
    for (size_t i = 0; i < groupCount; ++i)
        sys.account.groups.push_back(100 + static_cast<gid_t>(i));
    sys.failSetresgid = faults & 4 ? PickErrno(input) : 0;
    sys.failSetgroups = faults & 8 ? PickErrno(input) : 0;
    sys.failSetresuid = faults & 16 ? PickErrno(input) : 0;
    sys.failCapset = faults & 32 ? EPERM : 0;
    // The descriptor: none, the link, a stream socket, or one that is not open.
    const uint8_t link = input.Byte() % 4;
    int pair[2] = {-1, -1};
    int descriptor = -1;
    if (link == 1 || link == 2) {
        if (socketpair(AF_UNIX, (link == 1 ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC, 0,
                       pair) != 0)
            Fail("socketpair");
        descriptor = pair[1];
    } else if (link == 3) {
        descriptor = 1000000; // never open
    }

    // ---- the model -------------------------------------------------------------
    const std::optional<uint32_t> statusUser =
        sys.statusText ? ModelStatusUser(*sys.statusText) : std::nullopt;
    const uint32_t user = statusUser.value_or(0);
    const std::string statusPath = "/proc/" + std::to_string(sys.firstParent) + "/status";
    bool gone;
    if (sys.firstParent == 1) {
        gone = descriptor == -1 || !sys.peerKnown || sys.peer != 1;
    } else {
        gone = sys.laterParent != sys.firstParent;
    }
    const bool unknown = gone || !statusUser;
    const bool selfRoot = !sys.resuidFails && sys.ruid == 0 && sys.euid == 0 && sys.suid == 0;
    const bool selfIsUser =
        !sys.resuidFails && sys.ruid == user && sys.euid == user && sys.suid == user;
    const bool privileged = sys.euid == 0;
    std::vector<std::string> expectedLines;
    bool expected = true;
    bool changes = false;
    if (unknown && (descriptor != -1 || (user == 0 && !selfRoot))) {
        expectedLines.push_back(gone ? "parent process has exited, its user is unknown"
                                     : "failed to read parent user from " + statusPath);
        expected = false;
    } else if (!selfIsUser) {
        changes = true;
        const int gidErr = sys.failSetresgid ? sys.failSetresgid : privileged ? 0 : EPERM;
        const int groupsErr = sys.failSetgroups ? sys.failSetgroups : privileged ? 0 : EPERM;
        const bool uidAllowed =
            privileged || user == sys.ruid || user == sys.euid || user == sys.suid;
        const int uidErr = sys.failSetresuid ? sys.failSetresuid : uidAllowed ? 0 : EPERM;
        if (!sys.account.exists) {
            expectedLines.push_back(std::string("getpwuid failed: ") +
                                    std::strerror(sys.account.lookupErrno));
            expected = false;
        } else if (gidErr) {
            expectedLines.push_back(std::string("setuid/gid failed: ") + std::strerror(gidErr));
            expected = false;
        } else if (sys.account.groups.size() > 256) {
            expectedLines.push_back("getgrouplist failed");
            expected = false;
        } else if (groupsErr) {
            expectedLines.push_back(std::string("setgroups failed: ") + std::strerror(groupsErr));
            expected = false;
        } else if (uidErr) {
            expectedLines.push_back(std::string("setuid/gid failed: ") + std::strerror(uidErr));
            expected = false;
        }
    }
    const bool capsetDue = expected && user != 0;
    if (capsetDue && sys.failCapset)
        expectedLines.push_back(std::string("capset failed: ") + std::strerror(sys.failCapset));
    if (expected && descriptor != -1 && link != 1) {
        expectedLines.push_back("failed to open ipc pipe");
        expected = false;
    }

    // ---- the core ----------------------------------------------------------------
    const mode_t previousMask = umask(0022);
    sys.armed = true;
    const bool result = core.Init(descriptor);
    sys.armed = false;
    const mode_t mask = umask(previousMask);

    if (result != expected) Fail("Init's answer differs from the model");
    if (initLines != expectedLines) Fail("Init's lines differ from the model");
    if (mask != 0077) Fail("file-creation mask is not 0077");
    if (!sys.secureBitsSet) Fail("secure bits not asked for");
    if (sys.statusPaths != std::vector<std::string>{statusPath})
        Fail("status read other than once, from its path");
    if (sys.firstParent != 1 && sys.getppidCalls != 2)
        Fail("parent not asked for again after its status");
    if (sys.lookedUp != changes) Fail("user database asked when no change was due, or not asked");
    if (result) {
        // Everything the parent's user is, in all three IDs of each kind.
        if (sys.ruid != user || sys.euid != user || sys.suid != user)
            Fail("user IDs are not the parent's");
        if (changes && (sys.rgid != sys.account.gid || sys.egid != sys.account.gid ||
                        sys.sgid != sys.account.gid || sys.groups != sys.account.groups))
            Fail("group IDs or groups are not the parent user's");
        if (capsetDue != sys.capsetCalled) Fail("capabilities set for a root parent, or not set");
        if (user != 0 && !sys.failCapset && sys.capabilities != 0x23000)
            Fail("capabilities other than 0x23000");
        if ((descriptor != -1) != core.parentSocket.is_open())
            Fail("link adopted other than as asked");
    } else {
        if (sys.capsetCalled != capsetDue) Fail("capabilities set by an Init that failed before");
        if (core.parentSocket.is_open()) Fail("a failed Init adopted the link");
        std::lock_guard<std::mutex> lock(core.queue.queueLock);
        if (!core.queue.empty()) Fail("a failed Init left events queued");
    }
    boost::system::error_code ignored;
    if (core.parentSocket.is_open()) {
        core.parentSocket.close(ignored); // closes pair[1]
        pair[1] = -1;
    }
    for (int fd : pair) {
        if (fd >= 0) close(fd);
    }
    core.DropQueuedEvents();
    return 0;
}
