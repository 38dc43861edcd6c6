// Loading one plug-in whose entries are test functions: the Load call, the checks
// that refuse a plug-in, default log levels, names and the place in the list.
#include <gtest/gtest.h>

#include <ostream>

#include <array>
#include <cstring>
#include <deque>

#include "plugin_test_core.h"
#include "plugins/plugin_loading.h"

namespace {

using plugin_test::LoggedLine;
using plugin_test::PluginTestCore;
using plugin_test::Record;

// What the next Load calls report, one entry per call.
struct LoadAnswer {
    // Returned by the entry itself, while error travels in the result record; the LoadFails and
    // LoadSetsError cases show that a non-zero value in either one refuses the plug-in.
    int32_t result = 0;
    uint64_t systemID = 0;
    int32_t error = 0;
    int32_t logLevelDefault = 0;
    uint8_t wantsWorker = 0;
    int64_t takesNs = 0;
};

// First in, first out: tests push at the back and TestLoad takes from the front. An answer that no
// call takes stays queued until the next SetUp clears it, as in the MissingLoad case.
std::deque<LoadAnswer> answers;
// The input record of the latest call. SetUp does not reset it, so it means something only after a
// load in the same test.
_LoadParmsIn seenIn;
// Kept as raw bytes so that a comparison covers the whole result record, not just the fields a
// test thinks of.
std::array<unsigned char, sizeof(_LoadParmsOut)> seenOut;
int loadCalls;
// Atomic because CountedEntry also stands in as IOCTL, which a worker thread would call.
std::atomic<int> otherCalls;

// The Load entry under test. It saves both records as they arrive, then fills the result from the
// next queued answer. With an empty queue it reports a default answer: success, identity 0, no
// worker and no time taken.
int32_t TestLoad(void* in, void* out) {
    ++loadCalls;
    std::memcpy(&seenIn, in, sizeof seenIn);
    // Has to come before the writes below, or the test would compare the entry's own values
    // instead of what the core passed in.
    std::memcpy(seenOut.data(), out, seenOut.size());
    const LoadAnswer answer = answers.empty() ? LoadAnswer{} : answers.front();
    if (!answers.empty()) answers.pop_front();
    auto* result = static_cast<_LoadParmsOut*>(out);
    result->systemID = answer.systemID;
    result->error = answer.error;
    result->logLevelDefault = answer.logLevelDefault;
    result->wantsWorker = answer.wantsWorker;
    // This mask and wantsWrite are the same for each answer. They are marks that a test can look
    // for in the listed plug-in, to see that the core kept the result record.
    result->subscriptionMasks[5] = 0x55;
    result->wantsWrite = 1;
    // Time passes inside the call, so the core's clock readings before and after it differ by
    // exactly takesNs.
    PluginTestCore::Advance(answer.takesNs);
    return answer.result;
}

// Any other entry: counted, never expected on a refused plug-in.
int32_t CountedEntry(void*, void*) {
    ++otherCalls;
    return 0;
}

class PluginLoading : public ::testing::Test {
  protected:
    // The answers and counters live at namespace scope and outlast a fixture, whereas the core is
    // a member and new for each test.
    void SetUp() override {
        answers.clear();
        loadCalls = 0;
        otherCalls = 0;
    }
    // Runs after the test body, so entries called during unloading cannot disturb the counts the
    // body has compared.
    void TearDown() override { core.UnloadPlugins(); }

    // Queues the answer, then hands the core a record whose Load entry will take it. The entries
    // are functions of this program, so file serves as the record's name and needs no library
    // behind it.
    bool Load(const std::string& file, LoadAnswer answer) {
        answers.push_back(answer);
        PLUGININFO record = Record(file, TestLoad);
        record.Unload = CountedEntry;
        record.IOCTL = CountedEntry;
        // The record owns thread handles, which cannot be copied, so it is moved into the core.
        return LoadBoundPlugin(core, std::move(record));
    }

    // Keeps the list's order, so one comparison checks which plug-ins are listed and where they
    // stand.
    std::vector<uint64_t> ListedIDs() {
        std::vector<uint64_t> ids;
        for (const PLUGININFO& plugin : core.plugins) ids.push_back(plugin.systemID());
        return ids;
    }

