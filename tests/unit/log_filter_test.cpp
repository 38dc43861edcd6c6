// The router's level filter, on a core whose console sink only records lines.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "capture_core.h"
#include "core/dvrcore.h"
#include "logging/log.h"

namespace {

// The filter's console lines are read back through Lines().
using RecordingCore = test_support::CaptureCore;

// Differs from -1, which is a value that a slot can really hold.
constexpr int NoEntry = -2; // the provider's slot has no array entry

// Printing and routing are expected separately: a line may be printed and stop here, be printed
// and go on, or be dropped, which also ends its routing.
struct FilterCase {
    const char* name;
    int threshold; // value stored in the provider's slot, or NoEntry
    uint64_t providerID;
    uint64_t flags;
    uint64_t level;
    bool printed;
    bool routingEnds;
};

// The event only points to the text, so the text must outlive it. The const_cast is needed because
// the data member is not const.
_EventParmsIn LogEvent(uint64_t providerID, uint64_t flags, uint64_t level, const char* text) {
    _EventParmsIn event{};
    event.size = sizeof event;
    event.version = 1;
    event.data = const_cast<char*>(text);
    event.length = 12;
    event.providerID = providerID;
    event.eventType = EVENT_LOG;
    event.flags = flags;
    event.level = level;
    return event;
}

constexpr uint64_t Plugin = 0x00120000; // slot 0x12
constexpr uint64_t Message = EVENT_FLAGS_CORE_LOG;

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, PrintsDropsOrHandsOn) {
    const FilterCase& c = GetParam();
    RecordingCore core;
    // The slot is the low twelve bits of the ID's upper part: 0x10120000 >> 16 is 0x1012, and the
    // mask leaves 0x12, the slot of Plugin.
    const size_t slot = (c.providerID >> 16) & 0xfff;
    if (c.threshold != NoEntry) {
        // Checks the case itself before the array is indexed. The cases for slots 0xFE and 0xFF
        // together fix the array's size at 255 entries.
        ASSERT_LT(slot, LogLevelArraySize);
        core.levelTable.logLevels[slot].store(static_cast<int8_t>(c.threshold));
    } else {
        ASSERT_GE(slot, LogLevelArraySize);
    }
    const _EventParmsIn event = LogEvent(c.providerID, c.flags, c.level, "filtered text");
    // 77 is none of the thresholds in the table, so a filter that wrote its threshold into the
    // result would be noticed.
    _EventParmsOut out{12, 1, 77};

    // True means that the event ends here, false that ordinary routing continues with it.
    EXPECT_EQ(core.FilterLogEvent(event, &out), c.routingEnds);

    EXPECT_EQ(out.result, 77) << "a log message leaves the result as the sender set it";
    if (c.printed) {
        ASSERT_EQ(core.Lines().size(), 1u);
        EXPECT_EQ(core.Lines()[0].providerID, c.providerID);
        EXPECT_EQ(core.Lines()[0].level, c.level);
        EXPECT_EQ(core.Lines()[0].text, "filtered text");
    } else {
        EXPECT_TRUE(core.Lines().empty());
    }
}

