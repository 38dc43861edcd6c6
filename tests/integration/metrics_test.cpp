// "metrics.prom": read with the Prometheus client library's own parser after a
// known workload (its figures are the counts the test plug-ins made), replaced
// whole while a reader polls it, and never written through a planted link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "dvrcore_plugin.h"

namespace {

constexpr int StartMs = 20000;
constexpr const char* Started = "successfully started core version";
constexpr uint32_t SenderTarget = 0x81u << 20; // metrics_sender's slot
constexpr uint32_t RunCommand = 0x400;
constexpr const char* Sender = "plugin=metrics_sender.so,identity=0x00810000";
constexpr const char* Receiver = "plugin=metrics_receiver.so,identity=0x00820000";

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

size_t CountOf(const std::vector<std::string>& lines, const std::string& line) {
    size_t count = 0;
    for (const std::string& l : lines) count += l == line;
    return count;
}

// Every sample of the file as the parser of the Prometheus client library reads
// it: "name label=value,..." (labels in the file's order) -> value. Fails when
// the parser refuses the file or is not installed.
std::map<std::string, double> ParseMetrics(const std::string& path, std::string* problem) {
    // The Debian package installs it for the system's interpreter.
    const std::string command =
        "/usr/bin/python3 -c '\n"
        "import sys\n"
        "try:\n"
        "    from prometheus_client.parser import text_string_to_metric_families\n"
        "except ImportError:\n"
        "    print(\"python3-prometheus-client is missing (scripts/setup.sh test)\")\n"
        "    sys.exit(3)\n"
        "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
        "    for s in family.samples:\n"
        "        labels = \",\".join(k + \"=\" + v.replace(\"\\\\\", \"\\\\\\\\\")\n"
        "                          .replace(\"\\n\", \"\\\\n\") for k, v in s.labels.items())\n"
        "        print(\"%s %s %r\" % (s.name, labels, s.value))\n"
        "' '" +
        path + "' 2>&1";
    std::map<std::string, double> samples;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *problem = "cannot run python3";
        return samples;
    }
    std::string output;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = pclose(pipe);
    if (status != 0) {
        *problem = "parser failed: " + output;
        return samples;
    }
    for (const std::string& line : Lines(output)) {
        const auto first = line.find(' ');
        const auto last = line.rfind(' ');
        if (first == std::string::npos || last == first) {
            *problem = "unexpected parser output: " + line;
            continue;
        }
        std::string name = line.substr(0, first);
        const std::string labels = line.substr(first + 1, last - first - 1);
        if (!labels.empty()) name += " " + labels;
        samples[name] = std::stod(line.substr(last + 1));
    }
    return samples;
}

double Sample(const std::map<std::string, double>& samples, const std::string& key) {
    const auto found = samples.find(key);
    return found == samples.end() ? 0 : found->second;
}

