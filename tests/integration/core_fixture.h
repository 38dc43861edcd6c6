// Runs the real dvrcore executable in a temporary install tree, standing in for
// its parent over a sequenced-packet socket pair.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// <root>/lib/dvrcore/{dvrcore, plugins/, protected-plugins/} and <root>/work. The
// executable is copied, not linked, so the core finds its plug-in folders inside
// the tree. Folders and copies are 0755 whatever the umask, all the test's own:
// the core loads plug-ins only from paths no other user can change. Everything
// is removed on destruction.
class CoreInstall {
  public:
    CoreInstall();
    ~CoreInstall();
    CoreInstall(const CoreInstall&) = delete;
    CoreInstall& operator=(const CoreInstall&) = delete;

    std::string Root() const { return root_; }
    std::string InstallDir() const { return root_ + "/lib/dvrcore"; }
    std::string PluginDir() const { return InstallDir() + "/plugins"; }
    std::string ProtectedDir() const { return InstallDir() + "/protected-plugins"; }
    std::string WorkDir() const { return root_ + "/work"; }
    std::string Executable() const { return InstallDir() + "/dvrcore"; }

    // Copies TEST_PLUGIN_DIR/<built>.so to <install>/<folder>/<as, or built.so>.
    void AddPlugin(const std::string& built, const std::string& folder = "plugins",
                   const std::string& as = "") const;
    void WriteWorkFile(const std::string& name, const std::string& content) const;
    std::string ReadWorkFile(const std::string& name) const; // "" when missing

  private:
    std::string root_;
};

// A caught signal sent to a process, for sending it again in the
// ThreadSanitizer build when the process shows no sign of it (see the
// definition of ResendIfLost).
class SignalResend {
  public:
    // Remembers `signal`, just sent.
    void Sent(int signal);
    // In the ThreadSanitizer build only: sends the signal again when 5 s have
    // passed since it went and `seen` (asked only then) is false, at most three
    // times.
    void ResendIfLost(pid_t pid, const std::function<bool()>& seen);

  private:
    int signal_ = 0;
    std::chrono::steady_clock::time_point sentAt_;
    int resends_ = 0;
};

// SIGINT, SIGTERM and SIGQUIT: the core stops in order on each.
bool IsStopSignal(int signal);

struct CoreOptions {
    bool parentLink = true;   // a socket pair; the core gets its end as argv[1]
    bool sendIdentity = true; // an identity packet right after the start
    std::string identityBody = std::string("halvod\0"
                                           "5.6.7.8\0"
                                           "Background:false",
                                           30);
    bool terminal = false;         // stdout on a pseudo-terminal
    std::vector<std::string> args; // replaces the descriptor argument when not empty
    std::function<void()> inChild; // runs in the child just before exec
};

class CoreProcess {
  public:
    explicit CoreProcess(const CoreInstall& install, CoreOptions options = {});
    ~CoreProcess();
    CoreProcess(const CoreProcess&) = delete;
    CoreProcess& operator=(const CoreProcess&) = delete;

    pid_t Pid() const { return pid_; }
    int ParentFd() const { return parentFd_; }

    // One message: the 16-byte header (length = 16 + body size) and the body.
    bool SendPacket(uint32_t target, uint32_t command, const std::string& body);
    bool SendRaw(const void* bytes, size_t size);
    // One message from the core; false on timeout or end of link.
    bool ReceivePacket(std::string* message, int timeoutMs);
    void CloseParentLink();

    std::string Output() const;
    std::string Errors() const;
    // Under ThreadSanitizer, WaitForOutput and Wait send a stop signal again
    // that the core shows no sign of having seen (no stop line) after 5 s
    // (SignalResend).
    bool WaitForOutput(const std::string& needle, int timeoutMs) const;
    void Signal(int signal);
    // Sends a signal the core catches and waits until `seen` holds; false on
    // timeout. Under ThreadSanitizer it is sent again while unseen (SignalResend).
    bool SignalAndWaitFor(int signal, const std::function<bool()>& seen, int timeoutMs);
    // Exit status, 128 + signal when killed, or -1 on timeout (still running).
    int Wait(int timeoutMs);
    // What waitpid reported, once Wait has seen the end (-1 before).
    int RawStatus() const { return rawStatus_; }

  private:
    void CollectOutput();
    // Under ThreadSanitizer: the last stop signal again, if the core shows no
    // sign of it (no stop line) 5 s after it went (SignalResend).
    void ResendLostStopSignal() const;

    pid_t pid_ = -1;
    int status_ = -1;
    int rawStatus_ = -1;
    int parentFd_ = -1;
    int outputFd_ = -1;
    int errorFd_ = -1;
    mutable std::mutex mutex_;
    std::string output_;
    std::string errors_;
    std::atomic<bool> collected_{false}; // both streams read to their end
    std::thread collector_;
    mutable SignalResend stopSignal_; // the last stop signal sent
};

// Polls every 10 ms until the condition holds or the timeout passes.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs);
