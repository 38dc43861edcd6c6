// What the video tests share: the video plug-ins in a core install, FFmpeg's
// command line to look at the segments they record, and the recorder's
// figures from its status packet.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "examples/video/video_frame.h"
#include "tools/parent/parent_packets.h"

namespace video_test {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The test is skipped where the video plug-ins or FFmpeg's command line are
// missing.
#if defined(DVRCORE_VIDEO_EXAMPLES_BUILT)
#define SKIP_WITHOUT_VIDEO()                                                                       \
    do {                                                                                           \
        if (std::system("command -v ffmpeg > /dev/null && command -v ffprobe > /dev/null") != 0)   \
            GTEST_SKIP() << "ffmpeg and ffprobe are not installed (scripts/setup.sh)";             \
    } while (0)
#else
#define SKIP_WITHOUT_VIDEO() GTEST_SKIP() << "the video example plug-ins are not built"
#endif

// A command's standard output (standard error too with "2>&1" in the command)
// and exit status; it is ended after `seconds`.
struct CommandResult {
    int status = -1;
    std::string output;
};

inline CommandResult RunCommand(const std::string& command, int seconds = 120) {
    CommandResult result;
    const std::string limited = "timeout -k 5 " + std::to_string(seconds) + " " + command;
    FILE* pipe = popen(limited.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Copies the built video plug-in `built` into the plug-in folder as `as`.so.
inline void AddVideoPlugin(const CoreInstall& install, const std::string& built,
                           const std::string& as) {
    const std::string target = install.PluginDir() + "/" + as + ".so";
    fs::copy_file(std::string(EXAMPLE_PLUGIN_DIR) + "/" + built + ".so", target,
                  fs::copy_options::overwrite_existing);
    chmod(target.c_str(), 0755);
}

// The segments of one camera's folder, oldest first (their names sort by time).
inline std::vector<std::string> Segments(const std::string& folder) {
    std::vector<std::string> segments;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().extension() == ".ts") segments.push_back(entry.path().string());
    std::sort(segments.begin(), segments.end());
    return segments;
}

inline uint64_t FolderBytes(const std::string& folder) {
    uint64_t total = 0;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error))
        if (entry.is_regular_file(error)) total += entry.file_size(error);
    return total;
}

// "20261221T093000.123Z.ts" -> milliseconds since 1970; -1 for another name.
inline int64_t SegmentUtcMs(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    struct tm utc {};
    int ms = 0;
    if (std::sscanf(name.c_str(), "%4d%2d%2dT%2d%2d%2d.%3dZ", &utc.tm_year, &utc.tm_mon,
                    &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &ms) != 7)
        return -1;
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&utc)) * 1000 + ms;
}

struct StreamInfo {
    std::string codec;
    int width = 0, height = 0;
};

inline StreamInfo ProbeStream(const std::string& segment) {
    const CommandResult probe =
        RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,"
                   "height -of csv=p=0 " +
                   Quote(segment));
    StreamInfo info;
    char codec[32] = {};
    if (std::sscanf(probe.output.c_str(), "%31[^,],%d,%d", codec, &info.width, &info.height) == 3)
        info.codec = codec;
    return info;
}

struct Packet {
    int64_t pts = 0, dts = 0;
    bool key = false;
};

inline std::vector<Packet> ProbePackets(const std::string& segment) {
    const CommandResult probe = RunCommand(
        "ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts,flags -of csv=p=0 " +
        Quote(segment));
    std::vector<Packet> packets;
    std::istringstream lines(probe.output);
    std::string line;
    while (std::getline(lines, line)) {
        Packet packet;
        long long pts = 0, dts = 0;
        char flags[8] = {};
        if (std::sscanf(line.c_str(), "%lld,%lld,%7s", &pts, &dts, flags) != 3) continue;
        packet.pts = pts;
        packet.dts = dts;
        packet.key = flags[0] == 'K';
        packets.push_back(packet);
    }
    return packets;
}

// What FFmpeg says when it decodes the whole segment: empty when clean.
inline std::string DecodeErrors(const std::string& segment) {
    const CommandResult decode =
        RunCommand("ffmpeg -nostdin -v error -i " + Quote(segment) + " -f null - 2>&1");
    if (decode.status != 0 && decode.output.empty())
        return "ffmpeg exited with status " + std::to_string(decode.status);
    return decode.output;
}

// The burnt-in frame numbers of every decoded frame, read from the counter
// strip of the test picture (video_frame.h).
inline std::vector<uint64_t> BurntInCounters(const std::string& segment) {
    constexpr int kWidth = VIDEO_COUNTER_BITS * VIDEO_COUNTER_BLOCK;
    constexpr int kHeight = VIDEO_COUNTER_BLOCK;
    const CommandResult strip =
        RunCommand("ffmpeg -nostdin -v error -i " + Quote(segment) +
                   " -vsync passthrough -vf crop=" + std::to_string(kWidth) + ":" +
                   std::to_string(kHeight) + ":0:0 -f rawvideo -pix_fmt gray -");
    std::vector<uint64_t> counters;
    const size_t frameSize = static_cast<size_t>(kWidth) * kHeight;
    for (size_t offset = 0; offset + frameSize <= strip.output.size(); offset += frameSize) {
        uint64_t number = 0;
        for (int bit = 0; bit < VIDEO_COUNTER_BITS; ++bit) {
            const size_t x =
                static_cast<size_t>(bit * VIDEO_COUNTER_BLOCK + VIDEO_COUNTER_BLOCK / 2);
            const size_t y = VIDEO_COUNTER_BLOCK / 2;
            const auto luma = static_cast<unsigned char>(strip.output[offset + y * kWidth + x]);
            number = number << 1 | (luma > 128 ? 1 : 0);
        }
        counters.push_back(number);
    }
    return counters;
}