// After the workload and the stop, each figure of the two plug-ins is what they
// counted themselves.
TEST(MetricsFile, FiguresAreTheCountsThePluginsMade) {
    CoreInstall install;
    install.AddPlugin("metrics_sender");
    install.AddPlugin("metrics_receiver");
    CoreOptions options;
    options.terminal = true;
    CoreProcess core(install, options);
    ASSERT_TRUE(core.WaitForOutput(Started, StartMs)) << core.Output() << core.Errors();

    ASSERT_TRUE(core.SendPacket(SenderTarget, RunCommand, ""));
    const auto recorded = [&](const std::string& plugin, const std::string& line, size_t n) {
        return WaitUntil(
            [&] { return CountOf(Lines(install.ReadWorkFile(plugin + ".calls")), line) >= n; },
            20000);
    };
    ASSERT_TRUE(recorded("metrics_sender", "done", 1)) << core.Output();
    ASSERT_TRUE(recorded("metrics_receiver", "released-done", 1)) << core.Output();
    ASSERT_TRUE(recorded("metrics_receiver", "read", 3)) << core.Output(); // event threads
    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    ASSERT_EQ(core.Wait(StartMs), 0) << core.Output() << core.Errors();

    std::string problem;
    const std::map<std::string, double> samples =
        ParseMetrics(install.WorkDir() + "/metrics.prom", &problem);
    ASSERT_EQ(problem, "") << install.ReadWorkFile("metrics.prom");

    const std::vector<std::string> sender = Lines(install.ReadWorkFile("metrics_sender.calls"));
    const std::vector<std::string> receiver = Lines(install.ReadWorkFile("metrics_receiver.calls"));

    // Events sent, by class and answer, for each plug-in: every kind it counted,
    // and no other.
    for (const auto& [calls, labels] :
         {std::pair{&sender, Sender}, std::pair{&receiver, Receiver}}) {
        std::map<std::string, double> counted;
        for (const std::string& line : *calls) {
            if (line.rfind("sent ", 0) != 0) continue;
            std::istringstream words(line.substr(5));
            std::string eventClass, result;
            words >> eventClass >> result;
            counted["dvrcore_events_sent_total " + std::string(labels) + ",class=" + eventClass +
                    ",result=" + result] += 1;
        }
        ASSERT_FALSE(counted.empty()) << labels;
        std::map<std::string, double> reported;
        for (const auto& [key, value] : samples) {
            if (key.rfind("dvrcore_events_sent_total " + std::string(labels) + ",", 0) == 0)
                reported[key] = value;
        }
        EXPECT_EQ(reported, counted) << install.ReadWorkFile("metrics.prom");
    }
    // Every answer of the router is among them.
    const struct {
        const char* eventClass;
        const char* result;
    } refusals[] = {{"class0", "stream_not_started"},
                    {"class0", "stream_too_long"},
                    {"class7", "no_memory"},
                    {"class8", "refused"},
                    {"log", "filtered"},
                    {"class1", "accepted"}};
    for (const auto& r : refusals) {
        EXPECT_GT(Sample(samples, "dvrcore_events_sent_total " + std::string(Sender) +
                                      ",class=" + r.eventClass + ",result=" + r.result),
                  0)
            << r.eventClass << " " << r.result;
    }

    // Deliveries.
    for (const auto& [calls, labels] :
         {std::pair{&sender, Sender}, std::pair{&receiver, Receiver}}) {
        const std::string who = labels;
        EXPECT_EQ(Sample(samples, "dvrcore_events_delivered_total " + who + ",entry=write"),
                  CountOf(*calls, "write"))
            << who;
        EXPECT_EQ(Sample(samples, "dvrcore_events_delivered_total " + who + ",entry=read"),
                  CountOf(*calls, "read"))
            << who;
        EXPECT_EQ(Sample(samples, "dvrcore_events_delivered_total " + who + ",entry=ioctl"),
                  CountOf(*calls, "config"))
            << who;
        EXPECT_EQ(Sample(samples, "dvrcore_plugin_open_code " + who), 0);
        EXPECT_EQ(samples.count("dvrcore_plugin_open_code " + who), 1u) << who;
    }
    const std::string receiverLabels = Receiver;
    const double writes = CountOf(receiver, "write");
    EXPECT_EQ(writes, 8); // 5 kept, 2 seen, 1 release command
    // One Write in 16 is timed, the first included.
    EXPECT_EQ(Sample(samples, "dvrcore_write_seconds_count " + receiverLabels), 1);
    const double sum = Sample(samples, "dvrcore_write_seconds_sum " + receiverLabels);
    const double max = Sample(samples, "dvrcore_write_max_seconds " + receiverLabels);
    EXPECT_GT(max, 0);
    EXPECT_LE(max, sum);
    EXPECT_LT(sum, 10); // seconds: the Writes only record a line

    // Held payloads: kept minus released.
    double keptBytes = 0;
    size_t kept = 0;
    for (const std::string& line : receiver) {
        if (line.rfind("kept ", 0) == 0) {
            keptBytes += std::stod(line.substr(5));
            ++kept;
        } else if (line.rfind("released ", 0) == 0) {
            keptBytes -= std::stod(line.substr(9));
            --kept;
        }
    }
    EXPECT_EQ(kept, 3u);
    EXPECT_EQ(Sample(samples, "dvrcore_payloads_held " + receiverLabels), kept);
    EXPECT_EQ(Sample(samples, "dvrcore_payload_bytes_held " + receiverLabels), keptBytes);
    EXPECT_EQ(Sample(samples, "dvrcore_payloads_held " + std::string(Sender)), 0);
    // The rest went back at Unload, after the last figures were written.
    EXPECT_EQ(
        CountOf(Lines(install.ReadWorkFile("metrics_receiver.calls")), "unload-release accepted"),
        kept);

    // Parent packets: two of 19 bytes to the parent, the command from it.
    const std::string senderLabels = Sender;
    EXPECT_EQ(
        Sample(samples, "dvrcore_parent_packets_total " + senderLabels + ",direction=to_parent"),
        CountOf(sender, "sent to_parent accepted"));
    EXPECT_EQ(
        Sample(samples, "dvrcore_parent_bytes_total " + senderLabels + ",direction=to_parent"),
        2 * 19);
    EXPECT_EQ(
        Sample(samples, "dvrcore_parent_packets_total " + senderLabels + ",direction=from_parent"),
        1);
    EXPECT_EQ(
        Sample(samples, "dvrcore_parent_bytes_total " + senderLabels + ",direction=from_parent"),
        16);

    // Core-wide figures at the stop.
    EXPECT_EQ(Sample(samples, "dvrcore_queue_length"), 0);
    EXPECT_EQ(Sample(samples, "dvrcore_memory_throttling"), 0);
    EXPECT_EQ(Sample(samples, "dvrcore_memory_throttling_enabled"), 1);
    EXPECT_EQ(Sample(samples, "dvrcore_clock_jumps_total"), 0);
    EXPECT_GT(Sample(samples, "dvrcore_uptime_seconds"), 0);
    EXPECT_EQ(samples.count("dvrcore_info version=" DVRCORE_BUILD_VERSION), 1u);
#ifdef DVRCORE_TCMALLOC
    EXPECT_GT(Sample(samples, "dvrcore_allocator_allocated_bytes"), 0);
    EXPECT_GT(Sample(samples, "dvrcore_allocator_heap_bytes"), 0);
#else
    // No allocator figures: the rows are left out rather than written as 0.
    EXPECT_EQ(samples.count("dvrcore_allocator_allocated_bytes"), 0u);
    EXPECT_EQ(samples.count("dvrcore_allocator_heap_bytes"), 0u);
#endif
}

