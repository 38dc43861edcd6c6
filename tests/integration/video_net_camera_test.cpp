// The network camera against local sources made with FFmpeg's command line:
// an HTTP stream that drops and comes back, and a file played at its own rate.
// The recording decodes without an error, and the drop shows as a gap of about
// the outage's length.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "video_support.h"

namespace {

using namespace video_test;

// A free TCP port on the loopback address.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

// An ffmpeg process of the test's own, killed and reaped on every path.
class Ffmpeg {
  public:
    explicit Ffmpeg(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> argp;
        for (std::string& arg : argv) argp.push_back(arg.data());
        argp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            execvp(argp[0], argp.data());
            _exit(127);
        }
    }
    ~Ffmpeg() { Kill(); }
    Ffmpeg(const Ffmpeg&) = delete;
    Ffmpeg& operator=(const Ffmpeg&) = delete;

    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // Exit status once it ended within the timeout; -1 otherwise.
    int Wait(int timeoutMs) {
        int status = 0;
        const bool ended =
            WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs);
        if (!ended) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
};

// An H.264 test stream served once over HTTP at `url`, in real time.
std::unique_ptr<Ffmpeg> Serve(const std::string& url) {
    return std::make_unique<Ffmpeg>(std::vector<std::string>{
        "-re",         "-f",      "lavfi",   "-i",       "testsrc2=size=320x240:rate=25",
        "-c:v",        "libx264", "-preset", "veryfast", "-tune",
        "zerolatency", "-g",      "25",      "-bf",      "0",
        "-threads",    "1",       "-f",      "mpegts",   "-listen",
        "1",           url});
}

