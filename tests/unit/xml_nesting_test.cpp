// The nesting limit of the core's XML reader, for strings and files alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "config/xml_document.h"
#include "config/xml_nesting.h"
#include "temp_dir_test.h"

namespace {

using config_test::TempDirTest;
using config_test::WriteFile;

std::string Repeat(const std::string& piece, size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// `depth` nested "e" elements around `inner`.
std::string Nested(size_t depth, const std::string& inner = "") {
    return Repeat("<e>", depth) + inner + Repeat("</e>", depth);
}

// Attributes a0='0' to a<count-1>='<count-1>', then `extra`.
std::string Attributes(int count, const std::string& extra = "") {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
    }
    return text + extra;
}

struct NestingCase {
    const char* name;
    std::string text;
    bool loads;
};

void PrintTo(const NestingCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<NestingCase> NestingCases() {
    return {
        {"HundredElements", Nested(100), true},
        {"HundredOneElements", Nested(101), false},
        {"HundredElementsWithText", Nested(100, "some text &amp; more"), true},
        {"HundredElementsWithDeclaration", "<?xml version=\"1.0\"?>" + Nested(100), true},
        {"CommentInsideDepthHundred", Nested(100, "<!-- note -->"), false},
        {"CommentInsideDepthNinetyNine", Nested(99, "<!-- note -->"), true},
        {"CdataInsideDepthHundred", Nested(100, "<![CDATA[x]]>"), false},
        {"CdataInsideDepthNinetyNine", Nested(99, "<![CDATA[x]]>"), true},
        {"EmptyElementInsideDepthHundred", Nested(100, "<x/>"), false},
        {"EmptyElementInsideDepthNinetyNine", Nested(99, "<x />"), true},
        {"ProcessingInstructionInsideDepthHundred", Nested(100, "<?pi data?>"), false},
        {"DeclarationInsideDepthHundred", Nested(100, "<?xml version='1.0'?>"), false},
        {"DoctypeInsideDepthHundred", Nested(100, "<!DOCTYPE x>"), false},
        {"ManyEmptySiblings", "<r>" + Repeat("<x/>", 1000) + "</r>", true},
        {"ManySiblingsAtDepthHundred", Nested(99, Repeat("<s>t</s>", 1000)), true},
        {"TagsInsideComment", Nested(99, "<!--" + Repeat("<e>", 300) + "-->"), true},
        {"TagsInsideCdata", Nested(99, "<![CDATA[" + Repeat("<e>", 300) + "]]>"), true},
        {"QuotedAngleBrackets", Repeat("<e a='<e>' b=\"<e>>\">", 100) + Repeat("</e>", 100), true},
        {"QuotedAngleBracketsTooDeep", Repeat("<e a='<e/>' b=\"/>\">", 101) + Repeat("</e>", 101),
         false},
        {"EndTagInsideQuotes", Repeat("<e a='</e>'>", 101) + Repeat("</e>", 101), false},
        {"AngleBracketInDeclaration", "<?xml version='>'?>" + Nested(100), true},
        {"DeepCommentsAtTopLevel", Repeat("<!-- <e> -->", 500) + Nested(100), true},
        {"ManyAttributesInsideDepthNinetyNine", Nested(99, "<x" + Attributes(40) + "/>"), true},
        {"ManyAttributesOnEveryLevel",
         Repeat("<e" + Attributes(20) + ">", 101) + Repeat("</e>", 101), false},
        // In UTF-8 text the parser reads a lead byte and the bytes after it as one
        // character, so the end tags behind it are text and every element nests.
        {"SwallowedEndTagsUtf8", "<?xml ?><r>" + Repeat("<e>x\xE0</e>", 150), false},
        {"SwallowedEndTagsByteOrderMark", "\xEF\xBB\xBF<r>" + Repeat("<e>x\xE0</e>", 150), false},
        // Without UTF-8 every byte is a character and the elements are siblings.
        {"EndTagsLegacyEncoding",
         "<?xml version='1.0' encoding='ISO-8859-1'?><r>" + Repeat("<e>x\xE0</e>", 150) + "</r>",
         true},
    };
}

class XmlNestingTest : public TempDirTest, public ::testing::WithParamInterface<NestingCase> {};

std::string Printed(const TiXmlNode& node) {
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    node.Accept(&printer);
    return printer.Str();
}

// Whether the node counts for the depth: everything but plain text (CDATA does).
bool CountsForDepth(const TiXmlNode& node) {
    const TiXmlText* text = node.ToText();
    return text == nullptr || text->CDATA();
}

// The tree a parser with a nesting limit builds, from TinyXML's parse of the
// padded text without one: everything from the first node deeper than `limit`
// on, in document order, is cut (that node, its later siblings, and the later
// siblings of each ancestor). Cut in place: a copy of a tree would lose the bytes
// after a NUL that a character reference put into a text.
std::string PrunedParse(const std::string& padded, int limit) {
    TiXmlDocument document;
    document.Parse(padded.c_str());
    std::vector<std::pair<TiXmlNode*, int>> stack; // preorder, without recursion
    for (TiXmlNode* child = document.LastChild(); child != nullptr;
         child = child->PreviousSibling())
        stack.emplace_back(child, 1);
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        if (depth > limit && CountsForDepth(*node)) {
            TiXmlNode* parent = node->Parent();
            while (node->NextSibling() != nullptr) parent->RemoveChild(node->NextSibling());
            parent->RemoveChild(node);
            for (TiXmlNode* ancestor = parent; ancestor != &document;
                 ancestor = ancestor->Parent()) {
                while (ancestor->NextSibling() != nullptr)
                    ancestor->Parent()->RemoveChild(ancestor->NextSibling());
            }
            break;
        }
        for (TiXmlNode* child = node->LastChild(); child != nullptr;
             child = child->PreviousSibling())
            stack.emplace_back(child, depth + 1);
    }
    return Printed(document);
}

// The nesting error, and the nodes TinyXML builds before the limit: the text
// parsed without a limit and cut at the first node too deep.
void ExpectTooDeep(const XmlDocument& document, const std::string& text) {
    EXPECT_TRUE(document.Error());
    EXPECT_EQ(document.ErrorId(), XmlErrorNestedTooDeeply);
    EXPECT_STREQ(document.ErrorDesc(), XmlNestedTooDeeplyText);
    std::string padded = text;
    padded.append(XmlNestingPadding, '\0');
    EXPECT_EQ(Printed(document), PrunedParse(padded, XmlMaxParseDepth));
    EXPECT_NE(document.RootElement(), nullptr);
}

TEST_P(XmlNestingTest, ParsesFromString) {
    const NestingCase& c = GetParam();
    XmlDocument document;
    document.Parse(c.text.c_str());
    if (c.loads) {
        EXPECT_FALSE(document.Error()) << document.ErrorDesc();
        EXPECT_NE(document.RootElement(), nullptr);
    } else {
        ExpectTooDeep(document, c.text);
    }
}

TEST_P(XmlNestingTest, LoadsFromFile) {
    const NestingCase& c = GetParam();
    WriteFile("doc.xml", c.text);
    XmlDocument document;
    EXPECT_EQ(document.LoadFile("doc.xml"), c.loads) << document.ErrorDesc();
    if (!c.loads) ExpectTooDeep(document, c.text);
}

// A repeated attribute ends TinyXML's parse, so what follows it cannot be too
// deep: the document fails with TinyXML's own error, early or late in a long tag.
TEST(XmlNestingRepeatedAttribute, EndsTheParseBeforeTheDepthCounts) {
    for (const int repeatedAfter : {3, 30}) {
        SCOPED_TRACE(repeatedAfter);
        const std::string text =
            "<r" + Attributes(repeatedAfter, " a1='again'") + ">" + Nested(101) + "</r>";
        XmlDocument document;
        document.Parse(text.c_str());
        EXPECT_TRUE(document.Error());
        EXPECT_NE(document.ErrorId(), XmlErrorNestedTooDeeply) << document.ErrorDesc();
    }
}

// What a document deeper than the limit keeps, with a limit of 2 so that the
// cases stay readable: the nodes that start before the first one too deep.
struct PartialTreeCase {
    const char* name;
    const char* text;
    const char* kept; // printed compactly
};

void PrintTo(const PartialTreeCase& c, std::ostream* out) {
    *out << c.name;
}

class XmlPartialTreeTest : public ::testing::TestWithParam<PartialTreeCase> {};

TEST_P(XmlPartialTreeTest, KeepsTheNodesBeforeTheLimit) {
    const PartialTreeCase& c = GetParam();
    XmlDocument document;
    EXPECT_EQ(document.ParseWithDepthLimit(c.text, 2), nullptr);
    EXPECT_EQ(document.ErrorId(), XmlErrorNestedTooDeeply);
    EXPECT_STREQ(document.ErrorDesc(), XmlNestedTooDeeplyText);
    EXPECT_EQ(Printed(document), c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, XmlPartialTreeTest,
    ::testing::Values(
        PartialTreeCase{"LaterSiblingsAreGone", "<r><a/><b><c/></b><d/></r>", "<r><a /><b /></r>"},
        PartialTreeCase{"TextBeforeTheDeepNodeStays", "<r>one<b>two<c/>three</b>four</r>",
                        "<r>one<b>two</b></r>"},
        PartialTreeCase{"AttributesOfTheOpenElementsStay",
                        "<r k='v'><b n='1' m='2'><c x='y'/></b></r>",
                        "<r k=\"v\"><b n=\"1\" m=\"2\" /></r>"},
        PartialTreeCase{"CommentTooDeep", "<r><b>t<!-- c --></b></r>", "<r><b>t</b></r>"},
        PartialTreeCase{"CdataTooDeep", "<r><b><![CDATA[x]]></b></r>", "<r><b /></r>"},
        PartialTreeCase{"DeclarationBeforeTheRootStays", "<?xml version='1.0'?><r><b><c/></b></r>",
                        "<?xml version=\"1.0\" ?><r><b /></r>"},
        PartialTreeCase{"SecondTopLevelElement", "<a/><r><b><c></c></b></r>", "<a /><r><b /></r>"},
        PartialTreeCase{"DeepPartNeverClosed", "<r><ok/><b><c><d><e>", "<r><ok /><b /></r>"},
        PartialTreeCase{"EndTagWithSpace", "<r><b >x<c/></b ></r >", "<r><b>x</b></r>"}),
    [](const auto& param) { return std::string(param.param.name); });

// A syntax error before the limit is TinyXML's own, with TinyXML's tree.
TEST(XmlPartialTree, SyntaxErrorBeforeTheLimitComesFirst) {
    XmlDocument document;
    document.ParseWithDepthLimit("<r><b x='1' x='2'><c/></b></r>", 2);
    EXPECT_TRUE(document.Error());
    EXPECT_EQ(document.ErrorId(), TiXmlBase::TIXML_ERROR_PARSING_ELEMENT);
}

INSTANTIATE_TEST_SUITE_P(Documents, XmlNestingTest, ::testing::ValuesIn(NestingCases()),
                         [](const auto& param) { return std::string(param.param.name); });

// Runs `job` on a thread with a small stack: a recursive walk of a million
// levels could not finish on it.
template <typename Job> void OnSmallStack(Job job) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 512 * 1024), 0);
    pthread_t thread;
    auto run = [](void* argument) -> void* {
        (*static_cast<Job*>(argument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, run, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

class XmlDeepDocumentTest : public TempDirTest {};

// Depth of the deepest element, without recursion: the root is depth 1.
int ElementDepth(const TiXmlDocument& document) {
    int depth = 0;
    for (const TiXmlElement* element = document.RootElement(); element != nullptr;
         element = element->FirstChildElement())
        ++depth;
    return depth;
}

TEST_F(XmlDeepDocumentTest, MillionLevelsFailWithoutRecursion) {
    const std::string text = "<?xml ?>" + Repeat("<a>", 1'000'000);
    WriteFile("deep.xml", text);
    XmlDocument fromString;
    XmlDocument fromFile;
    bool fileLoaded = true;
    OnSmallStack([&] {
        fromString.Parse(text.c_str());
        fileLoaded = fromFile.LoadFile("deep.xml");
    });
    EXPECT_FALSE(fileLoaded);
    for (const XmlDocument* document : {&fromString, &fromFile}) {
        EXPECT_EQ(document->ErrorId(), XmlErrorNestedTooDeeply);
        EXPECT_STREQ(document->ErrorDesc(), XmlNestedTooDeeplyText);
        // The hundred elements read before the limit.
        EXPECT_EQ(ElementDepth(*document), XmlMaxParseDepth);
    }
}

TEST(XmlDocumentErrors, NextParseClearsTheNestingError) {
    XmlDocument document;
    document.Parse(Nested(101).c_str());
    ASSERT_EQ(document.ErrorId(), XmlErrorNestedTooDeeply);
    document.Parse("<root><child/></root>");
    EXPECT_FALSE(document.Error());
    EXPECT_EQ(document.ErrorId(), 0);
    EXPECT_STREQ(document.ErrorDesc(), "");
    // Like TinyXML's parse, a second one adds its nodes to those already there.
    ASSERT_NE(document.LastChild(), nullptr);
    EXPECT_STREQ(document.LastChild()->Value(), "root");
}

TEST(XmlDocumentErrors, SyntaxErrorsAreTinyXmlsOwn) {
    XmlDocument document;
    document.Parse("<root><child></root>");
    EXPECT_TRUE(document.Error());
    EXPECT_EQ(document.ErrorId(), TiXmlBase::TIXML_ERROR_READING_END_TAG);
}

// The parser's character reader steps past the end of a text that stops inside
// a multi-byte character; the document parses its own padded copy, so a text
// that ends right before an unreadable page is still read safely.
TEST(XmlDocumentErrors, TextEndingInsideACharacterStaysInItsBuffer) {
    const long page = sysconf(_SC_PAGESIZE);
    void* mapped = mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    char* base = static_cast<char*>(mapped);
    ASSERT_EQ(mprotect(base + page, static_cast<size_t>(page), PROT_NONE), 0);
    for (const char* text : {"<?xml ?><a>\xF0", "<?xml ?><a x=\"\xE0", "\xEF\xBB\xBF<a>x\xC3"}) {
        const size_t size = std::strlen(text) + 1;
        char* placed = base + page - static_cast<long>(size);
        std::memcpy(placed, text, size);
        XmlDocument document;
        document.Parse(placed);
        EXPECT_TRUE(document.Error()) << text;
    }
    munmap(mapped, static_cast<size_t>(2 * page));
}

// Depth of the deepest node the parser built, text excepted (CDATA counts):
// nodes at the document level are depth 1.
int DeepestNode(const TiXmlNode& node, int depth) {
    int deepest = 0;
    for (const TiXmlNode* child = node.FirstChild(); child != nullptr;
         child = child->NextSibling()) {
        const TiXmlText* text = child->ToText();
        if (text != nullptr && !text->CDATA()) continue;
        deepest = std::max({deepest, depth + 1, DeepestNode(*child, depth + 1)});
    }
    return deepest;
}

// Random fragments, good and broken, of everything the check must read the
// way the parser does.
const std::vector<std::string>& Fragments() {
    static const std::vector<std::string> fragments = {
        "<a>",
        "<a>",
        "<a>",
        "<b>",
        "<b c='1'>",
        "<b c=\"x>y\" d='</b>'>",
        "<a/>",
        "<b />",
        "</a>",
        "</a>",
        "</b>",
        "</b>",
        "</ a>",
        "</a >",
        "<a b=c>",
        "<a b>",
        "<a x='1' x='2'>",
        "<a x=\"\xE0\">",
        "<_u>",
        "</_u>",
        "< a>",
        "<1>",
        "<a:b.c-d>",
        "</a:b.c-d>",
        "\xE0",
        "\xF0",
        "\xC3",
        "\xC3\xA9",
        "\xEF\xBB\xBF",
        "\xEF\xBF\xBE",
        "<\xEF\xBB\xBF"
        "a>",
        "<!-- c -->",
        "<!--",
        "-->",
        "<![CDATA[",
        "]]>",
        "<![CDATA[<a>]]>",
        "<?xml ?>",
        "<?xml version='1.0'?>",
        "<?xml encoding='latin1'?>",
        "<?xml encoding=\"UTF-8\"?>",
        "<?XML version='>'?>",
        "<?xml encoding='",
        "<!DOCTYPE x>",
        "<!DOCTYPE",
        "<?pi?>",
        "<?",
        "<!",
        "text",
        " ",
        "\n",
        "\t",
        "&amp;",
        "&#x41;",
        "&#65;",
        "&#x;",
        "&#",
        "&",
        "<",
        ">",
        "/",
        "=",
        "\"",
        "'",
        "?>",
    };
    return fragments;
}

TEST(XmlNestingCheck, AgreesWithTheParserOnRandomDocuments) {
    std::mt19937 random(20240517);
    const std::vector<std::string>& fragments = Fragments();
    std::uniform_int_distribution<size_t> pick(0, fragments.size() - 1);
    std::uniform_int_distribution<int> count(1, 60);
    int deepSeen = 0;
    for (int round = 0; round < 100000; ++round) {
        std::string text;
        for (int n = count(random); n > 0; --n) text += fragments[pick(random)];
        std::string padded = text;
        padded.append(XmlNestingPadding, '\0');

        TiXmlDocument unlimited;
        unlimited.Parse(padded.c_str());
        const int deepest = DeepestNode(unlimited, 0);
        if (deepest >= 4) ++deepSeen;
        for (int limit = 1; limit <= deepest + 1; ++limit) {
            ASSERT_EQ(XmlNestingWithinLimit(padded.c_str(), TIXML_ENCODING_UNKNOWN, limit),
                      deepest <= limit)
                << "limit " << limit << ", deepest node " << deepest << ", document: " << text;
            // With the limit, the parse keeps exactly the nodes before the first
            // one too deep; within it, the parse is TinyXML's own.
            XmlDocument limited;
            limited.ParseWithDepthLimit(padded.c_str(), limit);
            if (deepest > limit) {
                ASSERT_EQ(limited.ErrorId(), XmlErrorNestedTooDeeply) << text;
            } else {
                ASSERT_EQ(limited.ErrorId(), unlimited.ErrorId()) << text;
            }
            ASSERT_EQ(Printed(limited), PrunedParse(padded, limit))
                << "limit " << limit << ", document: " << ::testing::PrintToString(text);
        }
    }
    // The documents must reach some depth for the comparison to mean much.
    EXPECT_GT(deepSeen, 1000);
}

} // namespace
