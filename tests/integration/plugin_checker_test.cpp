// dvrcore-check-plugin on the example plug-ins, which must pass, and on test
// plug-ins that each break one rule, which must fail naming that fault and no
// other.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <map>
#include <set>
#include <sstream>

#include "core_fixture.h"

namespace {

// What one run of the checker left behind. The tests judge it by the exit status, by pieces of the
// report and by its last line, which carries the verdict.
struct CheckerRun {
    int status = -1; // exit status, 128 + signal, -1 when it had to be killed
    std::string output;

    // Trailing line feeds are dropped first, so a report ending in "...\nPASS\n" gives "PASS" and
    // not an empty line. Text without a line feed is returned whole, and empty output gives an
    // empty string.
    std::string LastLine() const {
        std::string text = output;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        const size_t newline = text.rfind('\n');
        return newline == std::string::npos ? text : text.substr(newline + 1);
    }
};

// What a test changes about the checker's surroundings; the defaults leave the caller's
// environment as it is. Tests set single fields by name, and such initializers must follow the
// order of declaration, so keep that order when adding a field.
struct CheckerEnvironment {
    bool leaksOnPurpose = false;           // the plug-in loses payloads on purpose
    std::string tmpdir;                    // where the checker makes its tree; empty: the default
    bool openUmask = false;                // the checker starts with the file-creation mask 0
    std::string core = DVRCORE_EXECUTABLE; // the core it runs (--core)
};

// The checker with the build's core, running; standard output and error together.
class CheckerProcess {
  public:
    // Starts the checker at once. The --core option comes before the case's own arguments, so a
    // case lists only what is particular to it. Finish must follow, since it closes the pipe and
    // collects the process.
    CheckerProcess(const std::vector<std::string>& args, const CheckerEnvironment& environment) {
        std::vector<std::string> argv{DVRCORE_CHECKER_TOOL, "--core", environment.core};
        argv.insert(argv.end(), args.begin(), args.end());
        // Everything the child needs is made before fork: the test has threads.
        std::vector<std::string> env;
        // A variable that is set anew below is left out of the copy. Otherwise the environment
        // would hold it twice, and which of the two a program sees depends on how it looks it up.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string variable = *entry;
            if (variable.rfind("TMPDIR=", 0) == 0 && !environment.tmpdir.empty()) continue;
            if (variable.rfind("ASAN_OPTIONS=", 0) == 0 && environment.leaksOnPurpose) continue;
            env.push_back(variable);
        }
        if (!environment.tmpdir.empty()) env.push_back("TMPDIR=" + environment.tmpdir);
        const bool openUmask = environment.openUmask;
#if defined(__SANITIZE_ADDRESS__)
        // The payloads the plug-in keeps are lost on purpose: the leak check
        // would end the core and add a failure of its own.
        if (environment.leaksOnPurpose) {
            // The caller's options are kept and the leak check is switched off behind them: "a=1"
            // becomes "a=1:detect_leaks=0". The variable may be unset, and a std::string must not
            // be built from a null pointer.
            const char* options = std::getenv("ASAN_OPTIONS");
            env.push_back("ASAN_OPTIONS=" + std::string(options != nullptr ? options : "") +
                          ":detect_leaks=0");
        }
#endif
        // These arrays point into the strings of argv and env, so neither vector may change from
        // here to execve. Both arrays end with a null pointer, as execve requires.
        std::vector<char*> argp, envp;
        for (std::string& arg : argv) argp.push_back(arg.data());
        argp.push_back(nullptr);
        for (std::string& variable : env) envp.push_back(variable.data());
        envp.push_back(nullptr);

        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        // Between fork and execve the child makes plain system calls only. Another thread of the
        // test may have held a lock, such as the allocator's, at the moment of the fork, and in
        // the child nobody would release it.
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            // The two copies made above keep the pipe open for the checker. The original
            // descriptors have to go, or the checker and the processes it starts would inherit
            // them too.
            close(out[0]);
            close(out[1]);
            if (openUmask) umask(0);
            execve(argp[0], argp.data(), envp.data());
            // Reached only when execve fails. 127 is the shell's status for a command that cannot
            // be run and matches no expected status here. _exit skips the exit handlers and
            // buffered output inherited from the test process.
            _exit(127);
        }
        // The parent has to give up its write end, or the read in Finish would not see the end of
        // the output when the checker exits.
        close(out[1]);
        output_ = out[0];
    }

    // For a test that signals the checker while it runs. It is valid until Finish has collected
    // the process; afterwards the system may reuse the number.
    pid_t Pid() const {
        return pid_;
    }

    // Reads until the checker ends (killed after two minutes).
    CheckerRun Finish() {
        CheckerRun run;
        // One deadline for the whole run, not for each read: a checker that keeps printing without
        // ending is stopped as well.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        char buffer[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            pollfd fd{output_, POLLIN, 0};
            // poll gives 0 when the time is up and -1 on an error, and both end the run. Testing
            // the time left first matters, because a negative timeout would make poll wait without
            // limit.
            if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0) {
                kill(pid_, SIGKILL);
                break;
            }
            const ssize_t n = read(output_, buffer, sizeof buffer);
            // Zero means that every holder of the write end has closed it: the checker and any
            // process that inherited its output.
            if (n <= 0) break;
            run.output.append(buffer, static_cast<size_t>(n));
        }
        close(output_);
        int raw = 0;
        waitpid(pid_, &raw, 0);
        // Only a normal exit carries a status. A checker ended by a signal, the SIGKILL above
        // included, gives -1, which no test expects.
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return run;
    }

  private:
    pid_t pid_ = -1;
    int output_ = -1;
};

