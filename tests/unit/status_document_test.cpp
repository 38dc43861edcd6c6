// The status document as written to "core.xml" and "plugins.xml" and as sent to
// the plug-ins, and the throttling document.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "config/xml_document.h"
#include "config_test_support.h"

namespace {

using config_test::CoreInTempDirTest;
using config_test::Exists;
using config_test::QueuedEvent;
using config_test::ReadFile;
using config_test::TakeDocuments;

// Sets just the fields that the status document reports for a loaded plug-in; the rest of the
// record keeps its defaults.
PLUGININFO Plugin(uint64_t systemID, const char* filename, int64_t loadTimeMs, int64_t openTimeMs,
                  int32_t openCode) {
    PLUGININFO plugin;
    plugin.loadResult.systemID = systemID;
    plugin.Filename = filename;
    plugin.loadTimeMs = loadTimeMs;
    plugin.openTimeMs = openTimeMs;
    plugin.openCode = openCode;
    return plugin;
}

// The indented text printed without indentation and line breaks (the documents
// here hold no text nodes, so nothing else changes).
std::string Compact(const std::string& indented) {
    std::string compact;
    size_t start = 0;
    while (start < indented.size()) {
        size_t end = indented.find('\n', start);
        // The last line may lack a line break; it then ends where the text ends.
        if (end == std::string::npos) end = indented.size();
        const size_t first = indented.find_first_not_of(' ', start);
        // On an empty or all-space line, first is the line break itself or npos, so nothing is
        // added.
        if (first < end) compact.append(indented, first, end - first);
        start = end + 1;
    }
    return compact;
}

// IDs are printed as signed 32-bit numbers: -2147483648 is 0x80000000, 327680 is 0x50000 and
// 458753 is 0x70001. The totals are 12 + 5 = 17 and 3 + 200 = 203. The file that failed to load
// appears twice, as a Plugin row with OpenCode 79 and as a Module of its own whose Version holds
// the error text.
const char* const FreshStartStatus = R"(<?xml ?>
<Zuvo Delta="0">
    <Memory ID="-2147483648" Throttling="1" />
    <Modules TotalLoadTimeMs="17" TotalOpenTimeMs="203">
        <Module ID="-2147483648" Name="Core" Version="4.3.2.1">
            <Plugin ID="-2147483648" Filename="dvrcore" Opened="1" LoadTimeMs="0" OpenTimeMs="0" OpenCode="0" LogLevel="25" LogLevelDefault="25" />
            <Plugin ID="327680" Filename="alpha.so" Opened="1" LoadTimeMs="12" OpenTimeMs="3" OpenCode="0" LogLevel="40" LogLevelDefault="30" />
            <Plugin ID="458753" Filename="beta.so" Opened="1" LoadTimeMs="5" OpenTimeMs="200" OpenCode="2" LogLevel="-1" LogLevelDefault="-1" />
            <Plugin ID="1" Filename="broken.so" Opened="1" LoadTimeMs="0" OpenTimeMs="0" OpenCode="79" LogLevel="-1" LogLevelDefault="-1" />
        </Module>
        <Module ID="1" Name="broken.so" Version="broken.so: cannot open shared object file: No such file or directory" />
    </Modules>
</Zuvo>
)";

class StatusDocumentTest : public CoreInTempDirTest {
  protected:
    // Throttling enabled, two loaded plug-ins and one file that failed to load.
    void SetUpFreshStart() {
        core->plugins.push_back(Plugin(0x50000, "alpha.so", 12, 3, 0));
        core->plugins.push_back(Plugin(0x70001, "beta.so", 5, 200, 2));
        core->loadFailures["broken.so"] =
            "broken.so: cannot open shared object file: No such file or directory";
        // Slot 5 belongs to alpha.so, since 0x50000 >> 16 is 5. Slot 7, that of beta.so, is left
        // alone, so its row shows -1 for both levels.
        core->levelTable.logLevels[5] = 40;
        core->levelTable.defaultLogLevels[5] = 30;
    }

    int Level(size_t slot) const { return core->levelTable.logLevels[slot].load(); }

