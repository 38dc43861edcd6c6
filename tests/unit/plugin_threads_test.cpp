// The worker and reader threads: the one call each makes, when they are started
// and what happens when none can be.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "plugin_test_core.h"
#include "plugins/plugin_loading.h"

namespace {

using plugin_test::LoggedLine;
using plugin_test::PluginTestCore;
using plugin_test::Record;

// What one entry saw: both records as bytes, and the calling thread.
struct SeenCall {
    // Guards the members below, which entries write on worker and reader threads while the test
    // reads them on its own.
    std::mutex mutex;
    // Serves two events, a new call and the release. Waiters therefore test a predicate, and the
    // signals use notify_all so that the right one wakes.
    std::condition_variable changed;
    int calls = 0;
    // Larger than the records copied into it. The tail stays zero, which lets whole arrays be
    // compared with the result of Bytes.
    std::array<unsigned char, 64> in{};
    std::array<unsigned char, 64> out{};
    std::thread::id thread;
    bool release = false; // lets a blocked call return
};

// At namespace scope because entries are plain functions and get no pointer to the fixture.
SeenCall seen;

// Copies both records as they arrived and counts the call in one locked step, so a test that sees
// the count also sees the matching bytes. The sizes must not exceed 64, as memcpy does not check
// them.
void Note(void* in, size_t inSize, void* out, size_t outSize) {
    std::lock_guard<std::mutex> lock(seen.mutex);
    ++seen.calls;
    std::memcpy(seen.in.data(), in, inSize);
    std::memcpy(seen.out.data(), out, outSize);
    seen.thread = std::this_thread::get_id();
    seen.changed.notify_all();
}

int32_t RecordingIoctl(void* in, void* out) {
    Note(in, sizeof(_IoctlParmsIn), out, sizeof(_IoctlParmsOut));
    return 9; // ignored
}

int32_t RecordingRead(void* in, void* out) {
    Note(in, sizeof(_ReadParmsIn), out, sizeof(_ReadParmsOut));
    return -4; // ignored
}

// Stays inside the call until the test releases it.
int32_t BlockingIoctl(void* in, void* out) {
    // Note locks and unlocks the mutex itself, so it must finish before the lock below; std::mutex
    // cannot be locked twice by one thread.
    Note(in, sizeof(_IoctlParmsIn), out, sizeof(_IoctlParmsOut));
    std::unique_lock<std::mutex> lock(seen.mutex);
    // Waiting gives up the mutex, so the test can read the count and set release meanwhile. If
    // release is already set, the call returns at once.
    seen.changed.wait(lock, [] { return seen.release; });
    return 0;
}

// wantsWorker makes the core start a worker during the load, so records using this entry also need
// an IOCTL for it to call.
int32_t LoadWithWorker(void*, void* out) {
    auto* result = static_cast<_LoadParmsOut*>(out);
    result->systemID = 0x00310000;
    result->wantsWorker = 1;
    return 0;
}

int32_t LoadOther(void*, void* out) {
    // wantsWorker keeps the zero it arrived with, so this plug-in gets no worker.
    static_cast<_LoadParmsOut*>(out)->systemID = 0x00320000;
    return 0;
}

// Gives up after 10 seconds and returns false, so a thread that did not start fails the test
// instead of hanging it.
bool WaitForCalls(int count) {
    std::unique_lock<std::mutex> lock(seen.mutex);
    return seen.changed.wait_for(lock, std::chrono::seconds(10),
                                 [count] { return seen.calls >= count; });
}

// Brings an expected record into the same zero-padded form that Note stores. It too relies on the
// record fitting into 64 bytes.
template <typename T> std::array<unsigned char, 64> Bytes(const T& record) {
    std::array<unsigned char, 64> bytes{};
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

class PluginThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        std::lock_guard<std::mutex> lock(seen.mutex);
        seen.calls = 0;
        seen.in.fill(0);
        seen.out.fill(0);
        seen.release = false;
    }
    // Release comes before unloading: UnloadPlugins joins the threads, and a worker still inside
    // BlockingIoctl would keep that join waiting forever.
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(seen.mutex);
            seen.release = true;
        }
        seen.changed.notify_all();
        core.UnloadPlugins();
    }
    PluginTestCore core;
};