// A file name with a quote, a backslash and a line feed reads back unchanged
// through the parser.
TEST(MetricsFile, OddFileNamesReadBack) {
    CoreInstall install;
    const std::string name = "odd \"quoted\" back\\slash\nline.so";
    install.AddPlugin("metrics_receiver", "plugins", name);
    CoreOptions options;
    options.terminal = true;
    CoreProcess core(install, options);
    ASSERT_TRUE(core.WaitForOutput(Started, StartMs)) << core.Output() << core.Errors();
    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    ASSERT_EQ(core.Wait(StartMs), 0) << core.Output() << core.Errors();

    std::string problem;
    const auto samples = ParseMetrics(install.WorkDir() + "/metrics.prom", &problem);
    ASSERT_EQ(problem, "") << install.ReadWorkFile("metrics.prom");
    // As the parser gives it back, with backslashes and line feeds escaped once more.
    const std::string key =
        "dvrcore_plugin_open_code plugin=odd \"quoted\" back\\\\slash\\nline.so,"
        "identity=0x00820000";
    EXPECT_EQ(samples.count(key), 1u) << install.ReadWorkFile("metrics.prom");
}

// A reader that opens the file again and again while the core rewrites it every
// 10 ms sees whole files only, each a new file put in place.
TEST(MetricsFile, IsReplacedWholeNeverSeenHalfWritten) {
    CoreInstall install;
    install.AddPlugin("metrics_sender");
    install.AddPlugin("metrics_receiver");
    CoreOptions options;
    options.terminal = true;
    options.inChild = [] { setenv("DVRCORE_METRICS_INTERVAL_MS", "10", 1); };
    CoreProcess core(install, options);
    ASSERT_TRUE(core.WaitForOutput(Started, StartMs)) << core.Output() << core.Errors();
    const std::string path = install.WorkDir() + "/metrics.prom";

    ASSERT_TRUE(WaitUntil([&] { return access(path.c_str(), F_OK) == 0; }, StartMs));
    // A file once opened never changes: the next one takes its name.
    const int first = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(first, 0);
    const auto contentOf = [](int descriptor) {
        std::string text;
        char buffer[4096];
        off_t offset = 0;
        for (ssize_t n; (n = pread(descriptor, buffer, sizeof buffer, offset)) > 0; offset += n)
            text.append(buffer, static_cast<size_t>(n));
        return text;
    };
    const std::string firstText = contentOf(first);

    std::set<std::string> uptimes;
    size_t reads = 0;
    std::string last;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        struct stat status {};
        ASSERT_EQ(lstat(path.c_str(), &status), 0); // rename: never a moment without the name
        ASSERT_TRUE(S_ISREG(status.st_mode));
        ASSERT_EQ(status.st_mode & 07777, 0600u);
        const std::string text = install.ReadWorkFile("metrics.prom");
        ++reads;
        const std::vector<std::string> lines = Lines(text);
        ASSERT_FALSE(lines.empty());
        ASSERT_EQ(text.back(), '\n') << "cut short:\n" << text;
        ASSERT_EQ(lines.front().rfind("# HELP dvrcore_info ", 0), 0u) << text;
        ASSERT_EQ(lines.back().rfind("dvrcore_uptime_seconds ", 0), 0u) << "cut short:\n" << text;
        uptimes.insert(lines.back());
        last = text;
    }
    EXPECT_GT(reads, 100u);
    EXPECT_GT(uptimes.size(), 10u) << "the file was not rewritten";
    EXPECT_EQ(contentOf(first), firstText) << "a file was changed in place";
    struct stat firstStatus {};
    ASSERT_EQ(fstat(first, &firstStatus), 0);
    EXPECT_EQ(firstStatus.st_nlink, 0u) << "the first file still has its name";
    close(first);

    install.WriteWorkFile("last.prom", last);
    std::string problem;
    const auto samples = ParseMetrics(install.WorkDir() + "/last.prom", &problem);
    EXPECT_EQ(problem, "") << last;
    EXPECT_GT(Sample(samples, "dvrcore_uptime_seconds"), 0);

    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    ASSERT_EQ(core.Wait(StartMs), 0) << core.Output() << core.Errors();
}

