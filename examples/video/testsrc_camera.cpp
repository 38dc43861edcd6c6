// testsrc-camera: a camera plug-in that encodes a moving test picture to H.264
// and sends each access unit as a stream event.
//
// The picture has colour bars, a square that moves one way, grain along the
// bottom edge (so that the bit rate asked for is used), the frame number
// and the UTC time of capture in large digits, and the frame number once more
// as a strip of black and white squares in the top left corner (video_frame.h),
// so that a viewer or a test can see that no frame is lost or late.
//
// Encoding is libx264 through libavcodec with low-latency settings: no B-frames,
// no look-ahead, one thread, an IDR picture every second. Each packet leaves
// the encoder for the frame just given to it, so when the core refuses a frame
// (3, 4 or 5: its stream gate has dropped the stream) the very next frame is
// made an IDR picture and sent as a stream start, and the stream goes on
// cleanly from there.
//
// Identity: slot 45, number from the library's file name (camera_plugin.h).
// Settings: "<library stem>.conf" in the core's working directory, read at
// Open: width, height, fps, bitrate (kbit/s). See docs/video-pipeline.md.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <time.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "camera_plugin.h"

namespace {

// An object of this library, to find the library's file by.
const char kAnchor = 0;

struct CameraSettings {
    int width = 1280;
    int height = 720;
    int fps = 30;
    int bitrateKbps = 2000;
};

// Colours in limited-range BT.601 YUV.
struct Yuv {
    uint8_t y, u, v;
};
constexpr Yuv kBars[] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                         {84, 184, 198},  {65, 100, 212}, {35, 212, 114}};
constexpr Yuv kBlack{16, 128, 128};
constexpr Yuv kWhite{235, 128, 128};

// Segments a to g of a seven-segment digit, bit 0 = a.
constexpr uint8_t kDigitSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

class Picture {
  public:
    explicit Picture(AVFrame* frame) : frame_(frame) {}

    void Fill(int x, int y, int w, int h, Yuv colour) {
        const int x0 = std::max(0, x), y0 = std::max(0, y);
        const int x1 = std::min(frame_->width, x + w), y1 = std::min(frame_->height, y + h);
        if (x0 >= x1 || y0 >= y1) return;
        for (int row = y0; row < y1; ++row)
            std::memset(frame_->data[0] + row * frame_->linesize[0] + x0, colour.y,
                        static_cast<size_t>(x1 - x0));
        // Chroma covers 2x2 pixels; rectangles here start and end on even pixels.
        for (int row = y0 / 2; row < (y1 + 1) / 2; ++row) {
            std::memset(frame_->data[1] + row * frame_->linesize[1] + x0 / 2, colour.u,
                        static_cast<size_t>((x1 + 1) / 2 - x0 / 2));
            std::memset(frame_->data[2] + row * frame_->linesize[2] + x0 / 2, colour.v,
                        static_cast<size_t>((x1 + 1) / 2 - x0 / 2));
        }
    }

    // One character of "0123456789:.", `size` pixels high; returns its advance.
    int Character(int x, int y, int size, char c, Yuv colour) {
        const int t = std::max(2, size / 8 & ~1), w = size / 2 & ~1, half = size / 2 & ~1;
        if (c == ':' || c == '.') {
            if (c == ':') Fill(x, y + size / 4, t, t, colour);
            Fill(x, y + size - t, t, t, colour);
            return t * 3;
        }
        if (c < '0' || c > '9') return w + t * 2;
        const uint8_t s = kDigitSegments[c - '0'];
        if (s & 0x01) Fill(x, y, w, t, colour);                          // a
        if (s & 0x02) Fill(x + w - t, y, t, half, colour);               // b
        if (s & 0x04) Fill(x + w - t, y + half, t, size - half, colour); // c
        if (s & 0x08) Fill(x, y + size - t, w, t, colour);               // d
        if (s & 0x10) Fill(x, y + half, t, size - half, colour);         // e
        if (s & 0x20) Fill(x, y, t, half, colour);                       // f
        if (s & 0x40) Fill(x, y + half - t / 2, w, t, colour);           // g
        return w + t * 2;
    }

    int TextWidth(const std::string& text, int size) const {
        const int t = std::max(2, size / 8 & ~1), w = size / 2 & ~1;
        int width = 0;
        for (char c : text) width += (c == ':' || c == '.') ? t * 3 : w + t * 2;
        return width;
    }

    void Text(int x, int y, int size, const std::string& text, Yuv colour) {
        for (char c : text) x += Character(x, y, size, c, colour);
    }

  private:
    AVFrame* frame_;
};