TEST_F(PluginThreads, WorkerMakesOneWorkerRequestOnItsOwnThread) {
    // This record stays outside core.plugins, so the core will not join its thread. The test has
    // to, because destroying a joinable std::thread ends the program.
    PLUGININFO plugin = Record("cam.so", nullptr);
    plugin.IOCTL = RecordingIoctl;
    core.ProvideWorkerThread(plugin);
    ASSERT_TRUE(plugin.workerThread.joinable());
    EXPECT_FALSE(plugin.readerThread.joinable());
    // After the join no further call can come from this thread, so the count of 1 checked below is
    // final.
    plugin.workerThread.join();

    // Fields not set here are expected to be zero, since the comparison runs over the whole
    // record.
    _IoctlParmsIn in{};
    in.size = 40;
    in.version = 1;
    in.code = IOCTL_WORKER;
    in.request.size = 8;
    in.request.version = 1;
    _IoctlParmsOut out{};
    out.size = 28;
    out.version = 1;
    out.code = IOCTL_WORKER;
    out.result.size = 8;
    out.result.version = 1;
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.in, Bytes(in));
    EXPECT_EQ(seen.out, Bytes(out));
    // The entry must not have run on the thread that called ProvideWorkerThread.
    EXPECT_NE(seen.thread, std::this_thread::get_id());
    EXPECT_TRUE(core.CoreLines().empty()); // the result is not looked at
}

// The reader's counterpart of the worker test: same steps, but through Read, whose result of -4
// must leave no log line either.
TEST_F(PluginThreads, ReaderMakesOneEmptyReadOnItsOwnThread) {
    PLUGININFO plugin = Record("cam.so", nullptr);
    plugin.Read = RecordingRead;
    core.StartAsyncReader(plugin);
    ASSERT_TRUE(plugin.readerThread.joinable());
    EXPECT_FALSE(plugin.workerThread.joinable());
    plugin.readerThread.join();

    _ReadParmsIn in{};
    in.size = 40;
    in.version = 1;
    in.mode = 1;
    _ReadParmsOut out{};
    out.size = 32;
    out.version = 1;
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.in, Bytes(in));
    EXPECT_EQ(seen.out, Bytes(out));
    EXPECT_NE(seen.thread, std::this_thread::get_id());
    EXPECT_TRUE(core.CoreLines().empty());
}

TEST_F(PluginThreads, NoThreadWithoutTheEntryItWouldCall) {
    PLUGININFO plugin = Record("cam.so", nullptr);
    plugin.Read = RecordingRead; // not what a worker calls
    plugin.IOCTL = nullptr;
    core.ProvideWorkerThread(plugin);
    EXPECT_FALSE(plugin.workerThread.joinable());
    plugin.Read = nullptr;
    plugin.IOCTL = RecordingIoctl; // not what a reader calls
    core.StartAsyncReader(plugin);
    EXPECT_FALSE(plugin.readerThread.joinable());
    // Can be read without the lock because no thread was started.
    EXPECT_EQ(seen.calls, 0);
    EXPECT_TRUE(core.CoreLines().empty());
}

TEST_F(PluginThreads, AFilledSlotIsNotFilledTwice) {
    PLUGININFO plugin = Record("cam.so", nullptr);
    plugin.IOCTL = BlockingIoctl;
    core.ProvideWorkerThread(plugin);
    // Makes sure the first worker is inside its call, so the second request meets a slot that is
    // really in use.
    ASSERT_TRUE(WaitForCalls(1));
    // Must leave the handle alone: assigning a new thread over a joinable std::thread ends the
    // program.
    core.ProvideWorkerThread(plugin);
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        seen.release = true;
    }
    seen.changed.notify_all();
    plugin.workerThread.join();
    EXPECT_EQ(seen.calls, 1);
}

TEST_F(PluginThreads, WorkerRunsWhileLaterPluginsLoad) {
    PLUGININFO first = Record("first.so", LoadWithWorker);
    first.IOCTL = BlockingIoctl;
    ASSERT_TRUE(LoadBoundPlugin(core, std::move(first)));
    ASSERT_TRUE(WaitForCalls(1)); // inside its worker request, not yet released
    // Has to return while the first worker is blocked; a load that waited for running workers
    // would hang here.
    ASSERT_TRUE(LoadBoundPlugin(core, Record("second.so", LoadOther)));
    ASSERT_EQ(core.plugins.size(), 2u);
    EXPECT_TRUE(core.plugins[0].workerThread.joinable());
    EXPECT_FALSE(core.plugins[1].workerThread.joinable());
    std::lock_guard<std::mutex> lock(seen.mutex);
    // Shows that the second load did not depend on the worker finishing. TearDown releases it
    // later, once this lock has gone out of scope.
    EXPECT_FALSE(seen.release);
    EXPECT_EQ(seen.calls, 1);
}

