// The video pipeline in the real core: test-picture cameras encode H.264, the
// segment recorder writes MPEG-TS segments, and FFmpeg's command line checks
// what was recorded: codec and size, a key frame at the start of every
// segment, rising time stamps, a clean decode, the frame rate, and the
// burnt-in frame numbers without a missing frame.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "video_support.h"

namespace {

using namespace video_test;

struct PipelineCase {
    const char* name;
    const char* cameraSettings; // the camera's .conf; empty: the defaults
    int width, height, fps;
    int seconds, segmentSeconds; // normal build
    int sanitizedSeconds, sanitizedSegmentSeconds;
};

void PrintTo(const PipelineCase& c, std::ostream* os) {
    *os << c.name;
}

class VideoPipeline : public ::testing::TestWithParam<PipelineCase> {};

TEST_P(VideoPipeline, RecordsEveryFrameInPlayableSegments) {
    SKIP_WITHOUT_VIDEO();
    const PipelineCase& c = GetParam();
    const int seconds = kSanitized ? c.sanitizedSeconds : c.seconds;
    const int segmentSeconds = kSanitized ? c.sanitizedSegmentSeconds : c.segmentSeconds;

    CoreInstall install;
    AddVideoPlugin(install, "testsrc-camera", "testsrc-camera-1");
    AddVideoPlugin(install, "segment-recorder", "segment-recorder");
    if (*c.cameraSettings != '\0') install.WriteWorkFile("testsrc-camera-1.conf", c.cameraSettings);
    install.WriteWorkFile("segment-recorder.conf",
                          "segment_seconds = " + std::to_string(segmentSeconds) + "\n");
    CoreProcess core(install, {.terminal = true});
    ASSERT_TRUE(core.WaitForOutput("successfully started core version", 30000))
        << core.Output() << core.Errors();
    const std::string folder = install.WorkDir() + "/recordings/testsrc-camera-1";
    ASSERT_TRUE(WaitUntil([&] { return !Segments(folder).empty(); }, 30000)) << core.Output();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));

    const auto status = ParseStatus(RecorderStatus(core));
    ASSERT_EQ(status.count("testsrc-camera-1"), 1u) << core.Output();
    const auto& figures = status.at("testsrc-camera-1");
    EXPECT_EQ(Number(figures, "gaps"), 0u);
    EXPECT_EQ(Number(figures, "failed"), 0u);
    EXPECT_GT(Number(figures, "frames"), 0u);

    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    ASSERT_EQ(core.Wait(60000), 0) << core.Output() << core.Errors();
    const std::string output = FinalOutput(core);
    unsigned long long sent = 0, refused = 0;
    ASSERT_TRUE(CaptureFigures(output, "testsrc-camera-1", &sent, &refused)) << output;
    EXPECT_EQ(refused, 0u) << output;

    const RecordingCheck check = CheckRecording(folder, c.width, c.height, false);
    EXPECT_EQ(check.breaks, 0u);
    // Every frame the camera sent is in the recording: the core delivers what
    // it accepted before it closes the recorder.
    EXPECT_EQ(check.packets, sent);
    ASSERT_GE(check.segments.size(), static_cast<size_t>(seconds / segmentSeconds))
        << "segments are cut after " << segmentSeconds << " s";

    // The frame rate over the run, from the first frames of the first and the
    // last segment: their numbers and their capture times, which name them.
    // The camera keeps an absolute schedule, so a frame is never early, and
    // late by less than the second after which the camera starts its schedule
    // again and says so. On a loaded machine (and under the sanitizers, where a
    // 720p frame takes most of its period) a segment's first frame can be late
    // by a good part of that second, so only that bound tells a late frame from
    // a wrong rate: over these runs a rate a third off is off by more.
    ASSERT_GE(check.firstCounter.size(), 2u);
    const double span =
        static_cast<double>(SegmentUtcMs(check.segments.back()) - SegmentUtcMs(check.segments[0])) /
        1000.0;
    const auto frames = check.firstCounter.back() - check.firstCounter.front();
    ASSERT_GT(frames, 0u);
    if (output.find("behind the frame rate") != std::string::npos) {
        GTEST_SKIP() << "the machine was too slow: the camera fell more than a second behind, "
                     << frames << " frames in " << span << " s";
    }
    const double scheduled = static_cast<double>(frames) / c.fps;
    EXPECT_NEAR(span, scheduled, 1.0 + 1.0 / c.fps)
        << frames << " frames in " << span << " s at " << c.fps << " frames a second";
}

