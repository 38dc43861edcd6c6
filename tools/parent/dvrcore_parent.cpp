// dvrcore-parent: a stand-in for the parent daemon, for development. It starts
// the core on one end of a socket pair, introduces itself with an identity
// packet, prints every packet the plug-ins send, and takes commands on standard
// input. The core's own lines go straight to the same terminal.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/parent/parent_commands.h"
#include "tools/parent/parent_packets.h"

namespace {

// Besides opening the error messages, this name is sent to the core as the first part of the
// identity body, so changing it changes the packet too.
const char* const kName = "dvrcore-parent";

// Printed both by --help and by the help command. It repeats rules kept in the code below, such as
// the third Ctrl-C in OnSignals and the 128 + signal status in CheckExit, so they have to change
// together.
const char* const kHelp =
    "Usage: dvrcore-parent [--core PATH] [--workdir DIR] [--log-file PATH] [--background]\n"
    "\n"
    "Starts the dvrcore core as its parent would: on one end of an AF_UNIX\n"
    "SOCK_SEQPACKET socket pair, whose descriptor number is the core's argument.\n"
    "It sends the identity packet \"dvrcore-parent\\0VERSION\\0Background:false\",\n"
    "prints every packet the plug-ins send (the decoded header, then the body as\n"
    "text when it is printable, as hex otherwise) and reads commands, one a line,\n"
    "on standard input. The core's console lines appear on the same terminal.\n"
    "\n"
    "Options:\n"
    "  --core PATH     the core to start; by default the installed one,\n"
    "                  ../lib/dvrcore/dvrcore beside this program. The core loads\n"
    "                  the plug-ins of plugins/ and protected-plugins/ beside it.\n"
    "  --workdir DIR   the core's working directory (product.xml, core.xml,\n"
    "                  plugins.xml, and the plug-ins' files); by default the\n"
    "                  current directory\n"
    "  --log-file PATH start the core with DVRCORE_LOG_FILE=PATH: every line it\n"
    "                  would print on a terminal is also appended to PATH, plain\n"
    "                  (a relative PATH is taken from the current directory, not\n"
    "                  the working directory); SIGHUP to the core reopens it\n"
    "  --background    send Background:true: the core prints no console lines\n"
    "  --help          this text\n"
    "\n"
    "Commands:\n"
    "  send SLOT COMMAND [TEXT]\n"
    "                  send a packet to the plug-in in slot SLOT (0 to 4095,\n"
    "                  bits 16 to 27 of its systemID; the target is SLOT << 20)\n"
    "                  with the command number COMMAND (decimal or 0x hex) and\n"
    "                  TEXT as its body. TEXT knows the escapes \\\\ \\0 \\n \\t \\r\n"
    "                  and \\xHH. The core keeps commands 7 (identity) and\n"
    "                  8 (stop) for itself and forwards all others.\n"
    "                  Example: send 34 1    asks the example recorder for its\n"
    "                  status packet.\n"
    "  stop            send the stop packet (command 8): the core stops in order\n"
    "                  and this program exits when it has\n"
    "  close           close the parent link: the core sees its parent gone,\n"
    "                  waits one minute for watchdogs to expire, then stops\n"
    "  quit            stop, wait for the core to exit, and exit\n"
    "  help            this text\n"
    "\n"
    "End of input (Ctrl-D) is quit. Ctrl-C stops the core in order as well (the\n"
    "core and this program both receive it); a third Ctrl-C kills the core.\n"
    "The exit status is the core's: its own status, or 128 + the signal that\n"
    "ended it.\n";

// Set once in main, before the first Say; it stays false when the output is not a terminal, so
// files and pipes get no escape sequences.
bool colour = false;

// Every line of this program starts with its name, so that it stands apart
// from the core's lines on the same terminal.
void Say(const std::string& text) {
    std::string out;
    size_t start = 0;
    // Testing at the end gives an empty text one line of its own, while a trailing newline adds no
    // empty line: "a\n" prints just "parent a".
    do {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        out += colour ? "\x1b[1;34mparent\x1b[0m " : "parent ";
        out += line;
        out += '\n';
        start = end == std::string::npos ? end : end + 1;
    } while (start != std::string::npos && start < text.size());
    // The lines are collected and written in one go, then flushed, because the core writes to the
    // same terminal from another process and buffered text would appear late.
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

// Signals arrive through a pipe, so that the poll loop handles them.
int signalPipe[2] = {-1, -1};

// Runs in signal context, so it uses only write, which is async-signal-safe, and leaves the real
// work to OnSignals. errno is restored because the handler may interrupt code between a failed
// call and its look at errno. If the pipe is full, the write fails and that signal is dropped.
void OnSignal(int signal) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t ignored = write(signalPipe[1], &byte, 1);
    errno = saved;
}

std::string OwnDirectory() {
    char path[PATH_MAX];
    // readlink adds no terminator, so one byte of the buffer is kept free for it.
    // /usr/bin/dvrcore-parent gives "/usr/bin"; if the link cannot be read, the current directory
    // stands in.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string own(path);
    const size_t slash = own.rfind('/');
    return slash == std::string::npos ? "." : own.substr(0, slash);
}

// The installed core: <prefix>/lib/dvrcore/dvrcore when this program is
// <prefix>/bin/dvrcore-parent, else the core of the configured prefix.
std::string DefaultCore() {
    const std::string beside = OwnDirectory() + "/../lib/dvrcore/dvrcore";
    if (access(beside.c_str(), X_OK) == 0) return beside;
    return DVRCORE_INSTALLED_CORE;
}

// The core enters its working directory first, so a relative path is made
// absolute here, where the user meant it.
std::string AbsolutePath(const std::string& path) {
    // `path` must not be empty, since front() needs a character; ParseOptions checks this before
    // the call. "core.log" given in /tmp becomes "/tmp/core.log". If the current directory cannot
    // be found, the path is returned unchanged.
    if (path.front() == '/') return path;
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) == nullptr) return path;
    return std::string(here) + "/" + path;
}

