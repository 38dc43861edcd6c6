// The leak report's summary: one warning per plug-in with its file name, the
// payloads it never gave back and their bytes, shown at the default thresholds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "diagnostics/plugin_calls.h"
#include "router_test_support.h"

namespace router_test {
namespace {

constexpr uint64_t Sender = 0x10000;
constexpr uint64_t KeeperA = 0x00E10000;
constexpr uint64_t KeeperB = 0x00E20000;
constexpr uint64_t Unnamed = 0x00E30000;

class LeakSummaryTest : public RouterTest {
  protected:
    void SetUp() override {
        RouterTest::SetUp();
        // Named as loading names them; the list is gone by the time of the report.
        diagnostics::SetPluginIdentity(diagnostics::RegisterPlugin("keeper-a.so"), KeeperA);
        diagnostics::SetPluginIdentity(diagnostics::RegisterPlugin("keeper-b.so"), KeeperB);
        AddKeeper(0, KeeperA, {"abc", "defgh", "given back", "handed over"});
        AddKeeper(1, KeeperB, {"defgh"});
        // Gives back, as keeper A, what keeper A kept of "handed over" during the
        // same delivery.
        fakePlugins[2].write = [this](_WriteParmsIn* in, _WriteParmsOut*) {
            if (PayloadText(in->data, in->length) == "handed over") {
                EXPECT_EQ(Release(*core, in->data, KeeperA), EVENT_RESULT_OK);
            }
            return 0;
        };
        AddPlugin(*core, 2, {.systemID = 0x00E40000, .wantsWrite = true});
    }

    void TearDown() override {
        for (void* payload : Kept()) std::free(payload);
        RouterTest::TearDown();
    }

    void AddKeeper(size_t slot, uint64_t id, std::set<std::string> keeps) {
        fakePlugins[slot].write = [this, id, keeps](_WriteParmsIn* in, _WriteParmsOut* out) {
            if (keeps.count(PayloadText(in->data, in->length)) == 0) return 0;
            out->keep = 1;
            std::lock_guard<std::mutex> lock(keptMutex);
            keptBy.push_back({id, in->data, PayloadText(in->data, in->length)});
            return 0;
        };
        AddPlugin(*core, slot, {.systemID = id, .wantsWrite = true});
    }

    // Each kept payload once.
    std::set<void*> Kept() {
        std::lock_guard<std::mutex> lock(keptMutex);
        std::set<void*> kept;
        for (const Keep& keep : keptBy) kept.insert(keep.payload);
        return kept;
    }

    std::vector<std::string> LinesAt(uint64_t level) {
        std::vector<std::string> found;
        for (const CapturedLine& line : core->Lines()) {
            if (line.level == level && line.providerID == DVRCORE_PROVIDER_ID) {
                found.push_back(line.text);
            }
        }
        return found;
    }

    struct Keep {
        uint64_t holder;
        void* payload;
        std::string text;
    };
    std::mutex keptMutex;
    std::vector<Keep> keptBy;
};

TEST_F(LeakSummaryTest, EachPluginIsSummedUpAtLevel50) {
    for (const char* text : {"abc", "defgh", "not kept", "given back", "handed over"}) {
        ASSERT_EQ(SendText(*core, Sender, EVENT_CLASS_1, text), EVENT_RESULT_OK);
    }
    Drain();
    void* givenBack = nullptr;
    {
        std::lock_guard<std::mutex> lock(keptMutex);
        for (const Keep& keep : keptBy) {
            if (keep.text == "given back") givenBack = keep.payload;
        }
        // "handed over" was freed by the main loop once its holder had let go,
        // and "given back" is freed by its release below.
        std::erase_if(keptBy, [](const Keep& keep) {
            return keep.text == "handed over" || keep.text == "given back";
        });
    }
    ASSERT_NE(givenBack, nullptr);
    EXPECT_EQ(Release(*core, givenBack, KeeperA), EVENT_RESULT_OK);
    // A holder the core made no copy for (as a test may add): its bytes are unknown.
    char foreign[4] = {};
    core->AddHolder(foreign, Unnamed);
    {
        std::lock_guard<std::mutex> lock(core->payloadHolders.mutex);
        EXPECT_EQ(core->payloadHolders.keptLengths.size(), 2u) << "abc and defgh only";
    }

    core->ReportLeakedPayloads(); // the core's threshold is its default, 25
    EXPECT_EQ(LinesAt(50),
              (std::vector<std::string>{
                  "plugin keeper-a.so (ID 0x00E10000) leaked 2 payloads, 8 bytes in all",
                  "plugin keeper-b.so (ID 0x00E20000) leaked 1 payload, 5 bytes in all",
                  "plugin ? (ID 0x00E30000) leaked 1 payload, 0 bytes in all"}));
    EXPECT_EQ(core->CountLines("leaked by plugin"), 0u) << "the address lines are detail";
    std::lock_guard<std::mutex> lock(core->payloadHolders.mutex);
    EXPECT_TRUE(core->payloadHolders.holders.empty());
    EXPECT_TRUE(core->payloadHolders.keptLengths.empty());
}

TEST_F(LeakSummaryTest, NothingLeakedSaysNothing) {
    ASSERT_EQ(SendText(*core, Sender, EVENT_CLASS_1, "not kept"), EVENT_RESULT_OK);
    Drain();
    core->ReportLeakedPayloads();
    EXPECT_TRUE(LinesAt(50).empty());
}

} // namespace
} // namespace router_test