// Runs the checker from start to end in one call. A test that has to act while the checker runs
// creates a CheckerProcess itself.
CheckerRun RunChecker(const std::vector<std::string>& args,
                      const CheckerEnvironment& environment = {}) {
    CheckerProcess checker(args, environment);
    return checker.Finish();
}

// One plug-in and what the checker must say about it. The cases fill the fields by position, so
// their order matters. The last two come after the verdict because most cases leave them out; a
// case with absent parts has to spell out leaksOnPurpose to reach them.
struct CheckerCase {
    const char* name;
    std::string library;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> reported; // lines or parts of lines the report holds
    std::string verdict;               // "PASS", or the one reason after "FAIL: "
    bool leaksOnPurpose = false;
    std::vector<std::string> absent; // parts the report must not hold
};

// The thread sanitizer's runtime starts a thread of its own in the core once the
// core starts threads; the checker, which watches the core's threads to find the
// plug-in's, would count it against the plug-in under test.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_THREAD_SANITIZER()                                                              \
    GTEST_SKIP() << "the thread sanitizer's own thread in the core reads as the plug-in's"
#else
// Expands to a statement without effect, so the macro takes its semicolon in either build. In the
// other branch GTEST_SKIP returns from the enclosing function, so the macro belongs in the test
// body itself and not in a helper.
#define SKIP_UNDER_THREAD_SANITIZER() static_cast<void>(0)
#endif

// Path of a plug-in from the examples, which have to pass the check.
std::string Example(const char* name) {
    return std::string(EXAMPLE_PLUGIN_DIR) + "/" + name + ".so";
}

// Path of a plug-in built for the tests, usually one that breaks a single rule.
std::string TestPlugin(const char* name) {
    return std::string(TEST_PLUGIN_DIR) + "/" + name + ".so";
}

