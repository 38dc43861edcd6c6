// LogMessage, GetLogLevel and IsLogLevelEnabled against an event entry that
// answers level queries with a chosen threshold and captures every record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "logging/log.h"

namespace {

// Both records are copied by value when the entry is called. The copied event.data pointer may
// dangle once the call returns, so tests compare text and look at data only for null.
struct CapturedEvent {
    _EventParmsIn event;
    _EventParmsOut outBefore; // the result record as the sender passed it
    std::string text;         // copied during the call: data is valid only then
};

// Queries and messages are kept in separate lists, which loses their relative order; order keeps
// it. A threshold of -1 lets every level through, even negative ones, while 0 already drops -3.
struct EntryState {
    int threshold = -1;
    std::vector<CapturedEvent> queries;
    std::vector<CapturedEvent> messages;
    std::vector<char> order; // 'q' or 'm' per call
};

// The entry receives only the two records and no context pointer, so what it answers and captures
// has to live at namespace scope. Each fixture resets it in SetUp, or calls captured by one test
// would count in the next.
EntryState state;

// The copy is taken before out->result is written, so outBefore shows what the sender put there
// and not the answer. A message with null data is still recorded, with empty text.
int32_t CapturingEntry(_EventParmsIn* in, _EventParmsOut* out) {
    CapturedEvent captured{*in, *out, {}};
    if (in->flags & EVENT_FLAG_LOG_MESSAGE) {
        if (in->data != nullptr) captured.text = static_cast<const char*>(in->data);
        state.messages.push_back(captured);
        state.order.push_back('m');
        out->result = 99; // the sender must not care
    } else {
        state.queries.push_back(captured);
        state.order.push_back('q');
        out->result = state.threshold;
    }
    return 0;
}

class LogMessageTest : public ::testing::Test {
  protected:
    void SetUp() override { state = EntryState{}; }
};

// Every byte of a record outside the named fields must be zero.
void ExpectOnlyFieldsSet(const _EventParmsIn& event) {
    // The named fields are cleared in a copy, so the byte loop finds stray values without a list
    // of the remaining fields. A field that the sender starts to fill must be cleared here too, or
    // its bytes are reported.
    _EventParmsIn rest = event;
    rest.size = 0;
    rest.version = 0;
    rest.length = 0;
    rest.data = nullptr;
    rest.providerID = 0;
    rest.eventType = 0;
    rest.flags = 0;
    rest.level = 0;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&rest);
    for (size_t i = 0; i < sizeof rest; ++i) {
        EXPECT_EQ(bytes[i], 0) << "byte " << i;
    }
}

// arrivingCharacters leaves out the terminating NUL and length counts it, so a cut message has 511
// and 512. Both are unused when sent is false.
struct LengthCase {
    const char* name;
    int threshold;
    int level;
    size_t characters; // length of the formatted message
    bool sent;
    size_t arrivingCharacters;
    int32_t length;
};

class LogMessageLengthTest : public ::testing::TestWithParam<LengthCase> {
  protected:
    void SetUp() override { state = EntryState{}; }
};

TEST_P(LogMessageLengthTest, CutsOrSendsWhole) {
    const LengthCase& c = GetParam();
    state.threshold = c.threshold;
    std::string message;
    // The repeating alphabet makes a shifted or wrongly cut text differ from the expected one. In
    // a cut message the last character kept is index 510, and 510 % 26 is 16, a 'q'.
    for (size_t i = 0; i < c.characters; ++i) message.push_back(static_cast<char>('a' + i % 26));

    LogMessage(0x00120000, CapturingEntry, c.level, "%s", message.c_str());

    // One query is expected whether or not the message is sent, since the threshold is asked for
    // before the level can be judged.
    ASSERT_EQ(state.queries.size(), 1u);
    if (!c.sent) {
        EXPECT_TRUE(state.messages.empty());
        return;
    }
    ASSERT_EQ(state.messages.size(), 1u);
    const CapturedEvent& got = state.messages[0];
    EXPECT_EQ(got.text, message.substr(0, c.arrivingCharacters));
    EXPECT_EQ(got.event.length, c.length);
    EXPECT_EQ(got.event.level, uint64_t{static_cast<uint32_t>(c.level)});
}

