// segment-recorder: records the video cameras' streams into MPEG-TS segments,
// one folder per camera, each segment named by the UTC time of its first frame.
//
// Why MPEG-TS: the file is a plain run of 188-byte packets with the stream's
// description (PAT/PMT) repeated inside it and no index or trailer to finish,
// so a segment cut short by a crash, a SIGKILL or a power cut plays up to its
// last whole frame. Each key frame is written with its SPS and PPS, so every
// segment, and every key frame inside one, can be decoded on its own.
//
// It subscribes to the cameras' stream events (class 0, VIDEO_STREAM_FLAGS) and
// to the core's throttling document (class 2) and takes them through Write, on
// the core's main thread, one at a time:
// - a segment begins at a key frame and is cut at the first key frame after
//   segment_seconds; a stream that starts again with earlier time stamps (a
//   camera that reconnected) begins a new segment;
// - every frame is handed to the file as soon as it is muxed, in one write, so
//   a SIGKILL loses nothing written; fdatasync runs every sync_seconds and when
//   a segment closes, so a power cut loses at most that much;
// - while the core says memory is low, only key frames are kept;
// - a write that fails (a full disk) closes the segment at its last whole
//   frame, logged once; the next key frame opens a new segment, and recording
//   goes on once writing succeeds again;
// - retention deletes the oldest closed segments of all cameras while the
//   recordings exceed max_megabytes or are older than max_age_seconds.
//
// Figures per camera (frames, bytes, gaps, segments) are logged at Close and
// sent to the parent, as a line of text per camera, in answer to any packet
// for slot 47. Settings: "<library stem>.conf" in the core's working
// directory (docs/video-pipeline.md).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The C++ layer first: it needs dvrcore_plugin.h with its C-library helpers.
#include "video_plugin_common.h"

#include "video_frame.h"

