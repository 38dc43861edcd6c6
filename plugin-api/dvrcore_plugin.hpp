// dvrcore_plugin.hpp - an optional C++17 layer over dvrcore_plugin.h, header only.
//
// A plug-in is a class derived from dvrcore::Plugin that overrides the entries it
// needs; DVRCORE_PLUGIN(Class) exports the eight C entries for it:
//
//   class Counter : public dvrcore::Plugin {
//     public:
//       Counter() : Plugin(DVRCORE_IDENTITY(40, 0)) {}
//       int Open() override { Log(25, "open"); return 0; }
//   };
//   DVRCORE_PLUGIN(Counter)
//
// The object is made in Load, on the main thread, and destroyed when the core
// closes the library (not in Unload: event threads may still be in Read then).
// A second plug-in file that is a link to the same library is given that library
// again; its Load is refused with error EEXIST while the first object is loaded.
// Its threads and ownership rules are those of dvrcore_plugin.h; each virtual
// below names the thread it runs on. No exception crosses into the core: one
// that escapes an entry is logged at level 100 and the entry answers
// kEntryFailed (Load is then refused).
#ifndef DVRCORE_PLUGIN_HPP
#define DVRCORE_PLUGIN_HPP

#if defined(DVRCORE_PLUGIN_H) && !defined(DVRCORE_PLUGIN_LIBC)
#error "include dvrcore_plugin.hpp before dvrcore_plugin.h, or define DVRCORE_PLUGIN_LIBC first"
#endif
#ifndef DVRCORE_PLUGIN_LIBC
#define DVRCORE_PLUGIN_LIBC
#endif
#include "dvrcore_plugin.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>

namespace dvrcore {

// What an entry answers when an exception escaped it.
constexpr int32_t kEntryFailed = -1;

// A payload kept beyond the call that delivered it. It is given back to the core
// exactly once: by Reset, or when the handle is destroyed, also while an
// exception unwinds (a payload given back during its own call is simply not
// kept). Move-only; a moved-from handle holds nothing.
class KeptPayload {
  public:
    KeptPayload() noexcept = default;
    KeptPayload(const DvrcorePlugin& sender, void* data, int32_t length) noexcept
        : sender_(data != nullptr ? &sender : nullptr), data_(data), length_(length) {}
    KeptPayload(KeptPayload&& other) noexcept
        : sender_(other.sender_), data_(other.data_), length_(other.length_) {
        other.sender_ = nullptr;
        other.data_ = nullptr;
        other.length_ = 0;
    }
    KeptPayload& operator=(KeptPayload&& other) noexcept {
        if (this != &other) {
            Reset();
            sender_ = other.sender_;
            data_ = other.data_;
            length_ = other.length_;
            other.sender_ = nullptr;
            other.data_ = nullptr;
            other.length_ = 0;
        }
        return *this;
    }
    KeptPayload(const KeptPayload&) = delete;
    KeptPayload& operator=(const KeptPayload&) = delete;
    ~KeptPayload() { Reset(); }

    // Gives the payload back now; nothing happens when none is held.
    void Reset() noexcept {
        if (sender_ != nullptr) DvrcoreRelease(sender_, data_);
        sender_ = nullptr;
        data_ = nullptr;
        length_ = 0;
    }

    // The payload: read-only, shared with the other receivers, `length` bytes.
    const void* data() const noexcept { return data_; }
    int32_t length() const noexcept { return length_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }

