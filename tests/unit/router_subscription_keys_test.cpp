/*
 * Checks how event flags become a subscription key and how that key is tested against the masks of
 * a subscriber. The key for queued delivery and the key for direct delivery differ only in where
 * flag bits from 24 upward go. Matching uses the event type to pick the classes, then asks whether
 * the mask of one of them holds every bit of the key.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "events/subscription_keys.h"

namespace {

struct KeyCase {
    const char* name;
    uint64_t flags;
    uint64_t queuedKey;
    uint64_t directKey;
};

class SubscriptionKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(SubscriptionKeyTest, FoldsTheHighPartInOppositeDirections) {
    const KeyCase& c = GetParam();
    EXPECT_EQ(QueuedSubscriptionKey(c.flags), c.queuedKey);
    EXPECT_EQ(DirectSubscriptionKey(c.flags), c.directKey);
}

// Bits 0 to 23 stay put; from bit 24 on, the queued key moves them up by one and the direct key
// down by one. So 0x1000002, bits 1 and 24, gives bits 1 and 25 queued but 1 and 23 direct.
// Queued, bit 63 falls off the top; direct, bit 24 lands on bit 23 and can merge with it.
INSTANTIATE_TEST_SUITE_P(
    Flags, SubscriptionKeyTest,
    ::testing::Values(
        KeyCase{"Zero", 0, 0, 0},
        KeyCase{"LogMessage", 0x1000002, (1u << 1) | (1u << 25), (1u << 1) | (1u << 23)},
        KeyCase{"Bit24Only", 1u << 24, 1u << 25, 1u << 23},
        KeyCase{"Bit23Only", 1u << 23, 1u << 23, 1u << 23},
        KeyCase{"Bits23And24", (1u << 23) | (1u << 24), (1u << 23) | (1u << 25), 1u << 23},
        KeyCase{"LowBitsStay", 0xFFFFFF, 0xFFFFFF, 0xFFFFFF},
        KeyCase{"Bit25", 1u << 25, 1u << 26, 1u << 24},
        KeyCase{"Bit63LostWhenQueued", uint64_t{1} << 63, 0, uint64_t{1} << 62},
        KeyCase{"AllBits", ~uint64_t{0}, ~uint64_t{0} & ~(uint64_t{1} << 24), ~uint64_t{0} >> 1}),
    [](const ::testing::TestParamInfo<KeyCase>& param) { return std::string(param.param.name); });

struct MatchCase {
    const char* name;
    uint64_t eventType;
    uint64_t key;
    int maskIndex; // the one class whose mask is set, -1 for none
    uint64_t mask;
    bool matches;
};

class SubscriptionMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(SubscriptionMatchTest, MatchesWhenOneSetClassAdmitsTheKey) {
    const MatchCase& c = GetParam();
    uint64_t masks[DVRCORE_SUBSCRIPTION_CLASSES] = {};
    if (c.maskIndex >= 0) masks[c.maskIndex] = c.mask;
    EXPECT_EQ(SubscriptionMatches(c.eventType, c.key, masks), c.matches);
}

// The key must be a subset of the mask: 0x6 fits in 0xE but not in 0x4, which lacks bit 1. A zero
// key fits even an empty mask, yet the event type still needs a class bit.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubscriptionMatchTest,
    ::testing::Values(
        MatchCase{"ZeroKeyMatchesZeroMasks", EVENT_CLASS_3, 0, -1, 0, true},
        MatchCase{"NoClassBitMatchesNothing", EVENT_CANCEL, 0, -1, 0, false},
        MatchCase{"ConfigIsNoClass", EVENT_CONFIG, 0, -1, 0, false},
        MatchCase{"KeyWithinMask", EVENT_CLASS_1, 0x6, 1, 0xE, true},
        MatchCase{"KeyBeyondMask", EVENT_CLASS_1, 0x6, 1, 0x4, false},
        MatchCase{"OtherClassMaskDoesNotCount", EVENT_CLASS_1, 0x6, 2, ~uint64_t{0}, false},
        MatchCase{"AnyOfSeveralClasses", EVENT_CLASS_1 | EVENT_CLASS_8, 0x6, 8, 0x6, true},
        MatchCase{"LogClassIsIndex6", EVENT_LOG, 0x2, 6, 0x2, true},
        MatchCase{"Class8IsIndex8", EVENT_CLASS_8, 0x2, 8, 0x2, true},
        MatchCase{"Class7IsIndex7", EVENT_CLASS_7, 0x2, 7, 0x2, true},
        MatchCase{"ParentValueWithClass0", EVENT_TO_PARENT | EVENT_CLASS_0, 0x1, 0, 0x1, true}),
    [](const ::testing::TestParamInfo<MatchCase>& param) { return std::string(param.param.name); });

} // namespace
