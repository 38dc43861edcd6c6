// The development parent with the real core and the example plug-ins: it
// introduces itself, takes commands on standard input, prints the plug-ins'
// packets, stops the core and ends with the core's exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core_fixture.h"

namespace {

namespace fs = boost::filesystem;

// Runs the parent tool as a child process, types commands into its standard input and checks what
// it prints, with the work folder's files as a second witness of what the core did. ParentTool
// owns the process, both pipes and a thread that gathers the output, which the tests poll for
// expected text. Tests with a core first wait for a sign that it is up, then stop it by command,
// end of input or signal, and take the exit status from Wait. The argument tests at the end need
// no core or plug-ins.
const std::string kVersion = DVRCORE_BUILD_VERSION;

void AddExamplePlugins(const CoreInstall& install) {
    for (const char* name : {"camera", "recorder", "heartbeat"}) {
        const std::string target = install.PluginDir() + "/" + name + ".so";
        fs::copy_file(std::string(EXAMPLE_PLUGIN_DIR) + "/" + name + ".so", target,
                      fs::copy_options::overwrite_existing);
        // The mode is set outright, whatever the copy gave, because the core refuses plug-ins that
        // other users can change.
        chmod(target.c_str(), 0755);
    }
}

// dvrcore-parent with a pipe on its standard input and one for its output. It
// runs in a process group of its own, with the core it starts, so that the
// destructor can end both.
class ParentTool {
  public:
    explicit ParentTool(const std::vector<std::string>& arguments) {
        int in[2], out[2];
        // Close-on-exec keeps the tool from inheriting the test's own pipe ends; dup2 clears the
        // flag on its copies. If the tool held in[1] itself, CloseInput would never bring it the
        // end of input.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        std::vector<std::string> args{DVRCORE_PARENT_TOOL};
        args.insert(args.end(), arguments.begin(), arguments.end());
        // The pointers lead into the strings of args, which must not change from here to the exec.
        // Building the list before the fork spares the child any allocation.
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            setpgid(0, 0);
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            // Returns only on failure. _exit then ends the child without running the test
            // program's exit handlers or flushing its copied buffers, and Wait reports 126.
            execv(argv[0], argv.data());
            _exit(126);
        }
        // Set on both sides of the fork, so that the group exists whichever process runs first;
        // the destructor's kill(-pid_) relies on it.
        setpgid(pid_, pid_);
        close(in[0]);
        // While this process held a write end, the collector would never read the end of the
        // output and joining it would hang.
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
        collector_ = std::thread([this] {
            char buffer[4096];
            ssize_t n;
            // Ends at 0, when the last write end is closed, or on an error other than an
            // interrupted read. The lock is taken only after read returns, so Output never waits
            // for the tool to print.
            while ((n = read(output_, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (n > 0) text_.append(buffer, static_cast<size_t>(n));
            }
        });
    }

    // The order matters: the collector ends only once the write ends of the pipe are closed, so a
    // running group is killed before the join, and output_ is closed only when no thread reads it
    // any more.
    ~ParentTool() {
        if (Wait(0) == -1) {
            kill(-pid_, SIGKILL); // the tool and the core it started
            Wait(10000);
        }
        CloseInput();
        if (collector_.joinable()) collector_.join();
        close(output_);
    }

    // A failed ASSERT leaves only this function: the failure is recorded, but the calling test
    // goes on.
    void Write(const std::string& text) {
        ASSERT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void CloseInput() {
        if (input_ >= 0) close(input_);
        // Marks the end as closed, so that the destructor's call after a test's own cannot close a
        // descriptor number since given to something else.
        input_ = -1;
    }
    void Signal(int signal) {
        // Once the tool has been reaped its process ID may belong to another process, so nothing
        // is sent.
        if (status_ != -1) return;
        kill(pid_, signal); // the tool only, not the core
        if (IsStopSignal(signal)) stopSignal_.Sent(signal);
    }

    std::string Output() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    bool WaitForOutput(const std::string& needle, int timeoutMs) const {
        // Searches the whole text since the start, so a needle printed before the call matches at
        // once.
        return WaitUntil([&] { return Output().find(needle) != std::string::npos; }, timeoutMs);
    }

    // The exit status, 128 + signal, or -1 while it still runs.
    int Wait(int timeoutMs) {
        WaitUntil(
            [&] {
                // A process can be reaped only once, so the first result is kept and later calls
                // return it.
                if (status_ != -1) return true;
                int raw = 0;
                if (waitpid(pid_, &raw, WNOHANG) != pid_) {
                    // Still running: "stopping the core" in the output is the sign that the last
                    // stop signal arrived.
                    stopSignal_.ResendIfLost(pid_, [this] {
                        return Output().find("stopping the core") != std::string::npos;
                    });
                    return false;
                }
                // For example, an end by SIGKILL, signal 9, gives 137.
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                return true;
            },
            timeoutMs);
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    int input_ = -1;
    int output_ = -1;
    mutable std::mutex mutex_;
    std::string text_;
    std::thread collector_;
    SignalResend stopSignal_;
};

class DevelopmentParent : public ::testing::Test {
  protected:
    void SetUp() override { AddExamplePlugins(install_); }
    std::vector<std::string> CoreArguments() const {
        return {"--core", install_.Executable(), "--workdir", install_.WorkDir()};
    }
    // Outlives the ParentTool local to each test body, so the tool has ended before the tree is
    // removed.
    CoreInstall install_;
};

TEST_F(DevelopmentParent, IntroducesItselfSendsPacketsPrintsAnswersAndStops) {
    ParentTool tool(CoreArguments());
    ASSERT_TRUE(tool.WaitForOutput("started " + install_.Executable(), 10000)) << tool.Output();
    // The status document names the parent from its identity packet.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string status = install_.ReadWorkFile("plugins.xml");
            return status.find("Filename=\"dvrcore-parent\"") != std::string::npos &&
                   status.find("Version=\"" + kVersion + "\"") != std::string::npos;
        },
        30000))
        << install_.ReadWorkFile("plugins.xml") << tool.Output();