  private:
    const DvrcorePlugin* sender_ = nullptr;
    void* data_ = nullptr;
    int32_t length_ = 0;
};

template <class T, std::unique_ptr<T>& instance_> class Host;

class Plugin {
  public:
    explicit Plugin(uint64_t systemID) noexcept { self_.providerID = systemID; }
    virtual ~Plugin() = default;
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // [main thread] Load: the identity is reported, and wantsWorker, wantsWrite
    // and wantsReader are set when the class overrides Work, Write or Read. Fill
    // the rest here: masks (DvrcoreSubscribe), logLevelDefault, error.
    virtual void Load(_LoadParmsOut& result) { (void)result; }
    // [main thread] The result is the "OpenCode" of the status document.
    virtual int Open() { return 0; }
    // [main thread] After it, Work and the reader's Read must return (Closing()
    // is already true). The result is the Close result's error.
    virtual int Close() { return 0; }
    // [main thread] Once Close and the worker and reader threads have ended.
    virtual int Unload() { return 0; }
    // [main thread] A queued event; event.data is the core's shared, read-only
    // copy, valid for the call unless kept (Keep). The result is the error.
    virtual int Write(const _WriteParmsIn& event, _WriteParmsOut& result) {
        (void)event;
        (void)result;
        return 0;
    }
    // [reader thread] once with no payload: a loop of the plug-in's own that must
    // return once Close was called (return at once when there is none);
    // [event thread] once per direct delivery, with a private copy of the payload.
    virtual int Read(const _ReadParmsIn& request) {
        (void)request;
        return 0;
    }
    // [I/O thread] A packet of the parent for this slot, its header and the
    // `length` bytes after it; valid only during the call, return quickly. The
    // result is the error.
    virtual int OnParentPacket(const _ParentPacketHeader& header, const unsigned char* body,
                               size_t length) {
        (void)header;
        (void)body;
        (void)length;
        return 0;
    }
    // [main thread] A configuration or status document: document.data holds
    // document.length bytes of XML, not NUL-terminated; keepable with Keep. The
    // result is the error.
    virtual int OnConfiguration(const _IoctlRequest& document, _IoctlParmsOut& result) {
        (void)document;
        (void)result;
        return 0;
    }
    // [worker thread] The worker's own loop; must return once Close was called.
    virtual void Work() {}

    uint64_t Id() const noexcept { return self_.providerID; }
    const DvrcorePlugin& Sender() const noexcept { return self_; }

    // Close was called: Work and the reader's Read end now.
    bool Closing() const noexcept { return closing_.load(); }
    // Waits up to `timeout` for Close; true once it was called.
    bool WaitForClose(std::chrono::nanoseconds timeout) const {
        std::unique_lock<std::mutex> lock(closeLock_);
        return closed_.wait_for(lock, timeout, [this] { return closing_.load(); });
    }

    // Typed senders, each for [any thread]; see the C helpers of the same name.
    DVRCORE_PRINTF(3, 4) void Log(int level, const char* format, ...) const noexcept {
        va_list args;
        va_start(args, format);
        DvrcoreLogV(&self_, level, format, args);
        va_end(args);
    }
    int32_t LogLevel() const noexcept { return DvrcoreLogLevel(&self_); }
    int32_t Send(_EventParmsIn& event) const noexcept { return DvrcoreSend(&self_, &event); }
    int32_t Send(uint64_t eventType, uint64_t flags, const void* data = nullptr,
                 int32_t length = 0) const noexcept {
        return DvrcoreSendEvent(&self_, eventType, flags, data, length);
    }
    int32_t SendFrame(uint64_t flags, const void* data, int32_t length, bool start) const noexcept {
        return DvrcoreSendFrame(&self_, flags, data, length, start ? 1 : 0);
    }
    int32_t SendToParent(uint32_t command, uint32_t reserved, const void* body,
                         size_t length) const noexcept {
        return DvrcoreSendToParent(&self_, command, reserved, body, length);
    }
    int32_t Release(void* payload) const noexcept { return DvrcoreRelease(&self_, payload); }

    // Keeps the payload of this call: sets keep in the result and hands back the
    // handle that gives it back. A call without payload keeps nothing.
    KeptPayload Keep(const _WriteParmsIn& event, _WriteParmsOut& result) const noexcept {
        result.keep = event.data != nullptr ? 1 : 0;
        return KeptPayload(self_, event.data, event.length);
    }
    KeptPayload Keep(const _IoctlRequest& document, _IoctlParmsOut& result) const noexcept {
        result.keep = document.data != nullptr ? 1 : 0;
        return KeptPayload(self_, document.data, document.length);
    }

