// net-camera: a camera plug-in that reads a real source with libavformat and
// sends its video as stream events, in the same form as testsrc-camera.
//
// The source, from "<library stem>.conf" in the core's working directory:
//   source = rtsp://127.0.0.1:8554/cam | http://... | /dev/video0 | /path/file.ts
// An H.264 source is passed on as it is, without decoding: the bitstream filter
// h264_mp4toannexb turns MP4-style (length-prefixed) packets into Annex B and
// leaves Annex B alone. Any other codec (a V4L2 camera's MJPEG or raw frames)
// is decoded, scaled to YUV 4:2:0 and encoded with libx264 as testsrc-camera
// does.
//
// Time stamps are the camera's own: 90 kHz ticks from the camera's start, the
// source's time stamps moved so that each connection begins at the moment its
// first frame arrives. A drop and reconnect therefore shows as a gap of the
// outage's length, and time stamps rise across it. A file is played at its own
// rate and, by default, from the start again at its end.
//
// A lost or unreachable source is tried again after 1 s, then 2, 4, ... up to
// retry_max_seconds; the state changes are logged once each (connected at 25,
// lost and failed tries at 50).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "camera_plugin.h"

namespace {

// An object of this library, to find the library's file by.
const char kAnchor = 0;

// At 90 kHz common frame rates come out as whole ticks: 25 fps is 3600 a frame, 30 fps 3000 and
// 30000/1001 fps 3003. The encoder, Restamp and the frame header share this base, so no time stamp
// is converted again after Restamp.
constexpr AVRational kTimeBase{1, 90000};

using video::ErrorText;
using video::kSecond;
using video::MonotonicNs;

// The values here hold for each setting that the .conf file leaves out or gives wrongly.
// ReadConfiguration overwrites them and keeps the numbers within its ranges.
struct NetSettings {
    std::string source;
    std::string format; // input format; empty: guessed ("v4l2" for /dev/video*)
    std::string rtspTransport = "tcp";
    std::string videoSize, frameRate; // V4L2: what to ask the device for
    int64_t timeoutSeconds = 5;       // a connect or read that takes longer fails
    int64_t retryMaxSeconds = 30;
    int64_t loop = 1;           // files: from the start again at the end
    int64_t bitrateKbps = 2000; // sources that are not H.264: the encoder's bit rate
};

// Open reads the settings, and Work then runs one Session after another until the camera closes. A
// Session connects, reads packets and hands each to PassOn (H.264) or Transcode (anything else).
// Both give it the camera's time in Restamp and end in Send. Input holds what belongs to one
// connection; the members hold what must outlive it, such as the frame number and the last time
// stamps.
class NetCamera : public video::CameraPlugin {
  public:
    NetCamera() : CameraPlugin(VIDEO_NETCAM_SLOT, video::LibraryStem(&kAnchor)) {}

    // A missing source is logged but still returns 0, so the plug-in stays loaded and Work simply
    // idles until it is closed.
    int Open() override {
        ReadConfiguration();
        if (settings_.source.empty()) {
            Log(100, "%s: no source: put \"source = URL, device or file\" into %s.conf",
                name_.c_str(), name_.c_str());
        } else {
            Log(25, "%s: source %s", name_.c_str(), settings_.source.c_str());
        }
        // This must come last: Work reads settings_ without a lock as soon as it sees the flag, so
        // the settings have to be complete before it is set.
        opened_.store(true);
        return 0;
    }