// Empty strings mean "not given": without a workdir the child stays in the current directory, and
// without a logFile the environment is left as it is. An empty core is replaced by DefaultCore at
// the end of ParseOptions.
struct Options {
    std::string core;
    std::string workdir;
    std::string logFile;
    bool background = false;
};

// Returns -1 to go on, or an exit status.
int ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        // An option that needs a value but comes last fails the i + 1 test and falls through to
        // the unknown-argument error. ++i takes the value, so the loop does not read it as an
        // option.
        if ((argument == "--core" || argument == "--workdir") && i + 1 < argc) {
            (argument == "--core" ? options->core : options->workdir) = argv[++i];
        } else if (argument == "--log-file" && i + 1 < argc && argv[i + 1][0] != '\0') {
            options->logFile = AbsolutePath(argv[++i]);
        } else if (argument == "--background") {
            options->background = true;
        } else {
            std::fprintf(stderr, "%s: unknown argument '%s' (see --help)\n", kName, argv[i]);
            return 2;
        }
    }
    if (options->core.empty()) options->core = DefaultCore();
    return -1;
}

// Runs one core process from start to end in a single thread. Run starts it and sends the
// identity, then Loop waits on the signal pipe, the link and standard input and calls the matching
// On... method. The handlers only change the members; Loop reads these each turn to decide what to
// wait for and when to end. The signal pipe must exist before Run is called.
class Parent {
  public:
    explicit Parent(const Options& options) : options_(options) {}

    int Run() {
        // 127 is the status shells use for a command that could not be started. The child uses it
        // too, when it cannot enter its directory or execute the core.
        if (!StartCore()) return 127;
        // The identity goes out before Loop reads any command, so it is the first packet on the
        // link. The socket queues it until the core is ready to read.
        SendIdentity();
        Say("started " + options_.core + " (pid " + std::to_string(core_) +
            "); type help for commands");
        if (!options_.logFile.empty()) Say("the core's lines also go to " + options_.logFile);
        Loop();
        return exitStatus_;
    }