    PluginTestCore core;
};

TEST_F(PluginLoading, CallsLoadWithTheCoreAndTimesIt) {
    // 7'900'000 ns are 7.9 ms, chosen so that rounding would give 8 and truncation gives 7.
    ASSERT_TRUE(Load("cam.so", {.systemID = 0x00120000, .takesNs = 7'900'000}));
    // The sizes and versions are written as plain numbers, so a change to the record that plug-ins
    // receive fails here instead of passing along with a sizeof.
    EXPECT_EQ(seenIn.size, 24u);
    EXPECT_EQ(seenIn.version, 3u);
    EXPECT_EQ(seenIn.core, static_cast<void*>(&core));
    EXPECT_EQ(seenIn.eventEntry, &CoreEventEntry);
    // The result record arrives zeroed but for its size and version.
    _LoadParmsOut expectedOut{};
    // Together with the zeroed rest, this makes memcmp fail on a single stray byte anywhere in the
    // record.
    expectedOut.size = 112;
    expectedOut.version = 2;
    EXPECT_EQ(std::memcmp(seenOut.data(), &expectedOut, sizeof expectedOut), 0);

    // Stops the test on a wrong count, because the next line takes a reference to the first
    // element.
    ASSERT_EQ(core.plugins.size(), 1u);
    const PLUGININFO& plugin = core.plugins[0];
    EXPECT_EQ(plugin.Filename, "cam.so");
    EXPECT_EQ(plugin.loadTimeMs, 7); // truncated
    EXPECT_EQ(plugin.systemID(), 0x00120000u);
    EXPECT_EQ(plugin.subscriptionMasks()[5], 0x55u);
    EXPECT_TRUE(plugin.wantsWrite());
    EXPECT_EQ(plugin.openCode, 0);
    // An IOCTL entry is bound, but the answer left wantsWorker at 0, and the entry alone does not
    // start a worker.
    EXPECT_FALSE(plugin.workerThread.joinable());
    EXPECT_FALSE(plugin.readerThread.joinable());
    EXPECT_EQ(core.ProviderName(0x00120000), "cam");
    EXPECT_EQ(otherCalls, 0);
}

// One way for a load to be refused, with the log line it must leave. The output operator makes
// gtest print the case name instead of the bytes of the struct.
struct RefusalCase {
    friend std::ostream& operator<<(std::ostream& out, const RefusalCase& c) {
        return out << c.name;
    }
    // Also becomes the test's suffix, so it must be unique in the suite and made of characters
    // gtest allows in names.
    const char* name;
    // When false the record gets a null Load and the answer stays in the queue; its systemID still
    // tells the test which provider name to compare.
    bool hasLoad;
    LoadAnswer answer;
    uint64_t level;
    const char* message;
    // The line after it, at the same level, for an identity already taken.
    const char* holder = nullptr;
};

// The parameter interface is added beside the fixture, because TestWithParam would bring in a
// second ::testing::Test base.
class PluginRefusal : public PluginLoading, public ::testing::WithParamInterface<RefusalCase> {};

// Takes a snapshot of the log, levels, call count and names after one good load, attempts the
// refused load, then compares each with the snapshot.
TEST_P(PluginRefusal, LeavesNothingBehindButItsLines) {
    const RefusalCase& c = GetParam();
    // An earlier plug-in that the duplicate case collides with.
    ASSERT_TRUE(Load("first.so", {.systemID = 0x00120000, .logLevelDefault = 40}));
    // Whatever first.so logged lies before this mark and does not count as part of the refusal.
    const auto linesBefore = core.CoreLines().size();
    // first.so has just set slot 0x12 to 40. SameIdentity reports 70 for that same slot, so a
    // level written before the duplicate check would show up as a difference.
    std::array<int8_t, LogLevelArraySize> levels{}, defaults{};
    for (size_t i = 0; i < LogLevelArraySize; ++i) {
        levels[i] = core.levelTable.logLevels[i].load();
        defaults[i] = core.levelTable.defaultLogLevels[i].load();
    }
    const int callsBefore = loadCalls;
    // For SameIdentity this is "first", so the later comparison also proves that the refused file
    // did not rename the identity's holder.
    const std::string nameBefore = core.ProviderName(c.answer.systemID);

    answers.push_back(c.answer);
    // The capital letter matters: log lines quote the file name as given, while provider names are
    // lower case.
    PLUGININFO record = Record("Cam.so", c.hasLoad ? TestLoad : nullptr);
    record.Unload = CountedEntry;
    record.IOCTL = CountedEntry;
    record.Close = CountedEntry;
    EXPECT_FALSE(LoadBoundPlugin(core, std::move(record)));

    // A missing Load must not be called, and a failing one is called once, without a retry.
    EXPECT_EQ(loadCalls - callsBefore, c.hasLoad ? 1 : 0);
    EXPECT_EQ(otherCalls, 0); // neither Unload nor a worker's IOCTL
    EXPECT_EQ(ListedIDs(), std::vector<uint64_t>{0x00120000});
    EXPECT_EQ(core.ProviderName(0x00120000), "first");
    EXPECT_EQ(core.ProviderName(c.answer.systemID), nameBefore);
    // The whole tables are compared because a slot index beyond the array could, if cut down, land
    // in an unrelated slot.
    for (size_t i = 0; i < LogLevelArraySize; ++i) {
        EXPECT_EQ(core.levelTable.logLevels[i].load(), levels[i]) << i;
        EXPECT_EQ(core.levelTable.defaultLogLevels[i].load(), defaults[i]) << i;
    }
    const auto lines = core.CoreLines();
    std::vector<LoggedLine> expected{{DVRCORE_PROVIDER_ID, c.level, c.message}};
    if (c.holder != nullptr) expected.push_back({DVRCORE_PROVIDER_ID, c.level, c.holder});
    // Must stop the test on a mismatch, since the next check steps back from the end by
    // expected.size() and would otherwise leave the vector.
    ASSERT_EQ(lines.size(), linesBefore + expected.size());
    EXPECT_EQ(std::vector<LoggedLine>(lines.end() - static_cast<std::ptrdiff_t>(expected.size()),
                                      lines.end()),
              expected);
}

// The slot is bits 16 to 27 of the identity. 0x01000000 gives 0x100, one past the highest slot
// accepted, and 0x0FFF0000 gives 0xfff. 0x123401000000 gives 0x100 again, as its upper digits do
// not count for the slot, yet the message prints them. Duplicates are logged at level 50, the
// other refusals at 100.
INSTANTIATE_TEST_SUITE_P(
    Cases, PluginRefusal,
    ::testing::Values(
        RefusalCase{"MissingLoad",
                    false,
                    {.systemID = 0x00130000},
                    100,
                    "Core: Failed to load plugin: Cam.so (missing symbol)"},
        RefusalCase{"LoadFails",
                    true,
                    {.result = 3, .systemID = 0x00130000},
                    100,
                    "plugin Cam.so load returned 3 error 0"},
        RefusalCase{"LoadSetsError",
                    true,
                    {.result = 0, .systemID = 0x00130000, .error = 7},
                    100,
                    "plugin Cam.so load returned 0 error 7"},
        RefusalCase{"BothFailures",
                    true,
                    {.result = -1, .systemID = 0x00130000, .error = 2},
                    100,
                    "plugin Cam.so load returned -1 error 2"},
        RefusalCase{"SameIdentity",
                    true,
                    {.systemID = 0x00120000, .logLevelDefault = 70, .wantsWorker = 1},
                    50,
                    "plugin Cam.so ID 0x00120000 already loaded",
                    "plugin Cam.so: ID 0x00120000 is held by the loaded plugin first.so"},
        RefusalCase{"CoreIdentity",
                    true,
                    {.systemID = 0x80000000, .logLevelDefault = 70},
                    50,
                    "plugin Cam.so ID 0x80000000 already loaded",
                    "plugin Cam.so: ID 0x80000000 is the core's own"},
        RefusalCase{"SlotAboveArray",
                    true,
                    {.systemID = 0x01000000, .logLevelDefault = 70, .wantsWorker = 1},
                    100,
                    "plugin Cam.so ID 0x01000000 exceeds the log level array size, set "
                    "LogLevelArraySize to 0xfff"},
        RefusalCase{"HighSlot",
                    true,
                    {.systemID = 0x0FFF0000},
                    100,
                    "plugin Cam.so ID 0x0FFF0000 exceeds the log level array size, set "
                    "LogLevelArraySize to 0xfff"},
        RefusalCase{"WideIdentityPrintedWhole",
                    true,
                    {.systemID = 0x123401000000},
                    100,
                    "plugin Cam.so ID 0x123401000000 exceeds the log level array size, set "
                    "LogLevelArraySize to 0xfff"}),
    [](const auto& p) { return std::string(p.param.name); });

// Slot 0xFF is the border: the plug-in is accepted, while slot 0x100 is refused. The reported 40
// must not appear in either table, so both are compared in full with their state before the load.
TEST_F(PluginLoading, SlotIndex255IsListedWithoutLevels) {
    std::array<int8_t, LogLevelArraySize> levels{}, defaults{};
    for (size_t i = 0; i < LogLevelArraySize; ++i) {
        levels[i] = core.levelTable.logLevels[i].load();
        defaults[i] = core.levelTable.defaultLogLevels[i].load();
    }
    ASSERT_TRUE(Load("top.so", {.systemID = 0x00FF0000, .logLevelDefault = 40}));
    EXPECT_EQ(ListedIDs(), std::vector<uint64_t>{0x00FF0000});
    for (size_t i = 0; i < LogLevelArraySize; ++i) {
        EXPECT_EQ(core.levelTable.logLevels[i].load(), levels[i]) << i;
        EXPECT_EQ(core.levelTable.defaultLogLevels[i].load(), defaults[i]) << i;
    }
}

struct LevelCase {
    friend std::ostream& operator<<(std::ostream& out, const LevelCase& c) { return out << c.name; }
    const char* name;
    int configured;     // the level-array entry before loading; -1 = none configured
    int earlierDefault; // default reported by an earlier plug-in of the same slot, or 0
    // Arrives as a 32-bit number although the tables hold int8_t, so the range has to be checked
    // before narrowing: -200 cut to 8 bits would be 56 and pass for a valid level.
    int reported;
    // The reported default fills the level only while that is -1; a configured 0 counts as
    // configured and stays.
    int expectedLevel;
    int expectedDefault;
};

class DefaultLevels : public PluginLoading, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(DefaultLevels, FollowTheReportedDefault) {
    const LevelCase& c = GetParam();
    // Both identities used here map to it: 0x00210000 >> 16 is 0x21, and 0x10210000 >> 16 is
    // 0x1021, whose low 12 bits are 0x21.
    constexpr unsigned slot = 0x21;
    // Has to be stored before the first load, because loading decides there and then whether the
    // level is still unset.
    if (c.configured != -1)
        core.levelTable.logLevels[slot].store(static_cast<int8_t>(c.configured));
    if (c.earlierDefault != 0) {
        ASSERT_TRUE(
            Load("earlier.so", {.systemID = 0x00210000, .logLevelDefault = c.earlierDefault}));
    }
    // Bit 28 makes another identity in the same slot.
    ASSERT_TRUE(Load("cam.so", {.systemID = 0x10210000, .logLevelDefault = c.reported}));
    EXPECT_EQ(core.levelTable.logLevels[slot].load(), c.expectedLevel);
    EXPECT_EQ(core.levelTable.defaultLogLevels[slot].load(), c.expectedDefault);
    // Neighbouring slots stay as they were.
    EXPECT_EQ(core.levelTable.logLevels[slot - 1].load(), -1);
    EXPECT_EQ(core.levelTable.defaultLogLevels[slot + 1].load(), -1);
}

// In SecondOfSlotReplacesDefaultOnly the earlier plug-in sets level and default to 30. The second
// reports 60, finds the level no longer -1 and changes just the default, giving 30 and 60. A
// reported -1 is a valid default and overwrites the 30, whereas 0 and 101 are ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultLevels,
    ::testing::Values(LevelCase{"Forty", -1, 0, 40, 40, 40},
                      LevelCase{"Hundred", -1, 0, 100, 100, 100},
                      LevelCase{"ZeroMeansNone", -1, 0, 0, -1, -1},
                      LevelCase{"AboveHundred", -1, 0, 101, -1, -1},
                      LevelCase{"BelowMinusOne", -1, 0, -2, -1, -1},
                      LevelCase{"LargeNegative", -1, 0, -200, -1, -1},
                      LevelCase{"ConfiguredLevelStays", 60, 0, 40, 60, 40},
                      LevelCase{"ConfiguredZeroStays", 0, 0, 40, 0, 40},
                      LevelCase{"SecondOfSlotReplacesDefaultOnly", -1, 30, 60, 30, 60},
                      LevelCase{"MinusOneReplacesEarlierDefault", -1, 30, -1, 30, -1},
                      LevelCase{"ZeroLeavesEarlierDefault", -1, 30, 0, 30, 30},
                      LevelCase{"TooHighLeavesEarlierDefault", -1, 30, 101, 30, 30}),
    [](const auto& p) { return std::string(p.param.name); });

