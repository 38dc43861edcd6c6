/*
 * Forks a child that changes to the work directory, opens the library, looks up the entry names
 * and calls Load with the checker's own event entry. The child sends everything back as one
 * fixed-size Answer through a pipe and ends with _exit. The parent reads until the record is
 * whole, the pipe closes or the deadline passes, then reaps the child and copies the record into a
 * DryRun. A crash or hang of the plug-in thus costs the child, and shows in the parent as a record
 * that stayed short.
 */
#include "tools/checker/dvrcore_check_plugin_dry_run.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tools/checker/dvrcore_check_plugin_clock.h"

namespace check_plugin {

namespace {

// What the child sends back: plain bytes, since both ends are this program.
struct Answer {
    uint8_t opened;
    char loaderError[1024];
    uint8_t exports[kEntryCount];
    uint8_t loadCalled;
    int32_t result;
    _LoadParmsOut out;
    int64_t loadNs;
    int32_t threadsLeft;
    uint32_t eventsSent;
    uint32_t badCount;
    char bad[8][160];
};

// The child's event entry. Load may send from threads of its own as well.
std::mutex entryLock;
// Null until just before Load is called. Like the sender list below, it is reached from the
// plug-in's own threads, so entryLock guards it.
Answer* answer = nullptr;
uint64_t providers[8]; // senders named by the events, checked once Load has returned
unsigned providerCount = 0;

// Answers a level query with 0 and other events with OK, then counts the event and keeps a text
// for a malformed record while one of the 8 places is free.
int32_t DryRunEntry(_EventParmsIn* in, _EventParmsOut* out) {
    const bool query = in->eventType == EVENT_LOG && (in->flags & EVENT_FLAG_LOG_MESSAGE) == 0 &&
                       (in->flags & EVENT_FLAG_LEVEL_QUERY) != 0;
    std::lock_guard<std::mutex> lock(entryLock);
    // The threshold the real run gives the plug-in's slot.
    out->result = query ? 0 : EVENT_RESULT_OK;
    // A packet for the parent is the core's from the call on.
    if (in->eventType == EVENT_TO_PARENT) std::free(in->data);
    if (answer == nullptr) return 0;
    ++answer->eventsSent;
    if ((in->size != sizeof(_EventParmsIn) || in->version != 1) && answer->badCount < 8) {
        std::snprintf(answer->bad[answer->badCount++], sizeof answer->bad[0],
                      "an event of type 0x%llx with size %u and version %u (224 and 1 expected)",
                      static_cast<unsigned long long>(in->eventType), in->size, in->version);
    }
    // Direct deliveries (provider 0) and releases name no sender of their own.
    if (in->providerID != 0 && in->eventType != EVENT_RELEASE && providerCount < 8)
        providers[providerCount++] = in->providerID;
    return 0;
}

// Counts the entries of /proc/self/task, one per thread of the process; 0 when the directory
// cannot be opened.
int CountThreads() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    int count = 0;
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

// A write to a pipe may take fewer bytes than asked, so it goes on from where the last one
// stopped. On a real error it gives up, and the parent sees a short record.
void WriteAll(int fd, const void* bytes, size_t size) {
    const char* at = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t n = write(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += n;
        size -= static_cast<size_t>(n);
    }
}

[[noreturn]] void Child(const std::string& library, const std::string& workdir, int fd) {
    static Answer reply;
    std::memset(&reply, 0, sizeof reply);
    if (chdir(workdir.c_str()) != 0) _exit(126);
    // Taken before dlopen, so that threads started by the library's constructors count as left
    // running too.
    const int before = CountThreads();
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = dlerror();
        std::snprintf(reply.loaderError, sizeof reply.loaderError, "%s", error ? error : "");
        WriteAll(fd, &reply, sizeof reply);
        _exit(0);
    }
    reply.opened = 1;
    for (int i = 0; i < kEntryCount; ++i)
        reply.exports[i] = dlsym(handle, kEntryNames[i]) != nullptr;
    auto* load = reinterpret_cast<DvrcorePluginEntry>(dlsym(handle, "Load"));
    if (load != nullptr) {
        _LoadParmsIn in = DvrcoreLoadInit(&reply, DryRunEntry); // the address is opaque
        reply.out = DvrcoreLoadResultInit();
        {
            std::lock_guard<std::mutex> lock(entryLock);
            answer = &reply;
        }
        reply.loadCalled = 1;
        const int64_t started = MonotonicNs();
        reply.result = load(&in, &reply.out);
        reply.loadNs = MonotonicNs() - started;
        reply.threadsLeft = CountThreads() - before;
    }
    // Held until _exit, which runs no destructors: a plug-in thread that still sends events waits
    // here and cannot change the record while it is written.
    std::lock_guard<std::mutex> lock(entryLock);
    for (unsigned i = 0; i < providerCount && reply.badCount < 8; ++i) {
        // Compared only now because Load reports the systemID when it returns, while events may
        // arrive during the call.
        if (providers[i] == reply.out.systemID) continue;
        std::snprintf(reply.bad[reply.badCount++], sizeof reply.bad[0],
                      "an event with providerID 0x%llx, not its systemID",
                      static_cast<unsigned long long>(providers[i]));
    }
    WriteAll(fd, &reply, sizeof reply);
    // Threads the plug-in left running end with the child; nothing is unloaded.
    _exit(0);
}

} // namespace

