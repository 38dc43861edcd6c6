// The example plug-ins on their own: each library is opened from the build tree
// and driven through its entry points as the core drives it, with a fake event
// entry that records what the plug-in sends and answers as each case needs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "example_plugin_test_support.h"
#include "examples/plugins/example_stream.h"
#include "tools/parent/parent_packets.h"

namespace {

using namespace example_test;
namespace fs = boost::filesystem;

// Loading must report this as the plug-in's system ID, and every release must name it as provider.
// Slot 35 is 0x23, the number in the upper 16 bits.
constexpr uint64_t kHeartbeatID = 0x00230000;
// Throttling is 1 here and 0 in the document below; the recorder's pause and resume lines hang on
// that attribute.
const std::string kThrottlingLow =
    "<?xml ?><Zuvo><Memory ID=\"-2147483648\" Throttling=\"1\" Time=\"1700000000\"/></Zuvo>";
const std::string kThrottlingOk =
    "<?xml ?><Zuvo><Memory ID=\"-2147483648\" Throttling=\"0\" Time=\"1700000001\"/></Zuvo>";

// Copies at most what the payload holds, so a payload shorter than a header leaves the remaining
// fields zero instead of reading past its end. The copy also avoids any demand on the payload's
// alignment.
ExampleFrameHeader FrameHeader(const SentEvent& sent) {
    ExampleFrameHeader header{};
    std::memcpy(&header, sent.payload.data(), std::min(sent.payload.size(), sizeof header));
    return header;
}

// Keeps the order of arrival, so an index into the result can be compared with the camera's own
// frame number.
std::vector<SentEvent> Frames(const std::vector<SentEvent>& events) {
    std::vector<SentEvent> frames;
    for (const SentEvent& sent : events)
        if (sent.event.eventType == EVENT_CLASS_0) frames.push_back(sent);
    return frames;
}

// Answers for the camera's frames, by frame number: 0 unless listed.
int32_t CameraAnswer(uint64_t sequence) {
    if (sequence == 40) return EVENT_RESULT_THROTTLED;
    // Four refusals in a row, to tell a warning for each run from a warning for each frame.
    if (sequence >= 50 && sequence <= 53) return EVENT_RESULT_STREAM_TOO_LONG;
    // This result takes a way of its own: the next frame must still start the stream, but no
    // warning is logged and the frame counts neither as sent nor as refused.
    if (sequence == 62) return EVENT_RESULT_REFUSED; // the core is stopping
    if (sequence == 70) return EVENT_RESULT_STREAM_NOT_STARTED;
    return EVENT_RESULT_OK;
}

TEST(ExampleCamera, ReportsItsIdentityAndAsksForAWorker) {
    FakeCore core;
    ExampleLibrary camera("camera");
    ASSERT_TRUE(camera.Opened()) << camera.Error();
    _LoadParmsOut load;
    EXPECT_EQ(camera.Load(&load), 0);
    EXPECT_EQ(load.error, 0);
    EXPECT_EQ(load.systemID, CAMERA_ID);
    EXPECT_EQ(DVRCORE_SLOT_INDEX(load.systemID), 33u);
    EXPECT_EQ(load.wantsWorker, 1);
    EXPECT_EQ(load.wantsWrite, 0);
    EXPECT_EQ(load.wantsReader, 0);
    EXPECT_EQ(load.logLevelDefault, 25);

    _IoctlParmsOut out;
    EXPECT_EQ(camera.Ioctl(IOCTL_IPC, nullptr, 0, &out), 0);
    // Failure has two channels: the entry point returns 0 because the call itself went through,
    // and the record's error field says that the request was turned down.
    EXPECT_NE(out.error, 0) << "the camera takes no parent packets";
    std::string document = "<Zuvo Delta=\"0\"/>";
    EXPECT_EQ(camera.Ioctl(IOCTL_UPDATE_CONFIG, document.data(),
                           static_cast<int32_t>(document.size()), &out),
              0);
    EXPECT_EQ(out.error, 0);
    // With keep at 0 the document stays the caller's, and no release event is due for it.
    EXPECT_EQ(out.keep, 0u);
}

TEST(ExampleCamera, RefusesToLoadWithoutAnEventEntry) {
    ExampleLibrary camera("camera");
    ASSERT_TRUE(camera.Opened()) << camera.Error();
    _LoadParmsOut load;
    // No FakeCore exists in this case, so the library has to notice the null entry before it sends
    // anything. Either channel may carry the failure.
    const int32_t result = camera.Load(&load, nullptr);
    EXPECT_TRUE(result != 0 || load.error != 0);
}

TEST(ExampleCamera, StartsTheStreamAtEveryThirtiethFrameAndAfterEveryRefusal) {
    FakeCore core;
    // FakeCore calls this with its mutex held, so the function must work from the event alone:
    // calling Events, LogLines or WaitFor in here would lock the same mutex twice. It is set
    // before Load, ahead of any event from the worker thread.
    core.answer = [](const SentEvent& sent) {
        return sent.event.eventType == EVENT_CLASS_0 ? CameraAnswer(FrameHeader(sent).sequence) : 0;
    };
    ExampleLibrary camera("camera");
    ASSERT_TRUE(camera.Opened()) << camera.Error();
    _LoadParmsOut load;
    ASSERT_EQ(camera.Load(&load), 0);
    Worker worker(camera);

    // Nothing is captured before Open.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The worker has been running for 300 ms by now; at 30 frames a second a loop that ignored
    // Open would have sent about nine frames.
    EXPECT_TRUE(Frames(core.Events()).empty());
    ASSERT_EQ(camera.Open(), 0);
    // A hundred frames, numbers 0 to 99, reach past the last scripted refusal at 70 and the key
    // frame that follows it.
    ASSERT_TRUE(
        core.WaitFor([](const auto& events) { return Frames(events).size() >= 100; }, 60000));
    ASSERT_EQ(camera.Close(), 0);
    // The worker must be gone before the events are read: only then are the frame list and the
    // closing totals final.
    ASSERT_TRUE(worker.Ended(5000)) << "Close ends the capture loop";

    const std::vector<SentEvent> frames = Frames(core.Events());
    // The loop below replays the camera's rule on its own: a key frame is due at the start, after
    // any answer other than OK, or after 29 plain frames. Frame 0 is a key frame, then 30; the
    // refusal of 40 makes 41 one, 50 to 53 make 51 to 54 key frames, 62 leads to 63 and 70 to 71.
    // Counting restarts at each of them, so the next regular one is 101, not 90.
    bool needKey = true;
    int sinceKey = 0;
    uint64_t accepted = 0, refused = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const _EventParmsIn& event = frames[i].event;
        const ExampleFrameHeader header = FrameHeader(frames[i]);
        SCOPED_TRACE("frame " + std::to_string(i));
        // Fatal, unlike the checks after it, because they use the index as the frame number, both
        // for the last byte and for the scripted answer.
        ASSERT_EQ(header.sequence, i) << "one number per frame, refused ones included";
        EXPECT_EQ(event.providerID, CAMERA_ID);
        EXPECT_EQ(event.flags, CAMERA_STREAM_FLAGS);
        EXPECT_EQ(event.requestID, 0u);
        EXPECT_EQ(header.magic, FRAME_MAGIC);
        EXPECT_EQ(header.size, static_cast<uint32_t>(event.length));
        EXPECT_EQ(frames[i].payload.size(), header.size);
        // The last byte carries the low eight bits of the frame number, so a cut or shifted
        // payload shows. The inner cast is needed where char is signed: from frame 128 on, the
        // byte would otherwise widen to a huge value.
        EXPECT_EQ(static_cast<size_t>(static_cast<unsigned char>(frames[i].payload.back())),
                  i & 0xFF);

        const bool key = needKey || sinceKey >= 29;
        EXPECT_EQ(event.streamStart, key ? 1 : 0);
        EXPECT_EQ(header.key, key ? 1 : 0);
        EXPECT_EQ(header.size, key ? 12u * 1024 : 3u * 1024);
        // Counts the plain frames since the last key frame: 0 after frame 0, 29 after frame 29,
        // which makes frame 30 due.
        sinceKey = key ? 0 : sinceKey + 1;
        const int32_t answer = CameraAnswer(i);
        needKey = answer != EVENT_RESULT_OK;
        accepted += answer == EVENT_RESULT_OK ? 1 : 0;
        // Results 3 to 5 are the refusals the camera counts. If exactly 100 frames arrive, that is
        // 40, 50 to 53 and 70, so 6 refused; 62 is in neither total, which leaves 93 accepted.
        refused += answer >= 3 && answer <= 5 ? 1 : 0;
    }
    EXPECT_EQ(frames[30].event.streamStart, 1) << "the regular key frame";
    EXPECT_EQ(frames[41].event.streamStart, 1) << "the frame after a refusal";

