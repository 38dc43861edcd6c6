// The real core under sustained traffic from the soak plug-ins and the parent:
// every accepted event, packet and log line must arrive, nothing refused may, the
// memory footprint stays flat after warm-up, no payload leaks, and the core stops
// in order within seconds. DVRCORE_SOAK_SECONDS sets the traffic time (default 20).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "soak_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;

int SoakSeconds() {
    const char* value = std::getenv("DVRCORE_SOAK_SECONDS");
    const int seconds = value ? std::atoi(value) : 0;
    return seconds > 0 ? seconds : 20;
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct ParentTally {
    uint64_t ipcSent = 0;
    uint64_t trafficReceived = 0;
    uint64_t outOfOrder = 0;
    uint64_t lastSequence = 0;
    bool quiet = false;
};

// Takes every packet waiting from the core without blocking.
void ReceiveAll(CoreProcess& core, ParentTally& tally, int timeoutMs = 0) {
    std::string packet;
    while (core.ReceivePacket(&packet, timeoutMs)) {
        const uint32_t command = soak::CommandOf(packet);
        if (command == soak::kSourceTraffic && packet.size() >= 24) {
            uint64_t sequence = 0;
            std::memcpy(&sequence, packet.data() + 16, sizeof sequence);
            if (sequence <= tally.lastSequence) ++tally.outOfOrder;
            tally.lastSequence = sequence;
            ++tally.trafficReceived;
        } else if (command == soak::kSourceQuiet) {
            tally.quiet = true;
        }
        timeoutMs = 0;
    }
}

TEST(Soak, EverythingAcceptedArrivesMemoryStaysFlatAndTheCoreStopsInOrder) {
    const int seconds = SoakSeconds();
    const double warmUp = std::max(5.0, seconds / 4.0);
    CoreInstall install;
    for (const char* plugin : {"soak_source", "soak_sink_a", "soak_sink_b", "soak_reader"})
        install.AddPlugin(plugin);
    install.WriteWorkFile("core.xml", soak::kCoreDetailLogging);
    soak::LimitSanitizerQuarantine();

    CoreProcess core(install, {.terminal = true});
    ASSERT_TRUE(core.WaitForOutput("successfully started core version", 30000))
        << core.Output() << core.Errors();

    // Traffic: packets for the source, packets from it, memory samples.
    ParentTally tally;
    uint64_t rssAtWarmUp = 0, peakAfterWarmUp = 0, peak = 0;
    std::vector<uint64_t> peakByTenth(10, 0); // the memory curve, for the record
    const auto start = Clock::now();
    auto nextSample = start;
    while (SecondsSince(start) < seconds) {
        const uint64_t sequence = tally.ipcSent + 1;
        if (core.SendPacket(soak::kSourceTarget, soak::kTraffic, soak::Body(&sequence, 8)))
            ++tally.ipcSent;
        ReceiveAll(core, tally);
        if (Clock::now() >= nextSample) {
            nextSample += std::chrono::milliseconds(250);
            const uint64_t rss = soak::ResidentKiB(core.Pid());
            ASSERT_NE(rss, 0u) << "the core is gone\n" << core.Output() << core.Errors();
            peak = std::max(peak, rss);
            const size_t tenth =
                std::min<size_t>(9, static_cast<size_t>(SecondsSince(start) * 10 / seconds));
            peakByTenth[tenth] = std::max(peakByTenth[tenth], rss);
            if (SecondsSince(start) < warmUp) {
                rssAtWarmUp = rss; // the last sample of the warm-up
            } else {
                peakAfterWarmUp = std::max(peakAfterWarmUp, rss);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }

    // Quiet: the source's answer comes after every packet it sent before it.
    ASSERT_TRUE(core.SendPacket(soak::kSourceTarget, soak::kQuiesce, ""));
    const auto quietDeadline = Clock::now() + std::chrono::seconds(60);
    while (!tally.quiet && Clock::now() < quietDeadline) ReceiveAll(core, tally, 100);
    ASSERT_TRUE(tally.quiet) << "the source never went quiet";

    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    const auto stopAt = Clock::now();
    const int status = core.Wait(60000);
    const double stopSeconds = SecondsSince(stopAt);
    ASSERT_EQ(status, 0) << core.Output() << core.Errors();
    EXPECT_LT(stopSeconds, 10.0) << "stopping took too long";

    const auto source = soak::Counts(install, "soak_source");
    const auto sinkA = soak::Counts(install, "soak_sink_a");
    const auto sinkB = soak::Counts(install, "soak_sink_b");
    const auto reader = soak::Counts(install, "soak_reader");
    ASSERT_FALSE(source.empty() || sinkA.empty() || sinkB.empty() || reader.empty())
        << "a soak plug-in wrote no counts";

    // Traffic really happened.
    EXPECT_GT(source.at("queued_ok"), 100u);
    EXPECT_GT(source.at("stream_ok"), 100u);
    EXPECT_GT(source.at("stream_refused"), 0u);
    EXPECT_GT(source.at("direct_sent"), 10u);
    EXPECT_GT(source.at("cancels_sent"), 0u);
    EXPECT_GT(source.at("config_ok"), 1u);
    EXPECT_GT(reader.at("responses_ok"), 10u);

    // Parent link, both ways: in order, nothing lost.
    EXPECT_EQ(source.at("ipc_received"), tally.ipcSent);
    EXPECT_EQ(source.at("ipc_out_of_order"), 0u);
    EXPECT_EQ(tally.trafficReceived, source.at("parent_ok"));
    EXPECT_EQ(tally.outOfOrder, 0u);
    EXPECT_EQ(source.at("parent_refused"), 0u);

    // The stream gate answered as it should, every time.
    EXPECT_EQ(source.at("stream_mismatch"), 0u);

    for (const auto* sink : {&sinkA, &sinkB}) {
        // Everything accepted arrived once and intact; nothing refused arrived.
        EXPECT_EQ(sink->at("queued_received"), source.at("queued_ok"));
        EXPECT_EQ(sink->at("stream_received"), source.at("stream_ok"));
        EXPECT_EQ(sink->at("response_received"), reader.at("responses_ok"));
        EXPECT_EQ(sink->at("bad_payloads"), 0u);
        EXPECT_EQ(sink->at("out_of_order"), 0u);
        EXPECT_EQ(sink->at("other_received"), 0u);
        // Kept payloads all went back.
        EXPECT_GT(sink->at("kept"), 0u);
        EXPECT_EQ(sink->at("released"), sink->at("kept"));
        EXPECT_EQ(sink->at("release_refused"), 0u);
        EXPECT_EQ(sink->at("soak_config_received"), source.at("config_ok"));
        EXPECT_EQ(sink->at("status_received"), source.at("config_ok") + 1);
    }
    EXPECT_EQ(reader.at("direct_reads"), source.at("direct_sent"));
    EXPECT_EQ(reader.at("bad_payloads"), 0u);
    EXPECT_EQ(reader.at("soak_config_received"), source.at("config_ok"));

    // The last configuration update is in "core.xml": sink B's slot alternates
    // between 10 and 20, starting with 10.
    const std::string coreDocument = install.ReadWorkFile("core.xml");
    const std::string lastLevel = source.at("config_ok") % 2 == 1 ? "10" : "20";
    EXPECT_NE(coreDocument.find("ID=\"7536640\" Filename=\"soak_sink_b.so\""), std::string::npos)
        << coreDocument;
    EXPECT_NE(coreDocument.find("Filename=\"soak_sink_b.so\" Opened=\"1\""), std::string::npos);
    const size_t row = coreDocument.find("Filename=\"soak_sink_b.so\"");
    ASSERT_NE(row, std::string::npos);
    EXPECT_NE(coreDocument.find("LogLevel=\"" + lastLevel + "\"", row), std::string::npos)
        << coreDocument;

    // Every log line of every thread reached the console, and no payload leaked.
    const bool allLines = WaitUntil(
        [&] {
            const std::string output = core.Output();
            for (const char* name : {"soak_source", "soak_sink_a", "soak_sink_b", "soak_reader"}) {
                const uint64_t sent = soak::Counts(install, name).at("log_sent");
                if (soak::Occurrences(output, std::string("soak-log ") + name + " ") != sent)
                    return false;
            }
            return true;
        },
        10000);
    const std::string output = core.Output();
    EXPECT_TRUE(allLines) << "log lines missing from the console";
    // Lines from the worker, I/O, event, reader, main and a plug-in's own thread.
    for (const char* line : {"soak_source worker ", "soak_source io ", "soak_reader event ",
                             "soak_reader reader ", "soak_sink_a main ", "soak_sink_b own "})
        EXPECT_NE(output.find(std::string("soak-log ") + line), std::string::npos) << line;
    // The core's detail lines reach the console, so a leak report would too.
    EXPECT_NE(output.find("Core: Loaded plugin: soak_source.so"), std::string::npos);
    EXPECT_EQ(output.find("leaked by plugin"), std::string::npos);
    EXPECT_EQ(output.find("bad ipc packet length"), std::string::npos);

    // Flat after warm-up. Sanitizer builds carry their own bookkeeping and
    // shadow memory, so they get more room.
    const uint64_t allowanceKiB = soak::SanitizerBuild() ? 24 * 1024 : 6 * 1024;
    EXPECT_LE(peakAfterWarmUp, rssAtWarmUp + allowanceKiB)
        << "resident memory grew from " << rssAtWarmUp << " KiB to " << peakAfterWarmUp << " KiB";

    const uint64_t events = source.at("queued_ok") + source.at("stream_ok") +
                            source.at("direct_sent") + reader.at("responses_ok") +
                            source.at("config_ok");
    std::printf("soak: %d s, %llu events (%llu queued, %llu stream, %llu direct, %llu answers, "
                "%llu configuration), %llu packets to the parent, %llu from it, %llu log lines, "
                "resident memory %llu KiB after warm-up, peak %llu KiB, stop %.2f s\n",
                seconds, static_cast<unsigned long long>(events),
                static_cast<unsigned long long>(source.at("queued_ok")),
                static_cast<unsigned long long>(source.at("stream_ok")),
                static_cast<unsigned long long>(source.at("direct_sent")),
                static_cast<unsigned long long>(reader.at("responses_ok")),
                static_cast<unsigned long long>(source.at("config_ok")),
                static_cast<unsigned long long>(tally.trafficReceived),
                static_cast<unsigned long long>(tally.ipcSent),
                static_cast<unsigned long long>(source.at("log_sent") + sinkA.at("log_sent") +
                                                sinkB.at("log_sent") + reader.at("log_sent")),
                static_cast<unsigned long long>(rssAtWarmUp), static_cast<unsigned long long>(peak),
                stopSeconds);
    std::printf("soak: resident memory (KiB), peak of each tenth of the run:");
    for (uint64_t rss : peakByTenth) std::printf(" %llu", static_cast<unsigned long long>(rss));
    std::printf("\n");
}

} // namespace