size_t Count(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// Every segment H.264 of the size, beginning with a key frame, time stamps
// rising across all of them, decoded without an error; the gaps between
// packets over `gapSeconds`, in seconds.
std::vector<double> CheckNetRecording(const std::string& folder, int width, int height,
                                      double gapSeconds) {
    std::vector<double> gaps;
    const std::vector<std::string> segments = Segments(folder);
    EXPECT_FALSE(segments.empty()) << folder;
    bool first = true;
    int64_t previous = 0;
    for (const std::string& segment : segments) {
        SCOPED_TRACE(segment);
        const StreamInfo info = ProbeStream(segment);
        EXPECT_EQ(info.codec, "h264");
        EXPECT_EQ(info.width, width);
        EXPECT_EQ(info.height, height);
        EXPECT_EQ(DecodeErrors(segment), "");
        const std::vector<Packet> packets = ProbePackets(segment);
        EXPECT_FALSE(packets.empty());
        if (packets.empty()) continue;
        EXPECT_TRUE(packets.front().key);
        for (const Packet& packet : packets) {
            if (!first) {
                EXPECT_GT(packet.dts, previous);
                const double gap = static_cast<double>(packet.dts - previous) / 90000.0;
                if (gap > gapSeconds) gaps.push_back(gap);
            }
            first = false;
            previous = packet.dts;
        }
    }
    return gaps;
}

TEST(VideoNetCamera, HttpSourceThatDropsIsRecordedWithAGapOfTheOutage) {
    SKIP_WITHOUT_VIDEO();
    const int port = FreePort();
    ASSERT_GT(port, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live.ts";
    auto server = Serve(url);

    CoreInstall install;
    AddVideoPlugin(install, "net-camera", "net-camera-1");
    AddVideoPlugin(install, "segment-recorder", "segment-recorder");
    install.WriteWorkFile("net-camera-1.conf",
                          "# the test's server\nsource = " + url +
                              "\ntimeout_seconds = 3\nretry_max_seconds = 1\n");
    install.WriteWorkFile("segment-recorder.conf", "segment_seconds = 600\n");
    CoreProcess core(install, {.terminal = true});
    ASSERT_TRUE(core.WaitForOutput("successfully started core version", 30000)) << core.Output();
    ASSERT_TRUE(core.WaitForOutput("net-camera-1: connected to " + url, 30000)) << core.Output();
    std::this_thread::sleep_for(std::chrono::seconds(3));

    // The drop: the server is gone for the outage, then serves again.
    const int outage = 4;
    server->Kill();
    ASSERT_TRUE(core.WaitForOutput("net-camera-1: source lost", 20000)) << core.Output();
    std::this_thread::sleep_for(std::chrono::seconds(outage));
    server = Serve(url);
    ASSERT_TRUE(
        WaitUntil([&] { return Count(core.Output(), "net-camera-1: connected to") >= 2; }, 30000))
        << core.Output();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    ASSERT_EQ(core.Wait(60000), 0) << core.Output() << core.Errors();
    const std::string output = FinalOutput(core);
    // The loss is logged once; failed tries once per run of them (the first
    // connection may come before the server listens).
    EXPECT_EQ(Count(output, "source lost"), 1u) << output;
    EXPECT_LE(Count(output, "cannot connect"), 2u) << output;

    const std::vector<double> gaps =
        CheckNetRecording(install.WorkDir() + "/recordings/net-camera-1", 320, 240, 1.0);
    ASSERT_EQ(gaps.size(), 1u) << "one gap, for the drop";
    // The outage, plus the time to notice the loss and at most a retry period
    // and a connection after the server is back.
    EXPECT_GE(gaps[0], outage - 0.5);
    EXPECT_LE(gaps[0], outage + 3.5);
}

struct FileCase {
    const char* name;
    const char* file;                 // in the work folder
    std::vector<std::string> encoder; // ffmpeg's output options for the clip
    const char* how;                  // what the camera logs on connecting
};

void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name;
}

class VideoNetCameraFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(VideoNetCameraFile, IsPlayedAtItsOwnRateAndRecordedAsH264) {
    SKIP_WITHOUT_VIDEO();
    const FileCase& c = GetParam();
    CoreInstall install;
    const std::string file = install.WorkDir() + "/" + c.file;
    std::vector<std::string> make{"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "2"};
    make.insert(make.end(), c.encoder.begin(), c.encoder.end());
    make.insert(make.end(), {"-threads", "1", "-y", file});
    Ffmpeg maker(make);
    ASSERT_EQ(maker.Wait(60000), 0);
    AddVideoPlugin(install, "net-camera", "net-camera-1");
    AddVideoPlugin(install, "segment-recorder", "segment-recorder");
    install.WriteWorkFile("net-camera-1.conf", "source = " + file + "\nloop = 1\n");
    CoreProcess core(install, {.terminal = true});
    ASSERT_TRUE(core.WaitForOutput("successfully started core version", 30000)) << core.Output();
    ASSERT_TRUE(core.WaitForOutput("net-camera-1: connected to", 30000)) << core.Output();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(core.WaitForOutput("playing it again", 30000)) << core.Output();
    const double played =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    ASSERT_EQ(core.Wait(60000), 0) << core.Output() << core.Errors();
    EXPECT_NE(core.Output().find(c.how), std::string::npos) << core.Output();

    // Two seconds of video take two seconds to play.
    EXPECT_GE(played, 1.7);
    EXPECT_LE(played, 3.5);
    // Decode order rises across the loop, and the loop plays on without a pause.
    const std::vector<double> gaps =
        CheckNetRecording(install.WorkDir() + "/recordings/net-camera-1", 320, 240, 0.5);
    EXPECT_TRUE(gaps.empty()) << gaps.size();
}

INSTANTIATE_TEST_SUITE_P(Sources, VideoNetCameraFile,
                         ::testing::Values(
                             // H.264 with B-frames in MP4: length-prefixed packets, turned into
                             // Annex B without decoding.
                             FileCase{"H264InMp4",
                                      "clip.mp4",
                                      {"-c:v", "libx264", "-g", "25", "-bf", "2"},
                                      "h264 320x240, passed on as it is"},
                             // Motion JPEG, as many V4L2 cameras send it: decoded and encoded.
                             FileCase{"MjpegInMatroska",
                                      "clip.mkv",
                                      {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p"},
                                      "mjpeg 320x240, encoded to H.264"}),
                         [](const ::testing::TestParamInfo<FileCase>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