// The table behind PluginCheckerTest. It is built at the first call and kept for the life of the
// program, so the returned reference stays valid. A new entry needs a unique name, since the name
// becomes part of the test's name.
const std::vector<CheckerCase>& Cases() {
    // The slots in the expected texts follow from two shifts. An identity has its slot from bit
    // 16: 0x210000 is slot 0x21 = 33, 0x1000000 is 256 and 0x1234 is 0. A packet target has it
    // from bit 20: 0x02200000 is slot 34. Mixing them up gives the two shift cases: 0x00860000 is
    // slot 134 as an identity but 8 as a target, and 0x00500000 is slot 80 as an identity but 5 as
    // a target.
    static const std::vector<CheckerCase> cases = {
        {"camera",
         Example("camera"),
         {},
         0,
         {"exported: Load Open Close IOCTL\n", "systemID 0x210000, slot 33",
          "wantsWorker 1, wantsReader 0, wantsWrite 0", "accepted: listed as camera.so",
          "its worker thread (IOCTL_WORKER): ended ", "capturing 30 frames a second",
          "none kept and never given back"},
         "PASS"},
        {"recorder",
         Example("recorder"),
         {"--packet", "1"},
         0,
         {"exported: Load Unload Open Close Read Write Seek IOCTL\n",
          "subscriptionMasks: [0] 0x2000010 [2] 0x2000010",
          "queued class 0 (EVENT_CLASS_0), flags 0x1000010: 3 sent, 3 accepted; 3 Write call(s)",
          "queued class 2 (EVENT_CLASS_2), flags 0x1000010: 3 sent, 3 accepted; 3 Write call(s)",
          "IOCTL_IPC", "target 0x02200000 (slot 34), command 2", "recording the camera into"},
         "PASS"},
        {"heartbeat",
         Example("heartbeat"),
         {},
         0,
         {"exported: Load Unload Open Close IOCTL\n", "systemID 0x230000, slot 35",
          "its worker thread (IOCTL_WORKER): ended ", "none kept and never given back"},
         "PASS"},
        {"core_identity",
         TestPlugin("checker_coreid"),
         {},
         1,
         {"refused: \"plugin checker_coreid.so ID 0x80000000 already loaded\""},
         "the core refuses it: \"plugin checker_coreid.so ID 0x80000000 already loaded\""},
        {"slot_above_255",
         TestPlugin("checker_slot256"),
         {},
         1,
         {"systemID 0x1000000, slot 256"},
         "the core refuses it: \"plugin checker_slot256.so ID 0x01000000 exceeds the log level "
         "array size, set LogLevelArraySize to 0xfff\""},
        {"slot_of_the_core",
         TestPlugin("checker_slot0"),
         {},
         1,
         {"accepted: listed as checker_slot0.so"},
         "its slot index is 0 (bits 16 to 27 of systemID 0x00001234): give it a slot of its own, "
         "1 to 254 (slot 0 is the core's)"},
        {"read_ignores_close",
         TestPlugin("checker_read_ignores_close"),
         {"--close-wait-seconds", "1"},
         1,
         {"its reader thread (Read): still running when the checker gave up",
          "killed by the checker: it was still unloading 1 s after the plug-in's Close"},
         "its reader thread (Read), thread "},
        {"kept_payload",
         TestPlugin("checker_kept_payload"),
         {},
         1,
         {"queued class 1 (EVENT_CLASS_1), flags 0x40: 3 sent, 3 accepted",
          "leaked by plugin 00820000\""},
         "it kept 3 payload(s) and never gave them back with EVENT_RELEASE",
         true},
        // Warnings break no rule the core enforces: the check passes.
        {"target_with_the_identity_shift",
         TestPlugin("checker_shift_target"),
         {},
         0,
         {"it sent the parent packets with target 0x00860000, which names slot 8, not its slot "
          "134: it looks built with the identity's shift (slot in bits 16 to 27): the guide's "
          "rule is \"an identity (slot in bits 16 to 27) and a packet target (slot in bits 20 "
          "to 31)\""},
         "PASS",
         false,
         {"looks built with a packet target's shift"}},
        {"identity_with_the_target_shift",
         TestPlugin("checker_shift_identity"),
         {},
         0,
         {"its systemID 0x00500000 is slot 80, but looks built with a packet target's shift "
          "(slot 5 in bits 20 to 31)"},
         "PASS",
         false,
         {"looks built with the identity's shift"}},
        {"packet_shorter_than_its_header",
         TestPlugin("checker_misuse1"),
         {},
         0,
         {"it sent 1 packet(s) for the parent of 8 bytes, shorter than its 16-byte header, "
          "which the core refuses: the guide's rule is that result 1 answers \"a packet for the "
          "parent with null data or shorter than its 16-byte header\""},
         "PASS"},
        {"packet_with_null_data",
         TestPlugin("checker_misuse2"),
         {},
         0,
         {"it sent 1 packet(s) for the parent with null data, which the core refuses"},
         "PASS"},
        {"payload_given_back_twice",
         TestPlugin("checker_misuse3"),
         {},
         0,
         {" a second time (the core answered 1): the guide's rule is \"You then hold it, and "
          "must give it back exactly once\"",
          "none kept and never given back"},
         "PASS",
         false,
         {"that it never kept"}},
        {"payload_never_kept",
         TestPlugin("checker_misuse4"),
         {},
         0,
         {"that it never kept (the core answered 1): the guide's rule is \"Set keep"},
         "PASS",
         false,
         {"a second time"}},
        {"event_from_a_destructor",
         TestPlugin("checker_misuse5"),
         {},
         0,
         {"it called its event entry 1 time(s) from a destructor of its library, while the core "
          "closed it: the guide's rule is \"Unload | once, after Close"},
         "PASS"},
        // A crash is the entry's, never a refusal, and no call to the I/O thread
        // is blamed when no packet was sent. (The core's crash report, which the
        // checker quotes, may still list the I/O thread in a call of the
        // checker's own witness: that is the report, not a blame.)
        {"crash_in_open",
         TestPlugin("checker_crash_open"),
         {},
         1,
         {"unknown: the core crashed in the plug-in's Open before it finished starting",
          "Open                    crashed (signal ", "in the plug-in's Open"},
         "it crashed in its Open (signal ",
         false,
         {"did not accept", "the core's I/O thread", "on the I/O thread"}},
        {"crash_in_write",
         TestPlugin("checker_crash_write"),
         {},
         1,
         {"accepted: listed as checker_crash_write.so", "Write                   crashed (signal ",
          "Close                   not reached"},
         "it crashed in its Write (signal ",
         false,
         {"did not accept", "the core's I/O thread", "on the I/O thread"}},
        // Off the main thread: the spy brackets Read and the worker's IOCTL.
        {"crash_in_read_on_the_reader_thread",
         TestPlugin("checker_crash_reader"),
         {},
         1,
         {"accepted: listed as checker_crash_reader.so",
          "in the plug-in's Read on its reader thread"},
         "it crashed in its Read on its reader thread (signal ",
         false,
         {"did not accept", "the core's I/O thread", "on the I/O thread",
          "a crash in the plug-in?"}},
        {"crash_in_read_on_an_event_thread",
         TestPlugin("checker_crash_event_read"),
         {},
         1,
         {"accepted: listed as checker_crash_event_read.so",
          "in the plug-in's Read on an event thread"},
         "it crashed in its Read on an event thread (signal ",
         false,
         {"did not accept", "the core's I/O thread", "on the I/O thread", "a crash in the plug-in?",
          "Read on its reader thread"}},
        {"crash_in_the_workers_ioctl",
         TestPlugin("checker_crash_worker"),
         {},
         1,
         {"accepted: listed as checker_crash_worker.so",
          "in the plug-in's IOCTL_WORKER on its worker thread"},
         "it crashed in its IOCTL_WORKER on its worker thread (signal ",
         false,
         {"did not accept", "the core's I/O thread", "on the I/O thread",
          "a crash in the plug-in?"}},
        {"crash_in_close",
         TestPlugin("checker_crash_close"),
         {},
         1,
         {"accepted: listed as checker_crash_close.so", "Close                   crashed (signal ",
          "queued class 1 (EVENT_CLASS_1), flags 0x40: 3 sent, 3 accepted"},
         "it crashed in its Close (signal ",
         false,
         {"did not accept", "the core's I/O thread", "on the I/O thread"}},
    };
    return cases;
}

