// Channels per host: camera plug-ins sending 30 frames/s each as stream events
// (a key frame, which starts the stream, every 30th), one recorder plug-in
// writing every frame to a ring file on tmpfs.
//
// First it searches, for each frame size and sender grouping, the most channels
// the core carries with no refused frame and a p99.9 send-to-Write latency under
// 100 ms. Then it runs 25, 50 and 90% of that number through the core, through a
// mutex-and-deque handoff and through ZeroMQ inproc doing the same work, measures
// a one-thread copy rate (the memory-bandwidth bound of one copy per frame), and
// drives the core at 1.5 times its largest number with its memory monitor
// running, then back to half.
//
// Environment:
//   DVRCORE_CHANNELS_SECONDS    measured seconds of each load run (default 1.2)
//   DVRCORE_CHANNELS_OVERLOAD   seconds at 1.5x in the overload run (default 8;
//                               30 for the full check)
//   DVRCORE_CHANNELS_FIXED      no search: take this many channels as the largest
//   DVRCORE_CHANNELS_OVERLOAD_FACTOR  load of the overload run as a multiple of
//                               the largest number (default 1.5)
//   DVRCORE_CHANNELS_LIMIT_MIB  memory limit of the overload run's throttle
//                               (default: the limit the core computes itself)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gperftools/malloc_extension.h>
#include <linux/magic.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>
#include <zmq.h>

#include "bench_support.h"
#include "core/dvrcore.h"
#include "events/write_record.h"
#include "monitor/monitor_cancel.h"

namespace {

constexpr int FramesPerSecond = 30;
constexpr int64_t FramePeriodNs = 1'000'000'000 / FramesPerSecond;
constexpr int KeyFrameInterval = 30;
constexpr double LatencyGoalMs = 100.0;
constexpr size_t RingBytes = size_t{64} << 20;
constexpr int SearchCap = 6144; // channels; the search stops there
constexpr double WarmUpSeconds = 0.5;

double EnvSeconds(const char* name, double fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::atof(value) : fallback;
}

int64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1'000'000'000 + t.tv_nsec;
}