  private:
    template <class T, std::unique_ptr<T>& instance_> friend class Host;

    void MarkClosing() {
        {
            std::lock_guard<std::mutex> lock(closeLock_);
            closing_.store(true);
        }
        closed_.notify_all();
    }

    DvrcorePlugin self_{};
    bool unloaded_ = false; // [main thread] after Unload: a new Load may replace it
    std::atomic<bool> closing_{false};
    mutable std::mutex closeLock_;
    mutable std::condition_variable closed_;
};

// The C entries of one plug-in class, with the object in `instance_`.
// DVRCORE_PLUGIN exports them. The object lives in a variable of the plug-in's
// own file rather than in a static member of this template: the compiler would
// make such a member a unique symbol, and a library holding one is never
// unmapped by the loader.
template <class T, std::unique_ptr<T>& instance_> class Host {
    static_assert(std::is_base_of<Plugin, T>::value,
                  "a plug-in class derives from dvrcore::Plugin");

  public:
    static int32_t Load(void* in, void* out) noexcept {
        const auto* load = static_cast<const _LoadParmsIn*>(in);
        auto* result = static_cast<_LoadParmsOut*>(out);
        // A second plug-in file that is a link to this library gets the library
        // already loaded, and its Load would replace the object the core is
        // still calling: refused while that object is loaded.
        if (instance_ != nullptr && !instance_->unloaded_) {
            result->error = EEXIST;
            return 0;
        }
        const int32_t answer = Guard("Load", [&] {
            instance_.reset(new T());
            Plugin& plugin = *instance_;
            const int32_t loaded = DvrcoreLoad(&plugin.self_, load, result, plugin.Id());
            result->wantsWorker = kOverridesWork ? 1 : 0;
            result->wantsWrite = kOverridesWrite ? 1 : 0;
            result->wantsReader = kOverridesRead ? 1 : 0;
            plugin.Load(*result);
            return loaded;
        });
        if (answer == kEntryFailed) result->error = 1;
        return answer;
    }
    static int32_t Unload(void*, void* out) noexcept {
        return Guard("Unload", [&] {
            static_cast<_UnloadParmsOut*>(out)->error = instance_->Unload();
            instance_->unloaded_ = true;
            return 0;
        });
    }
    static int32_t Open(void*, void*) noexcept {
        return Guard("Open", [&] { return static_cast<int32_t>(instance_->Open()); });
    }
    static int32_t Close(void*, void* out) noexcept {
        return Guard("Close", [&] {
            instance_->MarkClosing();
            static_cast<_CloseParmsOut*>(out)->error = instance_->Close();
            return 0;
        });
    }
    static int32_t Read(void* in, void*) noexcept {
        return Guard("Read", [&] {
            return static_cast<int32_t>(instance_->Read(*static_cast<const _ReadParmsIn*>(in)));
        });
    }
    static int32_t Write(void* in, void* out) noexcept {
        return Guard("Write", [&] {
            auto* result = static_cast<_WriteParmsOut*>(out);
            result->error = instance_->Write(*static_cast<const _WriteParmsIn*>(in), *result);
            return 0;
        });
    }
    static int32_t Seek(void*, void*) noexcept { return 0; } // never called
    static int32_t Ioctl(void* in, void* out) noexcept {
        const auto* request = static_cast<const _IoctlParmsIn*>(in);
        auto* result = static_cast<_IoctlParmsOut*>(out);
        switch (request->code) {
        case IOCTL_WORKER:
            return Guard("Work", [&] {
                instance_->Work();
                return 0;
            });
        case IOCTL_UPDATE_CONFIG:
            return Guard("OnConfiguration", [&] {
                result->error = instance_->OnConfiguration(request->request, *result);
                return 0;
            });
        case IOCTL_IPC:
            return Guard("OnParentPacket", [&] {
                result->error = ParentPacket(request->request);
                return 0;
            });
        default:
            result->error = EINVAL;
            return 0;
        }
    }

  private:
    // Runs one entry; an exception that escapes it is logged and answered.
    template <class Body> static int32_t Guard(const char* entry, Body&& body) noexcept {
        try {
            if (!instance_ && std::strcmp(entry, "Load") != 0) return kEntryFailed;
            return body();
        } catch (const std::exception& e) {
            if (instance_) instance_->Log(100, "exception out of %s: %s", entry, e.what());
        } catch (...) {
            if (instance_) instance_->Log(100, "exception out of %s", entry);
        }
        return kEntryFailed;
    }

    // A packet that holds at least its header goes to OnParentPacket.
    static int ParentPacket(const _IoctlRequest& request) {
        _ParentPacketHeader header;
        if (request.data == nullptr || request.length < static_cast<int32_t>(sizeof header))
            return EINVAL;
        std::memcpy(&header, request.data, sizeof header);
        const auto* packet = static_cast<const unsigned char*>(request.data);
        return instance_->OnParentPacket(header, packet + sizeof header,
                                         static_cast<size_t>(request.length) - sizeof header);
    }

    // The delivery paths follow from what the class overrides.
    static constexpr bool kOverridesWork =
        !std::is_same<decltype(&T::Work), void (Plugin::*)()>::value;
    static constexpr bool kOverridesWrite =
        !std::is_same<decltype(&T::Write),
                      int (Plugin::*)(const _WriteParmsIn&, _WriteParmsOut&)>::value;
    static constexpr bool kOverridesRead =
        !std::is_same<decltype(&T::Read), int (Plugin::*)(const _ReadParmsIn&)>::value;
};

} // namespace dvrcore

