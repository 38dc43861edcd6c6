// The matcher tools use to recognise the core's load refusals from the one
// definition of their texts: each refusal of the file is recognised, a line of
// another file, the group-writable warning and near misses are not.
#include <gtest/gtest.h>

#include <string>

#include "plugins/load_messages.h"

namespace {

// Pairs one log line with the verdict expected of IsLoadRefusal when it is asked about cam.so. The
// parameterised test runs once per row and compares the two, so a new wording needs only a new
// row.
struct RefusalCase {
    // Also becomes the test's name suffix, so GoogleTest needs it unique and made of letters,
    // digits or underscores.
    const char* name;
    std::string text;
    bool refusal;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefusalCase; without it, a row would be printed as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

class LoadRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LoadRefusalTest, RecognisesTheCoresLinesForTheFile) {
    // The line is streamed because a mismatch alone would show just two booleans.
    EXPECT_EQ(IsLoadRefusal(GetParam().text, "cam.so"), GetParam().refusal) << GetParam().text;
}

// The rows pin where a match may begin and end: "dlopen said: " before the cannot-open text is
// still a refusal, while " again" after "(missing symbol)" is not.
INSTANTIATE_TEST_SUITE_P(
    Lines, LoadRefusalTest,
    ::testing::Values(
        RefusalCase{"CannotOpen",
                    "Core: Failed to load plugin 'cam.so': cam.so: invalid ELF header", true},
        RefusalCase{"CannotOpenAfterOtherText",
                    "dlopen said: Core: Failed to load plugin 'cam.so': no such file", true},
        RefusalCase{"MissingLoad", "Core: Failed to load plugin: cam.so (missing symbol)", true},
        RefusalCase{"LoadFailed", "plugin cam.so load returned -1 error 7", true},
        RefusalCase{"IdTaken", "plugin cam.so ID 0x00160000 already loaded", true},
        RefusalCase{"SlotTooHigh",
                    "plugin cam.so ID 0x01000000 exceeds the log level array size, set "
                    "LogLevelArraySize to 0xfff",
                    true},
        RefusalCase{"Untrusted", "plugin cam.so refused: /x/plugins is writable by other users",
                    true},
        RefusalCase{"OtherFile", "plugin cam2.so load returned -1 error 7", false},
        RefusalCase{"PrefixOfTheFile", "plugin am.so load returned -1 error 7", false},
        RefusalCase{"GroupWritableIsAWarning", "plugin cam.so: /x/plugins is writable by group 5",
                    false},
        RefusalCase{"MissingLoadWithMore",
                    "Core: Failed to load plugin: cam.so (missing symbol) again", false},
        RefusalCase{"OtherLine", "plugin cam.so write returned 1 error 0", false},
        RefusalCase{"Empty", "", false}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
