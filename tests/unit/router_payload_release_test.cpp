// The payload-holder map and EVENT_RELEASE.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include "router_test_support.h"

namespace router_test {
namespace {

constexpr uint64_t HolderA = 0x10000;
constexpr uint64_t HolderB = 0x20000;
constexpr uint64_t Reader = 0x30000;

using PayloadHolderTest = RouterTest;

TEST_F(PayloadHolderTest, RemoveHolderSaysWhenTheLastHolderLetGo) {
    int payload = 0;
    core->AddHolder(&payload, HolderA);
    core->AddHolder(&payload, HolderA); // the same pair twice
    core->AddHolder(&payload, HolderB);
    core->AddHolder(nullptr, HolderA); // ignored
    EXPECT_EQ(core->payloadHolders.holders.size(), 3u);
    EXPECT_FALSE(core->RemoveHolder(&payload, HolderA)); // both entries of A go, B is left
    EXPECT_EQ(core->payloadHolders.holders.size(), 1u);
    EXPECT_FALSE(core->RemoveHolder(&payload, 0x999)); // no such holder, B still holds
    EXPECT_TRUE(core->RemoveHolder(&payload, HolderB));
    EXPECT_TRUE(core->RemoveHolder(&payload, HolderB)); // nothing left at all
    EXPECT_TRUE(core->RemoveHolder(nullptr, HolderB));
    EXPECT_TRUE(core->payloadHolders.holders.empty());
}

TEST_F(PayloadHolderTest, ReleaseOfAnAddressNobodyHoldsFreesNothing) {
    // A stack address: freeing it would be caught by the sanitizers.
    char notACopy[16] = "not a copy";
    EXPECT_EQ(Release(*core, notACopy, HolderA), EVENT_RESULT_REFUSED);
    EXPECT_STREQ(notACopy, "not a copy");
}

struct ReleaseStep {
    uint64_t holder;
    int32_t result;
};

struct ReleaseCase {
    const char* name;
    bool nullData;                  // else a copy held by `holders`
    std::vector<uint64_t> holders;  // entries made before the releases
    std::vector<ReleaseStep> steps; // releases in order, with their answers
};

class ReleaseAnswerTest : public RouterTest, public ::testing::WithParamInterface<ReleaseCase> {};

// Every row ends with no holder left: the leak checker proves the copy freed
// exactly when the last holder let go.
TEST_P(ReleaseAnswerTest, AnswersAndFreesAtTheLastHolder) {
    const ReleaseCase& c = GetParam();
    void* copy = c.nullData ? nullptr : std::malloc(8);
    for (uint64_t holder : c.holders) core->AddHolder(copy, holder);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        EXPECT_EQ(Release(*core, copy, c.steps[i].holder), c.steps[i].result) << "release " << i;
    }
    EXPECT_TRUE(core->payloadHolders.holders.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseAnswerTest,
    ::testing::Values(
        // Freeing null is harmless, so it is no refusal.
        ReleaseCase{"NullData", true, {}, {{HolderA, EVENT_RESULT_OK}}},
        ReleaseCase{"OneHolder", false, {HolderA}, {{HolderA, EVENT_RESULT_OK}}},
        ReleaseCase{"HolderThatDoesNotHoldItKeepsThePayload",
                    false,
                    {HolderA},
                    {{HolderB, EVENT_RESULT_OK}, {HolderA, EVENT_RESULT_OK}}},
        ReleaseCase{"SecondReleaseOfAFreedCopy",
                    false,
                    {HolderA},
                    {{HolderA, EVENT_RESULT_OK}, {HolderA, EVENT_RESULT_REFUSED}}},
        ReleaseCase{
            "SecondReleaseWhileAnotherHolds",
            false,
            {HolderA, HolderB},
            {{HolderA, EVENT_RESULT_OK}, {HolderA, EVENT_RESULT_OK}, {HolderB, EVENT_RESULT_OK}}}),
    [](const ::testing::TestParamInfo<ReleaseCase>& param) {
        return std::string(param.param.name);
    });

// An event thread sends two payloads for its request; the second waits until
// both holders of the first have released it.
TEST_F(PayloadHolderTest, LastReleaseFreesThePayloadAndWakesTheWaitingSender) {
    std::atomic<int> firstResult{-100}, secondResult{-100};
    std::atomic<bool> secondSent{false};
    fakePlugins[0].read = [&](_ReadParmsIn* in, _ReadParmsOut*) {
        firstResult = SendText(*core, Reader, EVENT_CLASS_1, "first", in->requestID);
        secondResult = SendText(*core, Reader, EVENT_CLASS_1, "second", in->requestID);
        secondSent = true;
        return 0;
    };
    AddPlugin(*core, 0, {.systemID = Reader, .wantsReader = true});

    ASSERT_EQ(Send(*core, 0, EVENT_CLASS_1, 0, nullptr, 0, 5), EVENT_RESULT_OK);
    ASSERT_TRUE(WaitUntil([&] { return QueueSize(*core) == 1; }));
    std::vector<_EventParmsIn> first = TakeQueue(*core);
    ASSERT_EQ(first.size(), 1u);
    void* copy = first[0].data;
    EXPECT_EQ(PayloadText(copy, first[0].length), "first");
    EXPECT_EQ(first[0].requestID, 5u);
    core->AddHolder(copy, HolderA);
    core->AddHolder(copy, HolderB);

    GiveThreadsTime();
    EXPECT_FALSE(secondSent);
    EXPECT_EQ(Release(*core, copy, HolderA), EVENT_RESULT_OK);
    // Still alive: reading it is checked by the address sanitizer.
    EXPECT_EQ(std::memcmp(copy, "first", 5), 0);
    GiveThreadsTime();
    EXPECT_FALSE(secondSent);
    EXPECT_EQ(QueueSize(*core), 0u);

    EXPECT_EQ(Release(*core, copy, HolderB), EVENT_RESULT_OK);
    ASSERT_TRUE(WaitUntil([&] { return secondSent.load(); }));
    core->WaitForEventThreads();
    EXPECT_EQ(firstResult, EVENT_RESULT_OK);
    EXPECT_EQ(secondResult, EVENT_RESULT_OK);
    EXPECT_TRUE(core->payloadHolders.holders.empty());
    std::vector<_EventParmsIn> second = TakeQueue(*core);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(PayloadText(second[0].data, second[0].length), "second");
    std::free(second[0].data);
}

TEST_F(PayloadHolderTest, LeakReportNamesEveryHolderInAddressOrderAndEmptiesTheMap) {
    core->levelTable.logLevels[0] = 0;
    char block[3] = {};
    core->AddHolder(&block[2], 0xABC0000);
    core->AddHolder(&block[0], HolderA);
    core->AddHolder(&block[0], HolderB);
    core->ReportLeakedPayloads();
    EXPECT_TRUE(core->payloadHolders.holders.empty());

    std::vector<std::string> expected;
    for (auto [address, holder] : {std::pair<void*, unsigned long>{&block[0], HolderA},
                                   {&block[0], HolderB},
                                   {&block[2], 0xABC0000}}) {
        char text[128];
        std::snprintf(text, sizeof text, "address %p leaked by plugin %08lX", address, holder);
        expected.push_back(text);
    }
    std::vector<std::string> reported;
    for (const CapturedLine& line : core->Lines()) {
        if (line.text.find("leaked by plugin") == std::string::npos) continue;
        reported.push_back(line.text);
        EXPECT_EQ(line.level, 0u);
        EXPECT_EQ(line.providerID, DVRCORE_PROVIDER_ID);
    }
    EXPECT_EQ(reported, expected);
    EXPECT_NE(expected[0].find("plugin 00010000"), std::string::npos);

    core->ReportLeakedPayloads(); // nothing left to report
    EXPECT_EQ(core->CountLines("leaked by plugin"), 3u);
}

} // namespace
} // namespace router_test