TEST_F(PluginThreads, ReaderAndWorkerThreadsAreJoinedBeforeUnload) {
    PLUGININFO plugin = Record("cam.so", LoadWithWorker);
    plugin.IOCTL = BlockingIoctl;
    plugin.Read = RecordingRead;
    ASSERT_TRUE(LoadBoundPlugin(core, std::move(plugin)));
    // Uses the listed record, because the local one was moved from and no longer owns the
    // plug-in's state.
    core.StartAsyncReader(core.plugins[0]);
    // One call is the worker's, still blocked, and the other is the reader's. Both threads have
    // thus been running before the unload begins.
    ASSERT_TRUE(WaitForCalls(2));
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        seen.release = true;
    }
    seen.changed.notify_all();
    EXPECT_TRUE(core.UnloadPlugins());
    EXPECT_TRUE(core.plugins.empty());
}

// A child process that runs as a user who may not start another thread.
int RunWithoutThreads(void (*body)(PluginTestCore&)) {
    // Changing user and lowering the limit cannot be undone by the process, so this happens in a
    // child. Its exit code carries the outcome: 0 for success, 90 for a failed setup, higher codes
    // from the body.
    const pid_t child = fork();
    if (child == 0) {
        const rlimit none{0, 0};
        // The group goes first, because after setuid the process lacks the right to change it. The
        // user must change as well, since Linux does not apply RLIMIT_NPROC to root.
        if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &none) != 0)
            _exit(90);
        PluginTestCore core;
        body(core);
        // _exit skips the exit handlers and buffers copied from the parent, and keeps the child
        // from returning into the test runner.
        _exit(0);
    }
    int status = 0;
    // 1000 polls of 10 ms bound the wait to about 10 seconds.
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(child, &status, WNOHANG) == child) {
            // Death by a signal maps above the exit codes used here: SIGABRT, number 6, gives 134.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
}

// Reports by exit code, because a gtest failure recorded in the child would not reach the parent's
// results.
void ExpectRefusedThread(PluginTestCore& core, bool worker) {
    PLUGININFO plugin = Record("Cam.so", nullptr);
    plugin.IOCTL = RecordingIoctl;
    plugin.Read = RecordingRead;
    if (worker) {
        core.ProvideWorkerThread(plugin);
    } else {
        core.StartAsyncReader(plugin);
    }
    if (plugin.workerThread.joinable() || plugin.readerThread.joinable()) _exit(91);
    const auto lines = core.CoreLines();
    const std::string expected = std::string("plugin Cam.so ") + (worker ? "worker" : "reader") +
                                 " thread could not be started: ";
    if (lines.size() != 1) _exit(92);
    if (lines[0].level != 100) _exit(93);
    // The system's own error text follows the prefix and may vary, so just the beginning is
    // compared; rfind from position 0 is a starts-with test.
    if (lines[0].text.rfind(expected, 0) != 0) _exit(94);
}

TEST(PluginThreadRefused, WorkerThatCannotStartIsLoggedAndLeftOut) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to change user";
    EXPECT_EQ(RunWithoutThreads([](PluginTestCore& core) { ExpectRefusedThread(core, true); }), 0);
}

TEST(PluginThreadRefused, ReaderThatCannotStartIsLoggedAndLeftOut) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to change user";
    EXPECT_EQ(RunWithoutThreads([](PluginTestCore& core) { ExpectRefusedThread(core, false); }), 0);
}

// Failing to start the worker does not fail the load: the plug-in is listed and named, merely
// without a thread, and can be unloaded with its slot empty.
TEST(PluginThreadRefused, PluginWhoseWorkerCannotStartStaysListed) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to change user";
    EXPECT_EQ(RunWithoutThreads([](PluginTestCore& core) {
                  PLUGININFO plugin = Record("cam.so", LoadWithWorker);
                  plugin.IOCTL = RecordingIoctl;
                  if (!LoadBoundPlugin(core, std::move(plugin))) _exit(95);
                  if (core.plugins.size() != 1 || core.plugins[0].workerThread.joinable())
                      _exit(96);
                  if (core.ProviderName(0x00310000) != "cam") _exit(97);
                  core.UnloadPlugins();
              }),
              0);
}

} // namespace