    // Names of the children of the core's "Module" in "plugins.xml".
    std::vector<std::string> CoreModuleChildren(XmlDocument& document) {
        // The first Module is the core's, as those for failed files come after it. A missing
        // element at any step gives an empty list, which fails the caller's comparison instead of
        // dereferencing null. The load is checked with EXPECT_TRUE because the ASSERT macros need
        // a function that returns void.
        std::vector<std::string> names;
        EXPECT_TRUE(document.LoadFile("plugins.xml")) << document.ErrorDesc();
        const TiXmlElement* root = document.RootElement();
        const TiXmlElement* modules = root ? root->FirstChildElement("Modules") : nullptr;
        const TiXmlElement* module = modules ? modules->FirstChildElement("Module") : nullptr;
        for (const TiXmlElement* child = module ? module->FirstChildElement() : nullptr;
             child != nullptr; child = child->NextSiblingElement()) {
            names.push_back(child->Value());
        }
        return names;
    }
};

TEST_F(StatusDocumentTest, FreshStartWritesBothFilesByteForByte) {
    ASSERT_FALSE(Exists("core.xml"));
    SetUpFreshStart();
    core->WriteStatus();
    EXPECT_EQ(ReadFile("core.xml"), FreshStartStatus);
    EXPECT_EQ(ReadFile("plugins.xml"), FreshStartStatus);
    // Neither a backup nor a pending file may remain after a first write.
    EXPECT_FALSE(Exists("core.xml.bak"));
    EXPECT_FALSE(Exists("core.xml.pending"));
}

TEST_F(StatusDocumentTest, SentCopyIsCompactAndEndsWithTheProduct) {
    SetUpFreshStart();
    core->WriteStatus();
    const std::vector<QueuedEvent> documents = TakeDocuments(*core);
    // Two files are written, but only one document is queued for the plug-ins.
    ASSERT_EQ(documents.size(), 1u);
    const QueuedEvent& sent = documents[0];
    EXPECT_EQ(sent.providerID, DVRCORE_PROVIDER_ID);
    EXPECT_EQ(sent.eventType, EVENT_CONFIG);
    EXPECT_EQ(sent.flags, UINT64_C(0x1000010));
    EXPECT_EQ(sent.length, static_cast<int32_t>(sent.text.size()));

    std::string expected = Compact(FreshStartStatus);
    // The sent copy differs from the files by its lack of layout and by one Product element,
    // placed last inside the root. Searching from the end finds the root's closing tag, where the
    // expected text gets that element.
    expected.insert(expected.rfind("</Zuvo>"),
                    "<Product Family=\"halvoScopic\" Version=\"4.3.2.1\" />");
    EXPECT_EQ(sent.text, expected);
}

TEST_F(StatusDocumentTest, ParentDaemonRowOnlyWithItsVersion) {
    core->plugins.push_back(Plugin(0x50000, "alpha.so", 1, 1, 0));
    core->loadFailures["broken.so"] = "bad";
    core->parentFilename = "/usr/sbin/halvod";
    XmlDocument document;

    core->WriteStatus();
    // These are the rows of the core, alpha.so and broken.so; a parent filename without a version
    // adds nothing.
    EXPECT_EQ(CoreModuleChildren(document),
              (std::vector<std::string>{"Plugin", "Plugin", "Plugin"}));

    core->parentVersion = "2.5.0.7";
    core->WriteStatus();
    // Once the version is known, the Library row sits between the loaded plug-ins and the failed
    // ones. Its Name is the last component of the parent's path, while Filename keeps the full
    // path.
    EXPECT_EQ(CoreModuleChildren(document),
              (std::vector<std::string>{"Plugin", "Plugin", "Library", "Plugin"}));
    const std::string file = ReadFile("core.xml");
    EXPECT_NE(file.find("\n            <Library Name=\"halvod\" Filename=\"/usr/sbin/halvod\" "
                        "Version=\"2.5.0.7\" />\n"),
              std::string::npos)
        << file;
    TakeDocuments(*core);
}

struct PluginRowCase {
    const char* name;
    uint64_t systemID;
    int64_t loadTimeMs;
    const char* row; // the plug-in's row as written
};

// GoogleTest finds this function by argument-dependent lookup and prints the case by its name;
// without it, a failure message would show the raw bytes of the struct.
void PrintTo(const PluginRowCase& c, std::ostream* out) {
    *out << c.name;
}

class PluginRowTest : public StatusDocumentTest,
                      public ::testing::WithParamInterface<PluginRowCase> {};

