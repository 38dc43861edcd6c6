// The example plug-ins in the real core, with the test as the parent: the
// camera's stream reaches the recording without a refusal, the recorder answers
// the parent with its status packet, the heartbeat gives back what it kept, and
// the core stops cleanly on the parent's stop packet.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

#include "core_fixture.h"
#include "examples/plugins/example_stream.h"
#include "tools/parent/parent_packets.h"

namespace {

namespace fs = boost::filesystem;

// The core's own threshold 0: its detail lines, the leak report among them,
// reach the console.
const char* const kCoreDocument =
    "<Zuvo><Modules><Module><Plugin ID=\"-2147483648\" LogLevel=\"0\"/></Module></Modules></Zuvo>";

void AddExamplePlugins(const CoreInstall& install) {
    for (const char* name : {"camera", "recorder", "heartbeat"}) {
        const std::string target = install.PluginDir() + "/" + name + ".so";
        fs::copy_file(std::string(EXAMPLE_PLUGIN_DIR) + "/" + name + ".so", target,
                      fs::copy_options::overwrite_existing);
        chmod(target.c_str(), 0755);
    }
}

uint64_t FileSize(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

// Waits for a packet with this command; packets with others are skipped.
bool ReceiveCommand(CoreProcess& core, uint32_t command, parent_packets::Received* packet,
                    int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    parent_packets::PacketAssembler assembler;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        std::string message;
        if (left <= 0 || !core.ReceivePacket(&message, static_cast<int>(left))) return false;
        if (assembler.Add(message, packet) && packet->wellFormed &&
            packet->header.command == command)
            return true;
    }
}

// "frames=3 bytes=9 file=x" -> {frames: 3, bytes: 9}; words that are no
// numbers are left out.
std::map<std::string, uint64_t> Figures(std::string_view body) {
    std::map<std::string, uint64_t> figures;
    std::istringstream words{std::string(body)};
    std::string word;
    while (words >> word) {
        const size_t equals = word.find('=');
        if (equals == std::string::npos) continue;
        const std::string value = word.substr(equals + 1);
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) continue;
        figures[word.substr(0, equals)] = std::stoull(value);
    }
    return figures;
}

// The frame headers of a recording, in order; `problem` says where it breaks.
struct Recording {
    std::vector<ExampleFrameHeader> frames;
    std::string problem;
};

Recording ReadRecording(const std::string& bytes) {
    Recording recording;
    size_t offset = 0;
    while (offset < bytes.size()) {
        ExampleFrameHeader header{};
        if (bytes.size() - offset < sizeof header) {
            recording.problem = "a cut header at offset " + std::to_string(offset);
            break;
        }
        std::memcpy(&header, bytes.data() + offset, sizeof header);
        if (header.magic != FRAME_MAGIC || header.size < sizeof header ||
            header.size > bytes.size() - offset) {
            recording.problem = "no whole frame at offset " + std::to_string(offset);
            break;
        }
        recording.frames.push_back(header);
        offset += header.size;
    }
    return recording;
}

// The whole console output of a core that has exited: the terminal may still
// hold its last lines for a moment after the exit.
std::string FinalOutput(const CoreProcess& core) {
    std::string output = core.Output();
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const std::string later = core.Output();
        if (later == output) break;
        output = later;
    }
    return output;
}