void DrawTestPicture(AVFrame* frame, uint64_t number, int64_t utcNs) {
    Picture picture(frame);
    const int w = frame->width, h = frame->height;
    const int bars = static_cast<int>(sizeof kBars / sizeof kBars[0]);
    for (int i = 0; i < bars; ++i) {
        const int x0 = (w * i / bars) & ~1, x1 = (w * (i + 1) / bars) & ~1;
        picture.Fill(x0, 0, x1 - x0, h, kBars[i]);
    }
    // The moving square: one pass across the lower band every four seconds at
    // 30 frames a second.
    const int box = std::max(2, h / 8 & ~1);
    const int travel = std::max(2, w - box);
    const int x = static_cast<int>((number * static_cast<uint64_t>(travel) / 120) %
                                   static_cast<uint64_t>(travel)) &
                  ~1;
    picture.Fill(0, h - box * 2, w, box * 2, kBlack);
    picture.Fill(x, h - box * 3 / 2, box, box, kWhite);
    // Grain along the bottom edge, new in every frame, as a real sensor has:
    // without it the picture would need far less than any bit rate asked for.
    uint32_t state = static_cast<uint32_t>(number) * 2654435761u + 1;
    for (int row = h - std::max(2, h / 16 & ~1); row < h; ++row) {
        uint8_t* line = frame->data[0] + row * frame->linesize[0];
        for (int column = 0; column < w; ++column) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            line[column] = static_cast<uint8_t>(16 + (state >> 8) % 220);
        }
    }

    // Frame number and UTC time, white on black, in the middle.
    const time_t seconds = static_cast<time_t>(utcNs / 1000000000);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char clock[32];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d.%03d", utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(utcNs / 1000000 % 1000));
    const std::string counter = std::to_string(number);
    const int size = std::max(8, h / 8 & ~1);
    const int textWidth =
        std::max(picture.TextWidth(counter, size), picture.TextWidth(clock, size));
    const int left = std::max(0, (w - textWidth) / 2) & ~1;
    const int top = (h / 2 - size - size / 4) & ~1;
    picture.Fill((left - size / 4) & ~1, (top - size / 4) & ~1, textWidth + size / 2,
                 size * 2 + size, kBlack);
    picture.Text(left, top, size, counter, kWhite);
    picture.Text(left, top + size + size / 2, size, clock, kWhite);

    // The counter strip, for machines.
    const int block = std::min(VIDEO_COUNTER_BLOCK, w / VIDEO_COUNTER_BITS & ~1);
    if (block >= 2)
        for (int bit = 0; bit < VIDEO_COUNTER_BITS; ++bit) {
            const bool one = (number >> (VIDEO_COUNTER_BITS - 1 - bit)) & 1;
            picture.Fill(bit * block, 0, block, block, one ? kWhite : kBlack);
        }
}

class TestsrcCamera : public video::CameraPlugin {
  public:
    TestsrcCamera() : CameraPlugin(VIDEO_TESTSRC_SLOT, video::LibraryStem(&kAnchor)) {}

    int Open() override {
        ReadConfiguration();
        Log(25, "%s: %dx%d at %d frames a second, %d kbit/s H.264, a key frame every second",
            name_.c_str(), settings_.width, settings_.height, settings_.fps, settings_.bitrateKbps);
        opened_.store(true);
        return 0;
    }

    // The capture loop, on the worker thread the core lends us.
    void Work() override {
        while (!opened_.load())
            if (WaitForClose(std::chrono::milliseconds(20))) return;
        if (!StartEncoder()) {
            StopEncoder();
            while (!WaitForClose(std::chrono::seconds(1))) {
            }
            return;
        }
        Capture();
        StopEncoder();
        LogTotals("capture stopped");
    }

  private:
    void ReadConfiguration() {
        const std::string file = name_ + ".conf";
        const video::Settings settings = video::ReadSettings(file);
        if (!settings.problem.empty())
            Log(50, "%s: %s: %s", name_.c_str(), file.c_str(), settings.problem.c_str());
        struct Key {
            const char* name;
            int* value;
            int64_t low, high;
        };
        const Key keys[] = {{"width", &settings_.width, 64, 3840},
                            {"height", &settings_.height, 64, 2160},
                            {"fps", &settings_.fps, 1, 60},
                            {"bitrate", &settings_.bitrateKbps, 50, 50000}};
        for (const auto& [key, text] : settings.values) {
            const Key* known = nullptr;
            for (const Key& k : keys)
                if (key == k.name) known = &k;
            if (known == nullptr) {
                Log(50, "%s: %s: unknown setting \"%s\"", name_.c_str(), file.c_str(), key.c_str());
                continue;
            }
            const auto value = video::ParseInteger(text, known->low, known->high);
            // Sizes are even: the chroma planes are half as wide and high.
            const bool even = known->value != &settings_.width && known->value != &settings_.height;
            if (!value || (!even && *value % 2 != 0)) {
                Log(50, "%s: %s: %s = \"%s\" is not %s from %lld to %lld; %d kept", name_.c_str(),
                    file.c_str(), key.c_str(), text.c_str(), even ? "a number" : "an even number",
                    static_cast<long long>(known->low), static_cast<long long>(known->high),
                    *known->value);
                continue;
            }
            *known->value = static_cast<int>(*value);
        }
    }