// Test names and failure messages show the case by its name.
void PrintTo(const CheckerCase& test, std::ostream* out) {
    *out << test.name;
}

class PluginCheckerTest : public ::testing::TestWithParam<CheckerCase> {};

// Runs the checker once per case and compares the exit status, the parts the report must and must
// not hold, and the verdict. Each failure prints the whole report, since a single missing part
// says little about what happened.
TEST_P(PluginCheckerTest, ReportsWhatThePluginDoes) {
    SKIP_UNDER_THREAD_SANITIZER();
    const CheckerCase& test = GetParam();
    std::vector<std::string> args = test.args;
    // The library goes last, behind the case's own options. One second of running is enough for
    // the events, calls and threads the cases look for.
    args.insert(args.end(), {"--run-seconds", "1", test.library});
    const CheckerRun run = RunChecker(args, {.leaksOnPurpose = test.leaksOnPurpose});

    EXPECT_EQ(run.status, test.status) << run.output;
    for (const std::string& part : test.reported)
        EXPECT_NE(run.output.find(part), std::string::npos) << part << "\n" << run.output;
    // These parts guard against a wrong diagnosis. A crash in Open, for instance, must not also be
    // reported as a refusal by the core or blamed on the I/O thread.
    for (const std::string& part : test.absent)
        EXPECT_EQ(run.output.find(part), std::string::npos) << part << "\n" << run.output;
    // A warning does not change the verdict: the cases of misuse expect their warning in the
    // report and still "PASS" as its last line.
    if (test.verdict == "PASS") {
        EXPECT_EQ(run.LastLine(), "PASS") << run.output;
    } else {
        // That fault, and no other reason after it.
        const std::string expected = "FAIL: " + test.verdict;
        // Only the beginning is compared, so a case can stop before a part that varies, such as
        // the signal's number after "(signal " or the number of a thread.
        EXPECT_EQ(run.LastLine().compare(0, expected.size(), expected), 0) << run.output;
        // Reasons in the last line are separated by "; ", so its absence means that the checker
        // found one fault and nothing else.
        EXPECT_EQ(run.LastLine().find("; "), std::string::npos) << run.output;
    }
}

// The generator makes the case's name the end of the test's name. GoogleTest accepts letters,
// digits and underscores there, so case names have no spaces or hyphens.
INSTANTIATE_TEST_SUITE_P(Plugins, PluginCheckerTest, ::testing::ValuesIn(Cases()),
                         [](const auto& param) { return std::string(param.param.name); });

// A file that is no library: the core's own refusal is the verdict.
// --json: one record per rule, each with an id, a verdict and a detail; the
// rule a plug-in breaks fails, every other passes.
struct JsonCase {
    const char* name;
    std::string library;
    // "pass" or "fail", as in the document. The test derives the expected exit status from it: 0
    // for "pass", 1 for anything else.
    const char* result;
    // The map is sorted by rule id, and that decides which rule the detail below belongs to. With
    // "accepted" and "slot-shift" it is "accepted", whatever the order in which the case lists
    // them.
    std::map<std::string, std::string> verdicts; // rule -> verdict; every other rule passes
    std::string detail; // part of the detail of the first rule in `verdicts`
    bool leaksOnPurpose = false;
};

void PrintTo(const JsonCase& test, std::ostream* out) {
    *out << test.name;
}

class PluginCheckerJsonTest : public ::testing::TestWithParam<JsonCase> {};