TEST_P(PluginRowTest, WritesIdsAndLevelsOfTheSlot) {
    const PluginRowCase& c = GetParam();
    // Slots 3 and 5 hold four different values, so a row that reads the wrong slot or swaps level
    // and default cannot match.
    core->levelTable.logLevels[3] = 60;
    core->levelTable.defaultLogLevels[3] = 45;
    core->levelTable.logLevels[5] = 40;
    core->levelTable.defaultLogLevels[5] = 30;
    core->plugins.push_back(Plugin(c.systemID, "p.so", c.loadTimeMs, 0, 0));
    core->WriteStatus();
    const std::string file = ReadFile("core.xml");
    // Searching for the closing characters as well rules out further attributes after the expected
    // ones.
    EXPECT_NE(file.find(std::string("            ") + c.row + " />\n"), std::string::npos) << file;
}

// The ID is cut to 32 bits and printed as signed, and its upper half without the top bit gives the
// slot. So 0x80030000 prints as -2147483648 + 196608 = -2147287040 and uses slot 3, while
// 0x100050000 loses bit 32 and becomes 0x50000, slot 5. 0x0FFF0000 asks for slot 4095, past the
// arrays, so both levels are -1. The load time 0x1FFFFFFFF keeps 0xFFFFFFFF, which prints as -1.
INSTANTIATE_TEST_SUITE_P(
    Rows, PluginRowTest,
    ::testing::Values(
        PluginRowCase{"HighBitGivesNegativeId", 0x80030000, 7,
                      R"(<Plugin ID="-2147287040" Filename="p.so" Opened="1" LoadTimeMs="7" )"
                      R"(OpenTimeMs="0" OpenCode="0" LogLevel="60" LogLevelDefault="45")"},
        PluginRowCase{"WideIdKeepsLow32Bits", UINT64_C(0x100050000), 0,
                      R"(<Plugin ID="327680" Filename="p.so" Opened="1" LoadTimeMs="0" )"
                      R"(OpenTimeMs="0" OpenCode="0" LogLevel="40" LogLevelDefault="30")"},
        PluginRowCase{"SlotBeyondTheArraysHasNoLevels", 0x0FFF0000, 0,
                      R"(<Plugin ID="268369920" Filename="p.so" Opened="1" LoadTimeMs="0" )"
                      R"(OpenTimeMs="0" OpenCode="0" LogLevel="-1" LogLevelDefault="-1")"},
        PluginRowCase{"WideTimeKeepsLow32Bits", 0x50000, INT64_C(0x1FFFFFFFF),
                      R"(<Plugin ID="327680" Filename="p.so" Opened="1" LoadTimeMs="-1" )"
                      R"(OpenTimeMs="0" OpenCode="0" LogLevel="40" LogLevelDefault="30")"}),
    [](const auto& param) { return std::string(param.param.name); });

// In 32 bits 0x7FFFFFFF + 2 is 0x80000001, which reads as -2147483647 when signed; a 64-bit total
// would print 2147483649 instead.
TEST_F(StatusDocumentTest, TotalsAreThirtyTwoBitSums) {
    core->plugins.push_back(Plugin(0x50000, "a.so", 0x7FFFFFFF, 1, 0));
    core->plugins.push_back(Plugin(0x60000, "b.so", 2, 2, 0));
    core->WriteStatus();
    EXPECT_NE(
        ReadFile("core.xml").find(R"(<Modules TotalLoadTimeMs="-2147483647" TotalOpenTimeMs="3">)"),
        std::string::npos);
}

TEST_F(StatusDocumentTest, NoPluginsLeavesOnlyTheCoreRow) {
    // The Throttling attribute follows this switch, so the expected text has 0 there. The core's
    // own Module and row are written even with an empty plug-in list.
    core->throttlingEnabled = false;
    core->WriteStatus();
    EXPECT_EQ(ReadFile("plugins.xml"), R"(<?xml ?>
<Zuvo Delta="0">
    <Memory ID="-2147483648" Throttling="0" />
    <Modules TotalLoadTimeMs="0" TotalOpenTimeMs="0">
        <Module ID="-2147483648" Name="Core" Version="4.3.2.1">
            <Plugin ID="-2147483648" Filename="dvrcore" Opened="1" LoadTimeMs="0" OpenTimeMs="0" OpenCode="0" LogLevel="25" LogLevelDefault="25" />
        </Module>
    </Modules>
</Zuvo>
)");
}