    bool StartEncoder() {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (codec == nullptr) {
            Log(100, "%s: libavcodec has no libx264 encoder", name_.c_str());
            return false;
        }
        encoder_ = avcodec_alloc_context3(codec);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (encoder_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
            Log(100, "%s: no memory for the encoder", name_.c_str());
            return false;
        }
        encoder_->width = settings_.width;
        encoder_->height = settings_.height;
        encoder_->pix_fmt = AV_PIX_FMT_YUV420P;
        encoder_->time_base = AVRational{1, settings_.fps};
        encoder_->framerate = AVRational{settings_.fps, 1};
        encoder_->bit_rate = static_cast<int64_t>(settings_.bitrateKbps) * 1000;
        encoder_->gop_size = settings_.fps; // an IDR picture every second
        encoder_->keyint_min = settings_.fps;
        encoder_->max_b_frames = 0;
        // One thread: an encoder per camera, and no threads of its own beside ours.
        encoder_->thread_count = 1;
        // SPS and PPS once, in extradata; they travel with every key frame.
        encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        av_opt_set(encoder_->priv_data, "preset", "veryfast", 0);
        av_opt_set(encoder_->priv_data, "tune", "zerolatency", 0);
        // A forced key frame is an IDR picture, and no scene cut adds others.
        av_opt_set(encoder_->priv_data, "forced-idr", "1", 0);
        av_opt_set(encoder_->priv_data, "x264-params", "scenecut=0", 0);
        const int opened = avcodec_open2(encoder_, codec, nullptr);
        if (opened < 0) {
            char text[AV_ERROR_MAX_STRING_SIZE] = {};
            av_strerror(opened, text, sizeof text);
            Log(100, "%s: cannot open the H.264 encoder: %s", name_.c_str(), text);
            return false;
        }
        frame_->format = AV_PIX_FMT_YUV420P;
        frame_->width = settings_.width;
        frame_->height = settings_.height;
        if (av_frame_get_buffer(frame_, 0) < 0) {
            Log(100, "%s: no memory for a picture", name_.c_str());
            return false;
        }
        return true;
    }

    void StopEncoder() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&encoder_);
    }

    void Capture() {
        const int64_t period = 1000000000 / settings_.fps;
        struct timespec next {};
        clock_gettime(CLOCK_MONOTONIC, &next);
        uint64_t number = 0;
        while (!Closing()) {
            const int64_t utc = video::WallClockNs();
            if (av_frame_make_writable(frame_) < 0) {
                Log(100, "%s: no memory for a picture", name_.c_str());
                return;
            }
            DrawTestPicture(frame_, number, utc);
            frame_->pts = static_cast<int64_t>(number);
            // After a refusal the next picture starts the stream again.
            frame_->pict_type = NeedsKeyFrame() ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
            utcOf_[number % utcOf_.size()] = utc;
            if (avcodec_send_frame(encoder_, frame_) < 0) {
                Log(100, "%s: the encoder refused frame %llu", name_.c_str(),
                    static_cast<unsigned long long>(number));
                return;
            }
            while (avcodec_receive_packet(encoder_, packet_) == 0) {
                SendPacket();
                av_packet_unref(packet_);
            }
            ++number;

            next.tv_nsec += period;
            while (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            struct timespec now {};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const int64_t late =
                (now.tv_sec - next.tv_sec) * 1000000000 + now.tv_nsec - next.tv_nsec;
            if (late > 1000000000) {
                // More than a second behind: the machine is too slow for this
                // picture; carry on from now rather than race to catch up.
                Log(50, "%s: %lld ms behind the frame rate", name_.c_str(),
                    static_cast<long long>(late / 1000000));
                next = now;
            }
            while (!Closing() &&
                   clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
            }
        }
    }

    void SendPacket() {
        video::AccessUnit unit;
        unit.data = packet_->data;
        unit.size = packet_->size;
        unit.key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
        unit.number = static_cast<uint64_t>(packet_->pts);
        unit.pts = packet_->pts;
        unit.dts = packet_->dts;
        unit.utcNs = utcOf_[unit.number % utcOf_.size()];
        unit.timeBaseNum = 1;
        unit.timeBaseDen = static_cast<uint32_t>(settings_.fps);
        unit.width = settings_.width;
        unit.height = settings_.height;
        unit.params = encoder_->extradata;
        unit.paramsSize = encoder_->extradata_size;
        SendAccessUnit(unit);
    }

    CameraSettings settings_;
    std::atomic<bool> opened_{false};

    // The worker thread's alone.
    AVCodecContext* encoder_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::array<int64_t, 64> utcOf_{}; // capture time by frame number
};

} // namespace

DVRCORE_PLUGIN(TestsrcCamera)
