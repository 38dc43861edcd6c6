// Failed allocations in the status writer, the configuration update and the XML
// loads: each run fails one allocation, the n-th, for n = 1, 2, ... until a run
// needs fewer. Nothing may throw out of the core's calls; a failure is a level-100
// line or a refused event, the files on disk stay whole, and the next run works.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "allocation_failure.h"
#include "config/safe_xml.h"
#include "config/xml_document.h"
#include "config_test_support.h"

namespace {

using allocation_failure::Pause;
using allocation_failure::ScopedFailure;
using config_test::Exists;
using config_test::QueuedEvent;
using config_test::ReadFile;
using config_test::TakeDocuments;
using config_test::TempDirTest;
using config_test::WriteFile;

// More runs than any of these calls has allocations: a sweep that reaches it
// never saw a run without a failure.
constexpr long MaxRuns = 20000;

// TinyXML's parser is not written for exceptions: when an allocation fails, the
// node it is reading is lost. The sweeps that parse keep the leak checker from
// counting those nodes; the status writer's sweep, which parses nothing, keeps
// it on.
class ParserLeaksIgnored {
  public:
    ParserLeaksIgnored() {}
    ~ParserLeaksIgnored() {}
    ParserLeaksIgnored(const ParserLeaksIgnored&) = delete;
    ParserLeaksIgnored& operator=(const ParserLeaksIgnored&) = delete;

  private:
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler disabler;
#endif
};

// A core whose console sink records the level and text of each line; the
// recording itself never fails.
class RecordingCore : public dvrcore {
  public:
    RecordingCore() : dvrcore("/opt/halvo/lib/dvrcore/dvrcore") {}
    void LogLine(uint64_t, uint64_t level, const char* text) override {
        Pause pause;
        std::lock_guard<std::mutex> lock(mutex);
        lines.emplace_back(level, text != nullptr ? text : "");
    }
    // The recorded level-100 lines since the last call, then forgets them all.
    std::vector<std::string> TakeFailureLines() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> failures;
        for (const auto& [level, text] : lines) {
            if (level == 100) failures.push_back(text);
        }
        lines.clear();
        return failures;
    }

    std::mutex mutex;
    std::vector<std::pair<uint64_t, std::string>> lines;
};

class AllocationFailureTest : public TempDirTest {
  protected:
    void SetUp() override {
        if (!allocation_failure::Available())
            GTEST_SKIP() << "no failing allocations in this build";
        TempDirTest::SetUp();
        core = std::make_unique<RecordingCore>();
        core->coreVersion = "4.3.2.1";
        for (uint64_t id : {UINT64_C(0x50000), UINT64_C(0x70001)}) {
            PLUGININFO plugin;
            plugin.loadResult.systemID = id;
            plugin.Filename = "plugin-" + std::to_string(id) + ".so";
            core->plugins.push_back(std::move(plugin));
        }
        core->loadFailures["broken.so"] = "broken.so: cannot open shared object file";
        core->parentFilename = "/usr/sbin/halvod";
        core->parentVersion = "2.5.0.7";
        core->levelTable.logLevels[5] = 40;
    }
    void TearDown() override {
        if (!core) return;
        TakeDocuments(*core);
        core.reset();
        TempDirTest::TearDown();
    }

    // The status files a clean run writes with slot 5 at `level`.
    std::string StatusWith(int level) {
        core->levelTable.logLevels[5] = static_cast<int8_t>(level);
        core->WriteStatus();
        TakeDocuments(*core);
        core->TakeFailureLines();
        return ReadFile("core.xml");
    }

    std::unique_ptr<RecordingCore> core;
};