    // One warning per run of refusals, not one per frame; nothing for result 1.
    const std::vector<std::string> warnings = core.LogLines(50);
    // Six refused frames give three lines, as 50 to 53 share one.
    ASSERT_EQ(warnings.size(), 3u) << ::testing::PrintToString(warnings);
    EXPECT_EQ(CountContaining(warnings, "frame 40 refused (5, memory is low)"), 1);
    EXPECT_EQ(CountContaining(warnings, "frame 50 refused (4, too long since the last key frame)"),
              1);
    EXPECT_EQ(CountContaining(warnings, "frame 70 refused (3, stream not started)"), 1);
    const std::vector<std::string> notices = core.LogLines(25);
    EXPECT_EQ(CountContaining(notices, "capturing 30 frames a second"), 1);
    EXPECT_EQ(CountContaining(notices, "stream running again from frame 41"), 1);
    EXPECT_EQ(CountContaining(notices, "stream running again from frame 54"), 1);
    EXPECT_EQ(CountContaining(notices, "capture stopped: " + std::to_string(accepted) +
                                           " frames sent, " + std::to_string(refused) + " refused"),
              1)
        << ::testing::PrintToString(notices);
}

// The recorder writes into its working directory: each case gets its own.
class ExampleRecorder : public ::testing::Test {
  protected:
    // The library is a member and already open, so the change of directory can't affect its path.
    // The working directory belongs to the whole process, so these cases can't share a process
    // with threads that rely on it. previous_ is set before the assertions because TearDown runs
    // even when one of them fails.
    void SetUp() override {
        directory_ = fs::temp_directory_path() / fs::unique_path("dvrcore-recorder-%%%%%%");
        fs::create_directories(directory_);
        previous_ = fs::current_path();
        fs::current_path(directory_);
        ASSERT_TRUE(recorder_.Opened()) << recorder_.Error();
        ASSERT_EQ(recorder_.Load(&load_), 0);
    }
    // Leaves the directory before removing it, or the process would stay in one that no longer
    // exists.
    void TearDown() override {
        fs::current_path(previous_);
        fs::remove_all(directory_);
    }