INSTANTIATE_TEST_SUITE_P(Cameras, VideoPipeline,
                         ::testing::Values(
                             // The default picture for half a minute.
                             PipelineCase{"Default1280x720", "", 1280, 720, 30, 30, 10, 8, 3},
                             // Size, rate and bit rate from the settings file.
                             PipelineCase{"Settings640x360",
                                          "width = 640\nheight = 360\nfps = 15\nbitrate = 500\n",
                                          640, 360, 15, 10, 4, 6, 3}),
                         [](const ::testing::TestParamInfo<PipelineCase>& param) {
                             return std::string(param.param.name);
                         });

// A SIGKILL of the core mid-segment: the cut segment decodes to its last frame.
TEST(VideoRecorder, SegmentCutBySigkillDecodesToItsLastFrame) {
    SKIP_WITHOUT_VIDEO();
    CoreInstall install;
    AddVideoPlugin(install, "testsrc-camera", "testsrc-camera-1");
    AddVideoPlugin(install, "segment-recorder", "segment-recorder");
    install.WriteWorkFile("testsrc-camera-1.conf", "width = 640\nheight = 360\n");
    install.WriteWorkFile("segment-recorder.conf", "segment_seconds = 600\n");
    CoreProcess core(install);
    const std::string folder = install.WorkDir() + "/recordings/testsrc-camera-1";
    ASSERT_TRUE(WaitUntil([&] { return !Segments(folder).empty(); }, 30000)) << core.Errors();
    std::this_thread::sleep_for(std::chrono::seconds(kSanitized ? 3 : 5));
    core.Signal(SIGKILL);
    ASSERT_EQ(core.Wait(30000), 128 + SIGKILL);

    const RecordingCheck check = CheckRecording(folder, 640, 360, false);
    ASSERT_EQ(check.segments.size(), 1u);
    // At least the seconds waited, less one for start-up, at 30 frames a second.
    EXPECT_GE(check.packets, static_cast<uint64_t>((kSanitized ? 2 : 4) * 30));
    EXPECT_EQ(check.breaks, 0u);
}

// One build, several cameras: each copy's identity is the number that ends its
// file name; a name whose number does not fit is refused, and so is a link to a
// library already loaded (it would be the same library, loaded once).
TEST(VideoCameras, IdentityComesFromTheFileNameAndALinkIsRefused) {
    SKIP_WITHOUT_VIDEO();
    CoreInstall install;
    for (const char* name : {"testsrc-camera", "testsrc-camera-7", "testsrc-camera-70000"}) {
        AddVideoPlugin(install, "testsrc-camera", name);
        install.WriteWorkFile(std::string(name) + ".conf", "width = 320\nheight = 240\n");
    }
    ASSERT_EQ(
        symlink("testsrc-camera-7.so", (install.PluginDir() + "/testsrc-camera-8.so").c_str()), 0);
    AddVideoPlugin(install, "segment-recorder", "segment-recorder");
    CoreProcess core(install, {.terminal = true});
    ASSERT_TRUE(core.WaitForOutput("successfully started core version", 30000)) << core.Output();
    const auto seen = [&] {
        const auto status = ParseStatus(RecorderStatus(core));
        return status.count("testsrc-camera") == 1 && status.count("testsrc-camera-7") == 1;
    };
    ASSERT_TRUE(WaitUntil(seen, 30000)) << core.Output();
    const auto status = ParseStatus(RecorderStatus(core));
    EXPECT_EQ(status.size(), 2u);
    EXPECT_EQ(status.at("testsrc-camera").at("id"), "0x2d0000");
    EXPECT_EQ(status.at("testsrc-camera-7").at("id"), "0x2d0007");
    EXPECT_TRUE(
        core.WaitForOutput("plugin testsrc-camera-70000.so load returned 0 error 22", 10000))
        << core.Output();
    EXPECT_TRUE(core.WaitForOutput("plugin testsrc-camera-8.so load returned 0 error 17", 10000))
        << core.Output();
    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    ASSERT_EQ(core.Wait(60000), 0) << core.Output() << core.Errors();
}

} // namespace