TEST_F(AllocationFailureTest, StatusWriterKeepsItsFilesWholeAndGoesOn) {
    const std::string low = StatusWith(10);
    const std::string high = StatusWith(20);
    ASSERT_NE(low, high);
    int logged = 0;
    long n = 1;
    for (; n < MaxRuns; ++n) {
        // Each run writes the other content, so a file left behind shows.
        const bool toHigh = n % 2 == 1;
        const std::string& before = toHigh ? low : high;
        const std::string& after = toHigh ? high : low;
        core->levelTable.logLevels[5] = static_cast<int8_t>(toHigh ? 20 : 10);
        bool failed = false;
        {
            ScopedFailure failure(n);
            core->WriteStatus();
            failed = failure.Failed();
        }
        const std::vector<std::string> lines = core->TakeFailureLines();
        const std::vector<QueuedEvent> sent = TakeDocuments(*core);
        const std::string coreFile = ReadFile("core.xml");
        const std::string statusFile = ReadFile("plugins.xml");
        SCOPED_TRACE("allocation " + std::to_string(n));
        EXPECT_TRUE(coreFile == before || coreFile == after);
        EXPECT_TRUE(statusFile == before || statusFile == after);
        EXPECT_FALSE(Exists("core.xml.pending"));
        EXPECT_FALSE(Exists("core.xml.bak"));
        ASSERT_LE(sent.size(), 1u);
        if (!sent.empty()) {
            // A document that was sent is whole.
            EXPECT_EQ(sent[0].text.rfind("<Product Family=\"halvoScopic\" Version=\"4.3.2.1\" />"
                                         "</Zuvo>"),
                      sent[0].text.size() - 57);
        }
        for (const std::string& line : lines) {
            EXPECT_NE(line.find("out of memory"), std::string::npos) << line;
        }
        logged += lines.empty() ? 0 : 1;
        if (!failed) {
            // A run the failure never reached did everything.
            EXPECT_EQ(coreFile, after);
            EXPECT_EQ(statusFile, after);
            EXPECT_EQ(sent.size(), 1u);
            EXPECT_TRUE(lines.empty());
            break;
        }
        // Where nothing was said, only the router refused the copy: both files
        // were already written.
        if (lines.empty()) {
            EXPECT_EQ(coreFile, after);
            EXPECT_EQ(statusFile, after);
            EXPECT_TRUE(sent.empty());
        }
        if (HasFailure()) break;
    }
    ASSERT_LT(n, MaxRuns);
    EXPECT_GT(logged, 10) << "the failures never reached the status writer";
    // And afterwards the writer works as before.
    EXPECT_NE(StatusWith(30).find("LogLevel=\"30\""), std::string::npos);
}

TEST_F(AllocationFailureTest, ThrottlingDocumentIsWholeOrNotSent) {
    core->throttlingActive = true;
    int logged = 0;
    long n = 1;
    for (; n < MaxRuns; ++n) {
        bool failed = false;
        {
            ScopedFailure failure(n);
            core->ReportThrottling();
            failed = failure.Failed();
        }
        const std::vector<std::string> lines = core->TakeFailureLines();
        const std::vector<QueuedEvent> sent = TakeDocuments(*core);
        SCOPED_TRACE("allocation " + std::to_string(n));
        ASSERT_LE(sent.size(), 1u);
        if (!sent.empty()) {
            EXPECT_EQ(sent[0].text.rfind("\" /></Zuvo>"), sent[0].text.size() - 11) << sent[0].text;
            EXPECT_NE(sent[0].text.find("Throttling=\"1\""), std::string::npos) << sent[0].text;
        }
        for (const std::string& line : lines) {
            EXPECT_NE(line.find("out of memory"), std::string::npos) << line;
        }
        logged += lines.empty() ? 0 : 1;
        if (!failed) {
            EXPECT_EQ(sent.size(), 1u);
            break;
        }
        if (HasFailure()) break;
    }
    ASSERT_LT(n, MaxRuns);
    EXPECT_GT(logged, 0);
}

