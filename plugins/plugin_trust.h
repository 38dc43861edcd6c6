// Whether a plug-in file may be loaded into a process that runs with root's
// capabilities: only when no user but root and the core's own can change it,
// nor any folder on the way to it from "/".
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

struct PluginTrust {
    enum class Verdict {
        Trusted,
        WritableByOthers, // `path` is writable by users other than its owner and group
        OwnedByOther,     // `path` belongs to `owner`, neither root nor the core's user
        Unexaminable,     // `path` could not be looked at (`error` is the errno)
    };
    Verdict verdict = Verdict::Trusted;
    std::string path; // where the fault is, when not trusted
    uid_t owner = 0;
    int error = 0;
    // Paths their group may write, nearest first; only filled when trusted.
    std::vector<std::string> groupWritable;
    std::vector<gid_t> groups; // the group of each of them
};

// Resolves `path` name by name, as the kernel does when it opens it, and judges
// every object whose change would change what is opened:
//  - the file finally reached (a link is judged by its target);
//  - every folder a name was looked up in: the folder holding the file, each
//    folder holding a link that was followed, and every folder above those up
//    to "/".
// Each must belong to root or to `effectiveUser` and must not be writable by
// others. Group-writable is allowed and reported. A folder that the way only
// passes through (the name looked up in it is itself a folder) is also safe
// when it belongs to root and has the sticky bit, as /tmp does: nobody else can
// rename or remove what is in it. A folder that holds the file or a link gets no
// such allowance, since anyone could add a file or link beside it.
// The file is judged first, then the folders, the one looked in last first.
PluginTrust JudgePluginPath(const std::string& path, uid_t effectiveUser);

// "<path> is writable by other users", "<path> is owned by user <uid>" or
// "<path> cannot be examined: <error text>"; empty when trusted.
std::string PluginTrustReason(const PluginTrust& trust);

// Judges a candidate for the core's effective user. Logs each group-writable
// path at level 50, or the refusal at level 100, in which case the file name's
// entry in `loadFailures` (file name -> reason) holds the reason. True when the
// candidate may be opened.
bool AdmitPluginCandidate(std::map<std::string, std::string>& loadFailures,
                          const std::string& candidate, const std::string& fileName);
