// Faults of plug-ins: entries that never return until Close, events sent after
// the stop, and hundreds of direct deliveries at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "core_fixture.h"
#include "plugin_probe.h"
#include "soak_helpers.h"

namespace {

using plugin_probe::Calls;
using plugin_probe::IndexOf;

// Threads of the process, from /proc; 0 once it is gone.
uint64_t ThreadCount(pid_t pid) {
    // Once the process has gone this file cannot be opened, so the first getline fails and the
    // loop is skipped.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind with start position 0 can match only at the beginning of the line. "Threads:" is 8
        // characters, and strtoull skips the blanks after it, so "Threads:" followed by a tab and
        // 412 gives 412.
        if (line.rfind("Threads:", 0) == 0) return std::strtoull(line.c_str() + 8, nullptr, 10);
    }
    return 0;
}

TEST(FaultPlugin, ReadAndWorkerThatReturnOnlyAfterCloseDoNotHoldUpTheStop) {
    CoreInstall install;
    // probe_both: worker and reader return 300 ms after Close; probe_blockread:
    // the reader returns at Close. Traffic runs meanwhile.
    for (const char* plugin :
         {"probe_both", "probe_blockread", "soak_source", "soak_sink_a", "soak_reader"})
        install.AddPlugin(plugin);
    CoreProcess core(install, {.terminal = true});
    ASSERT_TRUE(core.WaitForOutput("successfully started core version", 30000)) << core.Output();
    // Lets traffic build up first, so the stop meets events that are still on their way.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    const auto stopAt = std::chrono::steady_clock::now();
    ASSERT_EQ(core.Wait(30000), 0) << core.Output() << core.Errors();
    // This is the real limit on the stop. The 30 s given to Wait only keeps a core that hangs from
    // blocking the test for good.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopAt).count(),
              10.0);

    for (const char* probe : {"probe_both", "probe_blockread"}) {
        const auto calls = Calls(install, probe);
        const long close = IndexOf(calls, "Close main");
        const long readReturn = IndexOf(calls, "Read-return reader");
        const long unload = IndexOf(calls, "Unload main");
        // Must come first: with close known to be at least 0, a negative index for either later
        // call cannot pass the comparisons below.
        ASSERT_GE(close, 0) << probe;
        EXPECT_GT(readReturn, close) << probe;
        EXPECT_GT(unload, readReturn) << probe;
    }
    const auto calls = Calls(install, "probe_both");
    // The loop above has already established that "Close main" was recorded for probe_both, so
    // this also fails if the worker's return has a negative index.
    EXPECT_GT(IndexOf(calls, "IOCTL-return worker code=1"), IndexOf(calls, "Close main"));
    EXPECT_GT(IndexOf(calls, "Unload main"), IndexOf(calls, "IOCTL-return worker code=1"));
    const auto sink = soak::Counts(install, "soak_sink_a");
    const auto source = soak::Counts(install, "soak_source");
    // Stops here when a plug-in left no counts, because at() throws for a key that is absent.
    ASSERT_FALSE(sink.empty() || source.empty());
    EXPECT_EQ(sink.at("queued_received"), source.at("queued_ok"));
}

TEST(FaultPlugin, EventsSentAfterTheStopAreRefusedWithoutHarm) {
    CoreInstall install;
    // The late source keeps sending for 500 ms after its Close.
    for (const char* plugin : {"soak_late_source", "soak_sink_a", "soak_reader"})
        install.AddPlugin(plugin);
    CoreProcess core(install, {.terminal = true});
    ASSERT_TRUE(core.WaitForOutput("successfully started core version", 30000)) << core.Output();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    ASSERT_EQ(core.Wait(30000), 0) << core.Output() << core.Errors();

    const auto source = soak::Counts(install, "soak_late_source");
    const auto sink = soak::Counts(install, "soak_sink_a");
    ASSERT_FALSE(source.empty() || sink.empty());
    // Shows that late sends really took place; without a lower bound, the zero checks that follow
    // would also hold for a source that sent nothing.
    EXPECT_GT(source.at("late_refused"), 30u);
    EXPECT_EQ(source.at("late_ok"), 0u);
    EXPECT_EQ(source.at("late_other"), 0u);
    // Nothing sent late was delivered; everything accepted before was.
    EXPECT_EQ(sink.at("bad_payloads"), 0u);
    EXPECT_EQ(sink.at("queued_received"), source.at("queued_ok"));
    // Log lines after the stop are still printed.
    EXPECT_NE(core.Output().find("soak-log soak_late_source late "), std::string::npos);
}

TEST(FaultPlugin, HundredsOfDirectDeliveriesAtOnce) {
    CoreInstall install;
    // Each Read of the slow reader takes 1.5 s, so the deliveries overlap.
    for (const char* plugin : {"soak_quiet_source", "soak_slow_reader", "soak_sink_a"})
        install.AddPlugin(plugin);
    CoreProcess core(install, {.terminal = true});
    ASSERT_TRUE(core.WaitForOutput("successfully started core version", 30000)) << core.Output();

    constexpr uint32_t kBurst = 400;
    // One packet starts the whole burst; its body is the 4 raw bytes of the count.
    ASSERT_TRUE(core.SendPacket(soak::kSourceTarget, soak::kBurst, soak::Body(&kBurst, 4)));
    uint64_t peakThreads = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        // ThreadCount gives 0 for a process that has gone, which cannot lower the peak. Samples
        // are 20 ms apart, so a shorter peak can be missed; the figure is only printed, not
        // checked.
        peakThreads = std::max(peakThreads, ThreadCount(core.Pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Wait(0) returns at once, with -1 while the core is running. Checked before the stop is sent,
    // so that an end caused by the burst is not taken for an ordered one.
    EXPECT_EQ(core.Wait(0), -1) << "the core ended\n" << core.Errors();
    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    // Reads one after another would need 400 x 1.5 s = 600 s, far beyond this limit; with 100 at a
    // time they need about 6 s.
    ASSERT_EQ(core.Wait(60000), 0) << core.Output() << core.Errors();

    const auto source = soak::Counts(install, "soak_quiet_source");
    const auto reader = soak::Counts(install, "soak_slow_reader");
    const auto sink = soak::Counts(install, "soak_sink_a");
    ASSERT_FALSE(source.empty() || reader.empty() || sink.empty());
    EXPECT_EQ(source.at("direct_sent"), kBurst);
    EXPECT_EQ(reader.at("direct_reads"), kBurst);
    EXPECT_EQ(reader.at("bad_payloads"), 0u);
    // The reader's own count of overlapping Reads is the proof of concurrency: at least a quarter
    // of the burst must have been active together.
    EXPECT_GE(reader.at("reads_max_active"), 100u);
    EXPECT_EQ(sink.at("response_received"), reader.at("responses_ok"));
    EXPECT_EQ(sink.at("released"), sink.at("kept"));
    std::printf("burst: %u direct deliveries, %llu Read calls at once at most, %llu threads at "
                "most\n",
                kBurst, static_cast<unsigned long long>(reader.at("reads_max_active")),
                static_cast<unsigned long long>(peakThreads));
}

} // namespace