    // Builds a frame whose header and length agree. The size must not be below the header's, since
    // resize would then cut the header. The filler depends on the number, 'i' for frame 8, so
    // frames swapped in the recording would show.
    std::string Frame(uint64_t sequence, bool key, size_t size = 200) {
        ExampleFrameHeader header{};
        header.magic = FRAME_MAGIC;
        header.size = static_cast<uint32_t>(size);
        header.sequence = sequence;
        header.key = key ? 1 : 0;
        std::string frame(reinterpret_cast<const char*>(&header), sizeof header);
        frame.resize(size, static_cast<char>('a' + sequence % 26));
        return frame;
    }

    // Returns the record's error, while a failed call is reported here. The event only points into
    // the string, so keep must be 0: the recorder may not hold the frame past the call.
    int32_t WriteFrame(const std::string& frame) {
        _WriteParmsOut out;
        EXPECT_EQ(
            recorder_.Write(MakeEvent(CAMERA_ID, EVENT_CLASS_0, CAMERA_STREAM_FLAGS, frame), &out),
            0);
        EXPECT_EQ(out.keep, 0u);
        return out.error;
    }

    void WriteDocument(const std::string& document) {
        _WriteParmsOut out;
        EXPECT_EQ(recorder_.Write(MakeEvent(DVRCORE_PROVIDER_ID, EVENT_CLASS_2,
                                            EVENT_FLAGS_CORE_DOCUMENT, document),
                                  &out),
                  0);
        EXPECT_EQ(out.error, 0);
    }

