/*
 * Pins down how SplitFields cuts a run of bytes at a separator: n separators give n + 1 fields, so
 * empty fields at the start, in the middle and at the end are kept, and even empty input gives one
 * empty field.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parentlink/split_fields.h"

namespace {

struct SplitCase {
    const char* name;
    // Built with an explicit length wherever a zero byte is part of the input, as a plain literal
    // would end at the first one.
    std::string bytes;
    char separator;
    std::vector<std::string> fields;
};

class SplitFieldsTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitFieldsTest, Splits) {
    const SplitCase& c = GetParam();
    EXPECT_EQ(SplitFields(c.bytes.data(), c.bytes.size(), c.separator), c.fields);
}

// With ',' as separator a zero byte is ordinary data: the six bytes of OtherSeparator give "a",
// then the three bytes b, zero, c, then an empty last field.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitFieldsTest,
    ::testing::Values(
        SplitCase{"Empty", "", '\0', {""}}, SplitCase{"NoSeparator", "halvod", '\0', {"halvod"}},
        SplitCase{"Three",
                  std::string("a\0"
                              "bc\0"
                              "def",
                              8),
                  '\0',
                  {"a", "bc", "def"}},
        SplitCase{"TrailingSeparator",
                  std::string("a\0"
                              "b\0",
                              4),
                  '\0',
                  {"a", "b", ""}},
        SplitCase{"LeadingSeparator",
                  std::string("\0"
                              "a",
                              2),
                  '\0',
                  {"", "a"}},
        SplitCase{"TwoInARow",
                  std::string("a\0\0"
                              "b",
                              4),
                  '\0',
                  {"a", "", "b"}},
        SplitCase{"OnlySeparator", std::string("\0", 1), '\0', {"", ""}},
        SplitCase{"OnlySeparators", std::string("\0\0\0", 3), '\0', {"", "", "", ""}},
        SplitCase{
            "OtherSeparator", std::string("a,b\0c,", 6), ',', {"a", std::string("b\0c", 3), ""}},
        SplitCase{"HighBytes", "\xff\xfe:\x80", ':', {"\xff\xfe", "\x80"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SplitFields, ReadsOnlyTheGivenLength) {
    const char bytes[] = "ab:cd:ef";
    // Length 4 covers "ab:c", so the second field ends in the middle of "cd". With length 0 a null
    // pointer gives the same single empty field.
    EXPECT_EQ(SplitFields(bytes, 4, ':'), (std::vector<std::string>{"ab", "c"}));
    EXPECT_EQ(SplitFields(bytes, 0, ':'), (std::vector<std::string>{""}));
    EXPECT_EQ(SplitFields(nullptr, 0, ':'), (std::vector<std::string>{""}));
}

} // namespace
