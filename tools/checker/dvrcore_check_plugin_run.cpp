/*
 * Runs the core as a child process, plays its parent over a socket and records what happens until
 * the core ends or is killed. RunCore makes a Runner, whose Run starts the child, sends the
 * identity packet and then repeats Step every few milliseconds. A Step first gathers console text,
 * errors, packets, witness records and thread sightings, then moves a phase machine that decides
 * when to send the stop packet and when to give up. All of it happens on the calling thread and is
 * collected in one RunOutcome; the interrupt flag is the sole state outside the Runner.
 */
#include "tools/checker/dvrcore_check_plugin_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "tools/checker/dvrcore_check_plugin_clock.h"
#include "tools/checker/dvrcore_check_plugin_records.h"
#include "tools/checker/dvrcore_check_plugin_witness.h"

namespace check_plugin {

namespace {

constexpr int64_t kSecond = 1000000000;
// The longest pause between two rounds, and so roughly how finely the thread times and the time
// limits are measured.
constexpr int kPollMs = 5;
// Start-up: the loads, the core's wait for the identity packet (sent at once),
// the opens.
constexpr int64_t kStartLimit = 30 * kSecond;
// From the stop packet to the first Close: the main loop delivers what is queued.
constexpr int64_t kDrainLimit = 15 * kSecond;
// After the run time, how long the head may still take to send its events.
constexpr int64_t kSendLimit = 10 * kSecond;

// The type the language allows a signal handler to write. Nothing here sets it back to 0, so after
// an interrupt a further RunCore gives up in its first round.
volatile sig_atomic_t interruptRequested = 0;

// Reads errno, so it has to follow the failed call directly.
[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void SetNonBlocking(int fd) {
    // Reads the flags first and adds one, which leaves the others as they were.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Everything a non-blocking descriptor holds now; false once it has ended.
bool Drain(int fd, std::string* into) {
    char buffer[8192];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into->append(buffer, static_cast<size_t>(n));
            continue;
        }
        // A signal that interrupted the read is no end of data, so the read is tried again.
        if (n < 0 && errno == EINTR) continue;
        // EIO: the pseudo-terminal's last writer is gone.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

std::vector<pid_t> ListThreads(pid_t pid) {
    std::vector<pid_t> threads;
    const std::string path = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(path.c_str());
    // A process already reaped has no such folder; the empty list then makes WatchThreads mark its
    // threads as gone.
    if (tasks == nullptr) return threads;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.')
            threads.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    closedir(tasks);
    return threads;
}

// A thread that has ended but is not yet reaped has no address space: its
// virtual size (field 23 of its stat line) is 0.
bool StillRuns(pid_t pid, pid_t tid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(file, stat);
    // The thread name stands in parentheses and may itself hold spaces or a ')', so counting
    // starts behind the last one. The next field is number 3, where k begins. A thread that has
    // vanished leaves stat empty and counts as ended.
    const size_t name = stat.rfind(')');
    if (name == std::string::npos) return false;
    std::istringstream fields(stat.substr(name + 1));
    std::string field;
    for (int k = 3; k <= 23 && fields >> field; ++k) {
        if (k == 23) return field != "0";
    }
    return false;
}

std::string ThreadName(pid_t pid, pid_t tid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Good for one Run, which moves the outcome out at its end. It keeps references to the tree and
// the settings, so both must outlive it.
class Runner {
  public:
    Runner(const CheckTree& tree, const RunSettings& settings) : tree_(tree), settings_(settings) {}

    ~Runner() {
        // A descriptor still at -1 was never opened, such as records_ when no record file
        // appeared.
        for (int fd : {link_, terminal_, errors_, records_})
            if (fd >= 0) close(fd);
    }

    RunOutcome Run() {
        Start();
        // Sent before the first round, because the core waits for the identity while it starts.
        SendIdentity();
        SendToHead(kFirstHeadPacket);
        while (!Step()) {
            // The result of poll is not used: it is a pause that arriving data cuts short. The
            // timeout is needed because the record file, the thread list and the child's end do
            // not wake it.
            pollfd fds[3] = {{terminal_, POLLIN, 0}, {errors_, POLLIN, 0}, {link_, POLLIN, 0}};
            poll(fds, 3, kPollMs);
        }
        Finish();
        return std::move(outcome_);
    }

  private:
    // Passed through in this order, at most one step per round. Running ends by sending the stop
    // packet; the other phases have a time limit after which GiveUp ends the run.
    enum class Phase { Starting, Running, Stopping, Closing, Unloading };

    void Start() {
        int link[2];
        // SOCK_SEQPACKET keeps message borders, so one recv yields one message. Close-on-exec is
        // set on both ends, and the child lifts it from its own.
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, link) != 0) Fail("socketpair");
        int slave = -1;
        if (openpty(&terminal_, &slave, nullptr, nullptr, nullptr) != 0) Fail("openpty");
        // openpty takes no close-on-exec flag, so it is set afterwards on both ends.
        fcntl(terminal_, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        termios mode{};
        tcgetattr(slave, &mode);
        mode.c_oflag &= ~static_cast<tcflag_t>(OPOST); // lines as the core wrote them
        tcsetattr(slave, TCSANOW, &mode);
        int errors[2];
        if (pipe2(errors, O_CLOEXEC) != 0) Fail("pipe");

        const std::string exe = tree_.Executable();
        const std::string work = tree_.WorkDir();
        const std::string descriptor = std::to_string(link[1]);
        // The environment is made before fork, like everything the child needs.
        std::vector<std::string> environment;
        if (!settings_.spy.empty()) {
            outcome_.spied = true;
            char* library = realpath(tree_.PluginPath().c_str(), nullptr);
            // Old entries of the two variables are left out before the new ones are added, so that
            // each appears once in the child's environment.
            for (char** entry = environ; *entry != nullptr; ++entry) {
                const std::string variable = *entry;
                if (variable.rfind("LD_AUDIT=", 0) != 0 &&
                    variable.rfind(CHECK_SPY_LIBRARY_ENV "=", 0) != 0)
                    environment.push_back(variable);
            }
            environment.push_back("LD_AUDIT=" + settings_.spy);
            environment.push_back(std::string(CHECK_SPY_LIBRARY_ENV "=") +
                                  (library != nullptr ? library : ""));
            std::free(library);
        }
        // These pointers lead into the strings of environment, which must not change from here
        // until execve.
        std::vector<char*> envp;
        for (std::string& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);
        // With a spy the list holds at least its two own entries, so empty means that no spy was
        // asked for and the checker's environment is passed on as it is.
        char* const* childEnvironment = environment.empty() ? environ : envp.data();
        outcome_.pid = fork();
        if (outcome_.pid < 0) Fail("fork");
        if (outcome_.pid == 0) {
            // Its own session: signals for the checker's terminal do not reach it.
            setsid();
            // Only the three standard descriptors and the link reach the core.
            dup2(slave, STDOUT_FILENO);
            dup2(errors[1], STDERR_FILENO);
            const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (null >= 0) dup2(null, STDIN_FILENO);
            fcntl(link[1], F_SETFD, 0); // the core's end of the link stays open
            // An ignored signal stays ignored across execve, so the default is restored for the
            // core.
            signal(SIGPIPE, SIG_DFL);
            // The codes appear as exitStatus: 126 if the work folder cannot be entered, 127 if the
            // core cannot be executed. _exit skips the exit handlers and buffers copied from the
            // checker.
            if (chdir(work.c_str()) != 0) _exit(126);
            char* const argv[] = {const_cast<char*>(exe.c_str()),
                                  const_cast<char*>(descriptor.c_str()), nullptr};
            execve(exe.c_str(), argv, childEnvironment);
            _exit(127);
        }
        // The child has its own copies. If the checker kept these, the terminal and the error pipe
        // would never report that their last writer is gone.
        close(slave);
        close(errors[1]);
        close(link[1]);
        link_ = link[0];
        errors_ = errors[0];
        SetNonBlocking(terminal_);
        SetNonBlocking(errors_);
        SetNonBlocking(link_);
        startNs_ = MonotonicNs();
    }

    void Send(uint32_t target, uint32_t command, const std::string& body, uint32_t reserved) {
        const std::string packet = parent_packets::EncodePacket(target, command, body, reserved);
        // MSG_NOSIGNAL turns a write to a core that has ended into an error instead of a SIGPIPE
        // for the checker. The result is not used; Step learns of the end through waitpid.
        [[maybe_unused]] const ssize_t sent =
            send(link_, packet.data(), packet.size(), MSG_NOSIGNAL);
    }

    void SendIdentity() {
        Send(0, IPC_IDENTITY,
             parent_packets::IdentityBody("dvrcore-check-plugin", settings_.version, false), 0);
    }

    void SendToHead(uint32_t reserved) {
        Send(parent_packets::TargetOfSlot(settings_.headSlot), 1, "", reserved);
    }

    // One round: gather what came, then move on. True when the run is over.
    bool Step() {
        // Gathered first, so that the phases below decide on the newest records and console text.
        Gather();
        if (CheckInterrupted()) {
            outcome_.interrupted = true;
            return GiveUp(RunOutcome::Wait::Nothing);
        }
        const int64_t now = MonotonicNs();
        int raw = 0;
        // Comes before the phases: the core may end in any of them, and that is also how a good
        // run finishes. An end by signal 11 gives exitStatus 139, that is 128 + 11.
        if (waitpid(outcome_.pid, &raw, WNOHANG) == outcome_.pid) {
            outcome_.exited = WIFEXITED(raw);
            outcome_.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
            outcome_.exitStatus = outcome_.exited ? WEXITSTATUS(raw) : 128 + outcome_.signal;
            return true;
        }
        switch (phase_) {
        case Phase::Starting:
            if (outcome_.console.find("successfully started core version") != std::string::npos) {
                outcome_.started = true;
                outcome_.startedNs = now;
                // Read once, at the start message; SendPackets follows whatever the answer is, but
                // without a listing the next round stops the core.
                listed_ = Listed();
                phase_ = Phase::Running;
                SendPackets();
            } else if (now - startNs_ > kStartLimit) {
                return GiveUp(RunOutcome::Wait::Start);
            }
            break;
        case Phase::Running:
            // With runSeconds at 2, the stop goes out after 2 seconds if the head has reported all
            // its events sent, and otherwise once it does, after 12 seconds at the latest.
            if (listed_ && (now - outcome_.startedNs < Seconds(settings_.runSeconds) ||
                            (!sentAll_ && now - outcome_.startedNs <
                                              Seconds(settings_.runSeconds) + kSendLimit)))
                break;
            Send(0, IPC_STOP, "", 0);
            outcome_.stopSentNs = now;
            phase_ = Phase::Stopping;
            break;
        case Phase::Stopping:
            // closeStartNs_ is set by ReadRecords when the head's Close returns. The next phase
            // then measures from that time to the start of the tail's Close.
            if (closeStartNs_ != 0) {
                phase_ = Phase::Closing;
            } else if (now - outcome_.stopSentNs > kDrainLimit) {
                return GiveUp(RunOutcome::Wait::Drain);
            }
            break;
        case Phase::Closing:
            if (closedNs_ != 0) {
                phase_ = Phase::Unloading;
            } else if (now - closeStartNs_ > Seconds(settings_.closeWaitSeconds)) {
                return GiveUp(RunOutcome::Wait::Close);
            }
            break;
        case Phase::Unloading:
            // No success test is needed here: a core that exits is caught by waitpid above. What
            // is left is a core that lives on after the tail's Close began.
            if (now - closedNs_ > Seconds(settings_.closeWaitSeconds))
                return GiveUp(RunOutcome::Wait::Threads);
            break;
        }
        return false;
    }

    static int64_t Seconds(double seconds) { return static_cast<int64_t>(seconds * kSecond); }

    // Whether the status document the core wrote at start lists the plug-in; a
    // refused plug-in has no life to run, so the core is stopped at once.
    bool Listed() const {
        for (const StatusRow& row : ParseStatusRows(tree_.ReadWorkFile("core.xml"))) {
            if (row.filename == tree_.PluginFile() && row.openCode != 79) return true;
        }
        return false;
    }

    void SendPackets() {
        for (size_t i = 0; i < settings_.packets.size(); ++i) {
            const auto index = static_cast<uint32_t>(i);
            // Each packet travels between two marks to the head that carry the same index, so what
            // happens between the marks can be tied to that packet. All three use one link, which
            // keeps their order.
            SendToHead(kPacketBefore + index);
            Send(parent_packets::TargetOfSlot(settings_.pluginSlot), settings_.packets[i].command,
                 settings_.packets[i].body, index);
            SendToHead(kPacketAfter + index);
        }
    }

    bool GiveUp(RunOutcome::Wait what) {
        outcome_.gaveUp = what;
        // The threads must be listed before the kill, which ends them. The main thread, whose id
        // equals the process id, is left out, as are threads that have ended but are not yet
        // reaped.
        for (const pid_t tid : ListThreads(outcome_.pid))
            if (tid != outcome_.pid && StillRuns(outcome_.pid, tid))
                outcome_.stuckThreads.push_back(tid);
        kill(outcome_.pid, SIGKILL);
        int raw = 0;
        // SIGKILL cannot be caught, so this waits without a time limit and repeats only when a
        // signal interrupts it. The signal stored next is the checker's own, so gaveUp has to be
        // looked at before it.
        while (waitpid(outcome_.pid, &raw, 0) < 0 && errno == EINTR) {
        }
        outcome_.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
        outcome_.exitStatus = 128 + outcome_.signal;
        return true;
    }

    void Gather() {
        Drain(terminal_, &outcome_.console);
        Drain(errors_, &outcome_.errors);
        ReadLink();
        ReadRecords();
        WatchThreads();
    }

    void ReadLink() {
        // One byte more than the largest message, so that one too long shows by its length instead
        // of looking like a full one after recv cuts it.
        std::string message(parent_packets::kMessageMax + 1, '\0');
        for (;;) {
            const ssize_t n = recv(link_, message.data(), message.size(), MSG_DONTWAIT);
            // Nothing waiting, a closed link and an error all end the loop alike; none of them
            // ends the run.
            if (n <= 0) return;
            parent_packets::Received packet;
            if (assembler_.Add(std::string_view(message.data(), static_cast<size_t>(n)), &packet))
                outcome_.packets.push_back(std::move(packet));
        }
    }

    void ReadRecords() {
        // The file may not exist yet, so opening is tried again in each round. Once open, the
        // descriptor keeps its place and each Drain appends just what is new.
        if (records_ < 0) {
            records_ = open((tree_.WorkDir() + "/" CHECK_WITNESS_RECORDS_FILE).c_str(),
                            O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (records_ < 0) return;
        }
        const size_t before = outcome_.records.size();
        Drain(records_, &outcome_.records);
        // Only the moments the run waits for are looked at here.
        const size_t from = outcome_.records.rfind('\n', before == 0 ? 0 : before - 1);
        // Starts at the last newline of the earlier text, so a line that was cut in the previous
        // round is read again whole. With "a\nbc" held before and "d\n" new, the lines seen are ""
        // and "bcd".
        std::istringstream lines(outcome_.records.substr(from == std::string::npos ? 0 : from));
        std::string line;
        while (std::getline(lines, line)) {
            // The time at the head of the line is later subtracted from MonotonicNs, so the
            // witnesses have to use the same clock. The space that ends each search text keeps a
            // half-written word from matching.
            const int64_t at = std::atoll(line.c_str());
            if (line.find(" head " CHECK_SEEN_SENT_ALL " ") != std::string::npos) sentAll_ = true;
            if (line.find(" head " CHECK_SEEN_CLOSE_RETURN " ") != std::string::npos)
                closeStartNs_ = at;
            if (line.find(" tail " CHECK_SEEN_CLOSE_ENTER " ") != std::string::npos) closedNs_ = at;
        }
    }

    void WatchThreads() {
        // Threads are sampled once per round: one that starts and ends between two rounds is not
        // seen, and the times are those of the round, not of the event itself.
        const int64_t now = MonotonicNs();
        const std::vector<pid_t> running = ListThreads(outcome_.pid);
        const std::set<pid_t> alive(running.begin(), running.end());
        for (const pid_t tid : running) {
            // Inserts a thread at its first sighting only, so its first time and name stay as they
            // were then, even if it is renamed later.
            auto [seen, fresh] = outcome_.threads.try_emplace(tid);
            if (fresh) {
                seen->second.firstNs = now;
                seen->second.name = ThreadName(outcome_.pid, tid);
            }
        }
        for (auto& [tid, seen] : outcome_.threads) {
            // A goneNs of 0 means still there. Once set it is not changed, even if the system
            // gives the same id to a new thread.
            if (seen.goneNs == 0 && alive.count(tid) == 0) seen.goneNs = now;
        }
    }

    void Finish() {
        // What the core wrote just before it ended.
        Gather();
        // Read again after the end, as the core may have rewritten the document since Listed
        // looked at it.
        outcome_.status = tree_.ReadWorkFile("core.xml");
        const int64_t now = MonotonicNs();
        // Gives any thread without an end time this moment, so that no goneNs is left at 0 in the
        // outcome.
        for (auto& [tid, seen] : outcome_.threads)
            if (seen.goneNs == 0) seen.goneNs = now;
    }

    const CheckTree& tree_;
    const RunSettings& settings_;
    RunOutcome outcome_;
    Phase phase_ = Phase::Starting;
    int link_ = -1;
    int terminal_ = -1;
    int errors_ = -1;
    int records_ = -1;
    bool listed_ = false;
    bool sentAll_ = false;
    int64_t startNs_ = 0;
    // For this time and the next, 0 stands for not seen yet; ReadRecords fills them and Step waits
    // for them.
    int64_t closeStartNs_ = 0;
    int64_t closedNs_ = 0;
    parent_packets::PacketAssembler assembler_;
};

} // namespace

// Does nothing but store a flag, which makes it fit to be called from a signal handler. The run
// notices it at its next Step.
void InterruptCheck() {
    interruptRequested = 1;
}

bool CheckInterrupted() {
    return interruptRequested != 0;
}

// Blocks until the core has ended and been reaped. If the sockets, the terminal, the pipe or the
// fork fail, a std::runtime_error leaves this function instead of an outcome.
RunOutcome RunCore(const CheckTree& tree, const RunSettings& settings) {
    Runner runner(tree, settings);
    return runner.Run();
}

} // namespace check_plugin
