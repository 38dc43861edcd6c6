// recorder: an example plug-in, in C++, that records the camera's stream.
//
// It subscribes to the camera's frames (class 0, masked with the key of the
// camera's flags) and asks for queued delivery (wantsWrite): the core calls
// Write on its main thread, one event at a time, and the recorder appends each
// frame to "recording.bin" in the working directory. It reports its figures as
// log lines, follows the core's throttling document (class 2), and answers every
// packet the parent sends it with a status packet of its own.
//
// Write runs on the core's main thread and the parent's packets (IOCTL_IPC) on
// its I/O thread, at the same time: the figures both read are atomics. No C++
// exception may leave an entry point, so nothing here throws.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "dvrcore_plugin.h"
#include "example_stream.h"

extern "C" {
int32_t Load(void* in, void* out);
int32_t Open(void* in, void* out);
int32_t Close(void* in, void* out);
int32_t Write(void* in, void* out);
int32_t IOCTL(void* in, void* out);
}

namespace {

constexpr const char* kRecordingFile = "recording.bin";
constexpr uint64_t kReportEvery = 150; // frames: one figures line per 5 s of video

DvrcoreEventEntry sendEvent; // set in Load

// What the status packet and the figures lines show. Written on the main
// thread, read on the I/O thread.
struct Figures {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> keyFrames{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> missing{0}; // gaps in the camera's frame numbers
    std::atomic<uint64_t> failed{0};  // malformed frames and failed writes
    std::atomic<bool> throttled{false};
};
Figures figures;

// Main thread only: Open, Write and Close all run there.
FILE* recording = nullptr;
bool recordingStarted = false; // a recording starts at a key frame
uint64_t nextSequence = 0;

__attribute__((format(printf, 2, 3))) void Log(int level, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n <= 0) return;

    _EventParmsIn event{};
    event.size = sizeof event;
    event.version = 1;
    event.length = static_cast<int32_t>(std::strlen(text) + 1);
    event.data = text;
    event.providerID = RECORDER_ID;
    event.eventType = EVENT_LOG;
    event.flags = EVENT_FLAG_LOG_MESSAGE;
    event.level = static_cast<uint64_t>(level);
    _EventParmsOut answer{sizeof answer, 1, 0};
    sendEvent(&event, &answer);
}

void ReportFigures(const char* what) {
    Log(25, "%s: %llu frames (%llu key frames), %llu KiB in %s, %llu missing, %llu failed", what,
        static_cast<unsigned long long>(figures.frames),
        static_cast<unsigned long long>(figures.keyFrames),
        static_cast<unsigned long long>(figures.bytes / 1024), kRecordingFile,
        static_cast<unsigned long long>(figures.missing),
        static_cast<unsigned long long>(figures.failed));
}

// One frame of the camera. The payload is the core's copy, shared with every
// other receiver: read it, never change it, and do not keep it past the call.
int Record(const void* data, int32_t length) {
    ExampleFrameHeader header;
    if (data == nullptr || length < static_cast<int32_t>(sizeof header)) {
        ++figures.failed;
        return EINVAL;
    }
    std::memcpy(&header, data, sizeof header);
    if (header.magic != FRAME_MAGIC || header.size != static_cast<uint32_t>(length)) {
        ++figures.failed;
        return EINVAL;
    }
    if (!recordingStarted) {
        if (!header.key) return 0; // a continuing frame cannot be shown alone
        recordingStarted = true;
        nextSequence = header.sequence;
    }
    if (header.sequence > nextSequence) {
        figures.missing += header.sequence - nextSequence;
        Log(50, "frames %llu to %llu missing", static_cast<unsigned long long>(nextSequence),
            static_cast<unsigned long long>(header.sequence - 1));
    }
    nextSequence = header.sequence + 1;

    if (recording == nullptr || std::fwrite(data, 1, static_cast<size_t>(length), recording) !=
                                    static_cast<size_t>(length)) {
        ++figures.failed;
        return EIO;
    }
    // Whole frames on disk: the file can be read while it grows.
    std::fflush(recording);
    figures.bytes += static_cast<uint64_t>(length);
    if (header.key) ++figures.keyFrames;
    if (++figures.frames % kReportEvery == 0) ReportFigures("recording");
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
    if (figures.throttled.exchange(low) == low) return;
    if (low) {
        if (recording != nullptr) std::fflush(recording);
        Log(50, "memory is low: the core refuses video, the recording pauses");
    } else {
        Log(25, "memory is ok again: recording resumes with the next key frame");
    }
}

// A packet from the parent, on the I/O thread: answer with a status packet. The
// request points into the core's receive buffer and is valid only during the
// call. The answer must come from malloc: the core takes it over.
int AnswerParent(const void* packet, int32_t length) {
    _ParentPacketHeader request;
    if (packet == nullptr || length < static_cast<int32_t>(sizeof request)) return EINVAL;
    std::memcpy(&request, packet, sizeof request);

    char body[256];
    const int n = std::snprintf(
        body, sizeof body,
        "frames=%llu keyframes=%llu bytes=%llu missing=%llu failed=%llu throttled=%d file=%s",
        static_cast<unsigned long long>(figures.frames),
        static_cast<unsigned long long>(figures.keyFrames),
        static_cast<unsigned long long>(figures.bytes),
        static_cast<unsigned long long>(figures.missing),
        static_cast<unsigned long long>(figures.failed), figures.throttled ? 1 : 0, kRecordingFile);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof body) return EOVERFLOW;