// Levels are kept per slot but names per whole identity: both identities fall into slot 1, so they
// share a level entry and still answer to their own names.
TEST_F(PluginLoading, IdentitiesSharingASlotAreBothListedAndNamed) {
    ASSERT_TRUE(Load("One.so", {.systemID = 0x00010000, .logLevelDefault = 30}));
    ASSERT_TRUE(Load("Two.so", {.systemID = 0x10010000, .logLevelDefault = 60}));
    EXPECT_EQ(ListedIDs(), (std::vector<uint64_t>{0x00010000, 0x10010000}));
    EXPECT_EQ(core.levelTable.logLevels[1].load(), 30);
    EXPECT_EQ(core.levelTable.defaultLogLevels[1].load(), 60);
    EXPECT_EQ(core.ProviderName(0x00010000), "one");
    EXPECT_EQ(core.ProviderName(0x10010000), "two");
}

struct NameCase {
    friend std::ostream& operator<<(std::ostream& out, const NameCase& c) { return out << c.file; }
    // These names hold dots and hyphens, which gtest does not allow in test names, so the suite
    // has no name generator and its cases are numbered.
    const char* file;
    const char* name;
};

class ProviderNames : public PluginLoading, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ProviderNames, AreTheLowerCaseStem) {
    ASSERT_TRUE(Load(GetParam().file, {.systemID = 0x00330000}));
    EXPECT_EQ(core.ProviderName(0x00330000), GetParam().name);
}

