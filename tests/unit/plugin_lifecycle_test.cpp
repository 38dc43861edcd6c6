// Open, Close and Unload of listed plug-ins whose entries are test functions.
#include <gtest/gtest.h>

#include <ostream>

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin_test_core.h"

namespace {

using plugin_test::LoggedLine;
using plugin_test::PluginTestCore;

// Calls in the order they came, as "<entry> <plug-in>".
std::mutex callsMutex;
// Guarded by callsMutex, since reader and worker threads add to it as well as the test thread.
std::vector<std::string> calls;

void Note(const std::string& call) {
    std::lock_guard<std::mutex> lock(callsMutex);
    calls.push_back(call);
}

std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(callsMutex);
    return calls;
}

// Each entry learns which plug-in it is from a slot number; the answers it gives
// are set per slot.
struct Answers {
    int32_t open = 0;
    int32_t close = 0;
    int32_t closeError = 0;
    int32_t unload = 0;
    int32_t unloadError = 0;
    int64_t openTakesNs = 0;
};
std::array<Answers, 8> answers;
// Raw copies of the records last handed to an entry. All slots share them, so they show the most
// recent call.
std::array<unsigned char, 24> openIn, openOut, closeIn, closeOut, unloadIn, unloadOut;

// An entry gets no argument that names its plug-in, so the slot is a template argument and each
// slot has its own function.
template <int N> int32_t Open(void* in, void* out) {
    std::memcpy(openIn.data(), in, 24);
    std::memcpy(openOut.data(), out, 16);
    Note("Open " + std::to_string(N));
    PluginTestCore::Advance(answers[N].openTakesNs);
    return answers[N].open;
}
template <int N> int32_t Close(void* in, void* out) {
    std::memcpy(closeIn.data(), in, 12);
    // Copied before error is filled in below, so closeOut shows the record as the core prepared
    // it.
    std::memcpy(closeOut.data(), out, 12);
    Note("Close " + std::to_string(N));
    static_cast<_CloseParmsOut*>(out)->error = answers[N].closeError;
    return answers[N].close;
}
template <int N> int32_t Unload(void* in, void* out) {
    std::memcpy(unloadIn.data(), in, 8);
    std::memcpy(unloadOut.data(), out, 12);
    Note("Unload " + std::to_string(N));
    static_cast<_UnloadParmsOut*>(out)->error = answers[N].unloadError;
    return answers[N].unload;
}

// Thread entries that return only after Close of plug-in 0, one of them late.
std::mutex closedMutex;
std::condition_variable closedChanged;
bool closed = false;