void SleepUntil(int64_t ns) {
    const timespec t{static_cast<time_t>(ns / 1'000'000'000),
                     static_cast<long>(ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

double LiveBytes() {
    size_t bytes = 0;
    MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &bytes);
    return static_cast<double>(bytes);
}

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A thread's CPU time and context switches, read from /proc by any thread.
struct ThreadUsage {
    double cpuSeconds = 0;
    double waitSeconds = 0; // runnable but waiting for a CPU
    long voluntary = 0;
    long involuntary = 0;
};

ThreadUsage ReadThreadUsage(pid_t tid) {
    ThreadUsage usage;
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream stat(task + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name in parentheses: utime and stime are 14 and 15.
    const size_t close = text.rfind(')');
    if (close != std::string::npos) {
        std::vector<std::string> fields;
        size_t at = close + 2;
        while (at < text.size()) {
            const size_t end = text.find(' ', at);
            fields.push_back(text.substr(at, end - at));
            if (end == std::string::npos) break;
            at = end + 1;
        }
        if (fields.size() > 13) {
            const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
            usage.cpuSeconds = (std::stod(fields[11]) + std::stod(fields[12])) / tick;
        }
    }
    std::ifstream schedstat(task + "/schedstat");
    double runNs = 0;
    double waitNs = 0;
    if (schedstat >> runNs >> waitNs) usage.waitSeconds = waitNs / 1e9;
    std::ifstream status(task + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            usage.voluntary = std::stol(line.substr(24));
        if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            usage.involuntary = std::stol(line.substr(27));
    }
    return usage;
}

pid_t ThisTid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Where a thread is, sampled from /proc each millisecond: on a CPU, in a write
// (the recorder), asleep on one of the given futex words (the core's queue lock
// and condition), asleep on another futex (the allocator's lock sleeps there
// too), or elsewhere in the kernel (a page fault, another call).
struct WhereSamples {
    uint64_t running = 0, write = 0, queueFutex = 0, otherFutex = 0, other = 0;
    uint64_t total() const { return running + write + queueFutex + otherFutex + other; }
};

class WhereSampler {
  public:
    WhereSampler(pid_t tid, std::vector<std::pair<uintptr_t, size_t>> queueWords, int64_t origin)
        : words_(std::move(queueWords)), origin_(origin), thread_([this, tid] { Sample(tid); }) {}
    ~WhereSampler() {
        stop_ = true;
        thread_.join();
    }
    WhereSampler(const WhereSampler&) = delete;
    WhereSampler& operator=(const WhereSampler&) = delete;
    // From now on (the measured stretch) until Freeze.
    void Start() { counting_ = true; }
    WhereSamples Freeze() {
        counting_ = false;
        std::lock_guard<std::mutex> lock(mutex_);
        return samples_;
    }
    // Every sample by whole second since the origin.
    std::vector<WhereSamples> BySecond() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bySecond_;
    }

  private:
    void Sample(pid_t tid) {
        const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
        char text[256];
        for (int64_t next = NowNs(); !stop_; next += 1'000'000) {
            SleepUntil(next);
            if (next < origin_) continue;
            const int fd = open(path.c_str(), O_RDONLY);
            if (fd < 0) continue;
            const ssize_t got = read(fd, text, sizeof text - 1);
            close(fd);
            if (got <= 0) continue;
            text[got] = '\0';
            long number = -1;
            unsigned long address = 0;
            const bool running = std::strncmp(text, "running", 7) == 0;
            if (!running) std::sscanf(text, "%ld %lx", &number, &address);
            std::lock_guard<std::mutex> lock(mutex_);
            const auto second = static_cast<size_t>((next - origin_) / 1'000'000'000);
            if (bySecond_.size() <= second) bySecond_.resize(second + 1);
            for (WhereSamples* into : {&samples_, &bySecond_[second]}) {
                if (into == &samples_ && !counting_) continue;
                if (running) {
                    ++into->running;
                } else if (number == SYS_futex) {
                    const bool queue =
                        std::any_of(words_.begin(), words_.end(), [&](const auto& w) {
                            return address >= w.first && address < w.first + w.second;
                        });
                    ++(queue ? into->queueFutex : into->otherFutex);
                } else if (number == SYS_pwrite64 || number == SYS_write) {
                    ++into->write;
                } else {
                    ++into->other;
                }
            }
        }
    }
    std::vector<std::pair<uintptr_t, size_t>> words_;
    int64_t origin_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> counting_{false};
    std::mutex mutex_;
    WhereSamples samples_;
    std::vector<WhereSamples> bySecond_;
    std::thread thread_;
};

// The head of every frame: when the camera had it and when it called the entry.
struct FrameHead {
    int64_t due;
    int64_t sent;
};

// ---- the ring file on tmpfs ----

// /dev/shm when it is a tmpfs; otherwise a tmpfs mounted under a folder of our own.
class RingFolder {
  public:
    RingFolder() {
        struct statfs fs {};
        if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC) {
            path_ = "/dev/shm";
            return;
        }
        char pattern[] = "/tmp/dvrcore-channels-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        path_ = pattern;
        mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=256m") == 0;
        if (!mounted_)
            std::fprintf(stderr, "channels: no tmpfs; the ring file is on %s\n", pattern);
    }
    ~RingFolder() {
        if (mounted_) umount(path_.c_str());
        if (path_ != "/dev/shm") rmdir(path_.c_str());
    }
    RingFolder(const RingFolder&) = delete;
    RingFolder& operator=(const RingFolder&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_ = "/tmp";
    bool mounted_ = false;
};

struct Sample {
    uint32_t deliveredUs;  // since the run's origin
    uint32_t latencyUs;    // send to Write
    uint32_t dueLatencyUs; // the camera's frame time to Write
};

// The recorder plug-in: its Write runs on the consuming thread only.
struct Recorder {
    int fd = -1;
    size_t offset = 0;
    int64_t origin = 0;
    std::vector<Sample> samples;
    int64_t lastExit = 0;
    // Gaps between two Writes while the next frame had already been sent: time
    // the consumer spent on anything but the recorder while work was waiting.
    uint64_t busyGaps = 0;
    int64_t busyGapNs = 0;
    uint64_t gapsOver1ms = 0;
    int64_t maxGapNs = 0;
    int64_t writeNs = 0;
    std::atomic<size_t> delivered{0};
};

Recorder* recorder = nullptr;

int32_t RecordFrame(void* record, void*) {
    const auto* in = static_cast<const _WriteParmsIn*>(record);
    Recorder& r = *recorder;
    const int64_t entered = NowNs();
    FrameHead head{};
    if (in->data == nullptr || in->length < static_cast<int32_t>(sizeof head)) return 0;
    std::memcpy(&head, in->data, sizeof head);
    if (r.lastExit != 0 && head.sent < r.lastExit) {
        const int64_t gap = entered - r.lastExit;
        ++r.busyGaps;
        r.busyGapNs += gap;
        if (gap > 1'000'000) ++r.gapsOver1ms;
        r.maxGapNs = std::max(r.maxGapNs, gap);
    }
    const auto bytes = static_cast<size_t>(in->length);
    if (r.offset + bytes > RingBytes) r.offset = 0;
    if (pwrite(r.fd, in->data, bytes, static_cast<off_t>(r.offset)) < 0) return 1;
    r.offset += bytes;
    const int64_t done = NowNs();
    r.samples.push_back({static_cast<uint32_t>((done - r.origin) / 1000),
                         static_cast<uint32_t>((entered - head.sent) / 1000),
                         static_cast<uint32_t>((entered - head.due) / 1000)});
    r.writeNs += done - entered;
    r.lastExit = done;
    r.delivered.fetch_add(1, std::memory_order_release);
    return 0;
}

// ---- the three ways from the cameras to the recorder ----

class Port {
  public:
    virtual ~Port() = default;
    virtual int32_t Send(_EventParmsIn& event) = 0;
};

class Transport {
  public:
    virtual ~Transport() = default;
    virtual void Start() = 0;                 // starts the consuming thread
    virtual void Finish() = 0;                // after the senders: drains, joins
    virtual std::unique_ptr<Port> Open() = 0; // one per sending thread
    pid_t consumerTid() const { return tid_; }

  protected:
    void SetConsumer() {
        pthread_setname_np(pthread_self(), "consumer");
        tid_ = ThisTid();
    }
    std::atomic<pid_t> tid_{0};
};

// The in-process core's own console and throttling documents are not part of the
// measure; the switches are recorded instead.
class BenchCore : public dvrcore {
  public:
    BenchCore() : dvrcore("/bench/dvrcore") {}
    void LogLine(uint64_t, uint64_t, const char*) override {}
    void ReportThrottling() override { throttleReports.fetch_add(1); }
    std::atomic<int> throttleReports{0};
};

class CorePort : public Port {
  public:
    int32_t Send(_EventParmsIn& event) override { return bench::Send(event); }
};

class CoreTransport : public Transport {
  public:
    explicit CoreTransport(bool monitor, uint64_t limitBytes) : monitor_(monitor) {
        core_.plugins.push_back(bench::Subscriber(0));
        core_.plugins.back().Filename = "recorder.so";
        core_.plugins.back().Write = RecordFrame;
        if (limitBytes != 0) {
            core_.monitorReadings.systemMemory = [limitBytes](uint64_t* total) {
                *total = limitBytes;
                return true;
            };
        }
    }
    void Start() override {
        if (monitor_) {
            core_.ArmMonitor();
            io_ = std::thread([this] { core_.ioService.run(); });
        }
        loop_ = std::thread([this] {
            SetConsumer();
            core_.RunMainLoop();
        });
    }
    void Finish() override {
        core_.RequestStop();
        loop_.join();
        if (monitor_) {
            CancelMonitor(core_.monitorState, core_.monitorTimer);
            core_.ioService.stop();
            io_.join();
        }
    }
    std::unique_ptr<Port> Open() override { return std::make_unique<CorePort>(); }
    BenchCore& core() { return core_; }

  private:
    BenchCore core_;
    bool monitor_;
    std::thread loop_;
    std::thread io_;
};

// What the main loop does for each frame without its bookkeeping.
void DeliverBare(const _EventParmsIn& event) {
    _WriteParmsIn in = MakeWriteRecord(event);
    _WriteParmsOut out{};
    out.size = sizeof out;
    out.version = 1;
    DvrcorePluginEntry write = RecordFrame;
    benchmark::DoNotOptimize(write);
    write(&in, &out);
    std::free(event.data);
}

// The mutex, deque and condition variable handoff with the sender's copy.
class HandoffTransport : public Transport {
    class HandoffPort : public Port {
      public:
        explicit HandoffPort(HandoffTransport& owner) : owner_(owner) {}
        int32_t Send(_EventParmsIn& event) override {
            _EventParmsIn copy = event;
            copy.data = std::malloc(static_cast<size_t>(event.length));
            std::memcpy(copy.data, event.data, static_cast<size_t>(event.length));
            {
                std::lock_guard<std::mutex> lock(owner_.mutex_);
                owner_.queue_.push_back(copy);
            }
            owner_.condition_.notify_one();
            return 0;
        }

      private:
        HandoffTransport& owner_;
    };

  public:
    void Start() override {
        consumer_ = std::thread([this] {
            SetConsumer();
            bench::ConsumeHandoff(queue_, mutex_, condition_, done_,
                                  [](const _EventParmsIn& event) { DeliverBare(event); });
        });
    }
    void Finish() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        condition_.notify_one();
        consumer_.join();
    }
    std::unique_ptr<Port> Open() override { return std::make_unique<HandoffPort>(*this); }

  private:
    std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<_EventParmsIn> queue_;
    bool done_ = false;
    std::thread consumer_;
};

// ZeroMQ inproc PUSH/PULL: one PUSH socket per sending thread, the record and
// the payload in one message, no high-water mark (the core's queue has none).
class ZeroMQTransport : public Transport {
    class ZeroMQPort : public Port {
      public:
        explicit ZeroMQPort(void* context) : push_(zmq_socket(context, ZMQ_PUSH)) {
            int unlimited = 0;
            zmq_setsockopt(push_, ZMQ_SNDHWM, &unlimited, sizeof unlimited);
            zmq_connect(push_, "inproc://channels");
        }
        ~ZeroMQPort() override { zmq_close(push_); }
        ZeroMQPort(const ZeroMQPort&) = delete;
        ZeroMQPort& operator=(const ZeroMQPort&) = delete;
        int32_t Send(_EventParmsIn& event) override {
            const size_t bytes = sizeof event + static_cast<size_t>(event.length);
            zmq_msg_t message;
            zmq_msg_init_size(&message, bytes);
            auto* at = static_cast<char*>(zmq_msg_data(&message));
            std::memcpy(at, &event, sizeof event);
            std::memcpy(at + sizeof event, event.data, static_cast<size_t>(event.length));
            zmq_msg_send(&message, push_, 0);
            return 0;
        }

      private:
        void* push_;
    };

  public:
    ZeroMQTransport() : context_(zmq_ctx_new()) {
        zmq_ctx_set(context_, ZMQ_MAX_SOCKETS, 65536);
        pull_ = zmq_socket(context_, ZMQ_PULL);
        int unlimited = 0;
        zmq_setsockopt(pull_, ZMQ_RCVHWM, &unlimited, sizeof unlimited);
        zmq_bind(pull_, "inproc://channels");
        end_ = zmq_socket(context_, ZMQ_PUSH);
        zmq_connect(end_, "inproc://channels");
    }
    ~ZeroMQTransport() override {
        zmq_close(end_);
        zmq_close(pull_);
        zmq_ctx_term(context_);
    }
    ZeroMQTransport(const ZeroMQTransport&) = delete;
    ZeroMQTransport& operator=(const ZeroMQTransport&) = delete;
    void Start() override {
        consumer_ = std::thread([this] {
            SetConsumer();
            for (;;) {
                zmq_msg_t message;
                zmq_msg_init(&message);
                zmq_msg_recv(&message, pull_, 0);
                if (zmq_msg_size(&message) < sizeof(_EventParmsIn)) {
                    zmq_msg_close(&message);
                    break; // the end mark, sent after every sender has finished
                }
                _EventParmsIn event;
                std::memcpy(&event, zmq_msg_data(&message), sizeof event);
                _WriteParmsIn in = MakeWriteRecord(event);
                in.data = static_cast<char*>(zmq_msg_data(&message)) + sizeof event;
                _WriteParmsOut out{};
                out.size = sizeof out;
                out.version = 1;
                RecordFrame(&in, &out);
                zmq_msg_close(&message);
            }
        });
    }
    void Finish() override {
        // ZeroMQ keeps order only per socket: the end mark, from a socket of
        // its own, could overtake frames still queued, so it goes only once
        // every accepted frame has been written.
        while (recorder->delivered.load(std::memory_order_acquire) < expected_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        zmq_send(end_, "", 0, 0);
        consumer_.join();
    }
    std::unique_ptr<Port> Open() override { return std::make_unique<ZeroMQPort>(context_); }
    void Expect(size_t frames) { expected_ = frames; }

  private:
    void* context_;
    void* pull_;
    void* end_;
    std::thread consumer_;
    std::atomic<size_t> expected_{0};
};

enum class Kind { Core, Handoff, ZeroMQ };

// ---- the cameras ----

struct Shape {
    int bytes;
    int perThread; // channels per sending thread
};

// A stretch of a run with this many channels sending.
struct Phase {
    double seconds;
    int channels;
};

struct Counts {
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> refused[6] = {}; // by result; [0] for anything else
    std::atomic<uint64_t> skipped{0};      // not sent: waiting for a key frame
    // How long the calls of the entry took, in microseconds: what each camera
    // thread measured, gathered when it ends.
    std::mutex mutex;
    std::vector<uint32_t> sendUs;
};

struct Second {
    double at;
    double fps;
    double p50, p99, p999;
    uint64_t refused;
    double rssMiB, liveMiB;
    bool throttled;
    // The consuming thread in this second: on a CPU, runnable without one, and
    // how often it went to sleep (on its condition, a lock or the allocator).
    double loopCpuPct, loopWaitPct;
    long loopSleeps;
    WhereSamples where;
};

struct Outcome {
    double fps = 0;
    double p50 = 0, p99 = 0, p999 = 0, dueP999 = 0; // ms, frames sent in the measured stretch
    double sendP99 = 0, sendP999 = 0, sendMax = 0;  // ms inside the entry
    uint64_t sent = 0, refused = 0, refusedStream = 0, refusedOther = 0, skipped = 0;
    double onSchedule = 1;              // frames sent / frames due
    double loopCpu = 0, processCpu = 0; // CPU seconds per measured second
    long loopSleeps = 0, loopPreempted = 0;
    double loopWaiting = 0; // seconds runnable without a CPU, per measured second
    double liveGrowth = 0, rssGrowthKiB = 0;
    double writeUsPerFrame = 0, busyGapUs = 0, busyGapShare = 0, maxGapMs = 0;
    uint64_t gapsOver1ms = 0;
    int throttleSwitches = 0;
    WhereSamples where; // the consuming thread of the core, in the measured stretch
    std::vector<Second> timeline;
};

double Percentile(std::vector<uint32_t>& values, double fraction) {
    if (values.empty()) return 0;
    const size_t at = std::min(values.size() - 1,
                               static_cast<size_t>(fraction * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at),
                     values.end());
    return values[at] / 1000.0;
}

// Runs the phases one after the other; the first `measureFrom` seconds are not
// measured. The camera threads are made for the most channels of any phase.
Outcome Run(Kind kind, Shape shape, const std::vector<Phase>& phases, double measureFrom,
            double measureSeconds, bool monitor = false, uint64_t limitBytes = 0) {
    int most = 0;
    double total = 0;
    for (const Phase& p : phases) {
        most = std::max(most, p.channels);
        total += p.seconds;
    }
    RingFolder folder;
    const std::string ringPath = folder.path() + "/dvrcore-channels-ring";
    Recorder r;
    r.fd = open(ringPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (r.fd < 0 || ftruncate(r.fd, static_cast<off_t>(RingBytes)) != 0) {
        std::fprintf(stderr, "channels: cannot make the ring file %s\n", ringPath.c_str());
        std::exit(1);
    }
    unlink(ringPath.c_str());
    r.samples.reserve(static_cast<size_t>(most * FramesPerSecond * (total + 2) * 1.1));
    recorder = &r;

    // Pages the allocator kept from an earlier run would hide this run's own.
    MallocExtension::instance()->ReleaseFreeMemory();
    const double liveBefore = LiveBytes();
    const long rssBefore = bench::ResidentKiB();
    std::unique_ptr<Transport> transport;
    CoreTransport* core = nullptr;
    ZeroMQTransport* zeromq = nullptr;
    if (kind == Kind::Core) {
        auto made = std::make_unique<CoreTransport>(monitor, limitBytes);
        core = made.get();
        transport = std::move(made);
    } else if (kind == Kind::Handoff) {
        transport = std::make_unique<HandoffTransport>();
    } else {
        auto made = std::make_unique<ZeroMQTransport>();
        zeromq = made.get();
        transport = std::move(made);
    }
    transport->Start();
    const int64_t origin = NowNs() + 100'000'000; // time for every thread to start
    std::unique_ptr<WhereSampler> where;
    if (core != nullptr) {
        while (transport->consumerTid() == 0) std::this_thread::yield();
        BenchCore& c = core->core();
        where = std::make_unique<WhereSampler>(
            transport->consumerTid(),
            std::vector<std::pair<uintptr_t, size_t>>{
                {reinterpret_cast<uintptr_t>(&c.queue.queueLock), sizeof c.queue.queueLock},
                {reinterpret_cast<uintptr_t>(&c.queue.queueCondition),
                 sizeof c.queue.queueCondition}},
            origin);
    }

    Counts counts;
    std::atomic<int> active{phases.front().channels};
    std::atomic<bool> stop{false};
    const int threadCount = (most + shape.perThread - 1) / shape.perThread;
    r.origin = origin;
    const int64_t measureStart = origin + static_cast<int64_t>(measureFrom * 1e9);
    const int64_t measureEnd = measureStart + static_cast<int64_t>(measureSeconds * 1e9);
    std::vector<std::thread> cameras;
    cameras.reserve(static_cast<size_t>(threadCount));
    for (int t = 0; t < threadCount; ++t) {
        cameras.emplace_back([&, t] {
            std::unique_ptr<Port> port = transport->Open();
            std::vector<int> channels;
            for (int c = t; c < most; c += threadCount) channels.push_back(c);
            std::vector<char> streaming(channels.size(), 0);
            std::vector<char> fresh(channels.size(), 1); // switched on: starts with a key frame
            std::vector<char> frame(static_cast<size_t>(shape.bytes), 'v');
            std::vector<uint32_t> sendUs;
            sendUs.reserve(
                static_cast<size_t>(FramesPerSecond * measureSeconds * channels.size() * 1.2));
            const auto keep = [&] {
                std::lock_guard<std::mutex> lock(counts.mutex);
                counts.sendUs.insert(counts.sendUs.end(), sendUs.begin(), sendUs.end());
            };
            for (int64_t f = 0;; ++f) {
                for (size_t j = 0; j < channels.size(); ++j) {
                    const int c = channels[j];
                    const int64_t due = origin + FramePeriodNs * c / most + f * FramePeriodNs;
                    SleepUntil(due);
                    if (stop.load(std::memory_order_relaxed)) {
                        keep();
                        return;
                    }
                    if (c >= active.load(std::memory_order_relaxed)) {
                        streaming[j] = 0;
                        fresh[j] = 1;
                        continue;
                    }
                    // A key frame every 30th; a camera just switched on begins with one.
                    const bool key = fresh[j] != 0 || (f + c) % KeyFrameInterval == 0;
                    fresh[j] = 0;
                    if (!streaming[j] && !key) {
                        counts.skipped.fetch_add(1, std::memory_order_relaxed);
                        continue;
                    }
                    const FrameHead head{due, NowNs()};
                    std::memcpy(frame.data(), &head, sizeof head);
                    _EventParmsIn event = bench::Event(static_cast<uint64_t>(0x1000 + c) << 16,
                                                       EVENT_CLASS_0, frame.data(), shape.bytes);
                    event.flags = EVENT_FLAG_STREAM;
                    event.streamStart = key ? 1 : 0;
                    counts.sent.fetch_add(1, std::memory_order_relaxed);
                    const int32_t result = port->Send(event);
                    if (head.sent >= measureStart && head.sent < measureEnd)
                        sendUs.push_back(static_cast<uint32_t>((NowNs() - head.sent) / 1000));
                    if (result == EVENT_RESULT_OK) {
                        streaming[j] = 1;
                        counts.accepted.fetch_add(1, std::memory_order_relaxed);
                    } else {
                        streaming[j] = 0; // the next key frame starts the stream again
                        const size_t slot =
                            result >= 3 && result <= 5 ? static_cast<size_t>(result) : 0;
                        counts.refused[slot].fetch_add(1, std::memory_order_relaxed);
                    }
                }
            }
        });
    }

    // Phases, the measured stretch and a reading every 100 ms.
    struct Reading {
        double at;
        uint64_t refused;
        long rssKiB;
        double live;
        bool throttled;
        ThreadUsage loop;
    };
    std::vector<Reading> readings;
    double cpuAtStart = 0;
    ThreadUsage loopAtStart;
    uint64_t sentAtStart = 0;
    Outcome o;
    bool started = false;
    bool ended = false;
    int64_t phaseEnd = origin;
    size_t phase = 0;
    phaseEnd += static_cast<int64_t>(phases[0].seconds * 1e9);
    for (int64_t tick = origin;; tick += 100'000'000) {
        SleepUntil(tick);
        const int64_t now = NowNs();
        if (!started && now >= measureStart) {
            started = true;
            cpuAtStart = ProcessCpuSeconds();
            loopAtStart = ReadThreadUsage(transport->consumerTid());
            sentAtStart = counts.sent + counts.skipped;
            if (where) where->Start();
        }
        if (started && !ended && now >= measureEnd) {
            ended = true;
            const double seconds = static_cast<double>(now - measureStart) / 1e9;
            o.processCpu = (ProcessCpuSeconds() - cpuAtStart) / seconds;
            const ThreadUsage loop = ReadThreadUsage(transport->consumerTid());
            o.loopCpu = (loop.cpuSeconds - loopAtStart.cpuSeconds) / seconds;
            o.loopSleeps = loop.voluntary - loopAtStart.voluntary;
            o.loopPreempted = loop.involuntary - loopAtStart.involuntary;
            o.loopWaiting = (loop.waitSeconds - loopAtStart.waitSeconds) / seconds;
            if (where) o.where = where->Freeze();
            o.liveGrowth = LiveBytes() - liveBefore;
            o.rssGrowthKiB = static_cast<double>(bench::ResidentKiB() - rssBefore);
            const double due = static_cast<double>(active.load()) * FramesPerSecond * seconds;
            o.onSchedule = static_cast<double>(counts.sent + counts.skipped - sentAtStart) / due;
        }
        uint64_t refused = 0;
        for (const auto& n : counts.refused) refused += n;
        readings.push_back({static_cast<double>(now - origin) / 1e9, refused, bench::ResidentKiB(),
                            LiveBytes(), core != nullptr && core->core().throttlingActive,
                            ReadThreadUsage(transport->consumerTid())});
        if (now >= phaseEnd) {
            if (++phase == phases.size()) break;
            active = phases[phase].channels;
            phaseEnd += static_cast<int64_t>(phases[phase].seconds * 1e9);
        }
    }
    std::vector<WhereSamples> whereBySecond;
    if (where) whereBySecond = where->BySecond();
    where.reset();
    stop = true;
    for (std::thread& t : cameras) t.join();
    if (zeromq != nullptr) zeromq->Expect(counts.accepted);
    transport->Finish();
    if (core != nullptr) o.throttleSwitches = core->core().throttleReports;
    transport.reset();
    close(r.fd);
    recorder = nullptr;

    // Latency of the frames sent in the measured stretch, however late delivered.
    std::vector<uint32_t> latency, dueLatency;
    const auto fromUs = static_cast<int64_t>(measureFrom * 1e6);
    const auto toUs = fromUs + static_cast<int64_t>(measureSeconds * 1e6);
    for (const Sample& s : r.samples) {
        const int64_t sentUs = static_cast<int64_t>(s.deliveredUs) - s.latencyUs;
        if (sentUs < fromUs || sentUs >= toUs) continue;
        latency.push_back(s.latencyUs);
        dueLatency.push_back(s.dueLatencyUs);
    }
    o.fps = static_cast<double>(latency.size()) / measureSeconds;
    o.p50 = Percentile(latency, 0.5);
    o.p99 = Percentile(latency, 0.99);
    o.p999 = Percentile(latency, 0.999);
    o.dueP999 = Percentile(dueLatency, 0.999);
    o.sendP99 = Percentile(counts.sendUs, 0.99);
    o.sendP999 = Percentile(counts.sendUs, 0.999);
    o.sendMax = Percentile(counts.sendUs, 1.0);
    o.sent = counts.sent;
    o.refusedStream = counts.refused[3] + counts.refused[4] + counts.refused[5];
    o.refusedOther = counts.refused[0] + counts.refused[1] + counts.refused[2];
    o.refused = o.refusedStream + o.refusedOther;
    o.skipped = counts.skipped;
    const double frames = static_cast<double>(std::max<size_t>(r.samples.size(), 1));
    o.writeUsPerFrame = static_cast<double>(r.writeNs) / 1e3 / frames;
    o.busyGapUs = r.busyGaps == 0
                      ? 0
                      : static_cast<double>(r.busyGapNs) / 1e3 / static_cast<double>(r.busyGaps);
    o.busyGapShare = static_cast<double>(r.busyGaps) / frames;
    o.maxGapMs = static_cast<double>(r.maxGapNs) / 1e6;
    o.gapsOver1ms = r.gapsOver1ms;

    // Whole seconds: frames delivered in each, their latency, the peak readings.
    const int seconds = static_cast<int>(total);
    std::vector<std::vector<uint32_t>> bySecond(static_cast<size_t>(seconds));
    for (const Sample& s : r.samples) {
        const size_t at = s.deliveredUs / 1'000'000;
        if (at < bySecond.size()) bySecond[at].push_back(s.latencyUs);
    }
    uint64_t refusedBefore = 0;
    for (int sec = 0; sec < seconds; ++sec) {
        Second entry{static_cast<double>(sec), 0, 0, 0, 0, 0, 0, 0, false, 0, 0, 0, {}};
        if (static_cast<size_t>(sec) < whereBySecond.size())
            entry.where = whereBySecond[static_cast<size_t>(sec)];
        auto& values = bySecond[static_cast<size_t>(sec)];
        entry.fps = static_cast<double>(values.size());
        entry.p50 = Percentile(values, 0.5);
        entry.p99 = Percentile(values, 0.99);
        entry.p999 = Percentile(values, 0.999);
        uint64_t refusedAtEnd = refusedBefore;
        const Reading* first = nullptr;
        const Reading* last = nullptr;
        for (const Reading& reading : readings) {
            if (reading.at < sec || reading.at >= sec + 1) continue;
            if (first == nullptr) first = &reading;
            last = &reading;
            entry.rssMiB = std::max(entry.rssMiB, static_cast<double>(reading.rssKiB) / 1024);
            entry.liveMiB = std::max(entry.liveMiB, reading.live / 1048576);
            entry.throttled = entry.throttled || reading.throttled;
            refusedAtEnd = reading.refused;
        }
        entry.refused = refusedAtEnd - refusedBefore;
        if (first != nullptr && last != first) {
            const double span = last->at - first->at;
            entry.loopCpuPct = 100 * (last->loop.cpuSeconds - first->loop.cpuSeconds) / span;
            entry.loopWaitPct = 100 * (last->loop.waitSeconds - first->loop.waitSeconds) / span;
            entry.loopSleeps = last->loop.voluntary - first->loop.voluntary;
        }
        refusedBefore = refusedAtEnd;
        o.timeline.push_back(entry);
    }
    return o;
}

double MeasureSeconds() {
    return EnvSeconds("DVRCORE_CHANNELS_SECONDS", 1.2);
}

Outcome Steady(Kind kind, Shape shape, int channels, double seconds = MeasureSeconds()) {
    return Run(kind, shape, {{WarmUpSeconds + seconds, channels}}, WarmUpSeconds, seconds);
}

// A number of channels is carried when a one-second trial has no refusal, a
// p99.9 under the goal and every camera on its schedule. The machine is shared:
// a failed trial is tried once more before the number counts as too many.
bool Carried(Shape shape, int channels, int* trials) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        ++*trials;
        const Outcome o = Steady(Kind::Core, shape, channels, 1.0);
        if (o.refused == 0 && o.p999 < LatencyGoalMs && o.onSchedule > 0.99) return true;
    }
    return false;
}

// Doubles until a number fails, then halves the interval down to a tenth.
int LargestChannels(Shape shape, int* trials) {
    int good = 0;
    int bad = 0;
    for (int n = 128;; n *= 2) {
        if (n > SearchCap) return good;
        if (!Carried(shape, n, trials)) {
            bad = n;
            break;
        }
        good = n;
    }
    while (bad - good > std::max(16, good / 10)) {
        const int mid = (good + bad) / 2;
        (Carried(shape, mid, trials) ? good : bad) = mid;
    }
    return good;
}

std::string ShapeName(Shape shape) {
    return "bytes:" + std::to_string(shape.bytes) +
           "/per_thread:" + std::to_string(shape.perThread);
}

// Shares of the samples of the core's consuming thread (none for the baselines).
void ReportWhere(benchmark::State& state, const WhereSamples& w) {
    if (w.total() == 0) return;
    const auto share = [&](uint64_t n) {
        return 100.0 * static_cast<double>(n) / static_cast<double>(w.total());
    };
    state.counters["loop_at_running_pct"] = share(w.running);
    state.counters["loop_at_write_pct"] = share(w.write);
    state.counters["loop_at_queue_futex_pct"] = share(w.queueFutex);
    state.counters["loop_at_other_futex_pct"] = share(w.otherFutex);
    state.counters["loop_at_other_pct"] = share(w.other);
}

void Report(benchmark::State& state, const Outcome& o, int channels) {
    using benchmark::Counter;
    state.counters["channels"] = channels;
    state.counters["frames_per_second"] = o.fps;
    state.counters["p50_ms"] = o.p50;
    state.counters["p99_ms"] = o.p99;
    state.counters["p999_ms"] = o.p999;
    state.counters["due_p999_ms"] = o.dueP999;
    state.counters["send_p99_ms"] = o.sendP99;
    state.counters["send_p999_ms"] = o.sendP999;
    state.counters["send_max_ms"] = o.sendMax;
    state.counters["refused"] = static_cast<double>(o.refused);
    state.counters["loop_cpu_per_channel_pct"] = 100 * o.loopCpu / channels;
    state.counters["cpu_per_channel_pct"] = 100 * o.processCpu / channels;
    state.counters["live_per_channel_kib"] = o.liveGrowth / 1024 / channels;
    state.counters["rss_per_channel_kib"] = o.rssGrowthKiB / channels;
    state.counters["write_us"] = o.writeUsPerFrame;
    state.counters["busy_gap_us"] = o.busyGapUs;
    state.counters["busy_gap_share"] = o.busyGapShare;
    state.counters["gaps_over_1ms"] = static_cast<double>(o.gapsOver1ms);
    state.counters["max_gap_ms"] = o.maxGapMs;
    const double frames = std::max(o.fps * MeasureSeconds(), 1.0);
    state.counters["loop_sleeps_per_frame"] = static_cast<double>(o.loopSleeps) / frames;
    state.counters["loop_preempted_per_s"] =
        static_cast<double>(o.loopPreempted) / MeasureSeconds();
    state.counters["loop_cpu_pct"] = 100 * o.loopCpu;
    ReportWhere(state, o.where);
    state.counters["loop_waiting_pct"] = 100 * o.loopWaiting;
    state.counters["loop_cpu_us_per_frame"] = o.fps > 0 ? o.loopCpu * 1e6 / o.fps : 0;
}

void PrintTimeline(const char* title, const Outcome& o) {
    std::fprintf(stderr,
                 "%s\n  s     frames/s  p50ms   p99ms  p99.9ms  refused  rssMiB  liveMiB  "
                 "throttled  loop%%  wait%%  "
                 "sleeps  at: run%% write%% queue%% futex%% other%%\n",
                 title);
    for (const Second& s : o.timeline) {
        const auto share = [&](uint64_t n) {
            return s.where.total() == 0
                       ? 0.0
                       : 100.0 * static_cast<double>(n) / static_cast<double>(s.where.total());
        };
        std::fprintf(stderr,
                     "  %-4.0f  %8.0f  %6.2f  %6.2f  %7.2f  %7lu  %6.0f  %7.0f  %9d  %5.0f  %5.0f  "
                     "%6ld      %4.0f %6.0f %6.0f %6.0f %6.0f\n",
                     s.at, s.fps, s.p50, s.p99, s.p999, static_cast<unsigned long>(s.refused),
                     s.rssMiB, s.liveMiB, s.throttled ? 1 : 0, s.loopCpuPct, s.loopWaitPct,
                     s.loopSleeps, share(s.where.running), share(s.where.write),
                     share(s.where.queueFutex), share(s.where.otherFutex), share(s.where.other));
    }
}

// 50% for a while, 1.5 times the largest number (or the factor given), then 50% again.
void Overload(benchmark::State& state, Shape shape, int largest) {
    const double overload = EnvSeconds("DVRCORE_CHANNELS_OVERLOAD", 8);
    const double limitMiB = EnvSeconds("DVRCORE_CHANNELS_LIMIT_MIB", 0);
    const double factor = EnvSeconds("DVRCORE_CHANNELS_OVERLOAD_FACTOR", 1.5);
    constexpr double Before = 3;
    constexpr double After = 7;
    const int half = std::max(1, largest / 2);
    const int over = static_cast<int>(largest * factor);
    const Outcome o = Run(Kind::Core, shape, {{Before, half}, {overload, over}, {After, half}}, 1,
                          Before - 1, true, static_cast<uint64_t>(limitMiB * 1048576));
    for (auto _ : state) {
    }
    PrintTimeline(("overload " + ShapeName(shape) + ", largest " + std::to_string(largest)).c_str(),
                  o);
    // Throughput in the overload seconds after the first (the queue fills in it).
    const double maximum = static_cast<double>(largest) * FramesPerSecond;
    double lowest = 1e18, sum = 0, peakRss = 0, peakLive = 0;
    int counted = 0;
    for (const Second& s : o.timeline) {
        peakRss = std::max(peakRss, s.rssMiB);
        peakLive = std::max(peakLive, s.liveMiB);
        if (s.at < Before + 1 || s.at >= Before + overload) continue;
        lowest = std::min(lowest, s.fps);
        sum += s.fps;
        ++counted;
    }
    // Seconds after the return to half until a second's p99 is within its
    // figure before the overload (1.5 times it and a millisecond).
    double recovered = -1;
    for (const Second& s : o.timeline) {
        if (s.at < Before + overload) continue;
        if (s.p99 <= o.p99 * 1.5 + 1) {
            recovered = s.at + 1 - (Before + overload);
            break;
        }
    }
    state.counters["channels"] = over;
    state.counters["largest"] = largest;
    state.counters["before_p50_ms"] = o.p50;
    state.counters["before_p99_ms"] = o.p99;
    state.counters["before_p999_ms"] = o.p999;
    state.counters["min_throughput_ratio"] = counted != 0 ? lowest / maximum : 0;
    state.counters["mean_throughput_ratio"] = counted != 0 ? sum / counted / maximum : 0;
    state.counters["peak_rss_mib"] = peakRss;
    state.counters["peak_live_mib"] = peakLive;
    state.counters["refused_stream"] = static_cast<double>(o.refusedStream);
    state.counters["refused_other"] = static_cast<double>(o.refusedOther);
    // The first report is the monitor's initial one, not a switch.
    state.counters["throttle_switches"] = std::max(0, o.throttleSwitches - 1);
    state.counters["factor"] = factor;
    state.counters["recovery_s"] = recovered;
    std::fprintf(stderr,
                 "  refused: stream %lu, other %lu; throttle reports %d; recovered after %.0f s\n",
                 static_cast<unsigned long>(o.refusedStream),
                 static_cast<unsigned long>(o.refusedOther), o.throttleSwitches, recovered);
}

// One copy per frame into a region far larger than the caches: the rate at
// which one thread can move frames through memory at all.
void BaselineMemcpy(benchmark::State& state) {
    const auto bytes = static_cast<size_t>(state.range(0));
    constexpr size_t Region = size_t{256} << 20;
    std::vector<char> source(bytes, 'v');
    std::vector<char> region(Region, 0);
    size_t at = 0;
    for (auto _ : state) {
        if (at + bytes > Region) at = 0;
        std::memcpy(region.data() + at, source.data(), bytes);
        benchmark::ClobberMemory();
        at += bytes;
    }
    const double frames = static_cast<double>(state.iterations());
    state.counters["frames_per_second"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["channels"] =
        benchmark::Counter(frames / FramesPerSecond, benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(frames * static_cast<double>(bytes)));
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // One socket and one thread per channel at the most.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    const Shape shapes[] = {{16384, 8}, {16384, 1}, {102400, 8}, {102400, 1}};
    const double fixed = EnvSeconds("DVRCORE_CHANNELS_FIXED", 0);
    for (const Shape shape : shapes) {
        int trials = 0;
        const int largest = fixed > 0 ? static_cast<int>(fixed) : LargestChannels(shape, &trials);
        std::fprintf(stderr, "channels %s: largest %d (%d trials)\n", ShapeName(shape).c_str(),
                     largest, trials);
        benchmark::RegisterBenchmark(
            ("CoreChannelsLargest/" + ShapeName(shape)).c_str(),
            [largest, trials, shape](benchmark::State& state) {
                for (auto _ : state) {
                }
                state.counters["channels"] = largest;
                state.counters["frames_per_second"] = largest * FramesPerSecond;
                state.counters["bandwidth_mib_s"] =
                    static_cast<double>(largest) * FramesPerSecond * shape.bytes / 1048576.0;
                state.counters["trials"] = trials;
                state.counters["at_cap"] = largest >= SearchCap ? 1 : 0;
            })
            ->Iterations(1)
            ->Repetitions(1);
        for (const int percent : {25, 50, 90}) {
            const int channels = std::max(1, largest * percent / 100);
            const std::string suffix = ShapeName(shape) + "/load:" + std::to_string(percent);
            const std::pair<const char*, Kind> kinds[] = {
                {"CoreChannels/", Kind::Core},
                {"BaselineChannelsHandoff/", Kind::Handoff},
                {"BaselineChannelsZeroMQ/", Kind::ZeroMQ}};
            for (const auto& [prefix, kind] : kinds) {
                benchmark::RegisterBenchmark(
                    (prefix + suffix).c_str(),
                    [kind = kind, shape, channels](benchmark::State& state) {
                        Outcome o;
                        for (auto _ : state) o = Steady(kind, shape, channels);
                        Report(state, o, channels);
                    })
                    ->Iterations(1)
                    ->Repetitions(1)
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
            }
        }
        if (shape.bytes == 102400 && shape.perThread == 8) {
            benchmark::RegisterBenchmark(
                ("CoreChannelsOverload/" + ShapeName(shape)).c_str(),
                [shape, largest](benchmark::State& state) { Overload(state, shape, largest); })
                ->Iterations(1)
                ->Repetitions(1)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RegisterBenchmark("BaselineMemcpy", BaselineMemcpy)
        ->Arg(16384)
        ->Arg(102400)
        ->ArgName("bytes")
        ->Repetitions(1)
        ->MinTime(0.5);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
