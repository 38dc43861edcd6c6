// recorder: an example plug-in, in C++, that records the camera's stream.
//
// It subscribes to the camera's frames (class 0, masked with the key of the
// camera's flags) and asks for queued delivery (wantsWrite): the core calls
// Write on its main thread, one event at a time, and the recorder appends each
// frame to "recording.bin" in the working directory. It reports its figures as
// log lines, follows the core's throttling document (class 2), and answers every
// packet the parent sends it with a status packet of its own.
//
// It is written with the C++ layer (dvrcore_plugin.hpp): a class whose
// overridden entries the layer exports, and which keeps any exception from
// reaching the core. Write runs on the core's main thread and the parent's
// packets (OnParentPacket) on its I/O thread, at the same time: the figures
// both read are atomics.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "dvrcore_plugin.hpp"
#include "example_stream.h"

namespace {

constexpr const char* kRecordingFile = "recording.bin";
constexpr uint64_t kReportEvery = 150; // frames: one figures line per 5 s of video

class Recorder : public dvrcore::Plugin {
  public:
    Recorder() : Plugin(RECORDER_ID) {}

    // Writing Write makes the layer ask for queued delivery (wantsWrite).
    void Load(_LoadParmsOut& result) override {
        // Class 0: the camera's frames. Class 2: the core's throttling document,
        // whose flags 0x1000010 give the same key as the camera's, 0x2000010.
        DvrcoreSubscribe(&result, EVENT_CLASS_0, DVRCORE_QUEUED_KEY(CAMERA_STREAM_FLAGS));
        DvrcoreSubscribe(&result, EVENT_CLASS_2, DVRCORE_QUEUED_KEY(EVENT_FLAGS_CORE_DOCUMENT));
        result.logLevelDefault = 25;
    }

    int Open() override {
        recording_ = std::fopen(kRecordingFile, "wb");
        if (recording_ == nullptr) {
            const int error = errno;
            Log(100, "cannot create %s: %s", kRecordingFile, std::strerror(error));
            return error != 0 ? error : EIO; // shown as the OpenCode in the status document
        }
        Log(25, "recording the camera into %s", kRecordingFile);
        return 0;
    }

    int Close() override {
        int error = 0;
        ReportFigures("recording closed");
        if (recording_ != nullptr && std::fclose(recording_) != 0) error = errno;
        recording_ = nullptr;
        return error;
    }

    // keep stays 0: the payload goes back to the core with the return.
    int Write(const _WriteParmsIn& event, _WriteParmsOut&) override {
        if (event.providerID == CAMERA_ID && (event.eventType & EVENT_CLASS_0) != 0)
            return Record(event.data, event.length);
        if (event.providerID == DVRCORE_PROVIDER_ID && (event.eventType & EVENT_CLASS_2) != 0)
            FollowThrottling(event.data, event.length);
        return 0;
    }

    // A packet from the parent, on the I/O thread: answer with a status packet
    // whose target names our slot and whose reserved echoes the request's, so
    // the parent can match answers to requests.
    int OnParentPacket(const _ParentPacketHeader& request, const unsigned char*, size_t) override {
        char body[256];
        const int n = std::snprintf(
            body, sizeof body,
            "frames=%llu keyframes=%llu bytes=%llu missing=%llu failed=%llu throttled=%d file=%s",
            static_cast<unsigned long long>(figures_.frames),
            static_cast<unsigned long long>(figures_.keyFrames),
            static_cast<unsigned long long>(figures_.bytes),
            static_cast<unsigned long long>(figures_.missing),
            static_cast<unsigned long long>(figures_.failed), figures_.throttled ? 1 : 0,
            kRecordingFile);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof body) return EOVERFLOW;
        // Sent or not (1: the link is closed), the packet is the core's now.
        const int32_t answer =
            SendToParent(RECORDER_STATUS, request.reserved, body, static_cast<size_t>(n));
        if (answer == EVENT_RESULT_NO_MEMORY) return ENOMEM;
        return answer == EVENT_RESULT_OK ? 0 : EPIPE;
    }