// Just the last extension goes, so "A.B.so" gives "a.b", and ".so" leaves an empty name. Lowering
// touches ASCII letters alone; the bytes of the last case come back unchanged.
INSTANTIATE_TEST_SUITE_P(Files, ProviderNames,
                         ::testing::Values(NameCase{"CamDriver.so", "camdriver"},
                                           NameCase{".so", ""}, NameCase{".Cam.so", ".cam"},
                                           NameCase{"A.B.so", "a.b"},
                                           NameCase{"MIXED-Case_9.so", "mixed-case_9"},
                                           NameCase{"\xC3\x89t\xC3\xA9.so", "\xC3\x89t\xC3\xA9"}));

// Identity 0x00060000 is put ahead of a.so, which was loaded before it, while b.so is appended as
// usual.
TEST_F(PluginLoading, FirstIdentityGoesToTheFrontOfANonEmptyList) {
    ASSERT_TRUE(Load("a.so", {.systemID = 0x00110000}));
    ASSERT_TRUE(Load("first.so", {.systemID = 0x00060000}));
    ASSERT_TRUE(Load("b.so", {.systemID = 0x00120000}));
    EXPECT_EQ(ListedIDs(), (std::vector<uint64_t>{0x00060000, 0x00110000, 0x00120000}));
    // The file names show that whole records changed places, not merely their identities.
    EXPECT_EQ(core.plugins[0].Filename, "first.so");
    EXPECT_EQ(core.plugins[1].Filename, "a.so");
}

// With nothing to go in front of, the special identity must still be added once, and the next
// plug-in follows it.
TEST_F(PluginLoading, FirstIdentityIntoAnEmptyListIsSimplyListed) {
    ASSERT_TRUE(Load("first.so", {.systemID = 0x00060000}));
    ASSERT_TRUE(Load("b.so", {.systemID = 0x00120000}));
    EXPECT_EQ(ListedIDs(), (std::vector<uint64_t>{0x00060000, 0x00120000}));
}

// The core's default executable path does not exist, so there is no plug-in folder to search.
// LoadPlugins returns false, but this counts neither as a load failure nor as something to log.
TEST(PluginLoadingDirectory, WithoutCandidatesNothingIsListed) {
    PluginTestCore core;
    EXPECT_FALSE(core.LoadPlugins());
    EXPECT_TRUE(core.plugins.empty());
    EXPECT_TRUE(core.loadFailures.empty());
    EXPECT_TRUE(core.CoreLines().empty());
}

} // namespace