    // Each Session outcome decides the wait before the next one. A loop goes on at once, a
    // finished file waits for the close, and a lost or unreachable source waits `backoff` seconds.
    // All waits go through WaitForClose, so closing ends them early.
    void Work() override {
        while (!opened_.load())
            if (WaitForClose(std::chrono::milliseconds(20))) return;
        if (settings_.source.empty()) {
            // With no source there is nothing to retry, so the thread sleeps until Close instead
            // of spinning.
            WaitForClose(std::chrono::hours(24 * 365));
            return;
        }
        // Zero point of the camera's time stamps. It is set once, outside the loop, so that they
        // run on over reconnects.
        started_ = MonotonicNs();
        int64_t backoff = 1;
        // True while tries keep failing: the first failure is logged at 50, the later ones only at
        // 0.
        bool failing = false;
        while (!Closing()) {
            const Outcome outcome = Session();
            if (Closing()) break;
            if (outcome == Outcome::kFinished) {
                WaitForClose(std::chrono::hours(24 * 365));
                break;
            }
            if (outcome == Outcome::kLooped) {
                backoff = 1;
                continue;
            }
            // The connection had worked, so the wait goes back to 1 s and the next failed try is
            // logged at 50 again.
            if (outcome == Outcome::kLost) {
                backoff = 1;
                failing = false;
                Log(50, "%s: source lost (%s); connecting again in %lld s", name_.c_str(),
                    reason_.c_str(), static_cast<long long>(backoff));
            } else if (!failing) {
                failing = true;
                Log(50, "%s: cannot connect to %s (%s); trying again in %lld s, then less often",
                    name_.c_str(), settings_.source.c_str(), reason_.c_str(),
                    static_cast<long long>(backoff));
            } else {
                Log(0, "%s: still cannot connect (%s); next try in %lld s", name_.c_str(),
                    reason_.c_str(), static_cast<long long>(backoff));
            }
            if (WaitForClose(std::chrono::seconds(backoff))) break;
            // Doubles only after a failed try. With retry_max_seconds = 30 the waits are 1, 2, 4,
            // 8, 16, 30, 30 s; the cap turns 32 into 30.
            if (outcome != Outcome::kLost)
                backoff = std::min(backoff * 2, settings_.retryMaxSeconds);
        }
        LogTotals("stopped");
    }

  private:
    // kNoConnection also covers a source that opened but gave no frame. kLost is an end after at
    // least one frame; kLooped and kFinished are the regular end of a file, with `loop` on or off.
    enum class Outcome { kNoConnection, kLost, kLooped, kFinished };

    // Two tables map each setting's name to the member it fills, so a new setting needs a member
    // and a table row. A name found in neither table is logged and otherwise ignored.
    void ReadConfiguration() {
        const std::string file = name_ + ".conf";
        const video::Settings settings = video::ReadSettings(file);
        if (!settings.found) return;
        if (!settings.problem.empty())
            Log(50, "%s: %s: %s", name_.c_str(), file.c_str(), settings.problem.c_str());
        struct Text {
            const char* name;
            std::string* value;
        };
        const Text texts[] = {{"source", &settings_.source},
                              {"format", &settings_.format},
                              {"rtsp_transport", &settings_.rtspTransport},
                              {"video_size", &settings_.videoSize},
                              {"framerate", &settings_.frameRate}};
        struct Number {
            const char* name;
            int64_t* value;
            int64_t low, high;
        };
        // The lower bounds matter: a timeout or retry limit of 0 would make calls fail at once or
        // retries run without a pause.
        const Number numbers[] = {{"timeout_seconds", &settings_.timeoutSeconds, 1, 600},
                                  {"retry_max_seconds", &settings_.retryMaxSeconds, 1, 3600},
                                  {"loop", &settings_.loop, 0, 1},
                                  {"bitrate", &settings_.bitrateKbps, 50, 50000}};
        for (const auto& [key, text] : settings.values) {
            bool known = false;
            for (const Text& t : texts)
                if (key == t.name) {
                    *t.value = text;
                    known = true;
                }
            for (const Number& n : numbers)
                if (key == n.name) {
                    known = true;
                    // A text that is no number in the range leaves the member as it was: "bitrate
                    // = 10" is below 50, so 2000 stays.
                    const auto value = video::ParseInteger(text, n.low, n.high);
                    if (value) {
                        *n.value = *value;
                    } else {
                        Log(50, "%s: %s: %s = \"%s\" is not a number from %lld to %lld; %lld kept",
                            name_.c_str(), file.c_str(), key.c_str(), text.c_str(),
                            static_cast<long long>(n.low), static_cast<long long>(n.high),
                            static_cast<long long>(*n.value));
                    }
                }
            if (!known)
                Log(50, "%s: %s: unknown setting \"%s\"", name_.c_str(), file.c_str(), key.c_str());
        }
    }