// The recorder's status: "camera=NAME k=v ..." lines, by camera name.
inline std::map<std::string, std::map<std::string, std::string>>
ParseStatus(const std::string& body) {
    std::map<std::string, std::map<std::string, std::string>> cameras;
    std::istringstream lines(body);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word, camera;
        std::map<std::string, std::string> values;
        while (words >> word) {
            const size_t equals = word.find('=');
            if (equals == std::string::npos) continue;
            values[word.substr(0, equals)] = word.substr(equals + 1);
        }
        if (values.count("camera") != 0) cameras[values["camera"]] = values;
    }
    return cameras;
}

// Asks the recorder for its figures; empty when it did not answer in time.
inline std::string RecorderStatus(CoreProcess& core, int timeoutMs = 20000) {
    const std::string request =
        parent_packets::EncodePacket(parent_packets::TargetOfSlot(VIDEO_RECORDER_SLOT), 1, "", 7);
    if (!core.SendRaw(request.data(), request.size())) return {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    parent_packets::PacketAssembler assembler;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        std::string message;
        if (left <= 0 || !core.ReceivePacket(&message, static_cast<int>(left))) return {};
        parent_packets::Received packet;
        if (assembler.Add(message, &packet) && packet.wellFormed && packet.header.command == 2 &&
            parent_packets::SlotOfTarget(packet.header.target) == VIDEO_RECORDER_SLOT)
            return std::string(packet.Body());
    }
}

inline uint64_t Number(const std::map<std::string, std::string>& values, const std::string& key) {
    const auto found = values.find(key);
    return found == values.end() ? UINT64_MAX : std::strtoull(found->second.c_str(), nullptr, 10);
}

// One camera's recording checked as a whole: every segment H.264 of the given
// size, beginning with a key frame, time stamps rising strictly, decoded
// without an error; and the burnt-in counters of all segments in a row, with
// breaks only where `breaksAllowed` and then only at a key frame.
struct RecordingCheck {
    std::vector<std::string> segments;
    std::vector<uint64_t> counters;     // every decoded frame, all segments
    std::vector<uint64_t> firstCounter; // per segment
    uint64_t packets = 0;
    uint64_t breaks = 0; // places where the counter does not go up by one
};

inline RecordingCheck CheckRecording(const std::string& folder, int width, int height,
                                     bool breaksAllowed) {
    RecordingCheck check;
    check.segments = Segments(folder);
    EXPECT_FALSE(check.segments.empty()) << "no segment in " << folder;
    bool first = true;
    uint64_t previous = 0;
    for (const std::string& segment : check.segments) {
        SCOPED_TRACE(segment);
        const StreamInfo info = ProbeStream(segment);
        EXPECT_EQ(info.codec, "h264");
        EXPECT_EQ(info.width, width);
        EXPECT_EQ(info.height, height);
        const std::vector<Packet> packets = ProbePackets(segment);
        EXPECT_FALSE(packets.empty());
        if (packets.empty()) continue;
        EXPECT_TRUE(packets.front().key) << "the segment begins with a key frame";
        for (size_t i = 1; i < packets.size(); ++i) {
            EXPECT_GT(packets[i].pts, packets[i - 1].pts) << "packet " << i;
            EXPECT_GT(packets[i].dts, packets[i - 1].dts) << "packet " << i;
        }
        EXPECT_EQ(DecodeErrors(segment), "");
        const std::vector<uint64_t> counters = BurntInCounters(segment);
        EXPECT_EQ(counters.size(), packets.size()) << "every packet decodes to a picture";
        check.packets += packets.size();
        if (counters.empty()) continue;
        check.firstCounter.push_back(counters.front());
        for (size_t i = 0; i < counters.size(); ++i) {
            const bool follows = first || counters[i] == previous + 1;
            if (!follows) {
                ++check.breaks;
                EXPECT_TRUE(breaksAllowed) << "frame " << previous + 1 << " to " << counters[i] - 1
                                           << " missing before packet " << i;
                if (i < packets.size()) {
                    EXPECT_TRUE(packets[i].key) << "a break is followed by a key frame (packet "
                                                << i << ", counter " << counters[i] << ")";
                }
            }
            first = false;
            previous = counters[i];
        }
        check.counters.insert(check.counters.end(), counters.begin(), counters.end());
    }
    return check;
}

// The whole console output of a core that has exited.
inline std::string FinalOutput(const CoreProcess& core) {
    std::string output = core.Output();
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const std::string later = core.Output();
        if (later == output) break;
        output = later;
    }
    return output;
}

// The figures of a camera's "capture stopped" line: sent and refused.
inline bool CaptureFigures(const std::string& output, const std::string& camera,
                           unsigned long long* sent, unsigned long long* refused) {
    const std::string prefix = camera + ": capture stopped: ";
    const size_t at = output.find(prefix);
    return at != std::string::npos &&
           std::sscanf(output.c_str() + at + prefix.size(), "%llu frames sent, %llu refused", sent,
                       refused) == 2;
}

} // namespace video_test