bool DryRun::Exports(const char* name) const {
    for (int i = 0; i < kEntryCount; ++i) {
        if (std::strcmp(kEntryNames[i], name) == 0) return exports[i];
    }
    return false;
}

DryRun DryRunLoad(const std::string& library, const std::string& workdir) {
    DryRun run;
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) return run;
    const pid_t child = fork();
    if (child < 0) {
        close(channel[0]);
        close(channel[1]);
        return run;
    }
    if (child == 0) {
        close(channel[0]);
        Child(library, workdir, channel[1]);
    }
    // With the parent's copy of the write end open, read would not report end of file when the
    // child dies.
    close(channel[1]);

    Answer reply{};
    size_t received = 0;
    const int64_t deadline = MonotonicNs() + static_cast<int64_t>(kDryRunSeconds) * 1000000000;
    while (received < sizeof reply) {
        // One deadline covers the whole record, not each read. The rest is rounded down to
        // milliseconds, so under 1 ms left counts as timed out.
        const int64_t left = (deadline - MonotonicNs()) / 1000000;
        pollfd fd{channel[0], POLLIN, 0};
        if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) == 0) {
            run.timedOut = true;
            break;
        }
        const ssize_t n =
            read(channel[0], reinterpret_cast<char*>(&reply) + received, sizeof reply - received);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        received += static_cast<size_t>(n);
    }
    close(channel[0]);
    if (run.timedOut) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (received < sizeof reply) {
        // After a timeout the signal is the checker's own SIGKILL and says nothing about the
        // plug-in, so it is not kept.
        if (!run.timedOut && WIFSIGNALED(status)) run.signal = WTERMSIG(status);
        return run;
    }

    run.finished = true;
    run.opened = reply.opened != 0;
    run.loaderError = reply.loaderError;
    for (int i = 0; i < kEntryCount; ++i) run.exports[i] = reply.exports[i] != 0;
    run.loadCalled = reply.loadCalled != 0;
    run.result = reply.result;
    run.out = reply.out;
    run.loadNs = reply.loadNs;
    run.threadsLeft = reply.threadsLeft > 0 ? reply.threadsLeft : 0;
    run.eventsSent = reply.eventsSent;
    for (uint32_t i = 0; i < reply.badCount && i < 8; ++i) run.badEvents.emplace_back(reply.bad[i]);
    return run;
}

} // namespace check_plugin
