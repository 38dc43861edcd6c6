// Allocation failures inside the main loop, swept over the allocation that fails
// while the loop delivers a configuration event and an event a plug-in keeps.
// Nothing is thrown out, every plug-in still gets its calls, and what the core
// could not do is said at level 100.
#include <gtest/gtest.h>

#include "allocation_failure.h"
#include "router_test_support.h"

namespace router_test {
namespace {

using allocation_failure::ScopedFailure;

constexpr uint64_t Sender = 0x10000;
constexpr uint64_t Keeper = 0x20000;
constexpr uint64_t Listener = 0x30000;
constexpr size_t MaxSweep = 400;

const char Document[] = "<Status/>";
const char Frame[] = "frame";

// What the plug-ins were given. Filled without allocating: the hooks run while
// a failure is armed.
struct Seen {
    std::atomic<int> writes{0};
    std::atomic<int> ioctls{0};
    std::atomic<void*> kept{nullptr};
};

class MainLoopNoMemoryTest : public RouterTest {
  protected:
    void Fresh() {
        FreeQueue(*core);
        core.reset();
        for (FakePlugin& plugin : fakePlugins) plugin = FakePlugin{};
        core = std::make_unique<TestCore>();
        seen = std::make_unique<Seen>();
        // Detail on, so that Write timing and every level-0 line is produced.
        core->levelTable.logLevels[0] = 0;

        Seen* s = seen.get();
        // The sender of both events; its Write fails, which is logged.
        fakePlugins[0].write = [s](_WriteParmsIn*, _WriteParmsOut* out) {
            ++s->writes;
            out->error = 7;
            return 0;
        };
        // Keeps the frame, and the configuration document is given to it.
        fakePlugins[1].write = [s](_WriteParmsIn* in, _WriteParmsOut* out) {
            ++s->writes;
            out->keep = 1;
            s->kept = in->data;
            return 0;
        };
        for (size_t slot : {1, 2}) {
            fakePlugins[slot].ioctl = [s](_IoctlParmsIn*, _IoctlParmsOut*) {
                ++s->ioctls;
                return 0;
            };
        }
        fakePlugins[2].write = [s](_WriteParmsIn*, _WriteParmsOut*) {
            ++s->writes;
            return 0;
        };
        AddPlugin(*core, 0, {.systemID = Sender, .wantsWrite = true, .filename = "sender.so"});
        AddPlugin(*core, 1, {.systemID = Keeper, .wantsWrite = true, .filename = "keeper.so"});
        AddPlugin(*core, 2, {.systemID = Listener, .wantsWrite = true});

        ASSERT_EQ(SendText(*core, Sender, EVENT_CONFIG, Document), EVENT_RESULT_OK);
        ASSERT_EQ(SendText(*core, Sender, EVENT_CLASS_1, Frame), EVENT_RESULT_OK);
        core->RequestStop();
    }

    std::unique_ptr<Seen> seen;
};

TEST_F(MainLoopNoMemoryTest, NothingIsThrownAndEveryFailureIsSaid) {
    bool updateLost = false;
    bool keepLost = false;
    size_t n = 1;
    for (; n <= MaxSweep; ++n) {
        Fresh();
        bool failed = false;
        {
            ScopedFailure failure(n);
            EXPECT_NO_THROW(core->RunMainLoop());
            failed = failure.Failed();
        }
        SCOPED_TRACE("allocation " + std::to_string(n) + (failed ? " failed" : " not reached"));
        // Every plug-in got its calls: the sender and the keeper the document as
        // IOCTL, all three the frame as Write.
        EXPECT_EQ(seen->ioctls, 2);
        EXPECT_EQ(seen->writes, 3);
        EXPECT_EQ(QueueSize(*core), 0u);

        // The core's own update is posted to the I/O thread, or said to be lost.
        const size_t notApplied = core->CountLines("configuration update not applied: ");
        const size_t posted = core->ioService.poll();
        EXPECT_EQ(posted + notApplied, 1u);
        updateLost = updateLost || notApplied == 1;

        // The kept frame is the keeper's to release, or said never to be freed.
        void* kept = seen->kept;
        ASSERT_NE(kept, nullptr);
        char neverFreed[160];
        std::snprintf(neverFreed, sizeof neverFreed,
                      "out of memory: payload %p kept by plugin keeper.so is never freed", kept);
        if (core->CountLines(neverFreed) == 1) {
            keepLost = true;
            EXPECT_TRUE(core->payloadHolders.holders.empty());
            EXPECT_EQ(Release(*core, kept, Keeper), EVENT_RESULT_REFUSED);
            EXPECT_EQ(std::memcmp(kept, Frame, sizeof Frame - 1), 0); // still there
            std::free(kept);
        } else {
            EXPECT_EQ(core->payloadHolders.holders.count(kept), 1u);
            EXPECT_EQ(Release(*core, kept, Keeper), EVENT_RESULT_OK); // frees it
        }
        for (const CapturedLine& line : core->Lines()) {
            if (line.text.find("never freed") != std::string::npos ||
                line.text.find("not applied") != std::string::npos) {
                EXPECT_EQ(line.level, 100u) << line.text;
            }
        }
        if (!failed) break;
    }
    EXPECT_LE(n, MaxSweep);
    EXPECT_TRUE(updateLost) << "no failed allocation lost the configuration update";
    EXPECT_TRUE(keepLost) << "no failed allocation lost the keeper's hold";
}

} // namespace
} // namespace router_test