  private:
    void ReportFigures(const char* what) const {
        Log(25, "%s: %llu frames (%llu key frames), %llu KiB in %s, %llu missing, %llu failed",
            what, static_cast<unsigned long long>(figures_.frames),
            static_cast<unsigned long long>(figures_.keyFrames),
            static_cast<unsigned long long>(figures_.bytes / 1024), kRecordingFile,
            static_cast<unsigned long long>(figures_.missing),
            static_cast<unsigned long long>(figures_.failed));
    }

    // One frame of the camera. The payload is the core's copy, shared with every
    // other receiver: read it, never change it, and do not keep it past the call.
    int Record(const void* data, int32_t length) {
        ExampleFrameHeader header;
        if (data == nullptr || length < static_cast<int32_t>(sizeof header)) {
            ++figures_.failed;
            return EINVAL;
        }
        std::memcpy(&header, data, sizeof header);
        if (header.magic != FRAME_MAGIC || header.size != static_cast<uint32_t>(length)) {
            ++figures_.failed;
            return EINVAL;
        }
        if (!recordingStarted_) {
            if (!header.key) return 0; // a continuing frame cannot be shown alone
            recordingStarted_ = true;
            nextSequence_ = header.sequence;
        }
        if (header.sequence > nextSequence_) {
            figures_.missing += header.sequence - nextSequence_;
            Log(50, "frames %llu to %llu missing", static_cast<unsigned long long>(nextSequence_),
                static_cast<unsigned long long>(header.sequence - 1));
        }
        nextSequence_ = header.sequence + 1;

        if (recording_ == nullptr || std::fwrite(data, 1, static_cast<size_t>(length),
                                                 recording_) != static_cast<size_t>(length)) {
            ++figures_.failed;
            return EIO;
        }
        // Whole frames on disk: the file can be read while it grows.
        std::fflush(recording_);
        figures_.bytes += static_cast<uint64_t>(length);
        if (header.key) ++figures_.keyFrames;
        if (++figures_.frames % kReportEvery == 0) ReportFigures("recording");
        return 0;
    }

    // The core's throttling document, e.g.
    //   <?xml ?><Zuvo><Memory ID="-2147483648" Throttling="1" Time="..."/></Zuvo>
    // While memory is low the core refuses the camera's frames; the recording
    // shows a gap until the camera's next key frame after memory recovers.
    void FollowThrottling(const void* data, int32_t length) {
        if (data == nullptr || length <= 0) return;
        // The payload is exactly `length` bytes; it need not end with a NUL.
        const std::string_view text(static_cast<const char*>(data), static_cast<size_t>(length));
        if (text.find("<Memory") == std::string_view::npos) return;
        const bool low = text.find("Throttling=\"1\"") != std::string_view::npos;
        if (figures_.throttled.exchange(low) == low) return;
        if (low) {
            if (recording_ != nullptr) std::fflush(recording_);
            Log(50, "memory is low: the core refuses video, the recording pauses");
        } else {
            Log(25, "memory is ok again: recording resumes with the next key frame");
        }
    }

    // What the status packet and the figures lines show. Written on the main
    // thread, read on the I/O thread.
    struct Figures {
        std::atomic<uint64_t> frames{0};
        std::atomic<uint64_t> keyFrames{0};
        std::atomic<uint64_t> bytes{0};
        std::atomic<uint64_t> missing{0}; // gaps in the camera's frame numbers
        std::atomic<uint64_t> failed{0};  // malformed frames and failed writes
        std::atomic<bool> throttled{false};
    } figures_;

    // Main thread only: Open, Write and Close all run there.
    FILE* recording_ = nullptr;
    bool recordingStarted_ = false; // a recording starts at a key frame
    uint64_t nextSequence_ = 0;
};

} // namespace

DVRCORE_PLUGIN(Recorder)