  private:
    bool StartCore() {
        struct stat status {};
        // Checked before the fork so that a wrong path is reported here, without a child process
        // that starts only to fail.
        if (stat(options_.core.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
            access(options_.core.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "%s: no core to start at %s (see --core)\n", kName,
                         options_.core.c_str());
            return false;
        }
        int pair[2];
        // SOCK_SEQPACKET keeps message boundaries, so one send arrives as one recv. Both ends are
        // close-on-exec; the child lifts this for its own end only. If the core inherited our end
        // as well, it would not see the link close when this program closes it.
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
            std::perror("socketpair");
            return false;
        }
        // A descriptor keeps its number across fork and exec, so the number can be turned into
        // text here and passed as the core's argument.
        const std::string descriptor = std::to_string(pair[1]);
        // In this program's own environment before fork: the child only execs.
        if (!options_.logFile.empty() &&
            setenv("DVRCORE_LOG_FILE", options_.logFile.c_str(), 1) != 0) {
            std::perror("setenv");
            return false;
        }
        core_ = fork();
        if (core_ < 0) {
            std::perror("fork");
            return false;
        }
        if (core_ == 0) {
            // The core's end stays open across exec; ours does not. Standard
            // input stays with this program.
            fcntl(pair[1], F_SETFD, 0);
            const int null = open("/dev/null", O_RDONLY);
            if (null >= 0) dup2(null, STDIN_FILENO);
            if (!options_.workdir.empty() && chdir(options_.workdir.c_str()) != 0) {
                std::fprintf(stderr, "%s: cannot enter %s: %s\n", kName, options_.workdir.c_str(),
                             std::strerror(errno));
                // _exit skips the exit handlers and stdio buffers copied from this process, which
                // would otherwise be run or written a second time. CheckExit later reports the 127
                // as the core's status.
                _exit(127);
            }
            // execl returns only when it fails, so the lines after it are the error path.
            execl(options_.core.c_str(), options_.core.c_str(), descriptor.c_str(),
                  static_cast<char*>(nullptr));
            std::fprintf(stderr, "%s: cannot start %s: %s\n", kName, options_.core.c_str(),
                         std::strerror(errno));
            _exit(127);
        }
        // While this process held a copy of the core's end, recv would not report the end of the
        // link after the core had gone.
        close(pair[1]);
        link_ = pair[0];
        return true;
    }