// Without a threshold (-1) level 0 is printed but goes no further, while a threshold of 0 hands it
// on. Only the low 32 bits of the level count, as a signed number: 0x100000032 is compared as 50
// and reaches the threshold of 50, 0x7FFFFFFF00000010 is compared as 16 and is dropped, and
// 0xFFFFFFFF is -1, below even 0.
INSTANTIATE_TEST_SUITE_P(
    Messages, FilterTest,
    ::testing::Values(
        FilterCase{"NoThresholdDetailStaysOnConsole", -1, Plugin, Message, 0, true, true},
        FilterCase{"NoThresholdLevelOneHandedOn", -1, Plugin, Message, 1, true, false},
        FilterCase{"NoThresholdFailureHandedOn", -1, Plugin, Message, 100, true, false},
        FilterCase{"ThresholdZeroDetailHandedOn", 0, Plugin, Message, 0, true, false},
        FilterCase{"ThresholdZeroWarningHandedOn", 0, Plugin, Message, 50, true, false},
        FilterCase{"BelowThresholdDropped", 50, Plugin, Message, 25, false, true},
        FilterCase{"JustBelowThresholdDropped", 50, Plugin, Message, 49, false, true},
        FilterCase{"AtThresholdHandedOn", 50, Plugin, Message, 50, true, false},
        FilterCase{"AboveThresholdHandedOn", 50, Plugin, Message, 100, true, false},
        FilterCase{"NegativeLevelDropped", 0, Plugin, Message, 0xFFFFFFFF, false, true},
        FilterCase{"OnlyLow32BitsCompared", 50, Plugin, Message, 0x100000032, true, false},
        FilterCase{"HighBitsDoNotLift", 50, Plugin, Message, 0x7FFFFFFF00000010, false, true},
        FilterCase{"BothFlagBitsIsAMessage", 50, Plugin, EVENT_FLAG_LOG_MESSAGE | 1, 50, true,
                   false},
        FilterCase{"BothFlagBitsBelowThreshold", 50, Plugin, EVENT_FLAG_LOG_MESSAGE | 1, 10, false,
                   true},
        FilterCase{"MessageBitAlone", 25, Plugin, EVENT_FLAG_LOG_MESSAGE, 25, true, false},
        FilterCase{"CoreAtItsDefaultDropsDetail", 25, DVRCORE_PROVIDER_ID, Message, 0, false, true},
        FilterCase{"CoreAtItsDefaultHandsOnStartNotice", 25, DVRCORE_PROVIDER_ID, Message, 25, true,
                   false},
        FilterCase{"LastSlotWithEntry", 30, 0x00FE0000, Message, 29, false, true},
        FilterCase{"Slot255HasNoThreshold", NoEntry, 0x00FF0000, Message, 0, true, true},
        FilterCase{"Slot255LevelOneHandedOn", NoEntry, 0x00FF0000, Message, 1, true, false},
        FilterCase{"HighestSlotHasNoThreshold", NoEntry, 0x0FFF0000, Message, 0, true, true},
        FilterCase{"SlotUsesTwelveBitsOnly", 60, 0x10120000, Message, 59, false, true}),
    [](const ::testing::TestParamInfo<FilterCase>& caseInfo) {
        // The name is used unchanged as part of the test's name, so it must be unique and hold
        // only letters, digits and underscores.
        return std::string(caseInfo.param.name);
    });

// The answer is the slot's threshold, or -1 both for a slot that holds -1 and for a provider
// beyond the array.
struct QueryCase {
    const char* name;
    int threshold;
    uint64_t providerID;
    int32_t answer;
};

class LevelQueryFilterTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(LevelQueryFilterTest, AnswersTheThreshold) {
    const QueryCase& c = GetParam();
    RecordingCore core;
    // Slots 0xFF and 0xFFF lie outside the array, so nothing may be stored for them.
    if (c.threshold != NoEntry) {
        core.levelTable.logLevels[(c.providerID >> 16) & 0xfff].store(
            static_cast<int8_t>(c.threshold));
    }
    const _EventParmsIn query = LogEvent(c.providerID, EVENT_FLAG_LEVEL_QUERY, 0, nullptr);
    // No case expects 77, so a matching answer proves that the filter wrote the result.
    _EventParmsOut out{12, 1, 77};