// Exports the eight entries of dvrcore_plugin.h for a class derived from
// dvrcore::Plugin with a default constructor. Once per plug-in library.
#define DVRCORE_PLUGIN(Class)                                                                      \
    namespace {                                                                                    \
    std::unique_ptr<Class> dvrcorePluginInstance;                                                  \
    using DvrcorePluginHost = ::dvrcore::Host<Class, dvrcorePluginInstance>;                       \
    }                                                                                              \
    DVRCORE_EXPORT int32_t Load(void* in, void* out) {                                             \
        return DvrcorePluginHost::Load(in, out);                                                   \
    }                                                                                              \
    DVRCORE_EXPORT int32_t Unload(void* in, void* out) {                                           \
        return DvrcorePluginHost::Unload(in, out);                                                 \
    }                                                                                              \
    DVRCORE_EXPORT int32_t Open(void* in, void* out) {                                             \
        return DvrcorePluginHost::Open(in, out);                                                   \
    }                                                                                              \
    DVRCORE_EXPORT int32_t Close(void* in, void* out) {                                            \
        return DvrcorePluginHost::Close(in, out);                                                  \
    }                                                                                              \
    DVRCORE_EXPORT int32_t Read(void* in, void* out) {                                             \
        return DvrcorePluginHost::Read(in, out);                                                   \
    }                                                                                              \
    DVRCORE_EXPORT int32_t Write(void* in, void* out) {                                            \
        return DvrcorePluginHost::Write(in, out);                                                  \
    }                                                                                              \
    DVRCORE_EXPORT int32_t Seek(void* in, void* out) {                                             \
        return DvrcorePluginHost::Seek(in, out);                                                   \
    }                                                                                              \
    DVRCORE_EXPORT int32_t IOCTL(void* in, void* out) {                                            \
        return DvrcorePluginHost::Ioctl(in, out);                                                  \
    }

#endif // DVRCORE_PLUGIN_HPP