// Reads the report as JSON and visits every rule in it. A rule the case names must have the
// verdict given there, and the others must pass, so a plug-in with one fault cannot make an
// unrelated rule fail unnoticed.
TEST_P(PluginCheckerJsonTest, GivesOneVerdictPerRule) {
    SKIP_UNDER_THREAD_SANITIZER();
    const JsonCase& test = GetParam();
    const CheckerRun run = RunChecker({"--json", "--run-seconds", "1", test.library},
                                      {.leaksOnPurpose = test.leaksOnPurpose});
    EXPECT_EQ(run.status, std::string(test.result) == "pass" ? 0 : 1) << run.output;

    boost::property_tree::ptree document;
    std::istringstream text(run.output);
    // The whole captured text is parsed, and it includes standard error: with --json a stray line
    // on either stream breaks the document and fails the test.
    ASSERT_NO_THROW(boost::property_tree::read_json(text, document)) << run.output;
    // The empty default turns a missing member into a failed comparison with a readable message
    // instead of an exception.
    EXPECT_EQ(document.get<std::string>("result", ""), test.result);
    EXPECT_EQ(document.get<std::string>("library", ""), test.library);

    std::set<std::string> ids;
    // The result refers to a node inside the document, so the document has to outlive the loop.
    const auto rules = document.get_child_optional("rules");
    ASSERT_TRUE(rules) << run.output;
    // The property tree stores an array as children with empty keys, so the key is of no use here
    // and the rule's id is read from the record itself.
    for (const auto& [key, rule] : *rules) {
        const std::string id = rule.get<std::string>("id", "");
        const std::string verdict = rule.get<std::string>("verdict", "");
        // The default is not empty on purpose: a passing rule needs a detail that is present and
        // empty, and a record without the member fails the check of the empty detail below.
        const std::string detail = rule.get<std::string>("detail", "?");
        // insert reports whether the id was new, so a rule listed twice fails here even if both
        // records agree.
        EXPECT_TRUE(ids.insert(id).second) << "rule " << id << " twice\n" << run.output;
        const auto expected = test.verdicts.find(id);
        // The longest call is one wall-clock sample: a loaded machine that
        // holds a thread off its processor for 5 ms makes it a warning. These
        // cases check the verdicts' form and their own rule, not the load.
        const bool loadWarning = expected == test.verdicts.end() && id == "quick-calls" &&
                                 verdict == "warn" && detail.find("its longest ") == 0;
        // Only the verdict is excused for such a warning; its detail is still checked below.
        if (!loadWarning) {
            EXPECT_EQ(verdict, expected != test.verdicts.end() ? expected->second : "pass")
                << id << "\n"
                << run.output;
        }
        // This holds both ways: a passing rule has nothing to explain, and a rule that fails or
        // warns has to say why.
        EXPECT_EQ(detail.empty(), verdict == "pass") << id << "\n" << run.output;
        // The detail of the first rule named (in the order of their ids).
        if (expected != test.verdicts.end() && expected == test.verdicts.begin()) {
            EXPECT_NE(detail.find(test.detail), std::string::npos) << id << "\n" << run.output;
        }
    }
    // The loop above sees only rules that are in the report. An expected rule that is missing
    // altogether is caught here.
    for (const auto& [id, verdict] : test.verdicts) EXPECT_EQ(ids.count(id), 1u) << id;
    EXPECT_EQ(ids.count("other"), 0u) << run.output;
    // Most checks are made per rule, so an empty or very short list would pass them. This asks for
    // a minimum of rules.
    EXPECT_GE(ids.size(), 10u) << run.output;
}

