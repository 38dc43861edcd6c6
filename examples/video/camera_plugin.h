// What the two cameras share: an identity from the library's file name in the
// camera's slot, Load, and sending an access unit as a stream event behind the
// video frame header, with what a refusal means for the stream.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The C++ layer first: it needs dvrcore_plugin.h with its C-library helpers.
#include "video_plugin_common.h"

extern "C" {
#include <libavutil/log.h>
}

#include "video_frame.h"

namespace video {

// One access unit and what the header says of it.
struct AccessUnit {
    const uint8_t* data = nullptr;
    int size = 0;
    bool key = false;
    uint64_t number = 0; // the camera's frame number
    int64_t pts = 0;
    int64_t dts = 0;
    int64_t utcNs = 0; // capture time
    uint32_t timeBaseNum = 1;
    uint32_t timeBaseDen = 1;
    int width = 0;
    int height = 0;
    const uint8_t* params = nullptr; // SPS and PPS, sent with key frames
    int paramsSize = 0;
};

class CameraPlugin : public dvrcore::Plugin {
  public:
    // The identity is the number that ends the library's file stem in `slot`;
    // a stem without a usable number gets none, and Load refuses it.
    CameraPlugin(uint32_t slot, std::string name)
        : Plugin(IdentityOf(slot, name)), name_(std::move(name)) {}

    void Load(_LoadParmsOut& result) override {
        result.logLevelDefault = 25;
        // FFmpeg's own lines go to standard error: only its errors.
        av_log_set_level(AV_LOG_ERROR);
        if (Id() == 0) {
            Log(100, "%s: the number at the end of the file name is above 65535", name_.c_str());
            result.error = EINVAL;
        }
    }

  protected:
    // [worker thread] Sends `unit` as a stream event. After a refusal or a
    // frame not taken, nothing goes until the next key frame, which starts the
    // stream again.
    void SendAccessUnit(const AccessUnit& unit) {
        if (unit.data == nullptr || unit.size <= 0) return;
        if (needKey_ && !unit.key) {
            // The stream was dropped or has not begun: a continuing picture
            // would be refused.
            ++unsent_;
            return;
        }
        VideoFrameHeader header{};
        header.magic = VIDEO_FRAME_MAGIC;
        header.version = VIDEO_FRAME_VERSION;
        header.headerSize = sizeof header;
        header.flags = unit.key ? VIDEO_FRAME_KEY : 0;
        header.codec = VIDEO_CODEC_H264;
        header.frameNumber = unit.number;
        header.pts = unit.pts;
        header.dts = unit.dts;
        header.utcNs = unit.utcNs;
        header.timeBaseNum = unit.timeBaseNum;
        header.timeBaseDen = unit.timeBaseDen;
        header.width = static_cast<uint16_t>(unit.width);
        header.height = static_cast<uint16_t>(unit.height);
        header.codecParamsLength =
            unit.key && unit.params != nullptr ? static_cast<uint32_t>(unit.paramsSize) : 0;
        header.bitstreamLength = static_cast<uint32_t>(unit.size);
        std::snprintf(header.name, sizeof header.name, "%s", name_.c_str());
        const size_t length =
            sizeof header + size_t{header.codecParamsLength} + header.bitstreamLength;
        if (length > INT32_MAX) {
            ++unsent_;
            return;
        }
        payload_.resize(length);
        std::memcpy(payload_.data(), &header, sizeof header);
        if (header.codecParamsLength > 0)
            std::memcpy(payload_.data() + sizeof header, unit.params, header.codecParamsLength);
        std::memcpy(payload_.data() + sizeof header + header.codecParamsLength, unit.data,
                    header.bitstreamLength);

        const int32_t result = SendFrame(VIDEO_STREAM_FLAGS, payload_.data(),
                                         static_cast<int32_t>(payload_.size()), unit.key);
        if (result == EVENT_RESULT_OK) {
            if (refusing_)
                Log(25, "%s: stream running again from frame %llu", name_.c_str(),
                    static_cast<unsigned long long>(unit.number));
            refusing_ = false;
            needKey_ = false;
            ++sent_;
            return;
        }
        needKey_ = true;
        const char* reason = DvrcoreStreamRefusal(result);
        if (reason != nullptr) {
            ++refused_;
            if (!refusing_)
                Log(50, "%s: frame %llu refused (%d, %s), the stream starts again at a key frame",
                    name_.c_str(), static_cast<unsigned long long>(unit.number), result, reason);
            refusing_ = true;
        } else {
            ++unsent_;
            if (result != EVENT_RESULT_REFUSED) // 1: the core is stopping
                Log(50, "%s: frame %llu not taken: result %d", name_.c_str(),
                    static_cast<unsigned long long>(unit.number), result);
        }
    }

    // [worker thread] After a refusal the camera makes its next frame a key frame.
    bool NeedsKeyFrame() const { return needKey_; }
    // [worker thread] A new connection, or pictures that cannot be decoded
    // until the next key frame: the stream starts again there.
    void StartAgainAtKeyFrame() { needKey_ = true; }
    // [worker thread] A frame of the source that is dropped before sending.
    void CountNotSent() { ++unsent_; }

    // [worker thread] "<name>: <what>: N frames sent, N refused, N not sent".
    void LogTotals(const char* what) {
        Log(25, "%s: %s: %llu frames sent, %llu refused, %llu not sent", name_.c_str(), what,
            static_cast<unsigned long long>(sent_), static_cast<unsigned long long>(refused_),
            static_cast<unsigned long long>(unsent_));
    }

    const std::string name_;

  private:
    static uint64_t IdentityOf(uint32_t slot, const std::string& stem) {
        const auto number = IdentityNumber(stem);
        return number ? DVRCORE_IDENTITY(slot, *number) : 0;
    }

    // The worker thread's alone.
    std::vector<uint8_t> payload_;
    bool needKey_ = true; // a stream begins with a key frame
    bool refusing_ = false;
    uint64_t sent_ = 0, refused_ = 0, unsent_ = 0;
};

} // namespace video