    bool Send(const std::string& packet) {
        if (link_ < 0) {
            Say("the link is closed; nothing sent");
            return false;
        }
        // One call sends one whole packet. MSG_NOSIGNAL makes a send to a core that has gone fail
        // with EPIPE instead of ending this program by SIGPIPE.
        if (send(link_, packet.data(), packet.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(packet.size())) {
            Say(std::string("send failed: ") + std::strerror(errno));
            return false;
        }
        return true;
    }

    void SendIdentity() {
        Send(parent_packets::EncodePacket(
            0, IPC_IDENTITY,
            parent_packets::IdentityBody(kName, DVRCORE_PARENT_VERSION, options_.background)));
    }

    void SendStop() {
        if (Send(parent_packets::EncodePacket(0, IPC_STOP, ""))) Say("-> stop");
    }

    // May be called repeatedly. The -1 is what Send, Quit and Loop test, so the descriptor must
    // not be closed anywhere without setting it.
    void CloseLink() {
        if (link_ >= 0) close(link_);
        link_ = -1;
    }

    void Loop() {
        // Both conditions are needed: the core may close the link long before it exits, and after
        // its exit there may still be packets waiting to be printed.
        while (!exited_ || link_ >= 0) {
            std::vector<pollfd> fds;
            fds.push_back({signalPipe[0], POLLIN, 0});
            if (link_ >= 0) fds.push_back({link_, POLLIN, 0});
            // After the end of input, standard input would be ready on every poll and the loop
            // would spin, so it is left out. While quitting, no further commands are taken.
            const bool readInput = inputOpen_ && !quitting_;
            if (readInput) fds.push_back({STDIN_FILENO, POLLIN, 0});
            // The core's exit is noticed by polling: no SIGCHLD handler needed.
            if (poll(fds.data(), fds.size(), exited_ ? 0 : 100) < 0 && errno != EINTR) break;

            for (const pollfd& fd : fds) {
                // poll also reports hang-ups and errors that were not asked for. They go to the
                // same handlers, whose read then returns the end or the error.
                if (fd.revents == 0) continue;
                if (fd.fd == signalPipe[0])
                    OnSignals();
                else if (fd.fd == link_)
                    OnLink();
                else if (fd.fd == STDIN_FILENO)
                    OnInput();
            }
            if (!exited_) CheckExit();
            // Once the core has gone, take what is left on the link and end.
            if (exited_ && link_ >= 0 && !Readable(link_)) CloseLink();
        }
    }

    static bool Readable(int fd) {
        pollfd check{fd, POLLIN, 0};
        return poll(&check, 1, 0) > 0 && (check.revents & POLLIN) != 0;
    }

    // Called only until exited_ is set: once waitpid has collected the process, its pid may be
    // given to another one. A core killed by SIGKILL, signal 9, gives the status 137.
    void CheckExit() {
        int raw = 0;
        if (waitpid(core_, &raw, WNOHANG) != core_) return;
        exited_ = true;
        if (WIFEXITED(raw)) {
            exitStatus_ = WEXITSTATUS(raw);
            Say("core exited with status " + std::to_string(exitStatus_));
        } else {
            exitStatus_ = 128 + WTERMSIG(raw);
            Say("core ended by signal " + std::to_string(WTERMSIG(raw)));
        }
    }

    void OnSignals() {
        unsigned char signals[16];
        // Several signals may be waiting; more than 16 leave the pipe readable for the next turn.
        // The byte values are not looked at, so SIGINT, SIGTERM and SIGQUIT all add to the same
        // count.
        const ssize_t n = read(signalPipe[0], signals, sizeof signals);
        for (ssize_t i = 0; i < n; ++i) {
            // The pid is no longer ours once the core has been collected, so it must not be
            // signalled.
            if (exited_) continue;
            ++interrupts_;
            if (interrupts_ >= 3) {
                Say("killing the core");
                kill(core_, SIGKILL);
            } else if (interrupts_ == 1) {
                Say("stopping the core (press Ctrl-C twice more to kill it)");
                // Setting this also ends the reading of commands, as Quit does.
                quitting_ = true;
                SendStop();
            } else {
                Say("still stopping; once more kills the core");
            }
        }
    }

    void OnLink() {
        // The one extra byte reveals a message over the limit: recv cuts it to the buffer and
        // drops the rest, and the size is then greater than kMessageMax. With a buffer of exactly
        // the limit, a cut message would look complete.
        std::string message(parent_packets::kMessageMax + 1, '\0');
        const ssize_t n = recv(link_, message.data(), message.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // On this socket type 0 means that the core's end is closed. Interrupted and not-ready
        // results were sorted out above, so a negative value is a real error and closes the link
        // as well.
        if (n <= 0) {
            Say(n == 0 ? "the core closed the link"
                       : std::string("link error: ") + std::strerror(errno));
            CloseLink();
            return;
        }
        message.resize(static_cast<size_t>(n));
        if (message.size() > parent_packets::kMessageMax) {
            Say("a message longer than 65536 bytes, cut; dropped");
            return;
        }
        parent_packets::Received packet;
        // Nothing is printed for a message on which Add returns false; the assembler lives as long
        // as this object, so it can carry state from one message to the next.
        if (!assembler_.Add(message, &packet)) return;
        if (packet.wellFormed) {
            Say("<- " + parent_packets::DescribeHeader(packet.header) + "\n   " +
                parent_packets::DescribeBody(packet.Body()));
        } else {
            Say("<- a message of " + std::to_string(packet.bytes.size()) +
                " bytes that is no packet (" + packet.problem + "):\n" +
                parent_packets::HexDump(packet.bytes));
        }
    }

    // A read may bring part of a line or several lines. The rest waits in input_: "sto" runs
    // nothing, and a following "p\nhelp\n" runs stop and then help.
    void OnInput() {
        char buffer[4096];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) return;
        if (n <= 0) {
            inputOpen_ = false;
            if (!quitting_) Quit();
            return;
        }
        input_.append(buffer, static_cast<size_t>(n));
        size_t end;
        // quitting_ is tested again for each line because Execute may set it: in "quit\nsend 34
        // 1\n" read at once, the second line is not run.
        while (!quitting_ && (end = input_.find('\n')) != std::string::npos) {
            const std::string line = input_.substr(0, end);
            input_.erase(0, end + 1);
            Execute(parent_commands::ParseCommand(line));
        }
    }

    // Does not end the program itself: it stops the input and asks the core to stop, and Loop goes
    // on until the core has exited. With the link closed no stop packet can be sent, so only
    // waiting is left.
    void Quit() {
        quitting_ = true;
        if (link_ >= 0) {
            SendStop();
        } else {
            Say("the link is closed: waiting for the core to end after its pause");
        }
    }

    void Execute(const parent_commands::Command& command) {
        using parent_commands::Kind;
        switch (command.kind) {
        case Kind::Empty:
            return;
        case Kind::Invalid:
            Say(command.error);
            return;
        case Kind::Help:
            std::fputs(kHelp, stdout);
            std::fflush(stdout);
            return;
        case Kind::Stop:
            // Unlike Quit, this leaves the input open, so commands can still be given while the
            // core stops.
            SendStop();
            return;
        case Kind::Quit:
            Quit();
            return;
        case Kind::Close:
            // CloseLink says nothing when there is no link, so the case is reported here.
            if (link_ < 0) {
                Say("the link is already closed");
                return;
            }
            // Packets from the core that have not been read yet are lost with the socket.
            CloseLink();
            Say("link closed: the core pauses one minute, then stops");
            return;
        case Kind::Send: {
            // For "send 34 1" the slot is shifted left by 20 bits, so the target is 0x02200000.
            const std::string packet = parent_packets::EncodePacket(
                parent_packets::TargetOfSlot(command.slot), command.command, command.body);
            if (Send(packet))
                Say("-> " + parent_packets::DescribeHeader(parent_packets::ReadHeader(packet)));
            return;
        }
        }
    }

    Options options_;
    // Valid for kill and waitpid from the fork until exited_ is set.
    pid_t core_ = -1;
    int link_ = -1;
    bool exited_ = false;
    int exitStatus_ = 0;
    bool inputOpen_ = true;
    // Never cleared once set: from then on the loop only waits for the core and prints what it
    // still sends.
    bool quitting_ = false;
    int interrupts_ = 0;
    std::string input_;
    parent_packets::PacketAssembler assembler_;
};

} // namespace

int main(int argc, char** argv) {
    Options options;
    const int status = ParseOptions(argc, argv, &options);
    if (status >= 0) return status;

    colour = isatty(STDOUT_FILENO) != 0;
    // Created before the handlers are installed, because they write to it. Non-blocking, so that a
    // full pipe cannot hang the handler; close-on-exec, so that the core does not inherit it.
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("pipe");
        return 127;
    }
    // Handlers (not SIG_IGN) so that the core starts with default actions.
    struct sigaction action {};
    // sa_flags stays zero, so without SA_RESTART a signal can make a blocking call fail with
    // EINTR; Loop and OnInput allow for that.
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGQUIT, &action, nullptr);

    Parent parent(options);
    return parent.Run();
}
