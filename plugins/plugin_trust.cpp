// Plug-ins only from files that only trusted users can change.
#include "plugins/plugin_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>

#include "logging/log.h"
#include "plugins/load_messages.h"

namespace {

// The kernel gives up with ELOOP after as many links on one lookup.
constexpr int MaxLinksFollowed = 40;

// A folder a name was looked up in.
struct Folder {
    std::string path;
    struct stat status;
    bool holds; // the name found there was the file or a link, not a folder
};

// The names of `path`, in order, put in front of what is still to be looked up.
void PutInFront(const std::string& path, std::deque<std::string>& pending) {
    std::deque<std::string> names;
    std::string::size_type start = 0;
    while (start <= path.size()) {
        std::string::size_type end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) names.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    pending.insert(pending.begin(), names.begin(), names.end());
}

PluginTrust Unexaminable(const std::string& path, int error) {
    PluginTrust trust;
    trust.verdict = PluginTrust::Verdict::Unexaminable;
    trust.path = path;
    trust.error = error;
    return trust;
}

// Walks `path` name by name; fills the final object's path and status and the
// folders looked in, in the order first looked in. Returns 0 or an errno, with
// `failedAt` naming the object that could not be looked at. Each object is
// examined once: a folder's status is the one taken when the walk entered it.
int Resolve(const std::string& path, std::string& file, struct stat& fileStatus,
            std::vector<Folder>& folders, std::string& failedAt) {
    const auto examine = [&failedAt](const std::string& at, struct stat& status) {
        if (lstat(at.c_str(), &status) == 0) return 0;
        failedAt = at;
        return errno;
    };
    struct stat rootStatus {};
    if (const int error = examine("/", rootStatus)) return error;

    std::string resolved;          // the folder reached so far, without links; "" is "/"
    struct stat here = rootStatus; // its status
    const auto lookedIn = [&folders, &resolved, &here](bool holds) {
        const std::string folder = resolved.empty() ? "/" : resolved;
        for (Folder& known : folders) {
            if (known.path != folder) continue;
            known.holds = known.holds || holds;
            return;
        }
        folders.push_back({folder, here, holds});
    };

    std::deque<std::string> pending;
    PutInFront(path, pending);
    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == ".") continue;
        if (name == "..") { // `resolved` holds no link, so its parent is the folder above
            const std::string::size_type slash = resolved.rfind('/');
            resolved.erase(slash == std::string::npos ? 0 : slash);
            if (resolved.empty()) {
                here = rootStatus;
            } else if (const int error = examine(resolved, here)) {
                return error;
            }
            continue;
        }
        const std::string next = resolved + "/" + name;
        struct stat status {};
        if (const int error = examine(next, status)) return error;
        if (S_ISLNK(status.st_mode)) {
            failedAt = next;
            if (++links > MaxLinksFollowed) return ELOOP;
            char target[PATH_MAX];
            const ssize_t length = readlink(next.c_str(), target, sizeof target);
            if (length < 0) return errno;
            if (length == 0) return ENOENT;
            if (static_cast<size_t>(length) >= sizeof target) return ENAMETOOLONG;
            lookedIn(true);
            if (target[0] == '/') {
                resolved.clear();
                here = rootStatus;
            }
            PutInFront(std::string(target, static_cast<size_t>(length)), pending);
            continue;
        }
        const bool last = pending.empty();
        if (!last && !S_ISDIR(status.st_mode)) {
            failedAt = next;
            return ENOTDIR;
        }
        lookedIn(last);
        resolved = next;
        here = status;
        if (last) {
            file = next;
            fileStatus = status;
            return 0;
        }
    }
    // The path ended on a folder ("/", or a trailing "." or ".."): that is the file.
    file = resolved.empty() ? "/" : resolved;
    fileStatus = here;
    return 0;
}

} // namespace

PluginTrust JudgePluginPath(const std::string& path, uid_t effectiveUser) {
    if (path.empty()) return Unexaminable(path, ENOENT);
    std::string absolute = path;
    if (absolute[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) return Unexaminable(path, errno);
        absolute = std::string(cwd) + "/" + path;
    }

    std::string file;
    struct stat fileStatus {};
    std::vector<Folder> folders;
    std::string failedAt;
    if (const int error = Resolve(absolute, file, fileStatus, folders, failedAt))
        return Unexaminable(failedAt, error);

    PluginTrust trust;
    // False, with the verdict set, at the first fault.
    const auto judge = [&trust, effectiveUser](const std::string& where, const struct stat& status,
                                               bool passedThrough) {
        if (status.st_uid != 0 && status.st_uid != effectiveUser) {
            trust.verdict = PluginTrust::Verdict::OwnedByOther;
            trust.path = where;
            trust.owner = status.st_uid;
            return false;
        }
        // Only the owner (root) may rename or remove what others put there.
        const bool sheltered = passedThrough && status.st_uid == 0 && S_ISDIR(status.st_mode) &&
                               (status.st_mode & S_ISVTX) != 0;
        if (sheltered) return true;
        if ((status.st_mode & S_IWOTH) != 0) {
            trust.verdict = PluginTrust::Verdict::WritableByOthers;
            trust.path = where;
            return false;
        }
        if ((status.st_mode & S_IWGRP) != 0) {
            trust.groupWritable.push_back(where);
            trust.groups.push_back(status.st_gid);
        }
        return true;
    };

    bool trusted = judge(file, fileStatus, false);
    for (auto folder = folders.rbegin(); trusted && folder != folders.rend(); ++folder)
        trusted = judge(folder->path, folder->status, !folder->holds);
    if (!trusted) {
        trust.groupWritable.clear();
        trust.groups.clear();
    }
    return trust;
}

std::string PluginTrustReason(const PluginTrust& trust) {
    switch (trust.verdict) {
    case PluginTrust::Verdict::Trusted:
        return std::string();
    case PluginTrust::Verdict::WritableByOthers:
        return trust.path + " is writable by other users";
    case PluginTrust::Verdict::OwnedByOther:
        return trust.path + " is owned by user " + std::to_string(trust.owner);
    case PluginTrust::Verdict::Unexaminable: {
        char buffer[128];
        return trust.path +
               " cannot be examined: " + strerror_r(trust.error, buffer, sizeof buffer);
    }
    }
    return std::string();
}

bool AdmitPluginCandidate(std::map<std::string, std::string>& loadFailures,
                          const std::string& candidate, const std::string& fileName) {
    const PluginTrust trust = JudgePluginPath(candidate, geteuid());
    if (trust.verdict == PluginTrust::Verdict::Trusted) {
        for (size_t i = 0; i < trust.groupWritable.size(); ++i) {
            CORE_LOG(50, DVRCORE_MSG_GROUP_WRITABLE, fileName.c_str(),
                     trust.groupWritable[i].c_str(), static_cast<unsigned>(trust.groups[i]));
        }
        return true;
    }
    const std::string reason = PluginTrustReason(trust);
    CORE_LOG(100, DVRCORE_MSG_UNTRUSTED, fileName.c_str(), reason.c_str());
    loadFailures[fileName] = reason;
    return false;
}
