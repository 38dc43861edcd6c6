// Sixteen test-picture cameras at 640x360 into the segment recorder for a
// minute: no frame is refused or missing. The core's and the encoders' CPU use
// and the process's memory are reported. Run by the "video.load" test (label
// slow) on a machine with 8 or more CPUs, not in sanitizer builds.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "video_support.h"

namespace {

using namespace video_test;

// CPU seconds of each thread of a process, by thread id.
std::map<int, double> ThreadCpu(pid_t pid) {
    std::map<int, double> cpu;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (folder == nullptr) return cpu;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // Fields after the command, which ends at the last ')': state is field 3,
        // utime and stime are fields 14 and 15.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        cpu[std::atoi(entry->d_name)] = static_cast<double>(utime + stime) / tick;
    }
    closedir(folder);
    return cpu;
}

long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

TEST(VideoLoad, DISABLED_SixteenCamerasForAMinuteWithoutARefusedFrame) {
    SKIP_WITHOUT_VIDEO();
    if (kSanitized) GTEST_SKIP() << "the sanitizers' cost is not the load this measures";
    if (std::thread::hardware_concurrency() < 8) GTEST_SKIP() << "needs 8 or more CPUs";
    constexpr int kCameras = 16, kSeconds = 60, kWarmUp = 10, kFps = 30;
    CoreInstall install;
    for (int i = 1; i <= kCameras; ++i) {
        const std::string name = "testsrc-camera-" + std::to_string(i);
        AddVideoPlugin(install, "testsrc-camera", name);
        install.WriteWorkFile(name + ".conf", "width = 640\nheight = 360\nbitrate = 1000\n");
    }
    AddVideoPlugin(install, "segment-recorder", "segment-recorder");
    install.WriteWorkFile("segment-recorder.conf", "segment_seconds = 20\nmax_megabytes = 0\n");
    CoreProcess core(install, {.terminal = true});
    ASSERT_TRUE(core.WaitForOutput("successfully started core version", 30000)) << core.Output();

    std::this_thread::sleep_for(std::chrono::seconds(kWarmUp));
    const std::map<int, double> before = ThreadCpu(core.Pid());
    const long rssBefore = ResidentKiB(core.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds - kWarmUp));
    const std::map<int, double> after = ThreadCpu(core.Pid());
    const long rssAfter = ResidentKiB(core.Pid());
    const auto status = ParseStatus(RecorderStatus(core));
    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    ASSERT_EQ(core.Wait(60000), 0) << core.Output() << core.Errors();
    const std::string output = FinalOutput(core);

    for (int i = 1; i <= kCameras; ++i) {
        const std::string name = "testsrc-camera-" + std::to_string(i);
        unsigned long long sent = 0, refused = 0;
        ASSERT_TRUE(CaptureFigures(output, name, &sent, &refused)) << output;
        EXPECT_EQ(refused, 0u) << name;
        EXPECT_GE(sent, static_cast<unsigned long long>(kSeconds * kFps * 97 / 100)) << name;
        ASSERT_EQ(status.count(name), 1u) << name;
        EXPECT_EQ(Number(status.at(name), "gaps"), 0u) << name;
        EXPECT_EQ(Number(status.at(name), "failed"), 0u) << name;
    }
    EXPECT_EQ(output.find("behind the frame rate"), std::string::npos) << output;

    // The main thread runs the core's main loop and the recorder's Write; each
    // camera's encoder runs on its worker thread; the rest are the core's I/O
    // thread and FFmpeg's helpers, if any.
    const double watched = kSeconds - kWarmUp;
    double mainThread = 0, encoders = 0, others = 0;
    std::vector<double> perEncoder;
    for (const auto& [tid, seconds] : after) {
        const auto earlier = before.find(tid);
        const double used = seconds - (earlier == before.end() ? 0.0 : earlier->second);
        if (tid == core.Pid()) {
            mainThread = used;
        } else if (used > 0.02 * watched) {
            encoders += used;
            perEncoder.push_back(used);
        } else {
            others += used;
        }
    }
    std::ostringstream report;
    report << kCameras << " cameras 640x360 at " << kFps << "/s over " << watched
           << " s: main thread (main loop and recorder) " << 100 * mainThread / watched
           << "% of a CPU, " << perEncoder.size() << " encoder threads " << 100 * encoders / watched
           << "% (" << 100 * encoders / watched / std::max<size_t>(1, perEncoder.size())
           << "% each), other threads " << 100 * others / watched << "%; VmRSS " << rssBefore
           << " KiB after " << kWarmUp << " s, " << rssAfter << " KiB at " << kSeconds << " s";
    std::cout << report.str() << std::endl;
    RecordProperty("figures", report.str());
    EXPECT_EQ(perEncoder.size(), static_cast<size_t>(kCameras)) << report.str();
}

} // namespace