// Level 0 goes out whole at any tested length, while levels 50 and 100 are cut to 511 characters.
// The 511 and 512 cases sit on either side of that limit. A level equal to the threshold is sent.
INSTANTIATE_TEST_SUITE_P(
    Messages, LogMessageLengthTest,
    ::testing::Values(LengthCase{"LongWarningIsCut", -1, 50, 600, true, 511, 512},
                      LengthCase{"LongDetailWithoutThresholdIsWhole", -1, 0, 600, true, 600, 601},
                      LengthCase{"LongDetailAtThresholdZeroIsWhole", 0, 0, 600, true, 600, 601},
                      LengthCase{"LongFailureIsCut", 100, 100, 5000, true, 511, 512},
                      LengthCase{"VeryLongDetailIsWhole", -1, 0, 70000, true, 70000, 70001},
                      LengthCase{"LongestThatFits", -1, 50, 511, true, 511, 512},
                      LengthCase{"OneTooLongIsCut", -1, 50, 512, true, 511, 512},
                      LengthCase{"OneTooLongDetailIsWhole", -1, 0, 512, true, 512, 513},
                      LengthCase{"ShortAtThreshold", 25, 25, 10, true, 10, 11},
                      LengthCase{"BelowThresholdIsDropped", 50, 25, 10, false, 0, 0},
                      LengthCase{"DetailBelowCoreThreshold", 25, 0, 600, false, 0, 0},
                      LengthCase{"NegativeLevelWithoutThreshold", -1, -3, 10, true, 10, 11},
                      LengthCase{"NegativeLevelBelowThresholdZero", 0, -3, 10, false, 0, 0}),
    [](const ::testing::TestParamInfo<LengthCase>& caseInfo) {
        return std::string(caseInfo.param.name);
    });

TEST_F(LogMessageTest, MessageRecordCarriesExactlyTheLogFields) {
    state.threshold = -1;
    LogMessage(0x0001234500340000, CapturingEntry, 50, "value %d of %s", 7, "ten");

    ASSERT_EQ(state.messages.size(), 1u);
    const CapturedEvent& got = state.messages[0];
    EXPECT_EQ(got.event.size, 224u);
    EXPECT_EQ(got.event.version, 1u);
    // "value 7 of ten" has 14 characters, and the terminating NUL makes 15.
    EXPECT_EQ(got.event.length, 15);
    EXPECT_EQ(got.text, "value 7 of ten");
    EXPECT_EQ(got.event.providerID, 0x0001234500340000u);
    EXPECT_EQ(got.event.eventType, 0x40u);
    EXPECT_EQ(got.event.flags, 0x1000002u);
    EXPECT_EQ(got.event.level, 50u);
    ExpectOnlyFieldsSet(got.event);
    EXPECT_EQ(got.outBefore.size, 12u);
    EXPECT_EQ(got.outBefore.version, 1u);
    // The query before this message was answered with -1, so a zero here shows that the answer
    // does not leak into the message's result record.
    EXPECT_EQ(got.outBefore.result, 0);
}

TEST_F(LogMessageTest, LevelIsZeroExtendedFrom32Bits) {
    state.threshold = -1;
    LogMessage(0x00120000, CapturingEntry, -5, "negative");
    ASSERT_EQ(state.messages.size(), 1u);
    // Sign extension would give 0xFFFFFFFFFFFFFFFB instead.
    EXPECT_EQ(state.messages[0].event.level, 0xFFFFFFFBu);
}

TEST_F(LogMessageTest, QueryComesFirstAndCarriesOnlyTheQueryFields) {
    state.threshold = 0;
    LogMessage(0x00560000, CapturingEntry, 25, "after the query");

    ASSERT_EQ(state.order, (std::vector<char>{'q', 'm'}));
    const CapturedEvent& query = state.queries[0];
    EXPECT_EQ(query.event.size, 224u);
    EXPECT_EQ(query.event.version, 1u);
    EXPECT_EQ(query.event.providerID, 0x00560000u);
    EXPECT_EQ(query.event.eventType, 0x40u);
    EXPECT_EQ(query.event.flags, 1u);
    EXPECT_EQ(query.event.length, 0);
    EXPECT_EQ(query.event.data, nullptr);
    // The call was made for level 25, yet the query carries 0: the entry only reports its
    // threshold, and the comparison is left to the sender.
    EXPECT_EQ(query.event.level, 0u);
    ExpectOnlyFieldsSet(query.event);
    EXPECT_EQ(query.outBefore.size, 12u);
    EXPECT_EQ(query.outBefore.version, 1u);
    EXPECT_EQ(query.outBefore.result, 0);
}

