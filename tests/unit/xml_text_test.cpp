/*
 * Feeds byte strings to XmlSafeText and compares whole results, so both the bytes kept and the
 * number of question marks are pinned down.
 */
#include <gtest/gtest.h>

#include "config/xml_text.h"

namespace {

struct TextCase {
    std::string in;
    // As long as `in` in every case: each rejected byte gives its own '?', so the cut "\xe2\x82"
    // becomes two.
    std::string out;
};

class XmlSafeTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(XmlSafeTextTest, KeepsWellFormedUtf8AndReplacesEveryOtherByte) {
    EXPECT_EQ(XmlSafeText(GetParam().in), GetParam().out);
}

// In the last case 0xE9 would open a three-byte sequence, but the quote after it is no
// continuation byte: only 0xE9 is replaced and the quote must survive.
INSTANTIATE_TEST_SUITE_P(
    Texts, XmlSafeTextTest,
    ::testing::Values(TextCase{"", ""}, TextCase{"halvod 5.6.7.8", "halvod 5.6.7.8"},
                      TextCase{"caf\xc3\xa9", "caf\xc3\xa9"},
                      TextCase{"\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80"},
                      TextCase{"5.6\xf2", "5.6?"},          // lead byte at the end
                      TextCase{"x\xe2\x82", "x??"},         // cut sequence
                      TextCase{"\x80x", "?x"},              // stray continuation
                      TextCase{"\xc0\xaf", "??"},           // overlong
                      TextCase{"\xed\xa0\x80", "???"},      // surrogate
                      TextCase{"\xf4\x90\x80\x80", "????"}, // beyond U+10FFFF
                      TextCase{"\xe0\x80\x80", "???"},      // overlong three-byte
                      TextCase{"a\xe9\"b", "a?\"b"}));      // Latin-1 before a quote

} // namespace
