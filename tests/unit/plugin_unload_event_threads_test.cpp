// Unloading and the router's event threads: an unloaded plug-in receives no more
// direct deliveries, and closing a library waits only for the event threads
// inside that plug-in's Read, while the end of unloading waits for all of them.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <condition_variable>
#include <future>
#include <ostream>

#include "router_test_support.h"
#include "test_gate.h"

namespace router_test {
namespace {

using namespace std::chrono_literals;

// What happened, in order, on the unloading thread and the event threads.
class Journal {
  public:
    void Note(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    size_t Count(const std::string& line) {
        const auto lines = Lines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

Journal journal;
std::array<Gate, MaxFakePlugins> unloaded; // opened by plug-in n's Unload
std::array<std::function<void()>, MaxFakePlugins> unloadHooks;

template <size_t N> int32_t HookedUnload(void*, void*) {
    journal.Note("Unload " + std::to_string(N));
    if (unloadHooks[N]) unloadHooks[N]();
    unloaded[N].Open();
    return 0;
}
constexpr std::array<DvrcorePluginEntry, 4> hookedUnloads{HookedUnload<0>, HookedUnload<1>,
                                                          HookedUnload<2>, HookedUnload<3>};

// Bounds every wait of a Read for an Unload: long enough never to be reached
// when unloading works, short enough that a deadlock fails the test.
constexpr auto ReadLimit = 10s;

class UnloadEventThreads : public RouterTest {
  protected:
    void SetUp() override {
        RouterTest::SetUp();
        journal.Clear();
        for (Gate& gate : unloaded) gate.Reset();
        for (auto& hook : unloadHooks) hook = nullptr;
    }
    void TearDown() override {
        for (Gate& gate : unloaded) gate.Open();
        RouterTest::TearDown();
        for (auto& hook : unloadHooks) hook = nullptr;
    }

    // Plug-in `slot` receives the direct deliveries whose flags are 0 or bit `slot`.
    // Its library is the program's own handle: closing it only gives back a
    // reference.
    void AddReceiver(size_t slot, uint64_t systemID) {
        PLUGININFO& plugin = AddPlugin(
            *core, slot, {.systemID = systemID, .masks = uint64_t{1} << slot, .wantsReader = true});
        plugin.Unload = hookedUnloads[slot];
        plugin.library = dlopen(nullptr, RTLD_NOW);
        ASSERT_NE(plugin.library, nullptr);
    }

    // Unloads on a thread of its own, so that a deadlock shows as a time-out.
    // True when UnloadPlugins returned within the limit.
    bool Unload(std::chrono::seconds limit = 20s) {
        unloading = std::async(std::launch::async, [this] {
            core->UnloadPlugins();
            journal.Note("unloaded");
        });
        return unloading.wait_for(limit) == std::future_status::ready;
    }

    std::future<void> unloading;
};

struct WaitCase {
    friend std::ostream& operator<<(std::ostream& out, const WaitCase& c) { return out << c.name; }
    const char* name;
    bool firstResident;             // plug-in 0 has the identity whose library stays
    size_t reader;                  // the plug-in with an event thread in Read...
    size_t readReturnsAtUnloadOf;   // ...which returns only once this one is unloaded
    std::vector<std::string> order; // plug-ins 0 and 1 are unloaded in list order
};

class UnloadWaits : public UnloadEventThreads, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(UnloadWaits, OnlyForThePluginWhoseLibraryCloses) {
    const WaitCase& c = GetParam();
    AddReceiver(0, c.firstResident ? DVRCORE_RESIDENT_PLUGIN_ID : 0x00110000);
    AddReceiver(1, 0x00120000);
    const size_t until = c.readReturnsAtUnloadOf;
    fakePlugins[c.reader].read = [reader = c.reader, until](_ReadParmsIn*, _ReadParmsOut*) {
        if (!unloaded[until].Wait(ReadLimit)) journal.Note("Read timed out");
        journal.Note("Read " + std::to_string(reader) + " returns");
        return 0;
    };
    ASSERT_EQ(Send(*core, 0, EVENT_CLASS_1, uint64_t{1} << c.reader), EVENT_RESULT_OK);

    EXPECT_TRUE(Unload());
    EXPECT_EQ(journal.Lines(), c.order);
    EXPECT_TRUE(core->plugins.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, UnloadWaits,
                         ::testing::Values(
                             // The library is closed only after its own Read has returned, and that
                             // Read may wait for the Unload before it.
                             WaitCase{"ReadThatWaitsForItsOwnUnload",
                                      false,
                                      0,
                                      0,
                                      {"Unload 0", "Read 0 returns", "Unload 1", "unloaded"}},
                             // Unloading plug-in 0 does not wait for plug-in 1's event thread,
                             // which returns only at plug-in 1's Unload.
                             WaitCase{"LaterPluginsReadWaitsForItsUnload",
                                      false,
                                      1,
                                      1,
                                      {"Unload 0", "Unload 1", "Read 1 returns", "unloaded"}},
                             // The resident library is not closed, so nothing waits at its turn;
                             // the end of unloading still waits for its event thread.
                             WaitCase{"ResidentReadEndsAfterALaterUnload",
                                      true,
                                      0,
                                      1,
                                      {"Unload 0", "Unload 1", "Read 0 returns", "unloaded"}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(UnloadEventThreads, UnloadedPluginReceivesNoDirectDelivery) {
    for (size_t slot = 0; slot < 3; ++slot) {
        AddReceiver(slot, 0x00110000 + (slot << 16));
        fakePlugins[slot].read = [slot](_ReadParmsIn*, _ReadParmsOut*) {
            journal.Note("Read " + std::to_string(slot));
            std::this_thread::sleep_for(20ms); // still running when its sender goes on
            journal.Note("Read " + std::to_string(slot) + " returns");
            return 0;
        };
    }
    // Plug-ins 1 and 2 each send a delivery for everyone from their Unload, as a
    // thread they stop there would; flags 0 match every receiver.
    for (size_t slot = 1; slot < 3; ++slot) {
        unloadHooks[slot] = [this] {
            EXPECT_EQ(Send(*core, 0, EVENT_CLASS_1, 0), EVENT_RESULT_OK);
        };
    }

    ASSERT_TRUE(Unload());
    // Plug-in 0 was gone before either delivery; plug-in 1 only before the
    // second. A plug-in is still a receiver during its own Unload.
    EXPECT_EQ(journal.Count("Read 0"), 0u);
    EXPECT_EQ(journal.Count("Read 1"), 1u);
    EXPECT_EQ(journal.Count("Read 2"), 2u);
    // Every Read had returned when unloading ended.
    const auto lines = journal.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "unloaded");
    EXPECT_EQ(journal.Count("Read 1 returns"), 1u);
    EXPECT_EQ(journal.Count("Read 2 returns"), 2u);
    // The Read that plug-in 1's own delivery started ended before its library
    // was closed, so before plug-in 2's Unload.
    const auto at = [&lines](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    EXPECT_LT(at("Read 1 returns"), at("Unload 2"));
}

} // namespace
} // namespace router_test