// The emptiness comes from the argument and not the format, so it shows only after formatting.
// Levels 50 and 0 cover both the cut and the whole form. Each call still makes its query.
TEST_F(LogMessageTest, EmptyMessageSendsNothing) {
    state.threshold = -1;
    const char* empty = "";
    LogMessage(0x00120000, CapturingEntry, 50, "%s", empty);
    LogMessage(0x00120000, CapturingEntry, 0, "%s", empty);
    EXPECT_EQ(state.queries.size(), 2u);
    EXPECT_TRUE(state.messages.empty());
}

TEST_F(LogMessageTest, MessageBelowThresholdIsNotFormatted) {
    // %n records how far formatting got, so it shows whether formatting ran.
    state.threshold = 50;
    int formatted = -1;
    LogMessage(0x00120000, CapturingEntry, 25, "abc%n", &formatted);
    EXPECT_EQ(formatted, -1);
    EXPECT_TRUE(state.messages.empty());

    // The same format at a level that passes stores 3, the characters before %n. This proves that
    // the -1 above means formatting was skipped and not that %n has no effect.
    LogMessage(0x00120000, CapturingEntry, 50, "abc%n", &formatted);
    EXPECT_EQ(formatted, 3);
    ASSERT_EQ(state.messages.size(), 1u);
    EXPECT_EQ(state.messages[0].text, "abc");
}

// Level 100 is the highest level used here, and still nothing is formatted: %n would have replaced
// the -1.
TEST_F(LogMessageTest, NullEntryDoesNothing) {
    state.threshold = -1;
    int formatted = -1;
    LogMessage(0x00120000, nullptr, 100, "abc%n", &formatted);
    EXPECT_EQ(formatted, -1);
    EXPECT_TRUE(state.order.empty());
}

struct EnabledCase {
    int threshold;
    int level;
    bool enabled;
};

class LogLevelQueryTest : public ::testing::TestWithParam<EnabledCase> {
  protected:
    void SetUp() override { state = EntryState{}; }
};

// GetLogLevel and IsLogLevelEnabled each ask the entry once, which gives the two queries. A
// threshold remembered from the first call would leave only one.
TEST_P(LogLevelQueryTest, AnswersFromTheEntry) {
    const EnabledCase& c = GetParam();
    state.threshold = c.threshold;
    EXPECT_EQ(GetLogLevel(0x00780000, CapturingEntry), c.threshold);
    EXPECT_EQ(IsLogLevelEnabled(0x00780000, CapturingEntry, c.level), c.enabled);
    ASSERT_EQ(state.queries.size(), 2u);
    EXPECT_TRUE(state.messages.empty());
    for (const CapturedEvent& query : state.queries) {
        EXPECT_EQ(query.event.providerID, 0x00780000u);
        EXPECT_EQ(query.event.flags, 1u);
    }
}

// The pairs 25/24 and 25/25 pin the comparison: a level equal to the threshold is enabled, one
// below is not. With -1 even level 0 is enabled.
INSTANTIATE_TEST_SUITE_P(Thresholds, LogLevelQueryTest,
                         ::testing::Values(EnabledCase{-1, 0, true}, EnabledCase{-1, 100, true},
                                           EnabledCase{0, 0, true}, EnabledCase{25, 0, false},
                                           EnabledCase{25, 24, false}, EnabledCase{25, 25, true},
                                           EnabledCase{25, 100, true}, EnabledCase{50, 49, false},
                                           EnabledCase{100, 99, false},
                                           EnabledCase{100, 100, true}));

// A null entry gives 0 and not -1, so level 0 counts as enabled and level -1 does not. An entry
// that answers -1 would enable both.
TEST_F(LogMessageTest, UnansweredQueryReadsAsThresholdZero) {
    EXPECT_EQ(GetLogLevel(0x00120000, nullptr), 0);
    EXPECT_TRUE(IsLogLevelEnabled(0x00120000, nullptr, 0));
    EXPECT_FALSE(IsLogLevelEnabled(0x00120000, nullptr, -1));
}

} // namespace