    // Sends a packet to the recorder; returns the IOCTL error.
    int32_t Forward(const std::string& packet) {
        std::string copy = packet; // the core's receive buffer
        _IoctlParmsOut out;
        EXPECT_EQ(recorder_.Ioctl(IOCTL_IPC, copy.data(), static_cast<int32_t>(copy.size()), &out),
                  0);
        return out.error;
    }

    // Read the payload of these, not event.data: FakeCore has already freed the packet that the
    // pointer names.
    std::vector<SentEvent> Packets() const {
        std::vector<SentEvent> packets;
        for (const SentEvent& sent : core_.Events())
            if (sent.event.eventType == EVENT_TO_PARENT) packets.push_back(sent);
        return packets;
    }

    // Can be called while the recorder still has the file open, and then shows just what has been
    // flushed. A file that can't be opened gives an empty string.
    std::string Recording() const {
        std::ifstream in((directory_ / "recording.bin").string(), std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }

    // The order of these members matters: the library is closed first and the fake core goes last,
    // so the entry it was given still has a core behind it during the close.
    FakeCore core_;
    ExampleLibrary recorder_{"recorder"};
    _LoadParmsOut load_{};
    fs::path directory_;
    fs::path previous_;
};

TEST_F(ExampleRecorder, SubscribesToTheCamerasStreamAndTheThrottlingDocument) {
    EXPECT_EQ(load_.systemID, RECORDER_ID);
    EXPECT_EQ(DVRCORE_SLOT_INDEX(load_.systemID), 34u);
    EXPECT_EQ(load_.wantsWrite, 1);
    EXPECT_EQ(load_.wantsWorker, 0);
    // Queued keys: flags 0x1000010 (camera and core documents alike) give 0x2000010.
    EXPECT_EQ(load_.subscriptionMasks[0], UINT64_C(0x2000010));
    EXPECT_EQ(load_.subscriptionMasks[2], UINT64_C(0x2000010));
    for (int k : {1, 3, 4, 5, 6, 7, 8}) EXPECT_EQ(load_.subscriptionMasks[k], 0u) << k;
    const uint64_t key = QUEUED_KEY(CAMERA_STREAM_FLAGS);
    EXPECT_EQ(key & load_.subscriptionMasks[0], key);
}

TEST_F(ExampleRecorder, RecordsWholeFramesFromTheFirstKeyFrameAndCountsGaps) {
    ASSERT_EQ(recorder_.Open(), 0);
    EXPECT_EQ(WriteFrame(Frame(7, false)), 0) << "before the first key frame: skipped";
    // The jump from 9 to 12 is the gap: 10 and 11 make the 2 missing. The sizes differ so that a
    // recorder assuming one fixed size would fail the comparison.
    const std::vector<std::string> recorded = {Frame(8, true), Frame(9, false, 300),
                                               Frame(12, true, 100)};
    for (const std::string& frame : recorded) EXPECT_EQ(WriteFrame(frame), 0);
    // Malformed frames are refused and counted, not recorded.
    std::string badMagic = Frame(13, false);
    badMagic[0] = 'X';
    EXPECT_NE(WriteFrame(badMagic), 0);
    EXPECT_NE(WriteFrame(Frame(13, false).substr(0, 150)), 0) << "size field disagrees";
    EXPECT_NE(WriteFrame("short"), 0);
    // Events of other providers or classes are not frames.
    _WriteParmsOut out;
    // A well-formed key frame, so only its provider sets it apart. Were it taken, number 20 would
    // add both a frame and a second gap to the figures below.
    EXPECT_EQ(recorder_.Write(
                  MakeEvent(0x00990000, EVENT_CLASS_0, CAMERA_STREAM_FLAGS, Frame(20, true)), &out),
              0);
    EXPECT_EQ(out.error, 0);

    EXPECT_EQ(Recording(), recorded[0] + recorded[1] + recorded[2]) << "flushed frame by frame";
    EXPECT_EQ(CountContaining(core_.LogLines(50), "frames 10 to 11 missing"), 1);

    int32_t error = -1;
    EXPECT_EQ(recorder_.Close(&error), 0);
    EXPECT_EQ(error, 0);
    // The three frames are 200, 300 and 100 bytes; 600 bytes round down to 0 KiB. Frame 7, skipped
    // before the first key frame, is in none of the counts.
    EXPECT_EQ(CountContaining(core_.LogLines(25),
                              "recording closed: 3 frames (2 key frames), 0 KiB "
                              "in recording.bin, 2 missing, 3 failed"),
              1)
        << ::testing::PrintToString(core_.LogLines());
}

TEST_F(ExampleRecorder, LogsItsFiguresEveryHundredAndFiftyFrames) {
    ASSERT_EQ(recorder_.Open(), 0);
    // Frames of 1024 bytes make the KiB figure equal the frame count. Key frames at 0, 30, 60, 90
    // and 120 give 5 by the first line.
    for (uint64_t i = 0; i < 300; ++i) ASSERT_EQ(WriteFrame(Frame(i, i % 30 == 0, 1024)), 0);
    const std::vector<std::string> lines = core_.LogLines(25);
    EXPECT_EQ(CountContaining(lines, "recording: 150 frames (5 key frames), 150 KiB"), 1);
    EXPECT_EQ(CountContaining(lines, "recording: 300 frames (10 key frames), 300 KiB"), 1);
    EXPECT_EQ(CountContaining(lines, "recording: "), 2);
    recorder_.Close();
}

TEST_F(ExampleRecorder, FollowsTheThrottlingDocument) {
    ASSERT_EQ(recorder_.Open(), 0);
    WriteDocument(kThrottlingOk); // the monitor's first document: no change, no line
    WriteDocument(kThrottlingLow);
    WriteDocument(kThrottlingLow);
    WriteDocument("<?xml ?><Zuvo Delta=\"0\"><Modules/></Zuvo>"); // no throttling document
    EXPECT_EQ(
        core_.LogLines(50),
        std::vector<std::string>{"memory is low: the core refuses video, the recording pauses"});
    // Asked after the document without a throttling entry, so throttled=1 also shows that such a
    // document leaves the state alone.
    ASSERT_EQ(Forward(parent_packets::EncodePacket(parent_packets::TargetOfSlot(34),
                                                   RECORDER_STATUS_REQUEST, "")),
              0);
    WriteDocument(kThrottlingOk);
    EXPECT_EQ(CountContaining(core_.LogLines(25), "memory is ok again"), 1);
    ASSERT_EQ(Forward(parent_packets::EncodePacket(parent_packets::TargetOfSlot(34),
                                                   RECORDER_STATUS_REQUEST, "")),
              0);

    const std::vector<SentEvent> packets = Packets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_NE(packets[0].payload.find(" throttled=1 "), std::string::npos) << packets[0].payload;
    EXPECT_NE(packets[1].payload.find(" throttled=0 "), std::string::npos) << packets[1].payload;
    recorder_.Close();
}

TEST_F(ExampleRecorder, AnswersEveryParentPacketWithAStatusPacket) {
    ASSERT_EQ(recorder_.Open(), 0);
    // Frames 0 to 3 and then 6: five frames of 64 bytes are 320 bytes, 4 and 5 are missing, and 0
    // and 6 are the key frames.
    for (uint64_t i = 0; i < 4; ++i) ASSERT_EQ(WriteFrame(Frame(i, i == 0, 64)), 0);
    ASSERT_EQ(WriteFrame(Frame(6, true, 64)), 0);

    struct Request {
        uint32_t command;
        std::string body;
        uint32_t reserved;
    };
    // Neither a body nor the unknown command 77 changes the answer; the differing reserved values
    // tie each answer to its request.
    const std::vector<Request> requests = {
        {RECORDER_STATUS_REQUEST, "", 9}, {RECORDER_STATUS_REQUEST, "please", 0}, {77, "", 5}};
    for (const Request& request : requests) {
        ASSERT_EQ(
            Forward(parent_packets::EncodePacket(parent_packets::TargetOfSlot(34), request.command,
                                                 request.body, request.reserved)),
            0);
    }
    const std::vector<SentEvent> packets = Packets();
    ASSERT_EQ(packets.size(), requests.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        const SentEvent& sent = packets[i];
        EXPECT_EQ(sent.event.providerID, RECORDER_ID);
        EXPECT_EQ(sent.event.length, static_cast<int32_t>(sent.payload.size()));
        const _ParentPacketHeader header = parent_packets::ReadHeader(sent.payload);
        EXPECT_EQ(header.length, sent.payload.size());
        EXPECT_EQ(parent_packets::SlotOfTarget(header.target), 34u);
        EXPECT_EQ(header.command, RECORDER_STATUS);
        EXPECT_EQ(header.reserved, requests[i].reserved) << "echoed to match the answer";
        EXPECT_EQ(sent.payload.substr(parent_packets::kHeaderSize),
                  "frames=5 keyframes=2 bytes=320 missing=2 failed=0 throttled=0 "
                  "file=recording.bin");
    }

    // A request shorter than a header, or none at all, gets no answer.
    EXPECT_NE(Forward("short"), 0);
    _IoctlParmsOut out;
    EXPECT_EQ(recorder_.Ioctl(IOCTL_IPC, nullptr, 0, &out), 0);
    EXPECT_NE(out.error, 0);
    EXPECT_EQ(Packets().size(), requests.size());

    // A closed link: the core refuses (and frees) the packet; the IOCTL says so.
    core_.answer = [](const SentEvent& sent) {
        return sent.event.eventType == EVENT_TO_PARENT ? EVENT_RESULT_REFUSED : EVENT_RESULT_OK;
    };
    // Target 0 instead of slot 34 makes no difference here, as Forward hands the packet straight
    // to the library.
    EXPECT_NE(Forward(parent_packets::EncodePacket(0, RECORDER_STATUS_REQUEST, "")), 0);
    recorder_.Close();
}

TEST_F(ExampleRecorder, ReportsAnOpenFailureAndRecordsNothing) {
    // A directory of that name makes creating the file fail.
    fs::create_directory(directory_ / "recording.bin"); // not a file it can create
    const int32_t openCode = recorder_.Open();
    EXPECT_NE(openCode, 0);
    EXPECT_EQ(CountContaining(core_.LogLines(100), "cannot create recording.bin"), 1);
    EXPECT_NE(WriteFrame(Frame(0, true)), 0);
    int32_t error = -1;
    // Close has to succeed even though Open failed and no file is open.
    EXPECT_EQ(recorder_.Close(&error), 0);
    EXPECT_EQ(error, 0);
}

class ExampleHeartbeat : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(heartbeat_.Opened()) << heartbeat_.Error();
        ASSERT_EQ(heartbeat_.Load(&load_), 0);
    }

    // Hands a document over as the main loop does; returns keep.
    uint32_t Configure(std::string* document) {
        _IoctlParmsOut out;
        EXPECT_EQ(heartbeat_.Ioctl(IOCTL_UPDATE_CONFIG, document->data(),
                                   static_cast<int32_t>(document->size()), &out),
                  0);
        EXPECT_EQ(out.error, 0);
        return out.keep;
    }

    // Lists addresses in order of release. They are compared, not read: FakeCore copies no payload
    // for a release and doesn't free the document, which remains the test's string.
    std::vector<void*> Released() const {
        std::vector<void*> released;
        for (const SentEvent& sent : core_.Events()) {
            if (sent.event.eventType != EVENT_RELEASE) continue;
            EXPECT_EQ(sent.event.providerID, kHeartbeatID) << "released as its own holder";
            released.push_back(sent.event.data);
        }
        return released;
    }

    FakeCore core_;
    ExampleLibrary heartbeat_{"heartbeat"};
    _LoadParmsOut load_{};
};