    tool.Write("bogus\n");
    EXPECT_TRUE(tool.WaitForOutput("unknown command 'bogus' (try help)", 10000)) << tool.Output();
    tool.Write("send 34 1 hello\n");
    // The length is the 16-byte header plus the 5 bytes of "hello", and the target is the slot
    // shifted left by 20 bits: 34 is 0x22, giving 0x02200000.
    EXPECT_TRUE(tool.WaitForOutput(
        "-> length 21, target 0x02200000 (slot 34), command 1, reserved 0\n", 10000))
        << tool.Output();
    // The needle spans two lines, so the text must directly follow the header line of the answer,
    // command 2 from the same slot.
    EXPECT_TRUE(tool.WaitForOutput("target 0x02200000 (slot 34), command 2, reserved 0\n"
                                   "parent    text: frames=",
                                   20000))
        << tool.Output();

    tool.Write("stop\n");
    EXPECT_EQ(tool.Wait(60000), 0) << tool.Output();
    // The output pipe may still hold the last lines just after the exit.
    EXPECT_TRUE(tool.WaitForOutput("parent -> stop\n", 5000)) << tool.Output();
    EXPECT_TRUE(tool.WaitForOutput("parent core exited with status 0\n", 5000)) << tool.Output();
}

TEST_F(DevelopmentParent, EndOfInputStopsTheCoreAndExits) {
    ParentTool tool(CoreArguments());
    ASSERT_TRUE(tool.WaitForOutput("type help for commands", 10000)) << tool.Output();
    // The core writes this document, so its content shows that the core runs before the input
    // ends.
    ASSERT_TRUE(WaitUntil([&] { return !install_.ReadWorkFile("plugins.xml").empty(); }, 30000));
    tool.CloseInput();
    EXPECT_EQ(tool.Wait(60000), 0) << tool.Output();
    EXPECT_TRUE(tool.WaitForOutput("core exited with status 0", 5000)) << tool.Output();
}

TEST_F(DevelopmentParent, AnInterruptStopsTheCoreInOrder) {
    ParentTool tool(CoreArguments());
    ASSERT_TRUE(tool.WaitForOutput("type help for commands", 10000)) << tool.Output();
    // Nothing in the test writes this file, so content in it shows that the plug-ins are already
    // at work when the interrupt comes.
    ASSERT_TRUE(WaitUntil([&] { return !install_.ReadWorkFile("recording.bin").empty(); }, 30000));
    tool.Signal(SIGINT);
    EXPECT_EQ(tool.Wait(60000), 0) << tool.Output();
    EXPECT_TRUE(tool.WaitForOutput("stopping the core", 5000)) << tool.Output();
    EXPECT_TRUE(tool.WaitForOutput("core exited with status 0", 5000)) << tool.Output();
    EXPECT_TRUE(tool.WaitForOutput("-> stop", 5000)) << "sent on the interrupt";
}

TEST_F(DevelopmentParent, LogFileGetsTheCoreLinesThatThePipeDoesNot) {
    const std::string log = install_.Root() + "/core.log";
    std::vector<std::string> arguments = CoreArguments();
    arguments.insert(arguments.end(), {"--log-file", log});
    ParentTool tool(arguments);
    ASSERT_TRUE(tool.WaitForOutput("the core's lines also go to " + log, 10000)) << tool.Output();
    ASSERT_TRUE(WaitUntil(
        [&] {
            // Opened and read anew on each poll, as the log grows meanwhile.
            std::ifstream in(log);
            std::ostringstream text;
            text << in.rdbuf();
            return text.str().find(" core   successfully started core version " + kVersion) !=
                   std::string::npos;
        },
        30000))
        << tool.Output();
    tool.Write("stop\n");
    EXPECT_EQ(tool.Wait(60000), 0) << tool.Output();
    std::ifstream in(log);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find(" core   stopping core version " + kVersion + "...\n"),
              std::string::npos)
        << text.str();
    // On a pipe the core itself prints nothing; only the parent's lines show.
    EXPECT_EQ(tool.Output().find("successfully started core version"), std::string::npos)
        << tool.Output();
}

struct ArgumentCase {
    const char* name;
    std::vector<std::string> arguments;
    // 0 after help, 2 for a bad argument, 127 when there is no core to start.
    int status;
    const char* output;
};

class DevelopmentParentArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(DevelopmentParentArguments, AnswerWithoutStartingACore) {
    ParentTool tool(GetParam().arguments);
    EXPECT_EQ(tool.Wait(10000), GetParam().status) << tool.Output();
    EXPECT_TRUE(tool.WaitForOutput(GetParam().output, 5000)) << tool.Output();
}

// An option that lacks its value is reported as unknown, and a path that exists but is a directory
// counts as no core. The last argument names each case in the test list.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevelopmentParentArguments,
    ::testing::Values(
        ArgumentCase{"Help", {"--help"}, 0, "send SLOT COMMAND [TEXT]"},
        ArgumentCase{"UnknownArgument", {"--bogus"}, 2, "unknown argument '--bogus'"},
        ArgumentCase{"LogFileWithoutPath", {"--log-file"}, 2, "unknown argument '--log-file'"},
        ArgumentCase{"NoCore", {"--core", "/nonexistent/dvrcore"}, 127, "no core to start"},
        ArgumentCase{"CoreIsADirectory", {"--core", "/tmp"}, 127, "no core to start"}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
