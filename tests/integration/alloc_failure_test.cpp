// Running short of resources: the real core started with too few descriptors,
// and the real core with one allocation failed at a time, swept across a short
// workload (a preloaded allocator fails the Nth call). The core never aborts:
// it stops in order, or ends a start-up it cannot go on from with status 3 and
// a message; where a failed allocation loses work, the sender is answered -1 or
// the core says so at level 100.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "dvrcore_plugin.h"

namespace {

constexpr int StartMs = 20000;
constexpr const char* Started = "successfully started core version";
constexpr const char* Stopping = "stopping core version";

constexpr uint32_t SenderTarget = 0x71u << 20; // workload_sender's slot
constexpr uint32_t RunCommand = 0x300;
constexpr uint32_t BusyCommand = 0x301;
constexpr uint32_t ToParentCommand = 0x310;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

long IndexOf(const std::vector<std::string>& lines, const std::string& line) {
    const auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : static_cast<long>(it - lines.begin());
}

std::string PacketBytes(uint32_t target, uint32_t command, const std::string& body) {
    const _ParentPacketHeader header{static_cast<uint32_t>(sizeof header + body.size()), target,
                                     command, 0};
    return std::string(reinterpret_cast<const char*>(&header), sizeof header) + body;
}

// ---- Too few descriptors -----------------------------------------------------

struct DescriptorLimit {
    rlim_t limit;
    const char* message; // on standard error
};

void PrintTo(const DescriptorLimit& c, std::ostream* out) {
    *out << "limit " << c.limit;
}

class TinyDescriptorLimit : public ::testing::TestWithParam<DescriptorLimit> {};

// 5 leaves no descriptor for the I/O service's wake-up, 6 none for its epoll
// set (the constructor throws in both); 8 none for the stop signals' pipe.
TEST_P(TinyDescriptorLimit, EndsWithStatusThreeAndAMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtimes need descriptors of their own (UndefinedBehavior
    // Sanitizer checks memory through a pipe): with a handful left they report
    // faults in sound code.
    GTEST_SKIP() << "not meaningful under a sanitizer";
#endif
    CoreInstall install;
    install.AddPlugin("workload_sender");
    const rlim_t limit = GetParam().limit;
    CoreOptions options;
    options.parentLink = false;
    options.inChild = [limit] {
        // Only the standard descriptors are left, so that the limit counts the
        // core's own alone.
        closefrom(3);
        const rlimit few{limit, limit};
        if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(125);
    };
    CoreProcess core(install, options);
    ASSERT_EQ(core.Wait(StartMs), 3) << core.Output() << core.Errors();
    // Read as it arrives: the process may be gone before its last bytes are.
    const auto said = [&](const std::string& text) {
        return WaitUntil([&] { return core.Errors().find(text) != std::string::npos; }, 5000);
    };
    EXPECT_TRUE(said(GetParam().message)) << core.Errors();
    EXPECT_TRUE(said("Too many open files")) << core.Errors();
    // Nothing got as far as the plug-ins.
    EXPECT_EQ(install.ReadWorkFile("workload.calls"), "");
}

INSTANTIATE_TEST_SUITE_P(Limits, TinyDescriptorLimit,
                         ::testing::Values(DescriptorLimit{5, "failed to create core: "},
                                           DescriptorLimit{6, "failed to create core: "},
                                           DescriptorLimit{8, "failed to catch stop signals: "}));

// ---- The monitor's cancel at shut-down ------------------------------------------

// The stop and a packet that keeps the sender's IOCTL busy for 3 s arrive in one
// message, in that order: the I/O thread requests the stop and goes into the
// IOCTL. Shut-down must close the plug-ins meanwhile rather than wait for the
// I/O thread to cancel the monitor's timer.
TEST(MonitorCancelAtStop, DoesNotWaitForABusyIoThread) {
    CoreInstall install;
    install.AddPlugin("workload_sender");
    CoreOptions options;
    options.terminal = true;
    CoreProcess core(install, options);
    ASSERT_TRUE(core.WaitForOutput(Started, StartMs)) << core.Output() << core.Errors();

    const std::string message =
        PacketBytes(0, IPC_STOP, "") + PacketBytes(SenderTarget, BusyCommand, "3000");
    ASSERT_TRUE(core.SendRaw(message.data(), message.size()));
    ASSERT_EQ(core.Wait(StartMs), 0) << core.Output() << core.Errors();

    const std::vector<std::string> calls = Lines(install.ReadWorkFile("workload_sender.calls"));
    const long busyStart = IndexOf(calls, "busy-start");
    const long close = IndexOf(calls, "Close");
    const long busyEnd = IndexOf(calls, "busy-end");
    ASSERT_GE(busyStart, 0) << install.ReadWorkFile("workload_sender.calls");
    ASSERT_GE(close, 0) << install.ReadWorkFile("workload_sender.calls");
    ASSERT_GE(busyEnd, 0) << install.ReadWorkFile("workload_sender.calls");
    EXPECT_LT(close, busyEnd) << "Close waited for the busy IOCTL:\n"
                              << install.ReadWorkFile("workload_sender.calls");
    // The I/O thread is still joined before the plug-ins are unloaded.
    EXPECT_LT(busyEnd, IndexOf(calls, "Unload"));
}

// ---- One failed allocation at a time ----------------------------------------------

// A preloaded allocator in front of the process's own (tcmalloc, or a
// sanitizer's). Under ThreadSanitizer the sweep is not run: its runtime must
// own the first allocation calls of the process and every thread's start, and
// a wrapper in front of it sees calls it cannot tell from its own.
#if defined(__SANITIZE_THREAD__)
constexpr bool SweepMeaningful = false;
#else
constexpr bool SweepMeaningful = true;
#endif
#if defined(__SANITIZE_ADDRESS__)
// The wrapper comes first in the lookup order, before AddressSanitizer's runtime.
constexpr const char* SanitizerOptions = "verify_asan_link_order=0";
#else
constexpr const char* SanitizerOptions = nullptr;
#endif

constexpr int WorkloadMs = 10000;
constexpr int PacketsMs = 3000;
constexpr int StopMs = 15000;
constexpr int Workers = 4;

std::mutex StartingLock;

struct SweepRun {
    uint64_t failAt = 0;
    std::string from;
    int status = -1;
    std::string output;
    std::string errors;
    std::vector<std::string> calls; // workload.calls
    std::string report;             // the allocator's
    std::vector<std::string> packets;
    bool failed = false; // the allocator failed the call (it was reached)
    uint64_t counted = 0;
};

bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return IndexOf(lines, line) >= 0;
}

// A core line at level 75 to 100: red time column.
bool HasRedCoreLine(const std::string& output) {
    const std::string column = "\x1b[36m core  \x1b[0m ";
    for (auto at = output.find(column); at != std::string::npos; at = output.find(column, at + 1)) {
        const auto start = output.rfind('\n', at);
        const size_t line = start == std::string::npos ? 0 : start + 1;
        if (output.compare(line, 5, "\x1b[31m") == 0) return true;
    }
    return false;
}

void ReceivePackets(CoreProcess& core, SweepRun& run, int timeoutMs) {
    std::string message;
    while (core.ReceivePacket(&message, timeoutMs)) {
        if (message.size() < sizeof(_ParentPacketHeader)) continue;
        _ParentPacketHeader header{};
        std::memcpy(&header, message.data(), sizeof header);
        if (header.command == ToParentCommand) run.packets.push_back(message.substr(sizeof header));
        timeoutMs = 0;
    }
}

// The packets the sender was told were accepted.
std::vector<std::string> AcceptedPackets(const std::vector<std::string>& calls) {
    std::vector<std::string> tags;
    for (const std::string& line : calls) {
        char tag[16];
        int result = 1;
        if (std::sscanf(line.c_str(), "workload_sender sent packet %15s %d", tag, &result) == 2 &&
            result == 0)
            tags.emplace_back(tag);
    }
    return tags;
}

SweepRun RunOnce(uint64_t failAt, const std::string& from) {
    SweepRun run;
    run.failAt = failAt;
    run.from = from;
    // Files being copied and processes being started, one worker at a time: a
    // child forked while another worker writes its copy of the executable
    // would hold that file open for writing, and its exec would fail.
    std::unique_lock<std::mutex> starting(StartingLock);
    CoreInstall install;
    install.AddPlugin("workload_sender");
    install.AddPlugin("workload_receiver");
    const std::string preload = std::string(TEST_PLUGIN_DIR) + "/dvrcore_alloc_fail.so";
    const std::string report = install.WorkDir() + "/alloc.report";
    const std::string at = std::to_string(failAt);
    // The leak checker takes what the dynamic linker allocates as reachable only
    // when the linker is the allocation's direct caller; the preloaded
    // allocator stands between them, so the dependency list of a library the C
    // library opens for itself (the unwinder, for the first backtrace) would
    // read as a leak in every run.
    // TinyXML's parser is not safe against a throwing allocation: the node it
    // was building when one fails is lost. Only runs with a failed call leave
    // those out of the leak check; the runs without one check everything else.
    install.WriteWorkFile("leaks.supp", std::string("leak:_dl_map_object_deps\n") +
                                            (failAt != 0 ? "leak:libtinyxml.so\n" : ""));
    const std::string leaks = "suppressions=" + install.WorkDir() + "/leaks.supp";
    CoreOptions options;
    options.terminal = true;
    options.inChild = [&] {
        setenv("LD_PRELOAD", preload.c_str(), 1);
        setenv("DVRCORE_ALLOC_FAIL_AT", at.c_str(), 1);
        setenv("DVRCORE_ALLOC_FAIL_FROM", from.c_str(), 1);
        setenv("DVRCORE_ALLOC_FAIL_REPORT", report.c_str(), 1);
        if (SanitizerOptions != nullptr) {
            const char* given = getenv("ASAN_OPTIONS");
            const std::string all =
                std::string(given != nullptr ? given : "") + ":" + SanitizerOptions;
            setenv("ASAN_OPTIONS", all.c_str(), 1);
            setenv("LSAN_OPTIONS", leaks.c_str(), 1);
        }
    };
    {
        CoreProcess core(install, options);
        starting.unlock();
        const auto ended = [&] { return core.Wait(0) != -1; };
        WaitUntil([&] { return ended() || core.Output().find(Started) != std::string::npos; },
                  StartMs);
        if (!ended() &&
            Has(Lines(install.ReadWorkFile("workload.calls")), "workload_sender Open")) {
            core.SendPacket(SenderTarget, RunCommand, "");
            WaitUntil(
                [&] {
                    return ended() || core.Output().find(Stopping) != std::string::npos ||
                           Has(Lines(install.ReadWorkFile("workload.calls")),
                               "workload_sender done");
                },
                WorkloadMs);
            // Packets still queued at the stop are dropped by design: wait for
            // those accepted before stopping.
            const size_t expected =
                AcceptedPackets(Lines(install.ReadWorkFile("workload.calls"))).size();
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(PacketsMs);
            while (run.packets.size() < expected && !ended() &&
                   std::chrono::steady_clock::now() < deadline) {
                ReceivePackets(core, run, 50);
            }
        }
        // Asked by the parent: a signal could arrive after a core that stopped
        // of its own accord has let go of the stop signals.
        core.SendPacket(0, IPC_STOP, "");
        run.status = core.Wait(StopMs);
        // The last lines may still be on their way through the terminal.
        if (run.status == 0) core.WaitForOutput(Stopping, 3000);
        if (run.status > 0) WaitUntil([&] { return !core.Errors().empty(); }, 3000);
        ReceivePackets(core, run, 0);
        run.output = core.Output();
        run.errors = core.Errors();
    }
    run.calls = Lines(install.ReadWorkFile("workload.calls"));
    run.report = install.ReadWorkFile("alloc.report");
    run.failed = run.report.find("failed ") != std::string::npos;
    const auto total = run.report.find("calls ");
    if (total != std::string::npos) run.counted = std::stoull(run.report.substr(total + 6));
    return run;
}

std::string Describe(const SweepRun& run) {
    std::ostringstream text;
    text << "call " << run.failAt << " counted from " << run.from << " failed, status "
         << run.status << "\n--- allocator report:\n"
         << run.report << "--- standard error:\n"
         << run.errors << "--- workload:\n";
    for (const std::string& line : run.calls) text << line << "\n";
    text << "--- console:\n" << run.output;
    return text.str();
}

// Third-party code that ends the process itself when an allocation fails
// inside it, outside anything the core can answer: the base library's own
// set-up and clean-up dereference the null results of their allocations, and
// Boost.Filesystem's path comparison allocates although it is declared
// noexcept. A run whose failed call lies there shows nothing about the core.
constexpr const char* OutsideTheCore[] = {
    "libwx_baseu",
    // AddressSanitizer's own set-up of a new thread, which it cannot survive.
    "__sanitizer::GetThreadStackAndTls",
    "_ZNK5boost10filesystem4path7compare",
    "boost::filesystem::path::compare(",
};

// The stack of the failed call: in the report, or, where a sanitizer printed
// it, the stack on standard error that begins with the sanitizer's print. The
// leak checker's summary of suppressions may come before it: a failure in a
// library's exit-time destructor happens after the leak check.
std::string FailedStack(const SweepRun& run) {
    const auto at = run.report.find("failed ");
    if (at == std::string::npos) return "";
    if (run.report.find("(stack on standard error)") != std::string::npos) {
        const auto print = run.errors.find("__sanitizer_print_stack_trace");
        if (print == std::string::npos) return "";
        const auto line = run.errors.rfind('\n', print);
        const size_t start = line == std::string::npos ? 0 : line + 1;
        return run.errors.substr(start, run.errors.find("\n\n", start) - start);
    }
    return run.report.substr(at, run.report.find("end of stack", at) - at);
}

bool FailedOutsideTheCore(const SweepRun& run) {
    const std::string failed = FailedStack(run);
    if (failed.empty()) return false;
    for (const char* where : OutsideTheCore) {
        if (failed.find(where) != std::string::npos) return true;
    }
    return false;
}

// The answers for a start-up that cannot go on, each with its message.
struct StartupAnswer {
    int status;
    const char* message;
};
constexpr StartupAnswer StartupAnswers[] = {
    {1, "failed to find canonical path\n"},
    {2, "failed to initialize core\n"},
    {3, "failed "},
};

// What every run must show; empty when it did.
std::string Check(const SweepRun& run) {
    for (const StartupAnswer& answer : StartupAnswers) {
        if (run.status != answer.status) continue;
        if (run.errors.find(answer.message) == std::string::npos)
            return "status " + std::to_string(answer.status) + " without its message";
        return "";
    }
    if (run.status != 0) return "did not end in order";
    if (run.output.find(Stopping) == std::string::npos) return "no stop line";
    for (const char* plugin : {"workload_sender", "workload_receiver"}) {
        const std::string name(plugin);
        if (Has(run.calls, name + " Load") && !Has(run.calls, name + " Unload"))
            return name + " was loaded but not unloaded";
    }
    // Work the core accepted and then lost must have been reported at level 100.
    if (HasRedCoreLine(run.output) || !Has(run.calls, "workload_receiver Open")) return "";
    for (const std::string& line : run.calls) {
        char kind[16];
        char tag[16];
        int result = 1;
        if (std::sscanf(line.c_str(), "workload_sender sent %15s %15s %d", kind, tag, &result) !=
                3 ||
            result != 0)
            continue;
        const std::string k(kind);
        if (k == "queued" || k == "config") {
            if (!Has(run.calls, "workload_receiver got " + k + " " + tag))
                return k + " " + tag + " was accepted, never delivered and not reported";
        } else if (k == "packet") {
            if (std::find(run.packets.begin(), run.packets.end(), tag) == run.packets.end())
                return std::string("packet ") + tag + " was accepted, never sent and not reported";
        }
    }
    return "";
}

// Runs every (failAt, from) of `plan` on a few workers.
std::vector<SweepRun> RunAll(const std::vector<std::pair<uint64_t, std::string>>& plan) {
    std::vector<SweepRun> runs(plan.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < Workers; ++w) {
        workers.emplace_back([&] {
            for (size_t i = next++; i < plan.size(); i = next++) {
                runs[i] = RunOnce(plan[i].first, plan[i].second);
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    return runs;
}

// `count` call numbers spread evenly over 1..total (all of them when fewer).
std::vector<uint64_t> Spread(uint64_t total, uint64_t count) {
    std::vector<uint64_t> numbers;
    if (total <= count) {
        for (uint64_t n = 1; n <= total; ++n) numbers.push_back(n);
        return numbers;
    }
    for (uint64_t i = 0; i < count; ++i) numbers.push_back(1 + i * total / count);
    return numbers;
}

// Every call of the workload itself (counted from the sender's start mark), and
// a spread of calls over the whole life of the process (counted from main).
TEST(AllocationFailureSweep, NoAbortAndAnOrderlyStopWhereverAnAllocationFails) {
    if (!SweepMeaningful) GTEST_SKIP() << "not run under ThreadSanitizer (see above)";

    const std::vector<SweepRun> baseline = RunAll({{0, "mark"}, {0, "main"}});
    for (const SweepRun& run : baseline) {
        ASSERT_EQ(Check(run), "") << Describe(run);
        ASSERT_EQ(run.status, 0) << Describe(run);
        ASSERT_FALSE(run.failed) << Describe(run);
        ASSERT_GT(run.counted, 0u) << "the preloaded allocator counted nothing:\n" << Describe(run);
        // Nothing fails without a failed allocation: everything arrived.
        for (const char* line :
             {"workload_receiver got queued q2", "workload_receiver got direct d2",
              "workload_receiver got config c0", "workload_sender done"}) {
            EXPECT_TRUE(Has(run.calls, line)) << line << "\n" << Describe(run);
        }
        EXPECT_EQ(run.packets.size(), 3u) << Describe(run);
    }
    const uint64_t workloadCalls = baseline[0].counted;
    const uint64_t lifeCalls = baseline[1].counted;
    RecordProperty("workload_allocations", static_cast<int>(workloadCalls));
    RecordProperty("process_allocations", static_cast<int>(lifeCalls));

    std::vector<std::pair<uint64_t, std::string>> plan;
    for (uint64_t n : Spread(workloadCalls, 100)) plan.emplace_back(n, "mark");
    for (uint64_t n : Spread(lifeCalls, 100)) plan.emplace_back(n, "main");
    const std::vector<SweepRun> runs = RunAll(plan);

    int answeredNoMemory = 0;
    int reached = 0;
    int outside = 0;
    int ioThreadStops = 0;
    for (const SweepRun& run : runs) {
        if (FailedOutsideTheCore(run)) {
            ++outside;
            continue;
        }
        const std::string problem = Check(run);
        EXPECT_EQ(problem, "") << Describe(run);
        reached += run.failed ? 1 : 0;
        // A handler on the I/O thread that threw: turned into an orderly stop.
        if (run.status == 0 && run.output.find("I/O thread failed") != std::string::npos)
            ++ioThreadStops;
        for (const std::string& line : run.calls) {
            if (line.rfind("workload_sender sent ", 0) == 0 && line.size() > 3 &&
                line.compare(line.size() - 3, 3, " -1") == 0)
                ++answeredNoMemory;
        }
    }
    RecordProperty("runs", static_cast<int>(runs.size()));
    RecordProperty("answered_no_memory", answeredNoMemory);
    RecordProperty("failed_outside_the_core", outside);
    RecordProperty("io_thread_failures_stopped_in_order", ioThreadStops);
    // The sweep reached the router: some copy could not be made and said so.
    EXPECT_GT(answeredNoMemory, 0);
    // Nearly every chosen call happens in every run; timing moves a few. Runs
    // that failed inside a library the core only calls are not judged.
    EXPECT_GT(reached, (static_cast<int>(runs.size()) - outside) * 3 / 4);
}

} // namespace