// A "warn" leaves the result at "pass", as the last two cases show. Slot 256 brings two verdicts:
// the core refuses the identity 0x1000000, and the same number read with a packet target's shift
// would be slot 16, which earns the warning about the shift. The camera's map is empty, so all of
// its rules must pass and its empty detail is not looked at.
INSTANTIATE_TEST_SUITE_P(Json, PluginCheckerJsonTest,
                         ::testing::Values(JsonCase{"camera", Example("camera"), "pass", {}, ""},
                                           JsonCase{"crash_in_write",
                                                    TestPlugin("checker_crash_write"),
                                                    "fail",
                                                    {{"entries-return", "fail"}},
                                                    "it crashed in its Write (signal "},
                                           JsonCase{"kept_payload",
                                                    TestPlugin("checker_kept_payload"),
                                                    "fail",
                                                    {{"payloads-given-back", "fail"}},
                                                    "it kept 3 payload(s)",
                                                    true},
                                           JsonCase{"slot_above_255",
                                                    TestPlugin("checker_slot256"),
                                                    "fail",
                                                    {{"accepted", "fail"}, {"slot-shift", "warn"}},
                                                    "exceeds the log level array size"},
                                           JsonCase{"payload_given_back_twice",
                                                    TestPlugin("checker_misuse3"),
                                                    "pass",
                                                    {{"release-exactly-once", "warn"}},
                                                    "a second time"},
                                           JsonCase{"identity_with_the_target_shift",
                                                    TestPlugin("checker_shift_identity"),
                                                    "pass",
                                                    {{"slot-shift", "warn"}},
                                                    "looks built with a packet target's shift"}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(PluginCheckerRefusal, NamesTheLoadersErrorForAFileThatIsNoLibrary) {
    CoreInstall scratch;
    const std::string library = scratch.WorkDir() + "/garbage.so";
    // The stream is a temporary that is closed at the end of this statement, so the text is on
    // disk before the checker starts.
    std::ofstream(library) << "not a shared library\n";
    const CheckerRun run = RunChecker({"--run-seconds", "0", library});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("the library does not open"), std::string::npos) << run.output;
    // rfind with position 0 tests for a beginning. The expected text stops where the loader's own
    // message starts, since its wording is not the core's.
    EXPECT_EQ(run.LastLine().rfind("FAIL: the core refuses it: \"Core: Failed to load plugin "
                                   "'garbage.so': ",
                                   0),
              0u)
        << run.output;
}

// --with-installed: the plug-in loaded together with the installed ones (the
// example camera, 0x210000 in slot 33, in one of the core's folders). A clash
// is named with the core's own refusal and both files, whichever loads first.
struct InstalledCase {
    const char* name;
    const char* library;      // a test plug-in, or an example: "camera", "heartbeat"
    // The folder decides which of two clashing plug-ins comes first. As the cases show, a camera
    // in "plugins" is loaded before the plug-in under test, which is then refused, while one in
    // "protected-plugins" is loaded after it and is refused itself.
    const char* cameraFolder; // where the camera is installed
    int status;
    std::vector<std::string> reported; // "{camera}" stands for the installed camera's path
    std::string verdict;               // "PASS", or the one reason after "FAIL: "
};

void PrintTo(const InstalledCase& test, std::ostream* out) {
    *out << test.name;
}

class PluginCheckerInstalledTest : public ::testing::TestWithParam<InstalledCase> {};

// Puts the real path in place of each "{camera}", a marker of 8 characters. The search starts from
// the beginning again after each replacement, so a path that held the marker itself would keep the
// loop going without end.
std::string WithCamera(std::string text, const std::string& camera) {
    for (size_t at; (at = text.find("{camera}")) != std::string::npos;) text.replace(at, 8, camera);
    return text;
}

// Sets up an installation of its own with the camera in the folder the case names, then checks a
// second plug-in against it. The path of that camera is known only at run time, so the expected
// texts are completed here.
TEST_P(PluginCheckerInstalledTest, NamesTheClashWithBothFiles) {
    SKIP_UNDER_THREAD_SANITIZER();
    const InstalledCase& test = GetParam();
    CoreInstall installed;
    const std::string camera = installed.InstallDir() + "/" + test.cameraFolder + "/camera.so";
    std::filesystem::copy_file(Example("camera"), camera);
    // Group and others must not be able to write the file, because the core loads plug-ins only
    // from such paths. Setting the mode here makes the test independent of the mode of the built
    // file.
    std::filesystem::permissions(camera, std::filesystem::perms(0755));
    const std::string name = test.library;
    const std::string library =
        name == "camera" || name == "heartbeat" ? Example(test.library) : TestPlugin(test.library);
    // The core of this installation is passed instead of the build's, so the plug-ins installed
    // beside it are the ones the checker finds.
    const CheckerRun run = RunChecker({"--with-installed", "--run-seconds", "0", library},
                                      {.core = installed.Executable()});

    EXPECT_EQ(run.status, test.status) << run.output;
    // Shows that the comparison with the installed plug-ins took place, which a bare "PASS" would
    // not tell.
    EXPECT_NE(run.output.find("== With the installed plug-ins"), std::string::npos) << run.output;
    for (const std::string& part : test.reported)
        EXPECT_NE(run.output.find(WithCamera(part, camera)), std::string::npos)
            << WithCamera(part, camera) << "\n"
            << run.output;
    if (test.verdict == "PASS") {
        EXPECT_EQ(run.LastLine(), "PASS") << run.output;
    } else {
        // The whole line has to match here, not just its beginning: once the camera's path is
        // filled in, nothing in it varies, and a second reason would show as a difference.
        EXPECT_EQ(run.LastLine(), "FAIL: " + WithCamera(test.verdict, camera)) << run.output;
    }
}

// An equal identity is a clash the core refuses, so it fails. An equal slot under another identity
// is loaded by the core and only described in the report, so it passes. An installed file with the
// same name as the plug-in under test is left out of the comparison, otherwise the camera would
// clash with its own installed copy.
INSTANTIATE_TEST_SUITE_P(
    Installed, PluginCheckerInstalledTest,
    ::testing::Values(
        InstalledCase{"identity_taken_by_an_installed_one",
                      "checker_camera_id",
                      "plugins",
                      1,
                      {"loaded with it: {camera} (systemID 0x00210000, slot 33)"},
                      "with the installed plug-ins the core refuses it: \"plugin "
                      "checker_camera_id.so ID 0x00210000 already loaded\": the installed "
                      "{camera} has the identity 0x00210000 and loads before it"},
        InstalledCase{"identity_of_an_installed_one_that_loads_later",
                      "checker_camera_id",
                      "protected-plugins",
                      1,
                      {"accepted: listed as checker_camera_id.so"},
                      "with it the core refuses the installed {camera}: \"plugin camera.so ID "
                      "0x00210000 already loaded\": checker_camera_id.so has the identity "
                      "0x00210000 and loads before it"},
        InstalledCase{"slot_shared_with_an_installed_one",
                      "checker_camera_slot",
                      "protected-plugins",
                      0,
                      {"it shares slot 33 with the installed {camera} (systemID 0x00210000): the "
                       "core loads both, but the two share one log threshold, and the parent's "
                       "packets for slot 33 reach only checker_camera_slot.so, the first of them "
                       "in its list"},
                      "PASS"},
        InstalledCase{"no_clash",
                      "heartbeat",
                      "plugins",
                      0,
                      {"loaded with it: {camera} (systemID 0x00210000, slot 33)"},
                      "PASS"},
        InstalledCase{"the_installed_one_it_replaces_is_left_out",
                      "camera",
                      "plugins",
                      0,
                      {"{camera}: left out, the plug-in under test takes its name"},
                      "PASS"}),
    [](const auto& param) { return std::string(param.param.name); });

// --json: the two rules only --with-installed checks appear with it alone.
TEST(PluginCheckerInstalledJson, GivesTheClashRulesOnlyWhenTheyWereChecked) {
    SKIP_UNDER_THREAD_SANITIZER();
    CoreInstall installed;
    const std::string camera = installed.PluginDir() + "/camera.so";
    std::filesystem::copy_file(Example("camera"), camera);
    std::filesystem::permissions(camera, std::filesystem::perms(0755));
    struct Run {
        std::vector<std::string> args;
        std::map<std::string, std::string> verdicts; // of the two rules; absent: not listed
    };
    // The same library is checked twice, and only the second run may list the two rules. There the
    // identity 0x00210000 clashes with the camera's and fails, while the slot rule passes although
    // both are in slot 33: the clash is reported under one rule, not two.
    const Run runs[] = {
        {{"--json", "--run-seconds", "0", TestPlugin("checker_camera_id")}, {}},
        {{"--json", "--with-installed", "--run-seconds", "0", TestPlugin("checker_camera_id")},
         {{"identity-unique", "fail"}, {"slot-unique", "pass"}}},
    };
    for (const Run& check : runs) {
        const CheckerRun run = RunChecker(check.args, {.core = installed.Executable()});
        boost::property_tree::ptree document;
        std::istringstream text(run.output);
        ASSERT_NO_THROW(boost::property_tree::read_json(text, document)) << run.output;
        std::map<std::string, std::string> verdicts;
        for (const auto& [key, rule] : document.get_child("rules")) {
            const std::string id = rule.get<std::string>("id", "");
            // Other rules are ignored. The map compared below thus also shows a rule that is
            // listed when it should not be.
            if (id == "identity-unique" || id == "slot-unique")
                verdicts[id] = rule.get<std::string>("verdict", "");
        }
        EXPECT_EQ(verdicts, check.verdicts) << run.output;
        // A case without expected verdicts is the run without --with-installed, in which the
        // library has no fault.
        EXPECT_EQ(document.get<std::string>("result", ""), check.verdicts.empty() ? "pass" : "fail")
            << run.output;
    }
}

// The folder that --keep left, as the report names it; empty when it names none.
std::string KeptTree(const CheckerRun& run) {
    // The path stands between this marker and " (kept)": the line "  tree:    /tmp/x (kept)" gives
    // "/tmp/x". The spaces are part of the marker, so it has to follow the layout of the report
    // exactly.
    const std::string marker = "  tree:    ";
    const size_t at = run.output.find(marker);
    if (at == std::string::npos) return std::string();
    const size_t end = run.output.find(" (kept)", at);
    if (end == std::string::npos) return std::string();
    return run.output.substr(at + marker.size(), end - at - marker.size());
}

// --keep leaves the tree, with what the run left in it, and names it.
TEST(PluginCheckerKeep, KeepsTheTreeWithTheRunsFiles) {
    SKIP_UNDER_THREAD_SANITIZER();
    const CheckerRun run = RunChecker({"--keep", "--run-seconds", "0", Example("heartbeat")});
    EXPECT_EQ(run.status, 0) << run.output;
    const std::string tree = KeptTree(run);
    // A name that is empty or not absolute has to end the test here. With an empty one the checks
    // below would look at "/work" and "/lib" of the machine itself.
    ASSERT_EQ(tree.rfind("/", 0), 0u) << run.output;
    // Both sides of the tree are sampled: what the run wrote under "work", and the copies of the
    // plug-in and the core it ran from under "lib".
    for (const char* file : {"/work/console.txt", "/work/check-witness.records", "/work/core.xml",
                             "/lib/dvrcore/plugins/heartbeat.so", "/lib/dvrcore/dvrcore"})
        EXPECT_TRUE(std::ifstream(tree + file).good()) << tree + file;
    // With --keep the removal is left to the test. The error code form is used so that a failed
    // clean-up does not throw and fail a test whose checks have passed.
    std::error_code ignored;
    std::filesystem::remove_all(tree, ignored);
}

// The core loads plug-ins only from paths no other user can write: the tree
// gets such modes whatever the caller's file-creation mask.
TEST(PluginCheckerKeep, TreeIsWritableByItsOwnerOnlyUnderAnOpenUmask) {
    SKIP_UNDER_THREAD_SANITIZER();
    // With the mask 0 the system takes no permission bits away from new files and folders, so the
    // modes found below are those the checker chose itself.
    const CheckerRun run =
        RunChecker({"--keep", "--run-seconds", "0", Example("heartbeat")}, {.openUmask = true});
    EXPECT_EQ(run.status, 0) << run.output;
    const std::string tree = KeptTree(run);
    ASSERT_EQ(tree.rfind("/", 0), 0u) << run.output;
    // The empty entry is the tree's own folder. Every folder on the way to the plug-in counts,
    // since whoever can write a folder can replace what is in it.
    for (const char* path :
         {"", "/lib", "/lib/dvrcore", "/lib/dvrcore/plugins", "/lib/dvrcore/protected-plugins",
          "/lib/dvrcore/plugins/heartbeat.so", "/lib/dvrcore/dvrcore"}) {
        struct stat status {};
        ASSERT_EQ(stat((tree + path).c_str(), &status), 0) << tree + path;
        // 022 are the write bits of group and others: 0755 & 022 is 0, while 0775 & 022 leaves 020
        // and fails.
        EXPECT_EQ(status.st_mode & 022, 0u) << tree + path;
    }
    std::error_code ignored;
    std::filesystem::remove_all(tree, ignored);
}

// Processes whose executable lies under `folder` (a deleted file still names
// its old path).
std::vector<pid_t> ProcessesRunningFrom(const std::string& folder) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // In /proc the folders named by digits alone are the processes; the other entries describe
        // the system.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        // The link cannot be read when the process has just ended or belongs to another user. Such
        // an entry sets the error and is skipped, so one vanishing process does not end the
        // search.
        const std::string exe = std::filesystem::read_symlink(entry.path() / "exe", error).string();
        // Comparing the beginning is enough, and it also matches a deleted executable, whose link
        // has a suffix after the old path.
        if (!error && exe.rfind(folder, 0) == 0) found.push_back(std::stoi(name));
    }
    return found;
}

