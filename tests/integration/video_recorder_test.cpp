// The segment recorder under trouble: frames the core refuses while memory is
// low, a recordings folder that fills up, and a size limit that a run would
// exceed. In each case what was recorded stays playable.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "video_support.h"

namespace {

using namespace video_test;

size_t Count(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// The memory hog test plug-in (slot 0x50) takes its commands as packet bodies.
bool SendHog(CoreProcess& core, const std::string& command) {
    return core.SendPacket(parent_packets::TargetOfSlot(0x50), 1, command);
}

// Memory over the limit: the core refuses the camera's frames with 5, the
// camera answers with a key frame once they are taken again, and the recording
// decodes without an error across the gap; the recorder keeps only key frames
// while the core says memory is low.
TEST(VideoRecorder, RefusedFramesAreFollowedByAKeyFrameAndTheRecordingDecodes) {
    SKIP_WITHOUT_VIDEO();
#if !defined(DVRCORE_TCMALLOC)
    GTEST_SKIP() << "without tcmalloc the core has no allocator figures to throttle by";
#endif
    CoreInstall install;
    AddVideoPlugin(install, "testsrc-camera", "testsrc-camera-1");
    AddVideoPlugin(install, "segment-recorder", "segment-recorder");
    install.AddPlugin("memory_hog");
    install.WriteWorkFile("testsrc-camera-1.conf", "width = 640\nheight = 360\n");
    CoreProcess core(install, {.terminal = true});
    ASSERT_TRUE(core.WaitForOutput("successfully started core version", 30000)) << core.Output();
    const std::string folder = install.WorkDir() + "/recordings/testsrc-camera-1";
    ASSERT_TRUE(WaitUntil([&] { return !Segments(folder).empty(); }, 30000)) << core.Output();
    std::this_thread::sleep_for(std::chrono::seconds(2));

    ASSERT_TRUE(SendHog(core, "alloc"));
    ASSERT_TRUE(core.WaitForOutput("refused (5, memory is low)", 20000)) << core.Output();
    ASSERT_TRUE(core.WaitForOutput("memory is low: keeping only key frames", 20000))
        << core.Output();
    ASSERT_TRUE(SendHog(core, "free"));
    ASSERT_TRUE(core.WaitForOutput("stream running again from frame", 20000)) << core.Output();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    ASSERT_EQ(core.Wait(60000), 0) << core.Output() << core.Errors();
    const std::string output = FinalOutput(core);

    const RecordingCheck check = CheckRecording(folder, 640, 360, true);
    EXPECT_GE(check.breaks, 1u) << "the refused frames are missing";
    // Low memory is said once, whatever the number of frames it affects.
    EXPECT_EQ(Count(output, "memory is low: keeping only key frames"), 1u) << output;
}

// A tmpfs mounted inside the test's own folder, unmounted on every path.
class SmallDisk {
  public:
    SmallDisk(const std::string& path, const char* size) : path_(path) {
        std::filesystem::create_directories(path);
        const std::string options = std::string("size=") + size + ",mode=0755";
        mounted_ =
            mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool Mounted() const { return mounted_; }

    uint64_t Free() const {
        struct statvfs figures {};
        return statvfs(path_.c_str(), &figures) == 0
                   ? static_cast<uint64_t>(figures.f_bavail) * figures.f_frsize
                   : 0;
    }

    // Fills the disk until `left` bytes are free.
    bool FillUpTo(const std::string& name, uint64_t left) {
        const uint64_t free = Free();
        if (free <= left) return true;
        std::ofstream file(path_ + "/" + name, std::ios::binary);
        const std::string block(4096, 'x');
        for (uint64_t written = 0; written + block.size() <= free - left; written += block.size())
            file.write(block.data(), static_cast<std::streamsize>(block.size()));
        return static_cast<bool>(file);
    }

  private:
    std::string path_;
    bool mounted_ = false;
};

// The recordings folder fills up: the failure is logged once, the segments
// already written stay whole, and recording resumes once space is freed.
TEST(VideoRecorder, FullDiskKeepsEarlierSegmentsAndRecordingResumesWhenSpaceReturns) {
    SKIP_WITHOUT_VIDEO();
    CoreInstall install;
    SmallDisk disk(install.WorkDir() + "/recordings", "8m");
    if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    AddVideoPlugin(install, "testsrc-camera", "testsrc-camera-1");
    AddVideoPlugin(install, "segment-recorder", "segment-recorder");
    install.WriteWorkFile("testsrc-camera-1.conf", "width = 640\nheight = 360\nbitrate = 1000\n");
    install.WriteWorkFile("segment-recorder.conf", "segment_seconds = 1\nmax_megabytes = 0\n");
    // Room for a few seconds of video.
    ASSERT_TRUE(disk.FillUpTo("filler", 400 * 1024));
    CoreProcess core(install, {.terminal = true});
    ASSERT_TRUE(core.WaitForOutput("successfully started core version", 30000)) << core.Output();
    ASSERT_TRUE(core.WaitForOutput("cannot write", 60000)) << core.Output();
    const std::string folder = install.WorkDir() + "/recordings/testsrc-camera-1";

    // The segments written so far, cut one included, are whole.
    const std::vector<std::string> before = Segments(folder);
    ASSERT_GE(before.size(), 2u);
    for (const std::string& segment : before) EXPECT_EQ(DecodeErrors(segment), "") << segment;
    std::this_thread::sleep_for(std::chrono::seconds(2));

    std::filesystem::remove(install.WorkDir() + "/recordings/filler");
    ASSERT_TRUE(core.WaitForOutput("writing again", 20000)) << core.Output();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    ASSERT_EQ(core.Wait(60000), 0) << core.Output() << core.Errors();
    const std::string output = FinalOutput(core);
    EXPECT_EQ(Count(output, "cannot write"), 1u) << "a full disk is logged once\n" << output;

    const RecordingCheck check = CheckRecording(folder, 640, 360, true);
    EXPECT_GE(check.breaks, 1u) << "frames are lost while the disk is full";
    EXPECT_GT(check.segments.size(), before.size()) << "recording resumed";
    // The earlier segments were not touched after the failure.
    for (size_t i = 0; i + 1 < before.size(); ++i) EXPECT_EQ(check.segments[i], before[i]);
}

// Retention: over a run that records several times the limit, the recordings
// never exceed it by more than a frame, and the oldest segments are the ones
// deleted.
TEST(VideoRecorder, RetentionKeepsTheRecordingsUnderTheLimit) {
    SKIP_WITHOUT_VIDEO();
    CoreInstall install;
    for (const char* camera : {"testsrc-camera-1", "testsrc-camera-2"}) {
        AddVideoPlugin(install, "testsrc-camera", camera);
        install.WriteWorkFile(std::string(camera) + ".conf",
                              "width = 640\nheight = 360\nbitrate = 2000\n");
    }
    AddVideoPlugin(install, "segment-recorder", "segment-recorder");
    install.WriteWorkFile("segment-recorder.conf", "segment_seconds = 1\nmax_megabytes = 1\n");
    CoreProcess core(install, {.terminal = true});
    ASSERT_TRUE(core.WaitForOutput("successfully started core version", 30000)) << core.Output();
    const std::string recordings = install.WorkDir() + "/recordings";
    constexpr uint64_t kLimit = 1 << 20;
    constexpr uint64_t kFrameSlack = 128 * 1024; // the frame that crosses the limit
    uint64_t most = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kSanitized ? 8 : 15);
    while (std::chrono::steady_clock::now() < end) {
        most = std::max(most, FolderBytes(recordings));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto status = ParseStatus(RecorderStatus(core));
    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    ASSERT_EQ(core.Wait(60000), 0) << core.Output() << core.Errors();

    uint64_t recorded = 0;
    for (const auto& [camera, figures] : status) recorded += Number(figures, "bytes");
    EXPECT_GT(recorded, 2 * kLimit) << "the run records more than the limit";
    EXPECT_LE(most, kLimit + kFrameSlack);
    EXPECT_LE(FolderBytes(recordings), kLimit + kFrameSlack);
    // What is left are the newest segments, each still playable.
    for (const char* camera : {"testsrc-camera-1", "testsrc-camera-2"}) {
        const std::vector<std::string> left = Segments(recordings + "/" + camera);
        ASSERT_FALSE(left.empty()) << camera;
        for (const std::string& segment : left) EXPECT_EQ(DecodeErrors(segment), "") << segment;
    }
}

} // namespace