// Links planted under both names the core writes lead nowhere: the targets keep
// their content and the link named "metrics.prom" is replaced by the file.
TEST(MetricsFile, IsNeverWrittenThroughALink) {
    CoreInstall install;
    const std::string outside = install.Root() + "/outside";
    const std::string outsidePending = install.Root() + "/outside-pending";
    install.WriteWorkFile("../outside", "keep\n");
    install.WriteWorkFile("../outside-pending", "keep too\n");
    ASSERT_EQ(symlink(outside.c_str(), (install.WorkDir() + "/metrics.prom").c_str()), 0);
    ASSERT_EQ(
        symlink(outsidePending.c_str(), (install.WorkDir() + "/metrics.prom.pending").c_str()), 0);
    CoreOptions options;
    options.terminal = true;
    CoreProcess core(install, options);
    ASSERT_TRUE(core.WaitForOutput(Started, StartMs)) << core.Output() << core.Errors();
    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    ASSERT_EQ(core.Wait(StartMs), 0) << core.Output() << core.Errors();

    struct stat status {};
    ASSERT_EQ(lstat((install.WorkDir() + "/metrics.prom").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(install.ReadWorkFile("../outside"), "keep\n");
    EXPECT_EQ(install.ReadWorkFile("../outside-pending"), "keep too\n");
    EXPECT_NE(install.ReadWorkFile("metrics.prom").find("dvrcore_uptime_seconds "),
              std::string::npos);
    EXPECT_NE(lstat((install.WorkDir() + "/metrics.prom.pending").c_str(), &status), 0);
}

} // namespace