    const size_t size = sizeof(_ParentPacketHeader) + static_cast<size_t>(n);
    auto* reply = static_cast<unsigned char*>(std::malloc(size));
    if (reply == nullptr) return ENOMEM;
    // target names the sender's slot; reserved echoes the request's, so the
    // parent can match answers to requests.
    const _ParentPacketHeader header{static_cast<uint32_t>(size),
                                     DVRCORE_SLOT_INDEX(RECORDER_ID) << 20, RECORDER_STATUS,
                                     request.reserved};
    std::memcpy(reply, &header, sizeof header);
    std::memcpy(reply + sizeof header, body, static_cast<size_t>(n));

    _EventParmsIn event{};
    event.size = sizeof event;
    event.version = 1;
    event.length = static_cast<int32_t>(size);
    event.data = reply;
    event.providerID = RECORDER_ID;
    event.eventType = EVENT_TO_PARENT;
    _EventParmsOut answer{sizeof answer, 1, 0};
    sendEvent(&event, &answer);
    // Sent or not (1: the link is closed), the buffer is the core's now.
    return answer.result == EVENT_RESULT_OK ? 0 : EPIPE;
}

} // namespace

int32_t Load(void* in, void* out) {
    const auto* load = static_cast<const _LoadParmsIn*>(in);
    auto* result = static_cast<_LoadParmsOut*>(out);
    if (load->eventEntry == nullptr) {
        result->error = EINVAL;
        return 0;
    }
    sendEvent = load->eventEntry;
    result->systemID = RECORDER_ID;
    // Class 0: the camera's frames. Class 2: the core's throttling document,
    // whose flags 0x1000010 give the same key as the camera's, 0x2000010.
    result->subscriptionMasks[0] = QUEUED_KEY(CAMERA_STREAM_FLAGS);
    result->subscriptionMasks[2] = QUEUED_KEY(EVENT_FLAGS_CORE_DOCUMENT);
    result->wantsWrite = 1;
    result->logLevelDefault = 25;
    return 0;
}

int32_t Open(void*, void*) {
    recording = std::fopen(kRecordingFile, "wb");
    if (recording == nullptr) {
        const int error = errno;
        Log(100, "cannot create %s: %s", kRecordingFile, std::strerror(error));
        return error != 0 ? error : EIO; // shown as the OpenCode in the status document
    }
    Log(25, "recording the camera into %s", kRecordingFile);
    return 0;
}

int32_t Close(void*, void* out) {
    auto* result = static_cast<_CloseParmsOut*>(out);
    ReportFigures("recording closed");
    if (recording != nullptr && std::fclose(recording) != 0) result->error = errno;
    recording = nullptr;
    return 0;
}

int32_t Write(void* in, void* out) {
    const auto* event = static_cast<const _WriteParmsIn*>(in);
    auto* result = static_cast<_WriteParmsOut*>(out);
    if (event->providerID == CAMERA_ID && (event->eventType & EVENT_CLASS_0) != 0) {
        result->error = Record(event->data, event->length);
    } else if (event->providerID == DVRCORE_PROVIDER_ID &&
               (event->eventType & EVENT_CLASS_2) != 0) {
        FollowThrottling(event->data, event->length);
    }
    return 0; // keep stays 0: the payload goes back to the core with the return
}

int32_t IOCTL(void* in, void* out) {
    const auto* request = static_cast<const _IoctlParmsIn*>(in);
    auto* result = static_cast<_IoctlParmsOut*>(out);
    switch (request->code) {
    case IOCTL_IPC:
        result->error = AnswerParent(request->request.data, request->request.length);
        return 0;
    case IOCTL_UPDATE_CONFIG: // the status document: nothing here to configure
        return 0;
    default:
        result->error = EINVAL;
        return 0;
    }
}
