// Throwaway users for tests that need an ordinary account beside root: created
// with the system's user tools, removed again on destruction (and when the
// creation fails half-way), named after the test process so that parallel tests
// never share one.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace throwaway {

// Runs a program (no shell) and returns its exit status.
inline int Run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The user tools fail while another process holds the database lock: retry.
inline bool RunUntilDone(const std::vector<std::string>& args) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (Run(args) == 0) return true;
        usleep(50000);
    }
    return false;
}

// A user with a primary group and two supplementary groups, removed again on
// destruction (and when its creation fails half-way).
class ThrowawayUser {
  public:
    // `prefix` keeps the names of different tests apart.
    explicit ThrowawayUser(const std::string& prefix) {
        const std::string base = prefix + std::to_string(getpid());
        name = base;
        groups = {base + "p", base + "a", base + "b"};
        Remove(); // left over from an earlier run that was killed
        try {
            for (const std::string& group : groups) {
                if (!RunUntilDone({"/usr/sbin/groupadd", group}))
                    throw std::runtime_error("groupadd " + group);
            }
            if (!RunUntilDone({"/usr/sbin/useradd", "-M", "-N", "-s", "/usr/sbin/nologin", "-g",
                               groups[0], "-G", groups[1] + "," + groups[2], name}))
                throw std::runtime_error("useradd " + name);
            const passwd* entry = getpwnam(name.c_str());
            if (entry == nullptr) throw std::runtime_error("getpwnam " + name);
            uid = entry->pw_uid;
            gid = entry->pw_gid;
            for (const std::string& group : groups) {
                const struct group* found = getgrnam(group.c_str());
                if (found == nullptr) throw std::runtime_error("getgrnam " + group);
                gids.insert(found->gr_gid);
            }
        } catch (...) {
            Remove();
            throw;
        }
    }
    ~ThrowawayUser() { Remove(); }
    ThrowawayUser(const ThrowawayUser&) = delete;
    ThrowawayUser& operator=(const ThrowawayUser&) = delete;

    std::string name;
    std::vector<std::string> groups; // primary first
    uid_t uid = 0;
    gid_t gid = 0;
    std::set<gid_t> gids; // primary and supplementary

  private:
    void Remove() {
        if (getpwnam(name.c_str()) != nullptr) RunUntilDone({"/usr/sbin/userdel", name});
        for (const std::string& group : groups) {
            if (getgrnam(group.c_str()) != nullptr) RunUntilDone({"/usr/sbin/groupdel", group});
        }
    }
};

} // namespace throwaway
