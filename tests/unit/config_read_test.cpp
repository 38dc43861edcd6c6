// The product and core documents read at start.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>

#include "config_test_support.h"
#include "core/version.h"

namespace {

using config_test::CoreInTempDirTest;
using config_test::Exists;
using config_test::ReadFile;
using config_test::WriteFile;

// Runs ReadConfiguration on small "product.xml" and "core.xml" documents and compares the core's
// fields with what each document should produce. The fixture builds a fresh core in a temporary
// directory, so a test first writes its files, then calls ReadConfiguration, then looks at the
// product name, the version, the throttling flag or the log level array. Tables of cases drive the
// parameterised tests; the single tests cover missing, damaged and too deeply nested documents.
// Most checks also prove that a value stayed as it was, so the state before the read matters as
// much as the state after it.
class ReadConfigurationTest : public CoreInTempDirTest {
  protected:
    // The base SetUp has to run first because it creates the core; before that the pointer is
    // null. It also puts a fixed version in the core, which is replaced here so that a document
    // without a version can be told apart by the build version staying in place.
    void SetUp() override {
        CoreInTempDirTest::SetUp();
        // What Start has set when it reads the configuration.
        core->coreVersion = DvrcoreVersion();
    }

    // Loads the slots one by one into plain ints, since atomics cannot be copied or compared as a
    // whole array. Two such snapshots can then go straight into EXPECT_EQ.
    std::array<int, LogLevelArraySize> Levels() const {
        std::array<int, LogLevelArraySize> levels{};
        for (size_t i = 0; i < LogLevelArraySize; ++i)
            levels[i] = core->levelTable.logLevels[i].load();
        return levels;
    }
};

// One document and the two values expected after reading it. An absent file and a file without
// usable content are separate cases that must end in the same defaults.
struct ProductCase {
    const char* name;
    std::optional<std::string> file; // nullopt: no "product.xml"
    const char* productName;
    const char* version; // nullptr: the build version
};

// Found by GoogleTest through its argument type, so a failing case is shown by its name and not as
// a dump of the struct's bytes.
void PrintTo(const ProductCase& c, std::ostream* out) {
    *out << c.name;
}

class ProductDocumentTest : public ReadConfigurationTest,
                            public ::testing::WithParamInterface<ProductCase> {};

TEST_P(ProductDocumentTest, SetsFamilyAndVersion) {
    const ProductCase& c = GetParam();
    // With nullopt no file is created, so the read meets a directory without the document, which
    // is not the same as an empty one.
    if (c.file) WriteFile("product.xml", *c.file);
    core->ReadConfiguration();
    EXPECT_EQ(core->productName, c.productName);
    // SetUp stored DvrcoreVersion() beforehand, so a null version here means that the read must
    // not have touched the field.
    EXPECT_EQ(core->coreVersion, c.version != nullptr ? c.version : DvrcoreVersion());
}

// Family and Version are independent: either may be missing and its default then stays. Only a
// Product directly below the root counts, so one nested in Inner, or one that is itself the root,
// is passed over, while an unrelated sibling before it does no harm. The unparsable text does
// contain a Family, yet the name stays "halvoScopic": at start a document that fails to parse
// contributes nothing.
INSTANTIATE_TEST_SUITE_P(
    Documents, ProductDocumentTest,
    ::testing::Values(
        ProductCase{"NoFile", std::nullopt, "halvoScopic", nullptr},
        ProductCase{"FamilyAndVersion",
                    R"(<?xml ?><Halvo><Product Family="vidiaScope" Version="7.1.0.3" /></Halvo>)",
                    "vidiaScope", "7.1.0.3"},
        ProductCase{"VersionOnly", R"(<Halvo><Product Version="7.1.0.3"/></Halvo>)", "halvoScopic",
                    "7.1.0.3"},
        ProductCase{"FamilyOnly", R"(<Halvo><Product Family="vidiaScope"/></Halvo>)", "vidiaScope",
                    nullptr},
        ProductCase{"ProductAfterOtherElements",
                    R"(<Halvo><Other Family="no"/><Product Family="yes"/></Halvo>)", "yes",
                    nullptr},
        ProductCase{"ProductNotAChildOfTheRoot",
                    R"(<Halvo><Inner><Product Family="no"/></Inner></Halvo>)", "halvoScopic",
                    nullptr},
        ProductCase{"ProductAsTheRoot", R"(<Product Family="no" Version="0"/>)", "halvoScopic",
                    nullptr},
        ProductCase{"Unparsable", R"(<Halvo><Product Family="no")", "halvoScopic", nullptr}),
    [](const auto& param) { return std::string(param.param.name); });

// The backup does not just supply the values: afterwards "product.xml" holds its exact text and
// the ".bak" file is gone, so the next start finds a readable document in the normal place.
TEST_F(ReadConfigurationTest, DamagedProductDocumentIsReplacedByItsBackup) {
    WriteFile("product.xml", "<Halvo><Prod");
    const std::string backup = R"(<Halvo><Product Family="fromBackup"/></Halvo>)";
    WriteFile("product.xml.bak", backup);
    core->ReadConfiguration();
    EXPECT_EQ(core->productName, "fromBackup");
    EXPECT_EQ(ReadFile("product.xml"), backup);
    EXPECT_FALSE(Exists("product.xml.bak"));
}

struct ThrottlingCase {
    const char* name;
    // The flag's value before the read. Cases that expect it to be kept need this, because a kept
    // value and a newly set one would otherwise look the same.
    bool before;
    const char* memory; // the "Memory" element, or nullptr for none
    bool after;
};

void PrintTo(const ThrottlingCase& c, std::ostream* out) {
    *out << c.name;
}

class ThrottlingSettingTest : public ReadConfigurationTest,
                              public ::testing::WithParamInterface<ThrottlingCase> {};

TEST_P(ThrottlingSettingTest, ReadsTheMemoryElement) {
    const ThrottlingCase& c = GetParam();
    core->throttlingEnabled = c.before;
    // A null pointer must not be added to a std::string, so a case without the element adds an
    // empty string and leaves a bare root.
    WriteFile("core.xml", std::string("<Zuvo>") + (c.memory ? c.memory : "") + "</Zuvo>");
    core->ReadConfiguration();
    EXPECT_EQ(core->throttlingEnabled.load(), c.after);
}

// The number is read as a leading decimal integer: " 0" skips the space and gives 0, and "0x5"
// stops at the x and also gives 0, so both clear the flag. Non-zero values such as -7 set it. Text
// without a leading number, a missing attribute and a missing element keep the earlier value; "x"
// is tried from both true and false to show that it is kept and not reset.
INSTANTIATE_TEST_SUITE_P(
    Values, ThrottlingSettingTest,
    ::testing::Values(
        ThrottlingCase{"Zero", true, R"(<Memory Throttling="0"/>)", false},
        ThrottlingCase{"One", false, R"(<Memory Throttling="1"/>)", true},
        ThrottlingCase{"AnyNonZero", false, R"(<Memory Throttling="-7"/>)", true},
        ThrottlingCase{"NotANumber", true, R"(<Memory Throttling="x"/>)", true},
        ThrottlingCase{"NotANumberKeepsCleared", false, R"(<Memory Throttling="x"/>)", false},
        ThrottlingCase{"LeadingSpaceZero", true, R"(<Memory Throttling=" 0"/>)", false},
        ThrottlingCase{"DigitsThenLetters", true, R"(<Memory Throttling="0x5"/>)", false},
        ThrottlingCase{"Missing", true, R"(<Memory ID="1"/>)", true},
        ThrottlingCase{"NoMemoryElement", false, nullptr, false}),
    [](const auto& param) { return std::string(param.param.name); });

struct RowsCase {
    const char* name;
    const char* modules;           // content of "Modules"
    // Slots left out of the map must keep their level, so an empty map states that the rows have
    // no effect.
    std::map<size_t, int> changes; // slot -> level afterwards
};

void PrintTo(const RowsCase& c, std::ostream* out) {
    *out << c.name;
}

class ThresholdRowsTest : public ReadConfigurationTest,
                          public ::testing::WithParamInterface<RowsCase> {};

// Compares the whole array and not just the slots named by the case, so a row that lands in a
// wrong slot fails the test as well.
TEST_P(ThresholdRowsTest, SetsTheLevelArray) {
    const RowsCase& c = GetParam();
    WriteFile("core.xml", std::string("<?xml ?><Zuvo><Modules>") + c.modules + "</Modules></Zuvo>");
    // Taken before the read and then overlaid with the case's changes; a snapshot taken afterwards
    // would compare the result with itself.
    std::array<int, LogLevelArraySize> expected = Levels();
    for (const auto& [slot, level] : c.changes) expected[slot] = level;
    const std::array<int, LogLevelArraySize> defaults = [&] {
        std::array<int, LogLevelArraySize> levels{};
        for (size_t i = 0; i < LogLevelArraySize; ++i)
            levels[i] = core->levelTable.defaultLogLevels[i];
        return levels;
    }();

    core->ReadConfiguration();
    EXPECT_EQ(Levels(), expected);
    // A row's LogLevelDefault may decide the level of its slot, but it must not be stored as the
    // slot's default, so the default table has to come out unchanged.
    for (size_t i = 0; i < LogLevelArraySize; ++i) {
        EXPECT_EQ(core->levelTable.defaultLogLevels[i].load(), defaults[i])
            << "default of slot " << i;
    }
}

// The slot is bits 16 to 27 of the ID: 327680 is 0x50000, slot 5; 65535 has none of these bits,
// slot 0; -2147287040 is 0x80030000, slot 3. Slots 255 (16711680) and 4095 (268369920) change
// nothing. Levels 101 and -2 are refused, but -1 clears: the row's LogLevelDefault then applies,
// cut to eight bits (300 - 256 = 44), and without one the slot holds -1. Rows apply in document
// order, so 60 replaces 40.
INSTANTIATE_TEST_SUITE_P(
    Rows, ThresholdRowsTest,
    ::testing::Values(
        RowsCase{"SlotFive", R"(<Module><Plugin ID="327680" LogLevel="40"/></Module>)", {{5, 40}}},
        RowsCase{"LevelAboveRange", R"(<Module><Plugin ID="327680" LogLevel="101"/></Module>)", {}},
        RowsCase{"LevelBelowRange", R"(<Module><Plugin ID="327680" LogLevel="-2"/></Module>)", {}},
        RowsCase{
            "SlotTwoFiftyFive", R"(<Module><Plugin ID="16711680" LogLevel="40"/></Module>)", {}},
        RowsCase{"SlotBeyondTwelveBits",
                 R"(<Module><Plugin ID="268369920" LogLevel="40"/></Module>)",
                 {}},
        RowsCase{"ClearedLevelTakesTheDefault",
                 R"(<Module><Plugin ID="327680" LogLevel="-1" LogLevelDefault="30"/></Module>)",
                 {{5, 30}}},
        RowsCase{"ClearedLevelWithoutDefault",
                 R"(<Module><Plugin ID="1" LogLevel="-1"/></Module>)",
                 {{0, -1}}},
        RowsCase{"MalformedDefaultCountsAsNone",
                 R"(<Module><Plugin ID="1" LogLevel="-1" LogLevelDefault="x"/></Module>)",
                 {{0, -1}}},
        RowsCase{"DefaultKeepsItsLowEightBits",
                 R"(<Module><Plugin ID="327680" LogLevel="-1" LogLevelDefault="300"/></Module>)",
                 {{5, 44}}},
        RowsCase{"DefaultUnusedWhenTheLevelIsSet",
                 R"(<Module><Plugin ID="327680" LogLevel="40" LogLevelDefault="30"/></Module>)",
                 {{5, 40}}},
        RowsCase{"LaterRowWins",
                 R"(<Module><Plugin ID="327680" LogLevel="40"/></Module>)"
                 R"(<Module><Plugin ID="327681" LogLevel="60"/></Module>)",
                 {{5, 60}}},
        RowsCase{"SmallIdsAreTheCoreSlot",
                 R"(<Module><Plugin ID="65535" LogLevel="70"/><Plugin ID="1" LogLevel="71"/>)"
                 R"(</Module>)",
                 {{0, 71}}},
        RowsCase{"CoreId", R"(<Module><Plugin ID="-2147483648" LogLevel="0"/></Module>)", {{0, 0}}},
        RowsCase{"NegativeIdUsesBitsSixteenToTwentySeven",
                 R"(<Module><Plugin ID="-2147287040" LogLevel="55"/></Module>)",
                 {{3, 55}}},
        RowsCase{"MalformedRowsAreSkipped",
                 R"(<Module><Plugin LogLevel="40"/><Plugin ID="abc" LogLevel="40"/>)"
                 R"(<Plugin ID="327680" LogLevel="x"/><Plugin ID="327680"/></Module>)",
                 {}},
        RowsCase{"NumbersParseLikeScanf",
                 R"(<Module><Plugin ID=" +327680" LogLevel="40abc"/></Module>)",
                 {{5, 40}}},
        RowsCase{"RowsOutsideAModuleAreIgnored", R"(<Plugin ID="327680" LogLevel="40"/>)", {}},
        RowsCase{"OtherNamesAreIgnored",
                 R"(<Module><Plug ID="327680" LogLevel="40"/></Module>)"
                 R"(<Mod><Plugin ID="327680" LogLevel="41"/></Mod>)",
                 {}}),
    [](const auto& param) { return std::string(param.param.name); });

// Reading must not create the document either, hence the last check that "core.xml" is still
// absent.
TEST_F(ReadConfigurationTest, MissingCoreDocumentLeavesTheDefaults) {
    const std::array<int, LogLevelArraySize> before = Levels();
    core->ReadConfiguration();
    EXPECT_EQ(Levels(), before);
    EXPECT_TRUE(core->throttlingEnabled);
    EXPECT_FALSE(Exists("core.xml"));
}

TEST_F(ReadConfigurationTest, DamagedCoreDocumentIsReadFromItsBackup) {
    // Cut off in the middle of an attribute name, so the parse fails even though the row's ID is
    // already complete.
    WriteFile("core.xml", R"(<Zuvo><Modules><Module><Plugin ID="327680" LogLev)");
    const std::string backup = R"(<Zuvo><Memory Throttling="0"/><Modules><Module>)"
                               R"(<Plugin ID="327680" LogLevel="45"/></Module></Modules></Zuvo>)";
    WriteFile("core.xml.bak", backup);
    core->ReadConfiguration();
    EXPECT_EQ(core->levelTable.logLevels[5].load(), 45);
    EXPECT_FALSE(core->throttlingEnabled);
    EXPECT_EQ(ReadFile("core.xml"), backup);
    EXPECT_FALSE(Exists("core.xml.bak"));
}

TEST_F(ReadConfigurationTest, TooDeepCoreDocumentLeavesTheDefaults) {
    std::string deep = R"(<Zuvo><Memory Throttling="0"/><Modules><Module>)"
                       R"(<Plugin ID="327680" LogLevel="45"/></Module></Modules>)";
    // The tags are balanced, so the text is well formed and only its depth can make the read
    // reject it. The row and the Memory element stand before the deep part and are still dropped:
    // at start the document is used whole or not at all.
    for (int i = 0; i < 100; ++i) deep += "<e>";
    for (int i = 0; i < 100; ++i) deep += "</e>";
    deep += "</Zuvo>";
    WriteFile("core.xml", deep);
    const std::array<int, LogLevelArraySize> before = Levels();
    core->ReadConfiguration();
    EXPECT_EQ(Levels(), before);
    EXPECT_TRUE(core->throttlingEnabled);
}

} // namespace