TEST_F(ExampleHeartbeat, KeepsTheStatusDocumentUntilItsNextBeatThenReleasesIt) {
    EXPECT_EQ(load_.systemID, kHeartbeatID);
    EXPECT_EQ(DVRCORE_SLOT_INDEX(load_.systemID), 35u);
    EXPECT_EQ(load_.wantsWorker, 1);
    EXPECT_EQ(load_.logLevelDefault, 25);
    Worker worker(heartbeat_);
    // Set before Open, which asks for it; 30 differs from the default 25, so the logged number can
    // only come from the answer.
    core_.threshold = 30;
    ASSERT_EQ(heartbeat_.Open(), 0);
    EXPECT_EQ(CountContaining(core_.LogLines(25), "my log threshold is 30"), 1)
        << "Open asks the core for its threshold";

    std::string document =
        "<?xml ?><Zuvo Delta=\"0\"><Modules><Module><Plugin ID=\"1\"/><Plugin ID=\"2\"/>"
        "</Module></Modules></Zuvo>";
    ASSERT_EQ(Configure(&document), 1u);
    EXPECT_TRUE(Released().empty()) << "kept past the call";
    // The condition searches the list it is given, since it runs under FakeCore's mutex and a call
    // to Released would lock that again.
    ASSERT_TRUE(core_.WaitFor(
        [](const std::vector<SentEvent>& events) {
            for (const SentEvent& sent : events)
                if (sent.event.eventType == EVENT_RELEASE) return true;
            return false;
        },
        20000))
        << "released on the next beat";
    EXPECT_EQ(Released(), std::vector<void*>{document.data()});
    // Checked without another wait, so the heartbeat must log this line before it sends the
    // release.
    EXPECT_EQ(CountContaining(core_.LogLines(25), ": read the kept status document (" +
                                                      std::to_string(document.size()) +
                                                      " bytes, 2 Plugin rows)"),
              1)
        << ::testing::PrintToString(core_.LogLines());

    ASSERT_EQ(heartbeat_.Close(), 0);
    ASSERT_TRUE(worker.Ended(5000)) << "Close wakes the beat loop";
    EXPECT_EQ(CountContaining(core_.LogLines(25), "stopped after "), 1);
    EXPECT_EQ(heartbeat_.Unload(), 0);
}