TEST_F(StatusDocumentTest, ReadingTheCoreDocumentBackRestoresTheThresholds) {
    core->plugins.push_back(Plugin(0x50000, "alpha.so", 0, 0, 0));
    core->plugins.push_back(Plugin(0x70001, "beta.so", 0, 0, 0));
    core->plugins.push_back(Plugin(0x80030000, "gamma.so", 0, 0, 0));
    // Slot 0 is the core's own, and slot 3 belongs to gamma.so because the top bit of 0x80030000
    // does not count. The 0 stored in slot 3 must come back as a real threshold, not be taken for
    // a missing one.
    core->levelTable.logLevels[0] = 10;
    core->levelTable.logLevels[5] = 40;
    core->levelTable.defaultLogLevels[5] = 30;
    core->levelTable.logLevels[7] = 100;
    core->levelTable.logLevels[3] = 0;
    core->throttlingEnabled = false;
    core->WriteStatus();

    // All slots and the switch are changed after the write, so the restored values checked below
    // can only come from the file. Slot 6 has no row and keeps its 77, which shows that reading
    // leaves unlisted slots alone.
    for (auto& level : core->levelTable.logLevels) level = 77;
    core->throttlingEnabled = true;
    core->ReadConfiguration();
    EXPECT_EQ(Level(0), 10);
    EXPECT_EQ(Level(5), 40);
    EXPECT_EQ(Level(7), 100);
    EXPECT_EQ(Level(3), 0);
    EXPECT_EQ(Level(6), 77); // no row for slot 6
    EXPECT_FALSE(core->throttlingEnabled);
}

TEST_F(StatusDocumentTest, FailureRowsLeaveTheCoreSlotCleared) {
    core->plugins.push_back(Plugin(0x50000, "alpha.so", 0, 0, 0));
    core->loadFailures["a.so"] = "one";
    core->loadFailures["b.so"] = "two";
    core->levelTable.logLevels[0] = 10;
    core->levelTable.logLevels[5] = 40;
    core->WriteStatus();
    const std::string file = ReadFile("core.xml");
    EXPECT_NE(file.find(R"(<Plugin ID="2" Filename="b.so" Opened="1" LoadTimeMs="0" )"
                        R"(OpenTimeMs="0" OpenCode="79" LogLevel="-1" LogLevelDefault="-1" />)"),
              std::string::npos);
    EXPECT_NE(file.find(R"(<Module ID="2" Name="b.so" Version="two" />)"), std::string::npos);

    core->levelTable.logLevels[0] = 77;
    core->levelTable.logLevels[5] = 77;
    core->ReadConfiguration();
    // Rows of failed files carry small running IDs: b.so has 2, and 2 >> 16 is slot 0, the core's
    // own. They come after the core's row with LogLevel -1, so reading back ends with -1 in slot 0
    // instead of the 10 that was written. Slot 5 is not affected and gets its 40.
    EXPECT_EQ(Level(0), -1);
    EXPECT_EQ(Level(5), 40);
}

TEST_F(StatusDocumentTest, ValuesAreEscaped) {
    // The name holds characters with a meaning in XML; written as they are, the first quote would
    // end the attribute value early.
    core->plugins.push_back(Plugin(0x50000, "a&b<\"c\">.so", 0, 0, 0));
    core->WriteStatus();
    XmlDocument document;
    ASSERT_TRUE(document.LoadFile("core.xml"));
    // TiXmlHandle passes a missing element along as null, so the one ASSERT_NE covers the whole
    // path. Child counts from zero: index 0 is the core's row and index 1 the plug-in's.
    const TiXmlElement* row = TiXmlHandle(&document)
                                  .FirstChildElement("Zuvo")
                                  .FirstChildElement("Modules")
                                  .FirstChildElement("Module")
                                  .Child("Plugin", 1)
                                  .ToElement();
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->Attribute("Filename"), "a&b<\"c\">.so");
}