namespace {

// An object of this library, to find the library's file by.
const char kAnchor = 0;

// The parent's status request and the recorder's answer; the body of the answer
// is text, a line for the recorder and one per camera.
constexpr uint32_t kStatusAnswer = 2;

struct RecorderSettings {
    std::string folder = "recordings"; // relative to the core's working directory
    int64_t segmentSeconds = 60;
    int64_t maxMegabytes = 1024; // 0: no size limit
    int64_t maxAgeSeconds = 0;   // 0: no age limit
    int64_t syncSeconds = 1;     // 0: only when a segment closes
};

using video::ErrorText;
using video::kSecond;
using video::MonotonicNs;

// "20261221T093000.123Z": sorts as it runs.
std::string UtcName(int64_t utcNs) {
    const time_t seconds = static_cast<time_t>(utcNs / kSecond);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char name[40];
    std::snprintf(name, sizeof name, "%04d%02d%02dT%02d%02d%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(utcNs / 1000000 % 1000));
    return name;
}

// A camera's name as a folder name: letters, digits, '-', '_' and '.', never
// beginning with '.'; anything else becomes '_'.
std::string FolderName(const char* name, size_t size) {
    std::string folder;
    for (size_t i = 0; i < size && name[i] != '\0'; ++i) {
        const char c = name[i];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        folder += plain ? c : '_';
    }
    if (!folder.empty() && folder[0] == '.') folder[0] = '_';
    return folder;
}

bool MakeFolder(const std::string& path) {
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// True when an Annex B bitstream holds an SPS before its first picture slice.
bool HasParameterSets(const uint8_t* data, size_t size) {
    for (size_t i = 0; i + 3 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        const int type = data[i + 3] & 0x1F;
        if (type == 7) return true;
        if (type == 1 || type == 5) return false;
        i += 2;
    }
    return false;
}

// One MPEG-TS file being written. The muxer writes through our own callback, so
// a failed write is seen at once and the file can be cut back to the end of
// its last whole frame.
class Segment {
  public:
    ~Segment() { Close(false); }

    // Opens `path` (which must not exist) for a stream of this picture size,
    // time base and codec parameters; null with `error` set when it cannot.
    static std::unique_ptr<Segment> Open(const std::string& path, const VideoFrameHeader& header,
                                         const uint8_t* params, std::string* error, bool* exists) {
        std::unique_ptr<Segment> segment(new Segment());
        segment->path_ = path;
        segment->fd_ =
            open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        *exists = segment->fd_ < 0 && errno == EEXIST;
        if (segment->fd_ < 0) {
            *error = std::strerror(errno);
            return nullptr;
        }
        if (!segment->StartMuxer(header, params, error)) {
            segment->Close(false);
            // Nothing worth keeping was written: leave no empty file behind.
            unlink(path.c_str());
            return nullptr;
        }
        return segment;
    }

    // Writes one frame; false when writing failed (the segment is then closed).
    bool Write(const uint8_t* data, size_t size, const VideoFrameHeader& header) {
        if (mux_ == nullptr) return false;
        const AVRational source{static_cast<int>(header.timeBaseNum),
                                static_cast<int>(header.timeBaseDen)};
        AVStream* stream = mux_->streams[0];
        packet_->data = const_cast<uint8_t*>(data);
        packet_->size = static_cast<int>(size);
        packet_->pts = av_rescale_q(header.pts, source, stream->time_base);
        packet_->dts = av_rescale_q(header.dts, source, stream->time_base);
        packet_->stream_index = 0;
        packet_->flags = (header.flags & VIDEO_FRAME_KEY) ? AV_PKT_FLAG_KEY : 0;
        const int written = av_write_frame(mux_, packet_);
        if (written >= 0) avio_flush(mux_->pb);
        packet_->data = nullptr;
        packet_->size = 0;
        if (written < 0 || failed_) {
            if (error_.empty()) error_ = ErrorText(written);
            Close(false);
            return false;
        }
        frameEnd_ = written_;
        ++frames_;
        return true;
    }

    void Sync() {
        if (fd_ >= 0) fdatasync(fd_);
    }

    // clean: the trailer and a sync; otherwise the file is cut back to the end
    // of its last whole frame, so that nothing half-written stays in it.
    void Close(bool clean) {
        if (mux_ != nullptr) {
            if (clean && !failed_) {
                av_write_trailer(mux_);
                avio_flush(mux_->pb);
                if (!failed_) frameEnd_ = written_;
            }
            // The context does not own its buffer (which it may have replaced).
            if (mux_->pb != nullptr) av_freep(&mux_->pb->buffer);
            avio_context_free(&mux_->pb);
            avformat_free_context(mux_);
            mux_ = nullptr;
        }
        av_packet_free(&packet_);
        if (fd_ >= 0) {
            if (written_ != frameEnd_ && ftruncate(fd_, static_cast<off_t>(frameEnd_)) == 0)
                written_ = frameEnd_;
            fdatasync(fd_);
            close(fd_);
            fd_ = -1;
            // A segment that failed before its first frame holds nothing to play.
            if (frames_ == 0 && !path_.empty()) unlink(path_.c_str());
        }
    }

    const std::string& Path() const { return path_; }
    uint64_t Bytes() const { return written_; }
    const std::string& Error() const { return error_; }
    int64_t LastDts() const { return lastDts_; }
    void SetLastDts(int64_t dts) { lastDts_ = dts; }

  private:
    Segment() = default;

    bool StartMuxer(const VideoFrameHeader& header, const uint8_t* params, std::string* error) {
        packet_ = av_packet_alloc();
        if (packet_ == nullptr ||
            avformat_alloc_output_context2(&mux_, nullptr, "mpegts", nullptr) < 0 ||
            mux_ == nullptr) {
            *error = "no memory for the muxer";
            return false;
        }
        // Big enough for a whole frame: each frame leaves in one write.
        constexpr int kBufferSize = 4 << 20;
        auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
        if (buffer != nullptr)
            mux_->pb =
                avio_alloc_context(buffer, kBufferSize, 1, this, nullptr, &WriteOut, nullptr);
        if (mux_->pb == nullptr) {
            av_free(buffer);
            *error = "no memory for the muxer";
            return false;
        }
        mux_->flags |= AVFMT_FLAG_CUSTOM_IO;
        AVStream* stream = avformat_new_stream(mux_, nullptr);
        if (stream == nullptr) {
            *error = "no memory for the muxer";
            return false;
        }
        stream->time_base =
            AVRational{static_cast<int>(header.timeBaseNum), static_cast<int>(header.timeBaseDen)};
        AVCodecParameters* codec = stream->codecpar;
        codec->codec_type = AVMEDIA_TYPE_VIDEO;
        codec->codec_id = AV_CODEC_ID_H264;
        codec->width = header.width;
        codec->height = header.height;
        if (header.codecParamsLength > 0) {
            codec->extradata = static_cast<uint8_t*>(
                av_mallocz(header.codecParamsLength + AV_INPUT_BUFFER_PADDING_SIZE));
            if (codec->extradata == nullptr) {
                *error = "no memory for the muxer";
                return false;
            }
            std::memcpy(codec->extradata, params, header.codecParamsLength);
            codec->extradata_size = static_cast<int>(header.codecParamsLength);
        }
        const int started = avformat_write_header(mux_, nullptr);
        if (started >= 0) avio_flush(mux_->pb);
        if (started < 0 || failed_) {
            *error = failed_ ? error_ : ErrorText(started);
            return false;
        }
        frameEnd_ = written_;
        return true;
    }

#if LIBAVFORMAT_VERSION_MAJOR >= 61
    static int WriteOut(void* opaque, const uint8_t* data, int size) {
#else
    static int WriteOut(void* opaque, uint8_t* data, int size) {
#endif
        auto* self = static_cast<Segment*>(opaque);
        if (self->failed_) return AVERROR(EIO);
        int done = 0;
        while (done < size) {
            const ssize_t n = write(self->fd_, data + done, static_cast<size_t>(size - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int error = n < 0 ? errno : ENOSPC;
                self->failed_ = true;
                self->error_ = std::strerror(error);
                self->written_ += static_cast<uint64_t>(done);
                return AVERROR(error);
            }
            done += static_cast<int>(n);
        }
        self->written_ += static_cast<uint64_t>(size);
        return size;
    }

    std::string path_;
    int fd_ = -1;
    AVFormatContext* mux_ = nullptr;
    AVPacket* packet_ = nullptr;
    bool failed_ = false;
    std::string error_;
    uint64_t written_ = 0;  // bytes the file holds
    uint64_t frameEnd_ = 0; // where the last whole frame ends
    uint64_t frames_ = 0;
    int64_t lastDts_ = INT64_MIN;
};

struct Figures {
    uint64_t frames = 0;   // frames written
    uint64_t bytes = 0;    // bytes written
    uint64_t gaps = 0;     // breaks in the camera's frame numbers
    uint64_t missing = 0;  // frames in those breaks
    uint64_t segments = 0; // segments opened
    uint64_t keyOnly = 0;  // continuing frames left out while memory was low
    uint64_t waiting = 0;  // continuing frames before a key frame could start a segment
    uint64_t failed = 0;   // frames lost to failed writes
};

struct Camera {
    uint64_t id = 0;
    std::string name; // its folder under the recordings folder
    std::string folder;
    std::unique_ptr<Segment> segment;
    int64_t segmentStartDts = 0; // in the camera's time base
    uint16_t width = 0, height = 0;
    std::string params; // codec parameters of the open segment
    bool haveFrame = false;
    uint64_t nextFrame = 0;
    bool writeFailed = false; // logged; waiting for a write that succeeds
    int64_t lastSync = 0;
    Figures figures;
    std::string current; // the open segment's path, for the status
};

class SegmentRecorder : public dvrcore::Plugin {
  public:
    SegmentRecorder() : Plugin(VIDEO_RECORDER_ID), name_(video::LibraryStem(&kAnchor)) {}

    void Load(_LoadParmsOut& result) override {
        DvrcoreSubscribe(&result, EVENT_CLASS_0, DVRCORE_QUEUED_KEY(VIDEO_STREAM_FLAGS));
        DvrcoreSubscribe(&result, EVENT_CLASS_2, DVRCORE_QUEUED_KEY(EVENT_FLAGS_CORE_DOCUMENT));
        result.logLevelDefault = 25;
        // FFmpeg's own lines go to standard error: only its errors.
        av_log_set_level(AV_LOG_ERROR);
    }

    int Open() override {
        {
            // The parent's status request may already read the settings.
            std::lock_guard<std::mutex> lock(lock_);
            ReadConfiguration();
        }
        if (!MakeFolder(settings_.folder)) {
            const int error = errno;
            Log(100, "cannot make the recordings folder %s: %s", settings_.folder.c_str(),
                std::strerror(error));
            return error;
        }
        Log(25, "recording into %s/<camera>/, %lld s segments, at most %lld MiB%s",
            settings_.folder.c_str(), static_cast<long long>(settings_.segmentSeconds),
            static_cast<long long>(settings_.maxMegabytes),
            settings_.maxAgeSeconds > 0
                ? (", " + std::to_string(settings_.maxAgeSeconds) + " s at most").c_str()
                : "");
        opened_ = true;
        ApplyRetention();
        return 0;
    }

    int Close() override {
        for (auto& [id, camera] : cameras_) {
            CloseSegment(camera, true);
            const Figures& f = camera.figures;
            Log(25,
                "%s: %llu frames, %llu KiB in %llu segments, %llu gaps (%llu frames missing), "
                "%llu left out while memory was low, %llu lost to write errors",
                camera.name.c_str(), static_cast<unsigned long long>(f.frames),
                static_cast<unsigned long long>(f.bytes / 1024),
                static_cast<unsigned long long>(f.segments),
                static_cast<unsigned long long>(f.gaps), static_cast<unsigned long long>(f.missing),
                static_cast<unsigned long long>(f.keyOnly),
                static_cast<unsigned long long>(f.failed));
        }
        return 0;
    }

    int Write(const _WriteParmsIn& event, _WriteParmsOut&) override {
        if (event.providerID == DVRCORE_PROVIDER_ID && (event.eventType & EVENT_CLASS_2) != 0) {
            FollowThrottling(event.data, event.length);
            return 0;
        }
        if ((event.eventType & EVENT_CLASS_0) == 0 || (event.flags & VIDEO_STREAM_BIT) == 0)
            return 0;
        return Record(event.providerID, static_cast<const uint8_t*>(event.data), event.length);
    }

    int OnParentPacket(const _ParentPacketHeader& request, const unsigned char*, size_t) override {
        std::string body;
        {
            std::lock_guard<std::mutex> lock(lock_);
            char line[512];
            std::snprintf(
                line, sizeof line,
                "recorder folder=%s cameras=%zu throttled=%d deleted=%llu malformed=%llu\n",
                settings_.folder.c_str(), cameras_.size(), memoryLow_ ? 1 : 0,
                static_cast<unsigned long long>(deleted_),
                static_cast<unsigned long long>(malformed_));
            body = line;
            for (const auto& [id, camera] : cameras_) {
                const Figures& f = camera.figures;
                std::snprintf(line, sizeof line,
                              "camera=%s id=0x%llx frames=%llu bytes=%llu gaps=%llu missing=%llu "
                              "segments=%llu keyonly=%llu failed=%llu writing=%d segment=%s\n",
                              camera.name.c_str(), static_cast<unsigned long long>(id),
                              static_cast<unsigned long long>(f.frames),
                              static_cast<unsigned long long>(f.bytes),
                              static_cast<unsigned long long>(f.gaps),
                              static_cast<unsigned long long>(f.missing),
                              static_cast<unsigned long long>(f.segments),
                              static_cast<unsigned long long>(f.keyOnly),
                              static_cast<unsigned long long>(f.failed),
                              camera.current.empty() ? 0 : 1,
                              camera.current.empty() ? "-" : camera.current.c_str());
                if (body.size() + std::strlen(line) > DVRCORE_PACKET_MAX - sizeof request) break;
                body += line;
            }
        }
        const int32_t answer =
            SendToParent(kStatusAnswer, request.reserved, body.data(), body.size());
        if (answer == EVENT_RESULT_NO_MEMORY) return ENOMEM;
        return answer == EVENT_RESULT_OK ? 0 : EPIPE;
    }

  private:
    void ReadConfiguration() {
        const std::string file = name_ + ".conf";
        const video::Settings settings = video::ReadSettings(file);
        if (!settings.problem.empty()) Log(50, "%s: %s", file.c_str(), settings.problem.c_str());
        struct Key {
            const char* name;
            int64_t* value;
            int64_t low, high;
        };
        const Key keys[] = {{"segment_seconds", &settings_.segmentSeconds, 1, 86400},
                            {"max_megabytes", &settings_.maxMegabytes, 0, INT64_C(1) << 30},
                            {"max_age_seconds", &settings_.maxAgeSeconds, 0, INT64_C(1) << 40},
                            {"sync_seconds", &settings_.syncSeconds, 0, 3600}};
        for (const auto& [key, text] : settings.values) {
            if (key == "folder") {
                if (text.empty()) {
                    Log(50, "%s: folder is empty; %s kept", file.c_str(), settings_.folder.c_str());
                } else {
                    settings_.folder = text;
                }
                continue;
            }
            const Key* known = nullptr;
            for (const Key& k : keys)
                if (key == k.name) known = &k;
            if (known == nullptr) {
                Log(50, "%s: unknown setting \"%s\"", file.c_str(), key.c_str());
                continue;
            }
            const auto value = video::ParseInteger(text, known->low, known->high);
            if (!value) {
                Log(50, "%s: %s = \"%s\" is not a number from %lld to %lld; %lld kept",
                    file.c_str(), key.c_str(), text.c_str(), static_cast<long long>(known->low),
                    static_cast<long long>(known->high), static_cast<long long>(*known->value));
                continue;
            }
            *known->value = *value;
        }
    }

    // The header of a frame, checked against the event's length.
    bool Parse(const uint8_t* data, int32_t length, VideoFrameHeader* header) const {
        if (data == nullptr || length < static_cast<int32_t>(sizeof *header)) return false;
        std::memcpy(header, data, sizeof *header);
        const uint64_t total = static_cast<uint64_t>(header->headerSize) +
                               header->codecParamsLength + header->bitstreamLength;
        return header->magic == VIDEO_FRAME_MAGIC && header->version == VIDEO_FRAME_VERSION &&
               header->headerSize >= sizeof *header && total == static_cast<uint64_t>(length) &&
               header->codec == VIDEO_CODEC_H264 && header->bitstreamLength > 0 &&
               header->width > 0 && header->height > 0 && header->timeBaseNum > 0 &&
               header->timeBaseDen > 0 && header->timeBaseNum <= INT32_MAX &&
               header->timeBaseDen <= INT32_MAX;
    }

    Camera& CameraOf(uint64_t id, const VideoFrameHeader& header) {
        auto found = cameras_.find(id);
        if (found != cameras_.end()) return found->second;
        char hex[24];
        std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(id));
        std::string name = FolderName(header.name, sizeof header.name);
        if (name.empty()) name = std::string("camera-") + hex;
        for (const auto& [other, camera] : cameras_)
            if (camera.name == name) name += std::string("-") + hex;
        std::lock_guard<std::mutex> lock(lock_);
        Camera& camera = cameras_[id];
        camera.id = id;
        camera.name = name;
        camera.folder = settings_.folder + "/" + name;
        if (!MakeFolder(camera.folder))
            Log(100, "cannot make the folder %s: %s", camera.folder.c_str(), std::strerror(errno));
        Log(25, "%s: new camera (0x%s), recording into %s", name.c_str(), hex,
            camera.folder.c_str());
        return camera;
    }

    int Record(uint64_t id, const uint8_t* data, int32_t length) {
        VideoFrameHeader header;
        if (!Parse(data, length, &header)) {
            std::lock_guard<std::mutex> lock(lock_);
            // Said once; the status counts them.
            if (malformed_++ == 0)
                Log(50, "a video frame of 0x%llx is malformed; such frames are left out",
                    static_cast<unsigned long long>(id));
            return 0;
        }
        if (!opened_) return 0;
        Camera& camera = CameraOf(id, header);
        const bool key = (header.flags & VIDEO_FRAME_KEY) != 0;
        const uint8_t* params = data + header.headerSize;
        const uint8_t* bitstream = params + header.codecParamsLength;

        // Breaks in the frame numbers: frames the core refused or the camera
        // could not send.
        if (camera.haveFrame && header.frameNumber > camera.nextFrame) {
            const uint64_t missing = header.frameNumber - camera.nextFrame;
            Log(50, "%s: frames %llu to %llu missing", camera.name.c_str(),
                static_cast<unsigned long long>(camera.nextFrame),
                static_cast<unsigned long long>(header.frameNumber - 1));
            std::lock_guard<std::mutex> lock(lock_);
            ++camera.figures.gaps;
            camera.figures.missing += missing;
        }
        camera.haveFrame = true;
        camera.nextFrame = header.frameNumber + 1;

        if (memoryLow_ && !key) {
            std::lock_guard<std::mutex> lock(lock_);
            ++camera.figures.keyOnly;
            return 0;
        }

        if (camera.segment) {
            const bool rising = header.dts > camera.segment->LastDts();
            // Measured in the stream's own time, which a jump of the wall clock
            // does not move.
            const AVRational base{static_cast<int>(header.timeBaseNum),
                                  static_cast<int>(header.timeBaseDen)};
            const bool due = header.dts - camera.segmentStartDts >=
                             av_rescale_q(settings_.segmentSeconds, AVRational{1, 1}, base);
            const bool changed =
                key && (header.width != camera.width || header.height != camera.height ||
                        (header.codecParamsLength > 0 &&
                         std::string_view(reinterpret_cast<const char*>(params),
                                          header.codecParamsLength) != camera.params));
            if (!rising || (key && (due || changed))) CloseSegment(camera, true);
        }
        if (!camera.segment) {
            if (!key) {
                // Lost to the failed write, or before the first key frame.
                std::lock_guard<std::mutex> lock(lock_);
                ++(camera.writeFailed ? camera.figures.failed : camera.figures.waiting);
                return 0;
            }
            if (!OpenSegment(camera, header, params)) {
                std::lock_guard<std::mutex> lock(lock_);
                ++camera.figures.failed;
                return 0;
            }
        }

        // A key frame carries its SPS and PPS in the file too, so that it can
        // be decoded on its own.
        const uint8_t* frame = bitstream;
        size_t size = header.bitstreamLength;
        if (key && header.codecParamsLength > 0 && !HasParameterSets(bitstream, size)) {
            scratch_.assign(params, params + header.codecParamsLength);
            scratch_.insert(scratch_.end(), bitstream, bitstream + size);
            frame = scratch_.data();
            size = scratch_.size();
        }
        const uint64_t before = camera.segment->Bytes();
        if (!camera.segment->Write(frame, size, header)) {
            WriteFailed(camera, camera.segment->Error());
            std::lock_guard<std::mutex> lock(lock_);
            ++camera.figures.failed;
            return 0;
        }
        camera.segment->SetLastDts(header.dts);
        const uint64_t added = camera.segment->Bytes() - before;
        {
            std::lock_guard<std::mutex> lock(lock_);
            ++camera.figures.frames;
            camera.figures.bytes += added;
        }
        if (camera.writeFailed) {
            Log(25, "%s: writing again, into %s", camera.name.c_str(),
                camera.segment->Path().c_str());
            camera.writeFailed = false;
        }
        const int64_t now = MonotonicNs();
        if (settings_.syncSeconds > 0 && now - camera.lastSync >= settings_.syncSeconds * kSecond) {
            camera.segment->Sync();
            camera.lastSync = now;
        }
        stored_ += added;
        // Over the limit: the oldest closed segments go at once, so the
        // recordings stay within it by at most a frame. When only open
        // segments are left, nothing more can go until one of them closes.
        if (settings_.maxMegabytes > 0 && !retentionBlocked_ &&
            stored_ > static_cast<uint64_t>(settings_.maxMegabytes) << 20)
            ApplyRetention();
        return 0;
    }

    bool OpenSegment(Camera& camera, const VideoFrameHeader& header, const uint8_t* params) {
        const std::string base = camera.folder + "/" + UtcName(header.utcNs);
        std::string path = base + ".ts", error;
        std::unique_ptr<Segment> segment;
        for (int attempt = 2; attempt < 10; ++attempt) {
            bool exists = false;
            segment = Segment::Open(path, header, params, &error, &exists);
            if (segment || !exists) break;
            path = base + "-" + std::to_string(attempt) + ".ts";
        }
        if (!segment) {
            MakeFolder(camera.folder); // it may have been removed under us
            WriteFailed(camera, error);
            return false;
        }
        camera.segment = std::move(segment);
        camera.segmentStartDts = header.dts;
        camera.width = header.width;
        camera.height = header.height;
        if (header.codecParamsLength > 0)
            camera.params.assign(reinterpret_cast<const char*>(params), header.codecParamsLength);
        camera.lastSync = MonotonicNs();
        {
            std::lock_guard<std::mutex> lock(lock_);
            ++camera.figures.segments;
            camera.current = path;
        }
        Log(0, "%s: segment %s opened", camera.name.c_str(), path.c_str());
        ApplyRetention();
        return true;
    }

    void CloseSegment(Camera& camera, bool clean) {
        if (!camera.segment) return;
        camera.segment->Close(clean);
        Log(0, "%s: segment %s closed, %llu bytes", camera.name.c_str(),
            camera.segment->Path().c_str(),
            static_cast<unsigned long long>(camera.segment->Bytes()));
        camera.segment.reset();
        retentionBlocked_ = false;
        std::lock_guard<std::mutex> lock(lock_);
        camera.current.clear();
    }

    // Once per run of failures: the segment, if any, is closed at its last whole
    // frame and a key frame will try again.
    // `error` is a copy: it may be the text of the segment this closes.
    void WriteFailed(Camera& camera, std::string error) {
        const std::string path = camera.segment ? camera.segment->Path() : camera.folder;
        CloseSegment(camera, false);
        if (camera.writeFailed) return;
        camera.writeFailed = true;
        Log(100,
            "%s: cannot write %s: %s; the segment ends at its last whole frame, recording goes "
            "on at a key frame once writing succeeds",
            camera.name.c_str(), path.c_str(), error.c_str());
    }

    // Deletes the oldest closed segments of every camera while the recordings
    // are over the size limit, and every one older than the age limit.
    void ApplyRetention() {
        struct File {
            std::string name;
            std::string path;
            int64_t mtime;
            uint64_t size;
        };
        std::vector<File> files;
        uint64_t total = 0;
        std::vector<std::string> open;
        for (const auto& [id, camera] : cameras_)
            if (camera.segment) open.push_back(camera.segment->Path());
        DIR* top = opendir(settings_.folder.c_str());
        if (top == nullptr) return;
        while (dirent* entry = readdir(top)) {
            if (entry->d_name[0] == '.') continue;
            const std::string folder = settings_.folder + "/" + entry->d_name;
            DIR* inner = opendir(folder.c_str());
            if (inner == nullptr) continue;
            while (dirent* file = readdir(inner)) {
                const std::string_view name = file->d_name;
                if (name.size() < 4 || name.substr(name.size() - 3) != ".ts") continue;
                const std::string path = folder + "/" + file->d_name;
                struct stat status {};
                if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
                total += static_cast<uint64_t>(status.st_size);
                if (std::find(open.begin(), open.end(), path) != open.end()) continue;
                files.push_back({std::string(name), path, static_cast<int64_t>(status.st_mtime),
                                 static_cast<uint64_t>(status.st_size)});
            }
            closedir(inner);
        }
        closedir(top);
        // Oldest first by the UTC time that names each segment, over all cameras.
        std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
            return a.name != b.name ? a.name < b.name : a.path < b.path;
        });
        const uint64_t limit = static_cast<uint64_t>(settings_.maxMegabytes) << 20;
        const int64_t oldest = static_cast<int64_t>(time(nullptr)) - settings_.maxAgeSeconds;
        for (const File& file : files) {
            const bool tooBig = settings_.maxMegabytes > 0 && total > limit;
            const bool tooOld = settings_.maxAgeSeconds > 0 && file.mtime < oldest;
            if (!tooBig && !tooOld) break;
            if (unlink(file.path.c_str()) != 0) continue;
            total -= file.size;
            Log(0, "retention: %s deleted (%llu bytes)", file.path.c_str(),
                static_cast<unsigned long long>(file.size));
            std::lock_guard<std::mutex> lock(lock_);
            ++deleted_;
        }
        stored_ = total;
        retentionBlocked_ = settings_.maxMegabytes > 0 && total > limit;
    }

    // The core's throttling document, e.g.
    //   <?xml ?><Zuvo><Memory ID="-2147483648" Throttling="1" Time="..."/></Zuvo>
    void FollowThrottling(const void* data, int32_t length) {
        if (data == nullptr || length <= 0) return;
        const std::string_view text(static_cast<const char*>(data), static_cast<size_t>(length));
        if (text.find("<Memory") == std::string_view::npos) return;
        const bool low = text.find("Throttling=\"1\"") != std::string_view::npos;
        if (low == memoryLow_) return;
        {
            std::lock_guard<std::mutex> lock(lock_);
            memoryLow_ = low;
        }
        if (low)
            Log(50, "memory is low: keeping only key frames");
        else
            Log(25, "memory is ok again: keeping every frame");
    }

    const std::string name_;
    RecorderSettings settings_;

    // Main thread (Open, Write, Close) only, besides what lock_ guards.
    bool opened_ = false;
    std::map<uint64_t, Camera> cameras_; // inserted under lock_
    std::vector<uint8_t> scratch_;
    uint64_t stored_ = 0; // bytes of recordings on disk, as last counted and written since
    bool retentionBlocked_ = false; // over the limit with only open segments left

    // Read by the parent's status request on the I/O thread: the figures, the
    // open segments' paths, the camera list and these.
    mutable std::mutex lock_;
    bool memoryLow_ = false;
    uint64_t deleted_ = 0;
    uint64_t malformed_ = 0;
};

} // namespace

DVRCORE_PLUGIN(SegmentRecorder)