// The predicate covers a Close that came before the wait as well as false wake-ups. The ten
// seconds keep a lost Close from hanging the run. The delay comes after the lock is dropped, so
// one late thread does not hold up the other.
void AwaitClosed(int lateMs) {
    {
        std::unique_lock<std::mutex> lock(closedMutex);
        closedChanged.wait_for(lock, std::chrono::seconds(10), [] { return closed; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(lateMs));
}
int lateReaderMs = 0;
int lateWorkerMs = 0;
int32_t CloseAndRelease(void*, void*) {
    // Noted before closed is set, so "Close 0" comes ahead of both threads' notes.
    Note("Close 0");
    {
        // Set under the mutex; otherwise a thread that has just seen false could miss the notify
        // and wait out its time limit.
        std::lock_guard<std::mutex> lock(closedMutex);
        closed = true;
    }
    closedChanged.notify_all();
    return 0;
}
int32_t BlockedRead(void*, void*) {
    AwaitClosed(lateReaderMs);
    Note("reader returns");
    return 0;
}
int32_t BlockedWorker(void*, void*) {
    AwaitClosed(lateWorkerMs);
    Note("worker returns");
    return 0;
}

using Entry = DvrcorePluginEntry;
constexpr std::array<Entry, 4> opens{Open<0>, Open<1>, Open<2>, Open<3>};
constexpr std::array<Entry, 4> closes{Close<0>, Close<1>, Close<2>, Close<3>};
constexpr std::array<Entry, 4> unloads{Unload<0>, Unload<1>, Unload<2>, Unload<3>};

class PluginLifecycle : public ::testing::Test {
  protected:
    // The answers and flags are file-wide, so what one test set would otherwise reach the next.
    void SetUp() override {
        calls.clear();
        answers.fill(Answers{});
        closed = false;
        lateReaderMs = lateWorkerMs = 0;
    }
    void TearDown() override {
        {
            // A test that stopped before ClosePlugins may leave threads waiting; this lets them
            // return before the unload. After a test that unloaded already, the list is empty and
            // the call does nothing.
            std::lock_guard<std::mutex> lock(closedMutex);
            closed = true;
        }
        closedChanged.notify_all();
        core.UnloadPlugins();
    }

    // A listed plug-in of slot n with the given shut-down key.
    PLUGININFO& Add(int n, uint64_t key = 0) {
        PLUGININFO plugin;
        plugin.Filename = "p" + std::to_string(n) + ".so";
        plugin.Open = opens[n];
        plugin.Close = closes[n];
        plugin.Unload = unloads[n];
        plugin.loadResult.systemID = 0x00100000u + (static_cast<uint64_t>(n) << 16);
        // ClosePlugins orders by this mask, largest first.
        plugin.loadResult.subscriptionMasks[5] = key;
        core.plugins.push_back(std::move(plugin));
        // Callers finish with this reference before they add another plug-in, as a growing list
        // may move its elements.
        return core.plugins.back();
    }

    PluginTestCore core;
};

TEST_F(PluginLifecycle, EmptyListDoesNothing) {
    EXPECT_TRUE(core.OpenPlugins());
    EXPECT_TRUE(core.ClosePlugins());
    EXPECT_TRUE(core.UnloadPlugins());
    EXPECT_TRUE(core.plugins.empty());
    EXPECT_TRUE(core.shutdownOrder.empty());
    EXPECT_TRUE(core.CoreLines().empty());
}

TEST_F(PluginLifecycle, OpensInListOrderAndRecordsCodeAndTime) {
    Add(0, 5);
    Add(1, 1);
    Add(2, 9);
    answers[1].open = 5;
    // Time is cut, not rounded: 2,999,999 ns is recorded as 2 ms. The failing codes 5 and -3
    // neither stop the loop nor make OpenPlugins return false.
    answers[1].openTakesNs = 2'999'999;
    answers[2].open = -3;
    answers[2].openTakesNs = 4'000'000;
    EXPECT_TRUE(core.OpenPlugins());
    EXPECT_EQ(Calls(), (std::vector<std::string>{"Open 0", "Open 1", "Open 2"}));
    EXPECT_EQ(core.plugins[0].openCode, 0);
    EXPECT_EQ(core.plugins[0].openTimeMs, 0);
    EXPECT_EQ(core.plugins[1].openCode, 5);
    EXPECT_EQ(core.plugins[1].openTimeMs, 2);
    EXPECT_EQ(core.plugins[2].openCode, -3);
    EXPECT_EQ(core.plugins[2].openTimeMs, 4);
    EXPECT_TRUE(core.CoreLines().empty()); // a failed Open is not logged

    // The record is compared whole, so the bytes not set here must be zero. Of the result only the
    // 16 bytes that Open copied are compared.
    std::array<unsigned char, 24> in{};
    in[0] = 24;
    in[4] = 1;
    std::array<unsigned char, 24> out{};
    out[0] = 16;
    out[4] = 1;
    EXPECT_EQ(openIn, in);
    EXPECT_EQ(std::memcmp(openOut.data(), out.data(), 16), 0);
}

struct OrderCase {
    friend std::ostream& operator<<(std::ostream& out, const OrderCase& c) { return out << c.name; }
    const char* name;
    std::vector<uint64_t> keys;      // shut-down key of plug-ins 0, 1, ... in list order
    std::vector<std::string> closes; // expected order
};

class ShutdownOrder : public PluginLifecycle, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ShutdownOrder, ClosesAndUnloadsLargestKeyFirstWithoutMovingTheList) {
    const OrderCase& c = GetParam();
    for (size_t i = 0; i < c.keys.size(); ++i) Add(static_cast<int>(i), c.keys[i]);
    EXPECT_TRUE(core.ClosePlugins());
    std::vector<std::string> expectedCloses, expectedUnloads;
    for (const std::string& n : c.closes) {
        expectedCloses.push_back("Close " + n);
        expectedUnloads.push_back("Unload " + n);
    }
    EXPECT_EQ(Calls(), expectedCloses);
    // The list other threads walk stays in load order.
    for (size_t i = 0; i < c.keys.size(); ++i) {
        EXPECT_EQ(core.plugins[i].Filename, "p" + std::to_string(i) + ".so");
    }
    // Cleared so that the next check sees Unload calls alone; they must follow the order
    // ClosePlugins set.
    calls.clear();
    EXPECT_TRUE(core.UnloadPlugins());
    EXPECT_EQ(Calls(), expectedUnloads);
    EXPECT_TRUE(core.plugins.empty());
    EXPECT_TRUE(core.shutdownOrder.empty());
    EXPECT_TRUE(core.CoreLines().empty());
}

// The highest bit of 64. A signed comparison would take it as negative and close it last.
constexpr uint64_t Top = 0x8000000000000000u;

// Equal keys stay in list order, so the sort has to be stable: keys 3, 7, 3, 7 give 1 and 3 first,
// then 0 and 2.
INSTANTIATE_TEST_SUITE_P(
    Keys, ShutdownOrder,
    ::testing::Values(OrderCase{"OneSixteenTop", {1, 16, Top}, {"2", "1", "0"}},
                      OrderCase{"ZeroLast", {0, 1, 16, Top}, {"3", "2", "1", "0"}},
                      OrderCase{"TopBitIsLargest", {Top, 0x7FFFFFFFFFFFFFFFu, 1}, {"0", "1", "2"}},
                      OrderCase{"EqualKeysKeepListOrder", {3, 7, 3, 7}, {"1", "3", "0", "2"}},
                      OrderCase{"AllZero", {0, 0, 0}, {"0", "1", "2"}},
                      OrderCase{"Single", {42}, {"0"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(PluginLifecycle, CloseAndUnloadRecordsAreBuiltAsAgreed) {
    Add(0);
    core.ClosePlugins();
    core.UnloadPlugins();
    const std::array<unsigned char, 12> close{12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(closeIn.data(), close.data(), 12), 0);
    EXPECT_EQ(std::memcmp(closeOut.data(), close.data(), 12), 0);
    const std::array<unsigned char, 12> unloadIn8{8, 0, 0, 0, 1, 0, 0, 0};
    const std::array<unsigned char, 12> unloadResult{12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(unloadIn.data(), unloadIn8.data(), 8), 0);
    EXPECT_EQ(std::memcmp(unloadOut.data(), unloadResult.data(), 12), 0);
}

struct FailureCase {
    friend std::ostream& operator<<(std::ostream& out, const FailureCase& c) {
        return out << c.name;
    }
    const char* name;
    int32_t result;
    int32_t error;
    bool logged;
};

class CloseUnloadFailures : public PluginLifecycle,
                            public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CloseUnloadFailures, AreLoggedAtLevelZeroAndChangeNothing) {
    const FailureCase& c = GetParam();
    // Key 2 puts slot 0 first. Slot 1 answers with success, so a log line for it would be a
    // failure, and its calls show that the shut-down goes on past slot 0.
    Add(0, 2);
    Add(1, 1);
    answers[0] = {
        .close = c.result, .closeError = c.error, .unload = c.result, .unloadError = c.error};
    core.ClosePlugins();
    core.UnloadPlugins();
    EXPECT_EQ(Calls(), (std::vector<std::string>{"Close 0", "Close 1", "Unload 0", "Unload 1"}));
    std::vector<LoggedLine> expected;
    if (c.logged) {
        // Either number being non-zero causes a line, and both are in it: result 2 with error 0
        // gives "plugin p0.so close returned 2 error 0".
        const std::string tail =
            " returned " + std::to_string(c.result) + " error " + std::to_string(c.error);
        expected.push_back({DVRCORE_PROVIDER_ID, 0, "plugin p0.so close" + tail});
        expected.push_back({DVRCORE_PROVIDER_ID, 0, "plugin p0.so unload" + tail});
    }
    EXPECT_EQ(core.CoreLines(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseUnloadFailures,
                         ::testing::Values(FailureCase{"Success", 0, 0, false},
                                           FailureCase{"ErrorOnly", 0, 3, true},
                                           FailureCase{"ResultOnly", 2, 0, true},
                                           FailureCase{"Both", -1, 5, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(PluginLifecycle, MissingEntriesAreLeftOut) {
    PLUGININFO& bare = Add(0, 5);
    bare.Open = bare.Close = bare.Unload = nullptr;
    Add(1, 1);
    // A plug-in whose Open failed is still closed and unloaded.
    answers[1].open = 4;
    core.OpenPlugins();
    core.ClosePlugins();
    core.UnloadPlugins();
    EXPECT_EQ(Calls(), (std::vector<std::string>{"Open 1", "Close 1", "Unload 1"}));
    EXPECT_TRUE(core.CoreLines().empty());
}

TEST_F(PluginLifecycle, UnloadWithoutCloseGoesInListOrder) {
    Add(0, 1);
    // Key 16 would go first after ClosePlugins. The order is worked out there, so without it
    // Unload follows the list.
    Add(1, 16);
    core.UnloadPlugins();
    EXPECT_EQ(Calls(), (std::vector<std::string>{"Unload 0", "Unload 1"}));
}

struct JoinCase {
    friend std::ostream& operator<<(std::ostream& out, const JoinCase& c) { return out << c.name; }
    const char* name;
    int lateReaderMs;
    int lateWorkerMs;
};

class ThreadJoins : public PluginLifecycle, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(ThreadJoins, BothThreadsEndBeforeUnload) {
    lateReaderMs = GetParam().lateReaderMs;
    lateWorkerMs = GetParam().lateWorkerMs;
    PLUGININFO& plugin = Add(0, 1);
    plugin.Close = CloseAndRelease;
    plugin.Read = BlockedRead;
    // The worker thread runs the IOCTL entry and the reader thread runs Read; both block until
    // Close.
    plugin.IOCTL = BlockedWorker;
    core.ProvideWorkerThread(plugin);
    core.StartAsyncReader(plugin);
    core.ClosePlugins();
    core.UnloadPlugins();
    const auto seen = Calls();
    // Stops here on a wrong count, since front and back of an empty vector are undefined. The two
    // thread notes may come in either order, so only the ends are checked: a thread not waited for
    // would leave its note after "Unload 0".
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen.front(), "Close 0");
    EXPECT_EQ(seen.back(), "Unload 0");
}

// The 150 ms make one thread end well after the other, so waiting for just one of them would let
// Unload come too early.
INSTANTIATE_TEST_SUITE_P(Timings, ThreadJoins,
                         ::testing::Values(JoinCase{"ReaderLate", 150, 0},
                                           JoinCase{"WorkerLate", 0, 150},
                                           JoinCase{"Together", 0, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