// Stopped by a signal while the core waits for the plug-in, the checker kills
// the core and removes its tree.
TEST(PluginCheckerInterrupt, KillsTheCoreAndRemovesItsTree) {
    CoreInstall scratch; // only for a private temporary folder
    const std::string tmpdir = scratch.WorkDir();
    // The plug-in's reader does not end on Close, and the checker may wait 60 s for it, so the
    // core is still there when the signal comes.
    CheckerProcess checker({"--run-seconds", "0", "--close-wait-seconds", "60",
                            TestPlugin("checker_read_ignores_close")},
                           {.tmpdir = tmpdir});
    // The core is running once the witnesses have begun their records.
    const bool running = WaitUntil(
        [&] {
            // The name of the checker's tree is not known in advance, but the private folder holds
            // nothing else, so each entry in it is tried.
            for (const auto& tree : std::filesystem::directory_iterator(tmpdir)) {
                if (std::filesystem::exists(tree.path() / "work/check-witness.records"))
                    return true;
            }
            return false;
        },
        30000);
    // An EXPECT and not an ASSERT: even if the core was not seen running, the checker still has to
    // be signalled and collected below.
    EXPECT_TRUE(running);
    kill(checker.Pid(), SIGTERM);
    const CheckerRun run = checker.Finish();

    // Status 2 shows that the checker caught the signal and ended by itself. Had SIGTERM killed
    // it, Finish would give -1.
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find("interrupted; the core was killed"), std::string::npos) << run.output;
    EXPECT_TRUE(std::filesystem::is_empty(tmpdir));
    // The tree is already gone at this point, but a surviving core would still be found by the old
    // path of its executable.
    EXPECT_TRUE(ProcessesRunningFrom(tmpdir).empty());
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    // A part of the error message that tells this mistake from the other ones, all of which share
    // one exit status.
    const char* message;
};