    // Ends a blocking libavformat call when Close was called or it takes too long.
    static int Interrupt(void* opaque) {
        // libavformat calls this again and again while it blocks, and a return of 1 makes the call
        // fail. `opaque` is the camera that Connect put into the format context.
        auto* self = static_cast<NetCamera*>(opaque);
        return self->Closing() || MonotonicNs() > self->deadline_.load() ? 1 : 0;
    }

    // Call it right before each blocking libavformat call. The deadline is absolute, so one left
    // over from an earlier call could already have passed and would abort the next call at once.
    void Arm() { deadline_.store(MonotonicNs() + settings_.timeoutSeconds * kSecond); }

    // One connection, from opening the source to its end.
    Outcome Session() {
        // Its destructor closes the connection on each return below, so `stream` and `codec` must
        // not be used beyond this call.
        Input input;
        if (!Connect(input)) return Outcome::kNoConnection;
        AVStream* stream = input.format->streams[input.stream];
        const AVCodecParameters* codec = stream->codecpar;
        Log(25, "%s: connected to %s: %s %dx%d%s", name_.c_str(), settings_.source.c_str(),
            avcodec_get_name(codec->codec_id), codec->width, codec->height,
            codec->codec_id == AV_CODEC_ID_H264 ? ", passed on as it is" : ", encoded to H.264");
        // The last connection may have ended in the middle of a group of pictures, and the new one
        // may begin in one. Nothing is sent until a key frame comes.
        StartAgainAtKeyFrame();
        connectionStart_ = MonotonicNs();
        const AVRational rate = stream->avg_frame_rate;
        // Length of one frame: 25 fps gives 90000 / 25 = 3600 ticks. Without a known rate 25 fps
        // is assumed; a rate so high that it rounds to 0 ticks is caught below, because Restamp
        // needs a real step.
        frameTicks_ =
            rate.num > 0 && rate.den > 0 ? av_rescale_q(1, av_inv_q(rate), kTimeBase) : 3600;
        if (frameTicks_ <= 0) frameTicks_ = 3600;
        // Tells Restamp that the next frame is the first of a connection and must set a new
        // offset.
        firstSourceDts_ = AV_NOPTS_VALUE;
        const bool paced = input.file;
        const int64_t paceStart = MonotonicNs();
        uint64_t frames = 0;
        AVPacket* packet = av_packet_alloc();
        if (packet == nullptr) {
            reason_ = "no memory";
            return Outcome::kNoConnection;
        }
        // Stands unless a file reaches its regular end, so a read error or a timeout counts as a
        // loss.
        Outcome outcome = Outcome::kLost;
        while (!Closing()) {
            // Armed anew for each read, so the time spent pacing a file or sending a frame does
            // not count against the timeout.
            Arm();
            const int read = av_read_frame(input.format, packet);
            if (read < 0) {
                reason_ = read == AVERROR_EOF ? "end of stream" : ErrorText(read);
                // Only a regular file can loop or finish. The end of a network stream or a device
                // stays kLost and leads to a reconnect.
                if (input.file && read == AVERROR_EOF)
                    outcome = settings_.loop ? Outcome::kLooped : Outcome::kFinished;
                break;
            }
            // Audio and other streams come through the same reader; their packets are released and
            // skipped.
            if (packet->stream_index != input.stream) {
                av_packet_unref(packet);
                continue;
            }
            if ((packet->flags & AV_PKT_FLAG_CORRUPT) != 0) {
                // A frame cut off by the drop of a source: the pictures after
                // it cannot be decoded until the next key frame.
                ++frameNumber_;
                // The frame number was raised too, so the loss shows as a gap in the numbers as
                // well as in the totals.
                CountNotSent();
                StartAgainAtKeyFrame();
                av_packet_unref(packet);
                continue;
            }
            if (paced && packet->dts != AV_NOPTS_VALUE) {
                // A file plays at its own rate: each packet at its time.
                if (input.firstDts == AV_NOPTS_VALUE) input.firstDts = packet->dts;
                // Counted from the first packet, not from the one before, so small delays do not
                // add up. In a 1/90000 base a packet 3600 ticks after the first is due 40,000,000
                // ns (40 ms) after paceStart. A packet already late goes out without a wait.
                const int64_t due =
                    paceStart + av_rescale_q(packet->dts - input.firstDts, stream->time_base,
                                             AVRational{1, 1000000000});
                const int64_t wait = due - MonotonicNs();
                if (wait > 0 && WaitForClose(std::chrono::nanoseconds(wait))) {
                    av_packet_unref(packet);
                    break;
                }
            }
            if (input.decoder != nullptr) {
                Transcode(input, packet);
            } else {
                PassOn(input, packet);
            }
            // Counts the video packets handed on, whether or not the core took them. It only
            // serves to tell a source that yields video from one that yields none.
            ++frames;
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        if (outcome == Outcome::kLooped)
            Log(25, "%s: end of %s, playing it again", name_.c_str(), settings_.source.c_str());
        if (outcome == Outcome::kFinished)
            Log(25, "%s: end of %s", name_.c_str(), settings_.source.c_str());
        // A source that opens but yields nothing is tried again as one that
        // cannot be reached (also a file: it is not played again at once).
        if (frames == 0 && !Closing()) {
            if (outcome != Outcome::kLost) reason_ = "no video frames";
            return Outcome::kNoConnection;
        }
        return outcome;
    }

    // What one connection holds; freed on every path.
    struct Input {
        AVFormatContext* format = nullptr;
        int stream = -1;
        bool file = false;
        int64_t firstDts = AV_NOPTS_VALUE;
        AVBSFContext* filter = nullptr;
        AVCodecContext* decoder = nullptr;
        AVCodecContext* encoder = nullptr;
        SwsContext* scaler = nullptr;
        AVFrame* decoded = nullptr;
        AVFrame* scaled = nullptr;
        AVPacket* encoded = nullptr;
        // FFmpeg's free functions accept null, so an Input that was only partly set up can be
        // destroyed too.
        ~Input() {
            av_packet_free(&encoded);
            av_frame_free(&scaled);
            av_frame_free(&decoded);
            sws_freeContext(scaler);
            avcodec_free_context(&encoder);
            avcodec_free_context(&decoder);
            av_bsf_free(&filter);
            avformat_close_input(&format);
        }
    };

    // Opens the source, picks its video stream and prepares the path for its codec. On false,
    // reason_ holds the text that Work logs, and the caller's Input frees whatever was made so
    // far.
    bool Connect(Input& input) {
        struct stat status {};
        // Only a regular file is paced and can loop. A URL is not found by stat, and /dev/video0
        // is a device, so both are read as fast as they deliver.
        input.file = stat(settings_.source.c_str(), &status) == 0 && S_ISREG(status.st_mode);
        std::string format = settings_.format;
        if (format.empty() && settings_.source.rfind("/dev/video", 0) == 0) format = "v4l2";
        const AVInputFormat* inputFormat = nullptr;
        if (!format.empty() && (inputFormat = av_find_input_format(format.c_str())) == nullptr) {
            reason_ = "no input format \"" + format + "\"";
            return false;
        }
        // The context is made here rather than by avformat_open_input, because the interrupt
        // callback has to be in place before the opening itself can block.
        input.format = avformat_alloc_context();
        if (input.format == nullptr) {
            reason_ = "no memory";
            return false;
        }
        input.format->interrupt_callback.callback = &Interrupt;
        input.format->interrupt_callback.opaque = this;
        AVDictionary* options = nullptr;
        // rfind with position 0 tests whether the text begins with the prefix.
        if (settings_.source.rfind("rtsp://", 0) == 0)
            av_dict_set(&options, "rtsp_transport", settings_.rtspTransport.c_str(), 0);
        if (!settings_.videoSize.empty())
            av_dict_set(&options, "video_size", settings_.videoSize.c_str(), 0);
        if (!settings_.frameRate.empty())
            av_dict_set(&options, "framerate", settings_.frameRate.c_str(), 0);
        Arm();
        const int opened =
            avformat_open_input(&input.format, settings_.source.c_str(), inputFormat, &options);
        // avformat_open_input leaves the options it did not use in the dictionary, so it has to be
        // freed after success as well as failure.
        av_dict_free(&options);
        if (opened < 0) {
            reason_ = ErrorText(opened); // the context is freed on failure
            return false;
        }
        Arm();
        const int found = avformat_find_stream_info(input.format, nullptr);
        if (found < 0) {
            reason_ = ErrorText(found);
            return false;
        }
        input.stream = av_find_best_stream(input.format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (input.stream < 0) {
            reason_ = "no video stream";
            return false;
        }
        const AVCodecParameters* codec = input.format->streams[input.stream]->codecpar;
        // The upper limit keeps both sizes within the 16-bit fields of the frame header.
        if (codec->width <= 0 || codec->height <= 0 || codec->width > 8192 ||
            codec->height > 8192) {
            reason_ = "no picture size";
            return false;
        }
        return codec->codec_id == AV_CODEC_ID_H264 ? StartFilter(input) : StartTranscoder(input);
    }

    // Prepares the H.264 path. The filter's input parameters and time base must be set before
    // av_bsf_init, which derives par_out and time_base_out from them; PassOn uses both.
    bool StartFilter(Input& input) {
        const AVBitStreamFilter* annexB = av_bsf_get_by_name("h264_mp4toannexb");
        if (annexB == nullptr || av_bsf_alloc(annexB, &input.filter) < 0) {
            reason_ = "no h264_mp4toannexb filter";
            return false;
        }
        AVStream* stream = input.format->streams[input.stream];
        avcodec_parameters_copy(input.filter->par_in, stream->codecpar);
        input.filter->time_base_in = stream->time_base;
        const int started = av_bsf_init(input.filter);
        if (started < 0) {
            reason_ = ErrorText(started);
            return false;
        }
        return true;
    }

    // Prepares decoder, encoder and the picture between them for sources that are not H.264. The
    // scaler is left out: Transcode makes it once it has a decoded picture's size and format.
    bool StartTranscoder(Input& input) {
        const AVCodecParameters* codec = input.format->streams[input.stream]->codecpar;
        const AVCodec* decoder = avcodec_find_decoder(codec->codec_id);
        const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
        if (decoder == nullptr || encoder == nullptr) {
            reason_ = std::string("no decoder for ") + avcodec_get_name(codec->codec_id) +
                      " or no libx264";
            return false;
        }
        input.decoder = avcodec_alloc_context3(decoder);
        input.encoder = avcodec_alloc_context3(encoder);
        input.decoded = av_frame_alloc();
        input.scaled = av_frame_alloc();
        input.encoded = av_packet_alloc();
        if (input.decoder == nullptr || input.encoder == nullptr || input.decoded == nullptr ||
            input.scaled == nullptr || input.encoded == nullptr ||
            avcodec_parameters_to_context(input.decoder, codec) < 0) {
            reason_ = "no memory";
            return false;
        }
        // One thread avoids the delay of frame threading, which holds pictures back until more
        // packets have come.
        input.decoder->thread_count = 1;
        int result = avcodec_open2(input.decoder, decoder, nullptr);
        if (result < 0) {
            reason_ = ErrorText(result);
            return false;
        }
        AVCodecContext* out = input.encoder;
        // YUV 4:2:0 has one colour sample for two pixels each way, so odd sizes are rounded down:
        // 641x481 becomes 640x480. The picture is scaled to that size, not cropped.
        out->width = codec->width & ~1;
        out->height = codec->height & ~1;
        out->pix_fmt = AV_PIX_FMT_YUV420P;
        out->time_base = kTimeBase;
        out->bit_rate = settings_.bitrateKbps * 1000;
        AVRational rate = input.format->streams[input.stream]->avg_frame_rate;
        if (rate.num <= 0 || rate.den <= 0) rate = AVRational{25, 1};
        out->framerate = rate;
        // About one key frame a second: 30000/1001 gives 29. A rate below one frame a second
        // divides to 0, and max makes it 1.
        out->gop_size = std::max(1, rate.num / rate.den);
        out->max_b_frames = 0;
        out->thread_count = 1;
        // Puts SPS and PPS into the encoder's extradata, which Transcode passes to Send as the
        // parameters for key frames.
        out->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        av_opt_set(out->priv_data, "preset", "veryfast", 0);
        av_opt_set(out->priv_data, "tune", "zerolatency", 0);
        av_opt_set(out->priv_data, "forced-idr", "1", 0);
        result = avcodec_open2(out, encoder, nullptr);
        if (result < 0) {
            reason_ = ErrorText(result);
            return false;
        }
        input.scaled->format = AV_PIX_FMT_YUV420P;
        input.scaled->width = out->width;
        input.scaled->height = out->height;
        if (av_frame_get_buffer(input.scaled, 0) < 0) {
            reason_ = "no memory";
            return false;
        }
        return true;
    }

    // Source time to the camera's: 90 kHz from the camera's start, each
    // connection beginning where its first frame arrived.
    void Restamp(int64_t sourcePts, int64_t sourceDts, AVRational base, int64_t* pts,
                 int64_t* dts) {
        // A missing time stamp is taken from the other one. If both are missing, the time since
        // the connection began stands in, expressed in the source's base so that the steps below
        // apply unchanged.
        if (sourceDts == AV_NOPTS_VALUE) sourceDts = sourcePts;
        if (sourcePts == AV_NOPTS_VALUE) sourcePts = sourceDts;
        if (sourceDts == AV_NOPTS_VALUE) {
            sourcePts = sourceDts =
                av_rescale_q(MonotonicNs() - connectionStart_, AVRational{1, 1000000000}, base);
        }
        if (firstSourceDts_ == AV_NOPTS_VALUE) {
            firstSourceDts_ = sourceDts;
            // With a connection's first frame 10 s after the camera's start, offset_ is 900000. A
            // source dts of 500000 in 90 kHz then becomes 900000, and a pts of 507200 becomes
            // 907200.
            offset_ = av_rescale_q(MonotonicNs() - started_, AVRational{1, 1000000000}, kTimeBase);
            // A picture of the last connection may be shown later than this
            // frame's arrival (reordered B-frames): start a frame after it.
            if (maxPts_ != INT64_MIN) offset_ = std::max(offset_, maxPts_ + frameTicks_);
        }
        *dts = offset_ + av_rescale_q(sourceDts - firstSourceDts_, base, kTimeBase);
        *pts = offset_ + av_rescale_q(sourcePts - firstSourceDts_, base, kTimeBase);
        // Decoding times must rise strictly, even if the source repeats one or jumps back. With
        // 900000 sent last, a new 899000 is moved by 1001 to 900001, and pts by the same amount to
        // keep their distance.
        if (*dts <= lastDts_) {
            const int64_t shift = lastDts_ + 1 - *dts;
            *dts += shift;
            *pts += shift;
        }
        // A picture cannot be shown before it is decoded. This comes after the shift, so it
        // compares the final values.
        if (*pts < *dts) *pts = *dts;
        lastDts_ = *dts;
        // The maximum, not the last value: with B-frames a later packet can have a smaller pts.
        maxPts_ = std::max(maxPts_, *pts);
    }

    // On success the filter takes over the packet's reference and leaves `packet` blank; on
    // failure it stays with the caller. Session's av_packet_unref is right in both cases.
    void PassOn(Input& input, AVPacket* packet) {
        if (av_bsf_send_packet(input.filter, packet) < 0) return;
        AVPacket* out = av_packet_alloc();
        if (out == nullptr) return;
        // Reads until the filter has nothing more, since it may refuse the next packet while
        // output is still waiting.
        while (av_bsf_receive_packet(input.filter, out) == 0) {
            int64_t pts = 0, dts = 0;
            Restamp(out->pts, out->dts, input.filter->time_base_out, &pts, &dts);
            const AVCodecParameters* codec = input.filter->par_out;
            // Size and parameter sets come from the filter's output side, so they match the Annex
            // B data sent with them.
            Send(out->data, out->size, (out->flags & AV_PKT_FLAG_KEY) != 0, pts, dts, codec->width,
                 codec->height, codec->extradata, codec->extradata_size);
            av_packet_unref(out);
        }
        av_packet_free(&out);
    }

    // One packet may give no picture or several, and so may one encoder call, hence the two nested
    // loops. `decoded`, `scaled` and `encoded` are reused for each picture.
    void Transcode(Input& input, AVPacket* packet) {
        if (avcodec_send_packet(input.decoder, packet) < 0) return;
        while (avcodec_receive_frame(input.decoder, input.decoded) == 0) {
            AVFrame* in = input.decoded;
            // Returns the same scaler while size and format stay the same and makes a new one when
            // the source changes them. The output size is fixed by the encoder.
            input.scaler = sws_getCachedContext(
                input.scaler, in->width, in->height, static_cast<AVPixelFormat>(in->format),
                input.scaled->width, input.scaled->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                nullptr, nullptr, nullptr);
            // The encoder may still hold a reference to the last picture's buffer.
            // av_frame_make_writable then gives `scaled` a buffer of its own, so the new picture
            // does not overwrite the old one.
            if (input.scaler == nullptr || av_frame_make_writable(input.scaled) < 0) {
                av_frame_unref(in);
                return;
            }
            sws_scale(input.scaler, in->data, in->linesize, 0, in->height, input.scaled->data,
                      input.scaled->linesize);
            int64_t pts = 0, dts = 0;
            // Decoded pictures come out in display order, so one time stamp serves as both pts and
            // dts.
            Restamp(in->best_effort_timestamp, in->best_effort_timestamp,
                    input.format->streams[input.stream]->time_base, &pts, &dts);
            input.scaled->pts = pts;
            // Asked anew for each picture: once SendAccessUnit has noted a refusal, the next
            // picture encoded is a key frame, and the stream need not wait for the end of the
            // group.
            input.scaled->pict_type = NeedsKeyFrame() ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
            av_frame_unref(in);
            if (avcodec_send_frame(input.encoder, input.scaled) < 0) return;
            while (avcodec_receive_packet(input.encoder, input.encoded) == 0) {
                AVPacket* out = input.encoded;
                // The encoder runs in kTimeBase and got its pts from Restamp, so its time stamps
                // go out as they are.
                Send(out->data, out->size, (out->flags & AV_PKT_FLAG_KEY) != 0, out->pts, out->dts,
                     input.encoder->width, input.encoder->height, input.encoder->extradata,
                     input.encoder->extradata_size);
                av_packet_unref(out);
            }
        }
    }

    // Where both paths meet. `data` and `params` need to last only for this call, because
    // SendAccessUnit copies them into its own buffer; the callers release their packet right
    // after.
    void Send(const uint8_t* data, int size, bool key, int64_t pts, int64_t dts, int width,
              int height, const uint8_t* params, int paramsSize) {
        video::AccessUnit unit;
        // The number is used up even if the frame is then held back or refused, so a receiver sees
        // the gap.
        unit.number = frameNumber_++;
        unit.data = data;
        unit.size = size;
        unit.key = key;
        unit.pts = pts;
        unit.dts = dts;
        // The wall clock at the moment of sending, not a time from the source.
        unit.utcNs = video::WallClockNs();
        unit.timeBaseNum = static_cast<uint32_t>(kTimeBase.num);
        unit.timeBaseDen = static_cast<uint32_t>(kTimeBase.den);
        unit.width = width;
        unit.height = height;
        unit.params = params;
        unit.paramsSize = paramsSize;
        SendAccessUnit(unit);
    }

    // Written by Open before opened_ is set and only read after that, so it needs no lock.
    NetSettings settings_;
    std::atomic<bool> opened_{false};
    // Monotonic time in ns after which Interrupt ends a blocking call; Arm moves it on.
    std::atomic<int64_t> deadline_{0};

    // The worker thread's alone.
    std::string reason_;
    int64_t started_ = 0;         // the camera's start, monotonic ns
    int64_t connectionStart_ = 0; // the connection's first frame
    int64_t firstSourceDts_ = AV_NOPTS_VALUE;
    // What Restamp adds to the source's time since the connection's first frame, in 90 kHz ticks.
    int64_t offset_ = 0;
    // This and maxPts_ are not reset between connections; that is what keeps time stamps rising
    // over a reconnect or a file's loop. INT64_MIN means that no frame has been stamped yet.
    int64_t lastDts_ = INT64_MIN;
    int64_t maxPts_ = INT64_MIN;
    int64_t frameTicks_ = 3600; // one frame of the source, in 90 kHz ticks
    // Runs on over all connections, so a number is not used twice while the camera runs.
    uint64_t frameNumber_ = 0;
};

} // namespace

DVRCORE_PLUGIN(NetCamera)
