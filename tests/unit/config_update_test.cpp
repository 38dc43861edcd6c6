// Configuration documents applied while the core runs.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/status_document.h"
#include "config/xml_document.h"
#include "config_test_support.h"

namespace {

using config_test::CoreInTempDirTest;
using config_test::Exists;
using config_test::QueuedEvent;
using config_test::TakeDocuments;

// A configuration document with "Delta" 1 holding `modules` in "Modules".
std::string Update(const std::string& modules, const char* delta = "1") {
    // The raw strings end and begin at the quotes around the Delta value, so `delta` goes in as
    // plain text and may also be something that is not a number, such as "x".
    return std::string(R"(<?xml ?><Config Delta=")") + delta + R"("><Modules>)" + modules +
           "</Modules></Config>";
}

// Gives the core one plug-in in slot 5 with level 40 and default 30. The two differ so that a test
// can tell a kept level from a restored default. The helpers check the other half of an update:
// whether it rewrote the files and queued a status document.
class ConfigurationUpdateTest : public CoreInTempDirTest {
  protected:
    void SetUp() override {
        CoreInTempDirTest::SetUp();
        PLUGININFO plugin;
        // 0x50000 is 327680, the ID used by the rows in the documents; shifted right by 16 bits it
        // gives slot 5.
        plugin.loadResult.systemID = 0x50000;
        plugin.Filename = "alpha.so";
        core->plugins.push_back(std::move(plugin));
        core->levelTable.logLevels[5] = 40;
        core->levelTable.defaultLogLevels[5] = 30;
    }

    int Level(size_t slot) const { return core->levelTable.logLevels[slot].load(); }

    // "LogLevel" of the row with `id` in the saved "core.xml"; -2 when missing.
    static int SavedLevel(int id) {
        // Reads the file back through the parser, so the check does not depend on how the saved
        // text is laid out. -2 serves as "missing" because -1 is a real value, the cleared level.
        XmlDocument document;
        if (!document.LoadFile("core.xml")) return -2;
        // The handle passes a missing element on as null, so a document without one of these
        // levels ends in a null module and not in a crash. Only the first "Module" is searched.
        const TiXmlElement* module = TiXmlHandle(&document)
                                         .FirstChildElement("Zuvo")
                                         .FirstChildElement("Modules")
                                         .FirstChildElement("Module")
                                         .ToElement();
        for (const TiXmlElement* row = module ? module->FirstChildElement("Plugin") : nullptr;
             row != nullptr; row = row->NextSiblingElement("Plugin")) {
            int rowID = 0;
            int level = 0;
            // A row whose ID or LogLevel does not parse is passed over and the search goes on with
            // the next one.
            if (row->QueryIntAttribute("ID", &rowID) == TIXML_SUCCESS && rowID == id &&
                row->QueryIntAttribute("LogLevel", &level) == TIXML_SUCCESS) {
                return level;
            }
        }
        return -2;
    }

    // Asserts that the update rewrote both files and sent one status document.
    void ExpectStatusWritten() {
        EXPECT_TRUE(Exists("core.xml"));
        EXPECT_TRUE(Exists("plugins.xml"));
        // Empties the queue as well, so a later call counts only documents queued after this one.
        // Log events are left out and do not disturb the count.
        const std::vector<QueuedEvent> documents = TakeDocuments(*core);
        // A failed ASSERT leaves this helper at once, which keeps documents[0] from being read on
        // an empty vector. The calling test goes on.
        ASSERT_EQ(documents.size(), 1u);
        EXPECT_EQ(documents[0].eventType, EVENT_CONFIG);
        // Delta 0 marks the document as one that changes nothing, so the core ignores it if it is
        // sent back.
        EXPECT_NE(documents[0].text.find(R"(<Zuvo Delta="0">)"), std::string::npos);
        EXPECT_NE(documents[0].text.find("<Product "), std::string::npos);
        // Without the removal, a second update in the same test could pass on the files left by
        // the first.
        std::remove("core.xml");
        std::remove("plugins.xml");
    }

    // Meaningful only when neither file existed before the update, so a test that has already
    // written a status must remove both first.
    void ExpectNothingWritten() {
        EXPECT_FALSE(Exists("core.xml"));
        EXPECT_FALSE(Exists("plugins.xml"));
        EXPECT_TRUE(TakeDocuments(*core).empty());
    }
};

struct IgnoredCase {
    const char* name;
    std::string text;
};

void PrintTo(const IgnoredCase& c, std::ostream* out) {
    *out << c.name;
}

class IgnoredUpdateTest : public ConfigurationUpdateTest,
                          public ::testing::WithParamInterface<IgnoredCase> {};

// The full level array, the throttling flag, the files and the queue are all checked, since an
// ignored update must leave no trace in any of them.
TEST_P(IgnoredUpdateTest, ChangesNothingAndWritesNothing) {
    // Slot 7 belongs to ID 458752 (7 << 16) in the cases below. It starts out cleared, so clearing
    // it again would have to fetch a default.
    core->levelTable.logLevels[7] = -1;
    std::vector<int> before;
    // Each atomic converts to a plain int here, which makes the two lists copyable and comparable.
    for (const auto& level : core->levelTable.logLevels) before.push_back(level);
    core->ApplyConfigurationUpdate(GetParam().text);
    std::vector<int> after;
    for (const auto& level : core->levelTable.logLevels) after.push_back(level);
    EXPECT_EQ(after, before);
    // The flag starts out true and one case carries Throttling="0", so this fails if an update
    // ever reads the Memory element.
    EXPECT_TRUE(core->throttlingEnabled);
    ExpectNothingWritten();
}

// Called once with opening and once with closing tags, it builds balanced nesting of a chosen
// depth.
std::string Repeat(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// Would move slot 5 from the fixture's 40 to 60, so a case that wrongly applies it shows up in the
// level array.
const std::string ChangeSlotFive = R"(<Module><Plugin ID="327680" LogLevel="60"/></Module>)";

// Only a Delta of exactly 1 lets rows through. Rows that match the current levels, 40 in slot 5
// and 25 in slot 0, count as no change, so not even the files are rewritten. Clearing the already
// cleared slot 7 finds no stored default and leaves -1; the LogLevelDefault in the row is not
// consulted, unlike when "core.xml" is read at start. Rows must sit in a Module within Modules,
// and bad IDs or levels are skipped.
INSTANTIATE_TEST_SUITE_P(
    Documents, IgnoredUpdateTest,
    ::testing::Values(
        IgnoredCase{"DeltaZero", Update(ChangeSlotFive, "0")},
        IgnoredCase{"DeltaTwo", Update(ChangeSlotFive, "2")},
        IgnoredCase{"DeltaNotANumber", Update(ChangeSlotFive, "x")},
        IgnoredCase{"NoDelta", R"(<Config><Modules>)" + ChangeSlotFive + "</Modules></Config>"},
        IgnoredCase{"RowsEqualTheCurrentLevels",
                    Update(R"(<Module><Plugin ID="327680" LogLevel="40"/>)"
                           R"(<Plugin ID="-2147483648" LogLevel="25"/></Module>)")},
        IgnoredCase{"ClearedSlotWithoutDefault",
                    Update(R"(<Module><Plugin ID="458752" LogLevel="-1"/></Module>)")},
        IgnoredCase{"DefaultOfTheDocumentIsNotRead",
                    Update(R"(<Module><Plugin ID="458752" LogLevel="-1" )"
                           R"(LogLevelDefault="30"/></Module>)")},
        IgnoredCase{"LevelOutOfRange",
                    Update(R"(<Module><Plugin ID="327680" LogLevel="101"/></Module>)")},
        IgnoredCase{"SlotTwoFiftyFive",
                    Update(R"(<Module><Plugin ID="16711680" LogLevel="60"/></Module>)")},
        IgnoredCase{"MalformedRows",
                    Update(R"(<Module><Plugin LogLevel="60"/><Plugin ID="327680"/>)"
                           R"(<Plugin ID="327680" LogLevel="sixty"/></Module>)")},
        IgnoredCase{"MemoryIsNotRead",
                    R"(<Config Delta="1"><Memory Throttling="0"/><Modules><Module>)"
                    R"(<Plugin ID="327680" LogLevel="40"/></Module></Modules></Config>)"},
        IgnoredCase{"NoModule", Update(R"(<Plugin ID="327680" LogLevel="60"/>)")},
        IgnoredCase{"NoModules",
                    R"(<Config Delta="1"><Module>)" + ChangeSlotFive + "</Module></Config>"},
        IgnoredCase{"NotXml", "Delta=1 LogLevel=60"}, IgnoredCase{"Empty", ""},
        // The rows come after the part nested too deeply: the parser never built them.
        IgnoredCase{"TooDeepBeforeTheRows",
                    Update(Repeat("<e>", 100) + Repeat("</e>", 100) + ChangeSlotFive)}),
    [](const auto& param) { return std::string(param.param.name); });

// An update that must take effect, with the slots worth checking. Slots not listed are not
// compared, so a case names a slot that should stay the same when that matters.
struct ChangeCase {
    const char* name;
    std::string text;
    std::map<size_t, int> levels; // slot -> level afterwards
};

void PrintTo(const ChangeCase& c, std::ostream* out) {
    *out << c.name;
}

class ChangingUpdateTest : public ConfigurationUpdateTest,
                           public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangingUpdateTest, AppliesTheRowsAndRewritesTheStatus) {
    const ChangeCase& c = GetParam();
    core->ApplyConfigurationUpdate(c.text);
    for (const auto& [slot, level] : c.levels) EXPECT_EQ(Level(slot), level) << "slot " << slot;
    // The saved rows are compared with the live levels and not with the table, which shows that
    // file and memory agree after the update.
    EXPECT_EQ(SavedLevel(0x50000), Level(5));
    // Row IDs are read back as signed ints, so the constant is cast to the same type before the
    // comparison.
    EXPECT_EQ(SavedLevel(static_cast<int>(DVRCORE_PROVIDER_ID)), Level(0));
    // Has to come last: it deletes "core.xml", which SavedLevel still needs above.
    ExpectStatusWritten();
}

// One differing row is enough to rewrite the status, even beside a row equal to the current 40.
// Clearing slot 5 gives -1 and not its default 30, because the slot held a level until then. IDs
// 327680 and 327681 share slot 5, so 10 is set first and 20 remains. In contrast to the read at
// start, a document that breaks off or nests too deeply still counts up to that point: slot 5
// becomes 60, while the later row for slot 0 is lost and 25 stays.
INSTANTIATE_TEST_SUITE_P(
    Documents, ChangingUpdateTest,
    ::testing::Values(
        ChangeCase{"NewLevel", Update(ChangeSlotFive), {{5, 60}}},
        ChangeCase{"ClearsALevel",
                   Update(R"(<Module><Plugin ID="327680" LogLevel="-1"/></Module>)"),
                   {{5, -1}}},
        ChangeCase{"CoreSlot",
                   Update(R"(<Module><Plugin ID="-2147483648" LogLevel="0"/></Module>)"),
                   {{0, 0}, {5, 40}}},
        ChangeCase{"OneChangeAmongEqualRows",
                   Update(R"(<Module><Plugin ID="327680" LogLevel="40"/></Module>)"
                          R"(<Module><Plugin ID="1" LogLevel="50"/></Module>)"),
                   {{0, 50}, {5, 40}}},
        ChangeCase{"LaterRowWins",
                   Update(R"(<Module><Plugin ID="327680" LogLevel="10"/>)"
                          R"(<Plugin ID="327681" LogLevel="20"/></Module>)"),
                   {{5, 20}}},
        // Whatever the parser built before the error is used.
        ChangeCase{"UnfinishedDocument",
                   R"(<Config Delta="1"><Modules><Module><Plugin ID="327680" LogLevel="70"/>)",
                   {{5, 70}}},
        // So are the rows read before the part nested too deeply; those after it
        // were never built.
        ChangeCase{"TooDeepAfterTheRows",
                   Update(ChangeSlotFive + Repeat("<e>", 100) + Repeat("</e>", 100) +
                          R"(<Module><Plugin ID="-2147483648" LogLevel="0"/></Module>)"),
                   {{5, 60}, {0, 25}}},
        ChangeCase{"TooDeepInsideTheModule",
                   Update(R"(<Module><Plugin ID="327680" LogLevel="60"/>)" + Repeat("<e>", 100) +
                          R"(<Plugin ID="-2147483648" LogLevel="0"/>)" + Repeat("</e>", 100) +
                          "</Module>"),
                   {{5, 60}, {0, 25}}}),
    [](const auto& param) { return std::string(param.param.name); });

// Sending the same document again alternates between two states: a slot with a level goes to -1,
// and a slot already at -1 gets its stored default. Slot 5 therefore runs 40, -1, 30, -1, and each
// step is a change that rewrites the files and queues a document.
TEST_F(ConfigurationUpdateTest, ClearingTwiceRestoresThePluginsDefault) {
    const std::string clear = Update(R"(<Module><Plugin ID="327680" LogLevel="-1"/></Module>)");
    core->ApplyConfigurationUpdate(clear);
    EXPECT_EQ(Level(5), -1);
    EXPECT_EQ(SavedLevel(0x50000), -1);
    ExpectStatusWritten();

    core->ApplyConfigurationUpdate(clear);
    EXPECT_EQ(Level(5), 30);
    EXPECT_EQ(SavedLevel(0x50000), 30);
    ExpectStatusWritten();

    core->ApplyConfigurationUpdate(clear);
    EXPECT_EQ(Level(5), -1);
    ExpectStatusWritten();
}

// The status the core sends out may return to it as an update. If it were applied, its older rows
// would undo a level changed in the meantime, here 90 back to 40.
TEST_F(ConfigurationUpdateTest, OwnStatusDocumentComingBackIsIgnored) {
    core->WriteStatus();
    std::vector<QueuedEvent> documents = TakeDocuments(*core);
    ASSERT_EQ(documents.size(), 1u);
    // WriteStatus has just created both files; they must go so that the final check sees only what
    // the update does.
    std::remove("core.xml");
    std::remove("plugins.xml");
    // Recognised without a parse.
    EXPECT_TRUE(IsUnchangingStatusText(documents[0].text.data(), documents[0].text.size()));
    core->levelTable.logLevels[5] = 90; // differs from the document's row
    core->ApplyConfigurationUpdate(documents[0].text);
    EXPECT_EQ(Level(5), 90);
    ExpectNothingWritten();
}

struct RecognisedCase {
    const char* name;
    std::string text;
    // The answer expected from the quick text check alone. False does not mean that the document
    // gets applied, only that a parse has to decide.
    bool recognised;
};

void PrintTo(const RecognisedCase& c, std::ostream* out) {
    *out << c.name;
}

class RecognisedStatusTest : public ConfigurationUpdateTest,
                             public ::testing::WithParamInterface<RecognisedCase> {};

// Only a document that a full parse would ignore is recognised; near misses go
// through the parse and, with Delta 1, are applied.
TEST_P(RecognisedStatusTest, SkipsOnlyWhatTheParseWouldIgnore) {
    const RecognisedCase& c = GetParam();
    EXPECT_EQ(IsUnchangingStatusText(c.text.data(), c.text.size()), c.recognised);
    XmlDocument document;
    // The result is not checked on purpose: a document that breaks off later can still have a root
    // element, and its Delta is what counts here.
    document.Parse(c.text.c_str());
    const TiXmlElement* root = document.RootElement();
    int delta = 0;
    // Works out independently, from a full parse, whether the update should take effect: there
    // must be a root whose Delta is a number equal to 1.
    const bool applies =
        root != nullptr && root->QueryIntAttribute("Delta", &delta) == TIXML_SUCCESS && delta == 1;
    // The rule holds in one direction only. A recognised text must never be one that applies, but
    // an unrecognised one may still be ignored after the parse, as with a second attribute beside
    // Delta 0.
    if (c.recognised) {
        EXPECT_FALSE(applies);
    }
    core->ApplyConfigurationUpdate(c.text);
    // 70 comes from the row in the document, 40 is the level set by the fixture.
    EXPECT_EQ(Level(5), applies ? 70 : 40);
}

// A char array and not a std::string, so the cases wrap their first piece in std::string before
// adding it; two plain literals cannot be joined with +.
const char Row[] = R"(<Modules><Module><Plugin ID="327680" LogLevel="70"/></Module></Modules>)";

// The quick check accepts only the exact opening, up to and including the closing bracket of the
// root tag. Damage further on does not matter, but a leading space, an extra attribute or a
// missing bracket sends the text to the parser. Only DeltaOne then changes slot 5, to 70.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecognisedStatusTest,
    ::testing::Values(
        RecognisedCase{"StatusStart", std::string(R"(<?xml ?><Zuvo Delta="0">)") + Row + "</Zuvo>",
                       true},
        RecognisedCase{"StatusStartBrokenLater",
                       std::string(R"(<?xml ?><Zuvo Delta="0">)") + Row + "<Zuvo", true},
        RecognisedCase{"DeltaOne", std::string(R"(<?xml ?><Zuvo Delta="1">)") + Row + "</Zuvo>",
                       false},
        RecognisedCase{"SecondAttribute",
                       std::string(R"(<?xml ?><Zuvo Delta="0" Other="1">)") + Row + "</Zuvo>",
                       false},
        RecognisedCase{"LeadingSpace",
                       std::string(R"( <?xml ?><Zuvo Delta="0">)") + Row + "</Zuvo>", false},
        RecognisedCase{"CutShort", R"(<?xml ?><Zuvo Delta="0")", false}),
    [](const ::testing::TestParamInfo<RecognisedCase>& param) {
        // The result becomes part of the test's name, so the case names must be unique and hold
        // only letters and digits.
        return std::string(param.param.name);
    });

} // namespace