// Bytes that are not UTF-8 in any string the document reports become '?', so
// that "core.xml" reads back and its thresholds are in force at the next start.
TEST_F(StatusDocumentTest, StringsThatAreNotUtf8StillReadBack) {
    // The literal is split because a hex escape takes in every hex digit that follows, and the c
    // of "core" is one; joined, the escape would be too large for a char.
    core->exePath = "/opt/halvo/lib/dvrcore/dvr\xe9"
                    "core";
    core->coreVersion = "4.3\xf2";
    core->productName = "Halvo\xc3";
    // Replacement goes byte by byte, so this truncated three-byte sequence turns into two question
    // marks. The pair f4 90 in the failure text below, which would lie above the Unicode range,
    // gives two as well.
    core->parentFilename = "/usr/sbin/halvod\xe2\x82";
    core->parentVersion = "2.5\xff";
    core->plugins.push_back(Plugin(0x50000, "caf\xe9.so", 0, 0, 0));
    core->loadFailures["br\x80oken.so"] = "br\x80oken.so: invalid ELF header \xf4\x90";
    core->levelTable.logLevels[5] = 40;
    core->WriteStatus();

    XmlDocument document;
    ASSERT_TRUE(document.LoadFile("core.xml")) << document.ErrorDesc();
    const std::string file = ReadFile("core.xml");
    for (const char* written :
         {"Filename=\"dvr?core\"", "Version=\"4.3?\"", "Filename=\"/usr/sbin/halvod??\"",
          "Version=\"2.5?\"", "Filename=\"caf?.so\"", "Name=\"br?oken.so\"",
          "Version=\"br?oken.so: invalid ELF header ??\""}) {
        EXPECT_NE(file.find(written), std::string::npos) << written << " in " << file;
    }
    const std::vector<QueuedEvent> documents = TakeDocuments(*core);
    ASSERT_EQ(documents.size(), 1u);
    // The product name is only in the sent copy, so its replacement is checked there, and that
    // text has to parse as well.
    EXPECT_NE(documents[0].text.find("<Product Family=\"Halvo?\" Version=\"4.3?\" />"),
              std::string::npos);
    XmlDocument sent;
    sent.Parse(documents[0].text.c_str());
    EXPECT_FALSE(sent.Error()) << sent.ErrorDesc();

    core->levelTable.logLevels[5] = 77;
    core->ReadConfiguration();
    EXPECT_EQ(Level(5), 40);
}

class ThrottlingDocumentTest : public CoreInTempDirTest,
                               public ::testing::WithParamInterface<bool> {};

TEST_P(ThrottlingDocumentTest, CarriesTheActiveFlagAndTheTime) {
    core->throttlingActive = GetParam();
    core->throttlingEnabled = !GetParam(); // the document must not show this one
    // The document carries the time as a signed 32-bit number, so both bounds are cut down in the
    // same way. They are taken right before and after the call, and the reported second must lie
    // between them.
    const int64_t before = static_cast<int32_t>(static_cast<uint32_t>(std::time(nullptr)));
    core->ReportThrottling();
    const int64_t after = static_cast<int32_t>(static_cast<uint32_t>(std::time(nullptr)));

    const std::vector<QueuedEvent> documents = TakeDocuments(*core);
    ASSERT_EQ(documents.size(), 1u);
    const QueuedEvent& sent = documents[0];
    EXPECT_EQ(sent.providerID, DVRCORE_PROVIDER_ID);
    EXPECT_EQ(sent.eventType, EVENT_CLASS_2);
    EXPECT_EQ(sent.flags, UINT64_C(0x1000010));
    EXPECT_EQ(sent.length, static_cast<int32_t>(sent.text.size()));

    const std::string head = std::string(R"(<?xml ?><Zuvo><Memory ID="-2147483648" Throttling=")") +
                             (GetParam() ? "1" : "0") + R"(" Time=")";
    const std::string tail = R"(" /></Zuvo>)";
    ASSERT_EQ(sent.text.compare(0, head.size(), head), 0) << sent.text;
    // This leaves at least one character between head and tail, so the length passed to substr
    // below cannot wrap around and stoll does not get an empty string.
    ASSERT_GT(sent.text.size(), head.size() + tail.size());
    ASSERT_EQ(sent.text.compare(sent.text.size() - tail.size(), tail.size(), tail), 0) << sent.text;
    const int64_t time =
        std::stoll(sent.text.substr(head.size(), sent.text.size() - head.size() - tail.size()));
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);
    // Reporting a throttling change queues a document but does not write the status file.
    EXPECT_FALSE(Exists("core.xml"));
}

INSTANTIATE_TEST_SUITE_P(Flags, ThrottlingDocumentTest, ::testing::Bool());

} // namespace