    EXPECT_TRUE(core.FilterLogEvent(query, &out));
    EXPECT_EQ(out.result, c.answer);
    EXPECT_TRUE(core.Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Queries, LevelQueryFilterTest,
                         ::testing::Values(QueryCase{"None", -1, Plugin, -1},
                                           QueryCase{"Zero", 0, Plugin, 0},
                                           QueryCase{"Fifty", 50, Plugin, 50},
                                           QueryCase{"Hundred", 100, Plugin, 100},
                                           QueryCase{"CoreDefault", 25, DVRCORE_PROVIDER_ID, 25},
                                           QueryCase{"Slot255", NoEntry, 0x00FF0000, -1},
                                           QueryCase{"Slot4095", NoEntry, 0x0FFF0000, -1}),
                         [](const ::testing::TestParamInfo<QueryCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

TEST(LogFilter, QueryWithoutResultRecordEndsRouting) {
    RecordingCore core;
    // With no record to answer into, the query must still be consumed and the null pointer left
    // alone.
    EXPECT_TRUE(core.FilterLogEvent(LogEvent(Plugin, EVENT_FLAG_LEVEL_QUERY, 0, nullptr), nullptr));
}

TEST(LogFilter, LogEventWithNeitherBitGoesOn) {
    RecordingCore core;
    // Taken for a log message, level 0 would be dropped below 50. That it goes on shows that the
    // flags decide, not the event type alone.
    core.levelTable.logLevels[0x12].store(50);
    _EventParmsOut out{12, 1, 77};
    EXPECT_FALSE(core.FilterLogEvent(LogEvent(Plugin, 0x1000000, 0, "plain event"), &out));
    EXPECT_EQ(out.result, 77);
    EXPECT_TRUE(core.Lines().empty());
}

TEST(LogFilter, ProviderZeroIsNotFiltered) {
    // Provider 0 shares slot 0 with the core, but only non-zero providers are
    // filtered: neither the message nor the query is handled here.
    RecordingCore core;
    // Without a threshold, a level 0 message in this slot is printed. The core's message at the
    // end can therefore appear, although the same slot did nothing for provider 0.
    core.levelTable.logLevels[0].store(-1);
    _EventParmsOut out{12, 1, 77};
    EXPECT_FALSE(core.FilterLogEvent(LogEvent(0, Message, 0, "direct"), &out));
    EXPECT_FALSE(core.FilterLogEvent(LogEvent(0, EVENT_FLAG_LEVEL_QUERY, 0, nullptr), &out));
    EXPECT_EQ(out.result, 77);
    EXPECT_TRUE(core.Lines().empty());

    // Same slot, same level, but a non-zero ID: now the filter prints the message and ends its
    // routing.
    EXPECT_TRUE(core.FilterLogEvent(LogEvent(DVRCORE_PROVIDER_ID, Message, 0, "core"), &out));
    ASSERT_EQ(core.Lines().size(), 1u);
    EXPECT_EQ(core.Lines()[0].text, "core");
}

TEST(LogFilter, OnlyLogEventsAreFiltered) {
    RecordingCore core;
    _EventParmsIn event = LogEvent(Plugin, Message, 0, "not a log event");
    // The flags and provider are those of a message the filter would handle; only the type
    // differs.
    event.eventType = EVENT_CLASS_1;
    _EventParmsOut out{12, 1, 77};
    EXPECT_FALSE(core.FilterLogEvent(event, &out));
    EXPECT_TRUE(core.Lines().empty());
}

// LogMessage and the filter together, through an entry that stands in for the
// router: filter first, then count what would go on to ordinary routing.
size_t handedOn = 0;

// A plain function has no access to the test's local core, so it goes through coreInstance and
// counts in a global. Level queries sent through it end in the filter and do not add to the count.
int32_t FilteringEntry(_EventParmsIn* in, _EventParmsOut* out) {
    if (!coreInstance->FilterLogEvent(*in, out)) ++handedOn;
    return 0;
}

// printed refers to the console line, handed to the message passing the filter into ordinary
// routing.
struct PathCase {
    int threshold;
    int level;
    bool printed;
    bool handed;
};

class LogPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(LogPathTest, MessageReachesConsoleAndRouting) {
    const PathCase& c = GetParam();
    RecordingCore core;
    core.levelTable.logLevels[0x12].store(static_cast<int8_t>(c.threshold));
    // The counter is shared by all cases, so each must start it from zero.
    handedOn = 0;

    LogMessage(Plugin, FilteringEntry, c.level, "level %d", c.level);

    EXPECT_EQ(core.Lines().size(), c.printed ? 1u : 0u);
    if (c.printed) {
        EXPECT_EQ(core.Lines()[0].text, "level " + std::to_string(c.level));
    }
    EXPECT_EQ(handedOn, c.handed ? 1u : 0u);
}

// The pair -1 and 0 at level 0 shows the difference between no threshold and the lowest one: both
// print, but only the latter hands the message on.
INSTANTIATE_TEST_SUITE_P(
    Thresholds, LogPathTest,
    ::testing::Values(PathCase{-1, 0, true, false}, PathCase{-1, 1, true, true},
                      PathCase{0, 0, true, true}, PathCase{0, 100, true, true},
                      PathCase{50, 25, false, false}, PathCase{50, 50, true, true},
                      PathCase{25, 0, false, false}, PathCase{25, 25, true, true}));

// Nothing is stored in the table here, so the values are those a new core starts with: 25 for
// itself and -1 for the plugin's slot.
TEST(LogFilter, CoreThresholdAsInitialisedThroughTheEventEntry) {
    RecordingCore core;
    EXPECT_EQ(GetLogLevel(DVRCORE_PROVIDER_ID, CoreEventEntry), 25);
    EXPECT_FALSE(IsLogLevelEnabled(DVRCORE_PROVIDER_ID, CoreEventEntry, 0));
    EXPECT_TRUE(IsLogLevelEnabled(DVRCORE_PROVIDER_ID, CoreEventEntry, 25));
    EXPECT_EQ(GetLogLevel(Plugin, CoreEventEntry), -1);
    // Level 0 lies below the core's own 25, so the macro must leave no console line.
    CORE_LOG(0, "detail %d", 1);
    EXPECT_TRUE(core.Lines().empty());
}

} // namespace