TEST_F(ExampleHeartbeat, GivesBackAnOlderDocumentAndWhateverItHoldsAtClose) {
    Worker worker(heartbeat_);
    ASSERT_EQ(heartbeat_.Open(), 0);
    std::string first = "<Zuvo Delta=\"0\"/>";
    std::string second = "<Zuvo Delta=\"0\"><Memory/></Zuvo>";
    ASSERT_EQ(Configure(&first), 1u);
    ASSERT_EQ(Configure(&second), 1u);
    EXPECT_EQ(Released(), std::vector<void*>{first.data()}) << "a newer one replaces it";

    // No payload: nothing to keep.
    _IoctlParmsOut out;
    EXPECT_EQ(heartbeat_.Ioctl(IOCTL_UPDATE_CONFIG, nullptr, 0, &out), 0);
    EXPECT_EQ(out.keep, 0u);

    ASSERT_EQ(heartbeat_.Close(), 0);
    // Checked before the wait for the worker: Close itself has to give the document back by the
    // time it returns.
    EXPECT_EQ(Released(), (std::vector<void*>{first.data(), second.data()}));
    // After Close it keeps nothing more.
    std::string late = "<Zuvo Delta=\"0\"/>";
    EXPECT_EQ(Configure(&late), 0u);
    ASSERT_TRUE(worker.Ended(5000));
    // Looked at once more after the worker's end, to catch a second release of either document or
    // one for the document it declined.
    EXPECT_EQ(Released().size(), 2u);
    EXPECT_EQ(heartbeat_.Unload(), 0);
}

// Neither Open nor a worker is used: a loaded library must already answer this request and must
// unload from that state.
TEST_F(ExampleHeartbeat, TakesNoParentPackets) {
    std::string packet = parent_packets::EncodePacket(parent_packets::TargetOfSlot(35), 1, "");
    _IoctlParmsOut out;
    EXPECT_EQ(heartbeat_.Ioctl(IOCTL_IPC, packet.data(), static_cast<int32_t>(packet.size()), &out),
              0);
    EXPECT_NE(out.error, 0);
    EXPECT_EQ(heartbeat_.Unload(), 0);
}

} // namespace
