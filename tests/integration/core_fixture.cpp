/*
 * Gives tests a throwaway installation under /tmp and a core process running in it, with its
 * output, errors, exit status and packet link within reach. CoreInstall lays out the files;
 * CoreProcess forks and executes the core, and a collector thread drains both of its streams into
 * strings guarded by a mutex. The test's own thread does all the waiting, by polling through
 * WaitUntil. The status stays -1 until Wait reaps the child, and the signalling methods check it
 * first. An install has to outlive its process, because its destructor deletes the directory the
 * process works in.
 */
#include "core_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "dvrcore_plugin.h"

namespace fs = boost::filesystem;

namespace {

// The reason comes from errno, so call this straight after the failing call, before anything else
// can overwrite it.
[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace

// The condition is tested before the clock, so a timeout of 0 still tests it once; Wait(0) relies
// on that. With 25 ms the tests fall at about 0, 10, 20 and 30 ms, and the last one gives up. The
// condition runs on the caller's thread and may have side effects.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

CoreInstall::CoreInstall() {
    // mkdtemp writes the chosen name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/dvrcore-it-XXXXXX";
    if (mkdtemp(pattern) == nullptr) Fail("mkdtemp");
    root_ = pattern;
    // Readable by everyone: some tests run the core as an ordinary user.
    chmod(root_.c_str(), 0755);
    for (const std::string& dir :
         {root_ + "/lib", InstallDir(), PluginDir(), ProtectedDir(), WorkDir()}) {
        fs::create_directories(dir);
        // Set explicitly because the umask may have narrowed the mode the directory was created
        // with.
        chmod(dir.c_str(), 0755);
    }
    fs::copy_file(DVRCORE_EXECUTABLE, Executable());
    chmod(Executable().c_str(), 0755);
}

CoreInstall::~CoreInstall() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    boost::system::error_code ignored;
    fs::remove_all(root_, ignored);
}

// `folder` is relative to InstallDir(). `as` replaces the whole file name, extension included;
// when it is empty, "workload_sender" is installed as "workload_sender.so". A file already there
// is overwritten.
void CoreInstall::AddPlugin(const std::string& built, const std::string& folder,
                            const std::string& as) const {
    const std::string target =
        InstallDir() + "/" + folder + "/" + (as.empty() ? built + ".so" : as);
    fs::copy_file(std::string(TEST_PLUGIN_DIR) + "/" + built + ".so", target,
                  fs::copy_options::overwrite_existing);
    chmod(target.c_str(), 0755);
}

void CoreInstall::WriteWorkFile(const std::string& name, const std::string& content) const {
    std::ofstream out(WorkDir() + "/" + name, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file that does not exist reads as "", the same as an empty one, so callers can poll for a file
// the core has yet to write.
std::string CoreInstall::ReadWorkFile(const std::string& name) const {
    std::ifstream in(WorkDir() + "/" + name, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

CoreProcess::CoreProcess(const CoreInstall& install, CoreOptions options) {
    int link[2] = {-1, -1};
    // SOCK_SEQPACKET keeps message boundaries: what one send passes arrives as one message.
    // link[0] stays with the test, link[1] goes to the core.
    if (options.parentLink && socketpair(AF_UNIX, SOCK_SEQPACKET, 0, link) != 0) Fail("socketpair");
    int out[2] = {-1, -1};
    if (options.terminal) {
        if (openpty(&out[0], &out[1], nullptr, nullptr, nullptr) != 0) Fail("openpty");
        // Byte-exact output: no newline translation.
        termios mode{};
        tcgetattr(out[1], &mode);
        mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(out[1], TCSANOW, &mode);
    } else if (pipe(out) != 0) {
        Fail("pipe");
    }
    int err[2] = {-1, -1};
    if (pipe(err) != 0) Fail("pipe");

    // Everything the child needs is built before fork.
    const std::string exe = install.Executable();
    const std::string work = install.WorkDir();
    std::vector<std::string> args{exe};
    // Explicit arguments replace the default one, the number of the core's end of the link, even
    // when the link exists.
    if (!options.args.empty()) {
        args.insert(args.end(), options.args.begin(), options.args.end());
    } else if (options.parentLink) {
        args.push_back(std::to_string(link[1]));
    }
    std::vector<char*> argv;
    // These pointers lead into the strings of `args`, which must not change from here until execv.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) Fail("fork");
    if (pid_ == 0) {
        setsid();
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // If the child kept the test's end open, closing it in the test would not show as a
        // hang-up on the core's end.
        if (link[0] >= 0) close(link[0]);
        close(out[0]);
        close(err[0]);
        if (chdir(work.c_str()) != 0) _exit(126);
        // An ignored signal stays ignored across exec, so the default is restored in case the test
        // process ignores SIGPIPE.
        signal(SIGPIPE, SIG_DFL);
        // Runs after the redirection and the chdir, so environment changes and limits made here
        // carry over into the core.
        if (options.inChild) options.inChild();
        execv(argv[0], argv.data());
        // _exit skips the exit handlers and stream buffers copied from the test process. 127 means
        // exec failed, 126 above that chdir did.
        _exit(127);
    }
    // While the test held these write ends, the collector would never see the end of either
    // stream.
    close(out[1]);
    close(err[1]);
    if (link[1] >= 0) close(link[1]);
    parentFd_ = link[0];
    outputFd_ = out[0];
    errorFd_ = err[0];
    // Started only once both descriptors are stored, since the thread reads them at once.
    collector_ = std::thread(&CoreProcess::CollectOutput, this);

    if (options.parentLink && options.sendIdentity)
        SendPacket(0, IPC_IDENTITY, options.identityBody);
}

// The process is ended first, so that its streams close and the collector can finish. The
// collector is joined before the descriptors it polls are closed.
CoreProcess::~CoreProcess() {
    if (Wait(0) == -1) {
        kill(pid_, SIGKILL);
        Wait(10000);
    }
    CloseParentLink();
    if (collector_.joinable()) collector_.join();
    close(outputFd_);
    close(errorFd_);
}

void CoreProcess::CollectOutput() {
    pollfd fds[2] = {{outputFd_, POLLIN, 0}, {errorFd_, POLLIN, 0}};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                (i == 0 ? output_ : errors_).append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // End of file, or EIO once the pseudo-terminal's last user is gone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    collected_ = true;
}

bool CoreProcess::SendPacket(uint32_t target, uint32_t command, const std::string& body) {
    // The size field covers the header as well as the body.
    _ParentPacketHeader header{static_cast<uint32_t>(sizeof header + body.size()), target, command,
                               0};
    std::string message(reinterpret_cast<const char*>(&header), sizeof header);
    message += body;
    return SendRaw(message.data(), message.size());
}

bool CoreProcess::SendRaw(const void* bytes, size_t size) {
    if (parentFd_ < 0) return false;
    // MSG_NOSIGNAL turns a write to a core that has gone into a false result; otherwise SIGPIPE
    // could end the test process.
    return send(parentFd_, bytes, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

bool CoreProcess::ReceivePacket(std::string* message, int timeoutMs) {
    if (parentFd_ < 0) return false;
    pollfd fd{parentFd_, POLLIN, 0};
    if (poll(&fd, 1, timeoutMs) <= 0) return false;
    // One byte more than the maximum, so that an oversized packet shows as too long instead of
    // being cut to a valid length.
    std::string buffer(DVRCORE_PACKET_MAX + 1, '\0');
    const ssize_t n = recv(parentFd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return false;
    // Zero bytes with a hang-up is the end of the link; without one it is an empty message,
    // returned as such.
    if (n == 0 && (fd.revents & POLLHUP)) return false;
    buffer.resize(static_cast<size_t>(n));
    *message = std::move(buffer);
    return true;
}

void CoreProcess::CloseParentLink() {
    if (parentFd_ >= 0) close(parentFd_);
    parentFd_ = -1;
}

std::string CoreProcess::Output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
}

std::string CoreProcess::Errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

// An ended process does not cut the wait short: without the text, the full timeout passes.
bool CoreProcess::WaitForOutput(const std::string& needle, int timeoutMs) const {
    return WaitUntil(
        [&] {
            if (Output().find(needle) != std::string::npos) return true;
            ResendLostStopSignal();
            return false;
        },
        timeoutMs);
}

void SignalResend::Sent(int signal) {
    signal_ = signal;
    sentAt_ = std::chrono::steady_clock::now();
}

bool IsStopSignal(int signal) {
    return signal == SIGINT || signal == SIGTERM || signal == SIGQUIT;
}

// ThreadSanitizer's runtime interposes on signal handlers and loses a few per
// cent of asynchronous signals: a program of three threads whose I/O thread
// waits on an Asio signal set missed 23 of 600 SIGTERMs under it, none of 1,500
// without it. A process that lost its stop signal that way runs on forever.
// Other builds send each signal once: there a lost signal is the process's fault.
void SignalResend::ResendIfLost(pid_t pid, const std::function<bool()>& seen) {
#if defined(__SANITIZE_THREAD__)
    constexpr bool SignalsMayBeLost = true;
#else
    constexpr bool SignalsMayBeLost = false;
#endif
    constexpr auto ResendAfter = std::chrono::seconds(5);
    // A signal_ of 0 means nothing was sent. Each resend restarts the five seconds, so an unseen
    // signal goes out again after about 5, 10 and 15 s, and then no more.
    if (!SignalsMayBeLost || signal_ == 0 || resends_ == 3) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - sentAt_ < ResendAfter || seen()) return;
    kill(pid, signal_);
    sentAt_ = now;
    ++resends_;
    std::fprintf(stderr, "signal %d sent again to process %d: no sign it was seen\n", signal_,
                 static_cast<int>(pid));
}

void CoreProcess::Signal(int signal) {
    // Once reaped, the process number may belong to another process, so nothing is sent to it.
    if (status_ != -1) return;
    kill(pid_, signal);
    if (IsStopSignal(signal)) stopSignal_.Sent(signal);
}

void CoreProcess::ResendLostStopSignal() const {
    if (status_ != -1) return;
    stopSignal_.ResendIfLost(
        pid_, [this] { return Output().find("stopping core version") != std::string::npos; });
}

bool CoreProcess::SignalAndWaitFor(int signal, const std::function<bool()>& seen, int timeoutMs) {
    if (status_ != -1) return false;
    kill(pid_, signal);
    // A local record, so the stop signal remembered by Signal() is left as it was.
    SignalResend resend;
    resend.Sent(signal);
    return WaitUntil(
        [&] {
            if (seen()) return true;
            // seen() was false just above, so it is not asked again.
            resend.ResendIfLost(pid_, [] { return false; });
            return false;
        },
        timeoutMs);
}

// Returns -1 while the process still runs. An exit code is passed on as it is, and death by a
// signal gives 128 plus its number: SIGKILL, 9, gives 137. The result is kept, because a child can
// be reaped only once.
int CoreProcess::Wait(int timeoutMs) {
    if (status_ != -1) return status_;
    WaitUntil(
        [&] {
            int raw = 0;
            if (waitpid(pid_, &raw, WNOHANG) != pid_) {
                ResendLostStopSignal();
                return false;
            }
            rawStatus_ = raw;
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return true;
        },
        timeoutMs);
    // What the process wrote just before it ended may still be in the pipes:
    // Output() and Errors() hold all of it once the collector has read to the
    // end (bounded, in case something the core started still holds them).
    if (status_ != -1) WaitUntil([&] { return collected_.load(); }, 2000);
    return status_;
}