void PrintTo(const UsageCase& test, std::ostream* out) {
    *out << test.name;
}

class PluginCheckerUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(PluginCheckerUsageTest, ExitsWithStatusTwo) {
    const CheckerRun run = RunChecker(GetParam().args);
    // Status 2 keeps a wrong command line apart from 1, which means that the plug-in failed the
    // check.
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find(GetParam().message), std::string::npos) << run.output;
}

// The names x.so, a.so and b.so stand for no real files: the mistake in the options is what must
// be reported. RunChecker puts --core on each command line, so the last case needs to add only
// --prefix to have both.
INSTANTIATE_TEST_SUITE_P(
    Usage, PluginCheckerUsageTest,
    ::testing::Values(UsageCase{"no_library", {}, "no library given"},
                      UsageCase{"missing_library", {"/nonexistent/x.so"}, "no library at"},
                      UsageCase{"unknown_option", {"--frobnicate", "x.so"}, "unknown option"},
                      UsageCase{"bad_seconds", {"--run-seconds", "soon", "x.so"}, "--run-seconds"},
                      UsageCase{"core_command", {"--packet", "8", "x.so"}, "the core's own"},
                      UsageCase{"two_libraries", {"a.so", "b.so"}, "one library"},
                      UsageCase{
                          "prefix_and_core", {"--prefix", "/usr", "x.so"}, "exclude each other"}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