TEST(ExamplesInTheCore, RecordTheCameraWithoutRefusalsAnswerTheParentAndStopCleanly) {
    CoreInstall install;
    AddExamplePlugins(install);
    install.WriteWorkFile("core.xml", kCoreDocument);
    CoreProcess core(install, {.terminal = true});
    ASSERT_TRUE(core.WaitForOutput("successfully started core version", 30000))
        << core.Output() << core.Errors();

    const std::string recording = install.WorkDir() + "/recording.bin";
    ASSERT_TRUE(WaitUntil([&] { return FileSize(recording) > 0; }, 30000)) << core.Output();
    const uint64_t first = FileSize(recording);
    ASSERT_TRUE(WaitUntil([&] { return FileSize(recording) >= first + 100 * 1024; }, 30000))
        << "the recording grows";
    // The heartbeat reads the status document it kept on its first beat.
    ASSERT_TRUE(core.WaitForOutput("read the kept status document", 30000)) << core.Output();

    const std::string request =
        parent_packets::EncodePacket(parent_packets::TargetOfSlot(DVRCORE_SLOT_INDEX(RECORDER_ID)),
                                     RECORDER_STATUS_REQUEST, "", 42);
    ASSERT_TRUE(core.SendRaw(request.data(), request.size()));
    parent_packets::Received answer;
    ASSERT_TRUE(ReceiveCommand(core, RECORDER_STATUS, &answer, 20000)) << core.Output();
    EXPECT_EQ(answer.header.length, answer.bytes.size());
    EXPECT_EQ(parent_packets::SlotOfTarget(answer.header.target), 34u);
    EXPECT_EQ(answer.header.reserved, 42u);
    std::map<std::string, uint64_t> figures = Figures(answer.Body());
    EXPECT_GT(figures["frames"], 0u) << answer.Body();
    EXPECT_GE(figures["bytes"], first) << answer.Body();
    EXPECT_EQ(figures.count("missing"), 1u) << answer.Body();
    EXPECT_EQ(figures["missing"], 0u) << answer.Body();
    EXPECT_EQ(figures["failed"], 0u) << answer.Body();
    EXPECT_EQ(figures["throttled"], 0u) << answer.Body();

    ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
    ASSERT_EQ(core.Wait(60000), 0) << core.Output() << core.Errors();
    const std::string output = FinalOutput(core);
    EXPECT_NE(output.find("stopping core version"), std::string::npos);

    // No frame was refused, and every frame sent was recorded.
    unsigned long long sent = 0, refused = 0;
    const size_t stopped = output.find("capture stopped: ");
    ASSERT_NE(stopped, std::string::npos) << output;
    ASSERT_EQ(std::sscanf(output.c_str() + stopped,
                          "capture stopped: %llu frames sent, %llu refused", &sent, &refused),
              2)
        << output;
    EXPECT_EQ(refused, 0u) << output;
    EXPECT_EQ(output.find("refused ("), std::string::npos) << output;
    unsigned long long frames = 0, keyFrames = 0, kib = 0, missing = 0, failed = 0;
    const size_t closed = output.find("recording closed: ");
    ASSERT_NE(closed, std::string::npos) << output;
    ASSERT_EQ(std::sscanf(output.c_str() + closed,
                          "recording closed: %llu frames (%llu key frames), %llu KiB in "
                          "recording.bin, %llu missing, %llu failed",
                          &frames, &keyFrames, &kib, &missing, &failed),
              5)
        << output;
    EXPECT_EQ(frames, sent) << "the queue is drained before Close";
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(failed, 0u);

    // The file holds exactly those frames: numbered without a gap, a key frame
    // every thirtieth, from a key frame on.
    const Recording parsed = ReadRecording(install.ReadWorkFile("recording.bin"));
    ASSERT_TRUE(parsed.problem.empty()) << parsed.problem;
    ASSERT_FALSE(parsed.frames.empty());
    EXPECT_EQ(parsed.frames.size(), frames);
    EXPECT_EQ((parsed.frames.size() + 29) / 30, keyFrames);
    for (size_t i = 0; i < parsed.frames.size(); ++i) {
        ASSERT_EQ(parsed.frames[i].sequence, parsed.frames[0].sequence + i) << i;
        ASSERT_EQ(parsed.frames[i].key, i % 30 == 0 ? 1 : 0) << i;
    }

    // The heartbeat gave back everything it kept.
    EXPECT_EQ(output.find("leaked by plugin"), std::string::npos) << output;
}

} // namespace
