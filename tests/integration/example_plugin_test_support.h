// Drives one example plug-in library directly, as the core would: it is opened
// with dlopen from the build tree and talks to a fake event entry that records
// every event and answers as the test says.
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "dvrcore_plugin.h"

namespace example_test {

struct SentEvent {
    _EventParmsIn event;
    std::string payload; // a copy of data/length; empty for EVENT_RELEASE
};

// Stands in for the core's event entry; one at a time per process.
class FakeCore {
  public:
    FakeCore() { current = this; }
    ~FakeCore() { current = nullptr; }
    FakeCore(const FakeCore&) = delete;
    FakeCore& operator=(const FakeCore&) = delete;

    // The answer to each event other than a level query; 0 when unset.
    std::function<int32_t(const SentEvent&)> answer;
    int32_t threshold = 25; // the answer to level queries

    static int32_t Entry(_EventParmsIn* in, _EventParmsOut* out) {
        FakeCore* core = current;
        SentEvent sent{*in, {}};
        if (in->data != nullptr && in->length > 0 && in->eventType != EVENT_RELEASE)
            sent.payload.assign(static_cast<const char*>(in->data),
                                static_cast<size_t>(in->length));
        const bool query = in->eventType == EVENT_LOG &&
                           (in->flags & EVENT_FLAG_LOG_MESSAGE) == 0 &&
                           (in->flags & EVENT_FLAG_LEVEL_QUERY) != 0;
        std::lock_guard<std::mutex> lock(core->mutex_);
        out->result = query ? core->threshold : core->answer ? core->answer(sent) : 0;
        // A packet for the parent is the core's from the call on, sent or not.
        if (in->eventType == EVENT_TO_PARENT) std::free(in->data);
        core->events_.push_back(std::move(sent));
        core->changed_.notify_all();
        return 0;
    }

    std::vector<SentEvent> Events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

    bool WaitFor(const std::function<bool(const std::vector<SentEvent>&)>& done, int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return done(events_); });
    }

    // The text of every log line at `level` (any level when -1).
    std::vector<std::string> LogLines(int level = -1) const {
        std::vector<std::string> lines;
        for (const SentEvent& sent : Events()) {
            if (sent.event.eventType != EVENT_LOG ||
                (sent.event.flags & EVENT_FLAG_LOG_MESSAGE) == 0)
                continue;
            if (level >= 0 && sent.event.level != static_cast<uint64_t>(level)) continue;
            lines.emplace_back(sent.payload.c_str()); // the text ends at its NUL
        }
        return lines;
    }

    static inline FakeCore* current = nullptr;

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SentEvent> events_;
};

inline int CountContaining(const std::vector<std::string>& lines, const std::string& text) {
    int count = 0;
    for (const std::string& line : lines) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// One example library, opened as the core opens plug-ins.
class ExampleLibrary {
  public:
    explicit ExampleLibrary(const std::string& name)
        : path_(std::string(EXAMPLE_PLUGIN_DIR) + "/" + name + ".so"),
          handle_(dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~ExampleLibrary() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    ExampleLibrary(const ExampleLibrary&) = delete;
    ExampleLibrary& operator=(const ExampleLibrary&) = delete;

    bool Opened() const { return handle_ != nullptr; }
    std::string Error() const { return path_ + ": " + (handle_ ? "" : dlerror()); }

    DvrcorePluginEntry Entry(const char* name) const {
        return reinterpret_cast<DvrcorePluginEntry>(dlsym(handle_, name));
    }

    int32_t Load(_LoadParmsOut* result, DvrcoreEventEntry entry = &FakeCore::Entry) {
        _LoadParmsIn in{};
        in.size = sizeof in;
        in.version = 3;
        in.core = this;
        in.eventEntry = entry;
        *result = {};
        result->size = sizeof *result;
        result->version = 2;
        return Entry("Load")(&in, result);
    }

    // Open, Close and Unload, with the records the core builds.
    int32_t Open() {
        _OpenParmsIn in{};
        in.size = sizeof in;
        in.version = 1;
        _OpenParmsOut out{};
        out.size = sizeof out;
        out.version = 1;
        return Entry("Open")(&in, &out);
    }
    int32_t Close(int32_t* error = nullptr) {
        _CloseParmsIn in{};
        in.size = sizeof in;
        in.version = 1;
        _CloseParmsOut out{};
        out.size = sizeof out;
        out.version = 1;
        const int32_t result = Entry("Close")(&in, &out);
        if (error != nullptr) *error = out.error;
        return result;
    }
    int32_t Unload() {
        _UnloadParmsIn in{};
        in.size = sizeof in;
        in.version = 1;
        _UnloadParmsOut out{};
        out.size = sizeof out;
        out.version = 1;
        return Entry("Unload")(&in, &out);
    }

    int32_t Ioctl(uint32_t code, void* data, int32_t length, _IoctlParmsOut* out) {
        _IoctlParmsIn in{};
        in.size = sizeof in;
        in.version = 1;
        in.code = code;
        in.request.size = code == IOCTL_WORKER ? 8 : 24;
        in.request.version = 1;
        in.request.length = length;
        in.request.data = data;
        *out = {};
        out->size = sizeof *out;
        out->version = 1;
        out->code = code;
        out->result.size = sizeof out->result;
        out->result.version = 1;
        return Entry("IOCTL")(&in, out);
    }

    // The Write record carries bytes 8 to 223 of the event at offset 16.
    int32_t Write(const _EventParmsIn& event, _WriteParmsOut* out) {
        _WriteParmsIn in{};
        in.size = sizeof in;
        in.version = 1;
        in.mode = DVRCORE_WRITE_MODE;
        std::memcpy(reinterpret_cast<char*>(&in) + 16, reinterpret_cast<const char*>(&event) + 8,
                    sizeof event - 8);
        *out = {};
        out->size = sizeof *out;
        out->version = 1;
        return Entry("Write")(&in, out);
    }

  private:
    std::string path_;
    void* handle_;
};

// Runs the plug-in's IOCTL_WORKER call on a thread of its own, as the core does.
class Worker {
  public:
    explicit Worker(ExampleLibrary& library)
        : library_(library), done_(std::async(std::launch::async, [&library] {
              _IoctlParmsOut out;
              library.Ioctl(IOCTL_WORKER, nullptr, 0, &out);
          })) {}
    // Declare after the FakeCore and the library: a test that failed before its
    // Close still ends the worker before the library goes.
    ~Worker() {
        if (!Ended(0)) library_.Close();
        // A worker that outlives Close would hang the test: end it loudly.
        if (!Ended(10000)) {
            std::fputs("the worker did not return after Close\n", stderr);
            std::_Exit(1);
        }
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    bool Ended(int timeoutMs) {
        return done_.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
    }

  private:
    ExampleLibrary& library_;
    std::future<void> done_;
};

inline _EventParmsIn MakeEvent(uint64_t providerID, uint64_t eventType, uint64_t flags,
                               const std::string& payload) {
    _EventParmsIn event{};
    event.size = sizeof event;
    event.version = 1;
    event.length = static_cast<int32_t>(payload.size());
    event.data = payload.empty() ? nullptr : const_cast<char*>(payload.data());
    event.providerID = providerID;
    event.eventType = eventType;
    event.flags = flags;
    return event;
}

} // namespace example_test