TEST_F(AllocationFailureTest, ConfigurationUpdateIsAppliedOrSaysWhyNot) {
    const std::string update = R"(<?xml ?><Config Delta="1"><Modules><Module>)"
                               R"(<Plugin ID="327680" LogLevel="60"/></Module></Modules></Config>)";
    int notApplied = 0;
    long n = 1;
    for (; n < MaxRuns; ++n) {
        core->levelTable.logLevels[5] = 40;
        std::remove("core.xml");
        bool failed = false;
        {
            ParserLeaksIgnored ignored;
            ScopedFailure failure(n);
            core->ApplyConfigurationUpdate(update);
            failed = failure.Failed();
        }
        const std::vector<std::string> lines = core->TakeFailureLines();
        const std::vector<QueuedEvent> sent = TakeDocuments(*core);
        const int level = core->levelTable.logLevels[5].load();
        SCOPED_TRACE("allocation " + std::to_string(n));
        if (!failed) {
            EXPECT_EQ(level, 60);
            EXPECT_EQ(sent.size(), 1u);
            EXPECT_TRUE(lines.empty());
            break;
        }
        if (level == 40) {
            // The parse ran out of memory: nothing applied, and it says so.
            EXPECT_EQ(lines,
                      std::vector<std::string>{"configuration update not applied: out of memory"});
            EXPECT_FALSE(Exists("core.xml"));
            ++notApplied;
        } else {
            EXPECT_EQ(level, 60);
            // The status write after it failed, or only its event was refused.
            if (lines.empty()) {
                EXPECT_NE(ReadFile("core.xml").find("LogLevel=\"60\""), std::string::npos);
            }
        }
        if (HasFailure()) break;
    }
    ASSERT_LT(n, MaxRuns);
    EXPECT_GT(notApplied, 0);
}

// A file that could not be read for want of memory is no damaged file: its
// backup never takes its place.
TEST_F(AllocationFailureTest, LoadThatRunsOutOfMemoryKeepsTheFileAndItsBackup) {
    const std::string a = R"(<Zuvo Marker="a"><Modules><Module><Plugin ID="1" LogLevel="5"/>)"
                          R"(</Module></Modules></Zuvo>)";
    const std::string b = R"(<Zuvo Marker="b"/>)";
    int outOfMemory = 0;
    long n = 1;
    for (; n < MaxRuns; ++n) {
        WriteFile("core.xml", a);
        WriteFile("core.xml.bak", b);
        bool failed = false;
        bool loaded = false;
        std::string marker;
        int error = 0;
        {
            ParserLeaksIgnored ignored;
            XmlDocument document;
            {
                ScopedFailure failure(n);
                loaded = LoadFileWithBackup(document, "core.xml");
                failed = failure.Failed();
            }
            const TiXmlElement* root = document.RootElement();
            if (root != nullptr && root->Attribute("Marker") != nullptr)
                marker = root->Attribute("Marker");
            error = document.ErrorId();
        }
        SCOPED_TRACE("allocation " + std::to_string(n));
        if (loaded) {
            EXPECT_EQ(marker, "a");
            EXPECT_FALSE(Exists("core.xml.bak"));
        } else {
            EXPECT_TRUE(failed);
            EXPECT_EQ(error, XmlErrorOutOfMemory);
            EXPECT_EQ(marker, "");
            EXPECT_EQ(ReadFile("core.xml.bak"), b);
            ++outOfMemory;
        }
        EXPECT_EQ(ReadFile("core.xml"), a);
        if (!failed || HasFailure()) break;
    }
    ASSERT_LT(n, MaxRuns);
    EXPECT_GT(outOfMemory, 0);
}

TEST_F(AllocationFailureTest, StartUpReadingGoesOnWithWhatItRead) {
    WriteFile("product.xml", R"(<Root><Product Family="A much longer family name" )"
                             R"(Version="9.8.7.6-with-a-long-suffix"/></Root>)");
    WriteFile("core.xml", R"(<Zuvo><Memory Throttling="0"/><Modules><Module>)"
                          R"(<Plugin ID="327680" LogLevel="55"/></Module></Modules></Zuvo>)");
    long n = 1;
    for (; n < MaxRuns; ++n) {
        core->productName = "halvoScopic";
        core->levelTable.logLevels[5] = 40;
        bool failed = false;
        {
            ParserLeaksIgnored ignored;
            ScopedFailure failure(n);
            core->ReadConfiguration();
            failed = failure.Failed();
        }
        for (const std::string& line : core->TakeFailureLines()) {
            EXPECT_EQ(line, "product document not applied: out of memory");
        }
        // Each document is applied whole or not at all, and the files stay.
        const int level = core->levelTable.logLevels[5].load();
        EXPECT_TRUE(level == 40 || level == 55) << level;
        EXPECT_TRUE(Exists("core.xml"));
        EXPECT_TRUE(Exists("product.xml"));
        if (!failed) {
            EXPECT_EQ(core->productName, "A much longer family name");
            EXPECT_EQ(level, 55);
            break;
        }
        if (HasFailure()) break;
    }
    ASSERT_LT(n, MaxRuns);
}

} // namespace
