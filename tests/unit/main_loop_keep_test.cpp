// Plug-ins that keep a payload beyond the call: the copy lives until the last
// holder lets go, and a sender waiting on it stays blocked until then.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "router_test_support.h"

namespace router_test {
namespace {

constexpr uint64_t Sender = 0x10000;
constexpr uint64_t Keeper = 0xB0000;
constexpr uint64_t Other = 0xC0000;
constexpr uint64_t Reader = 0xD0000;

class KeepTest : public RouterTest {
  protected:
    // The keeper keeps the payloads it is given while keepNext > 0.
    void AddKeeper() {
        fakePlugins[0].write = [this](_WriteParmsIn* in, _WriteParmsOut* out) {
            std::lock_guard<std::mutex> lock(keptMutex);
            if (keepNext > 0) {
                --keepNext;
                out->keep = 1;
                kept.push_back(in->data);
            }
            seen.push_back(PayloadText(in->data, in->length));
            return 0;
        };
        AddPlugin(*core, 0, {.systemID = Keeper, .wantsWrite = true});
    }

    std::vector<void*> Kept() {
        std::lock_guard<std::mutex> lock(keptMutex);
        return kept;
    }
    std::vector<std::string> Seen() {
        std::lock_guard<std::mutex> lock(keptMutex);
        return seen;
    }

    std::mutex keptMutex;
    int keepNext = 1;
    std::vector<void*> kept;
    std::vector<std::string> seen;
};

TEST_F(KeepTest, KeptPayloadSurvivesTheLoopUntilReleased) {
    AddKeeper();
    AddPlugin(*core, 1, {.systemID = Other, .wantsWrite = true});
    ASSERT_EQ(SendText(*core, Sender, EVENT_CLASS_1, "kept"), EVENT_RESULT_OK);
    Drain();
    ASSERT_EQ(Kept().size(), 1u);
    void* copy = Kept()[0];
    EXPECT_EQ(std::memcmp(copy, "kept", 4), 0); // still alive
    ASSERT_EQ(core->payloadHolders.holders.size(), 1u);
    EXPECT_EQ(core->payloadHolders.holders.begin()->first, copy);
    EXPECT_EQ(core->payloadHolders.holders.begin()->second, Keeper);

    EXPECT_EQ(Release(*core, copy, Other), EVENT_RESULT_OK); // not its holder: nothing
    EXPECT_EQ(std::memcmp(copy, "kept", 4), 0);
    EXPECT_EQ(Release(*core, copy, Keeper), EVENT_RESULT_OK); // the leak checker sees it freed
    EXPECT_TRUE(core->payloadHolders.holders.empty());
}

struct InCallReleaseCase {
    const char* name;
    bool config; // delivered through IOCTL_UPDATE_CONFIG, else through Write
    bool keep;
    std::vector<int32_t> answers; // of the releases the plug-in sends during its call
};

class InCallReleaseTest : public KeepTest,
                          public ::testing::WithParamInterface<InCallReleaseCase> {};

// A plug-in releases the payload it is being delivered during its own call. Its
// first release gives back its hold; any further one is of a payload it no
// longer holds. The free is left to the loop: the next receiver still reads it.
TEST_P(InCallReleaseTest, OnlyTheFirstReleaseIsOfAPayloadItHolds) {
    const InCallReleaseCase& c = GetParam();
    std::vector<int32_t> answers;
    auto releaseAll = [&](void* data) {
        for (size_t i = 0; i < c.answers.size(); ++i)
            answers.push_back(Release(*core, data, Keeper));
        // The core still holds it: reading it here is safe.
        EXPECT_EQ(std::memcmp(data, "early", 5), 0);
    };
    fakePlugins[0].write = [&](_WriteParmsIn* in, _WriteParmsOut* out) {
        out->keep = c.keep ? 1 : 0;
        releaseAll(in->data);
        return 0;
    };
    fakePlugins[0].ioctl = [&](_IoctlParmsIn* in, _IoctlParmsOut* out) {
        out->keep = c.keep ? 1 : 0;
        releaseAll(in->request.data);
        return 0;
    };
    std::vector<std::string> next;
    auto read = [&](const void* data, int32_t length) {
        next.push_back(PayloadText(data, length));
    };
    fakePlugins[1].write = [&](_WriteParmsIn* in, _WriteParmsOut*) {
        read(in->data, in->length);
        return 0;
    };
    fakePlugins[1].ioctl = [&](_IoctlParmsIn* in, _IoctlParmsOut*) {
        read(in->request.data, in->request.length);
        return 0;
    };
    AddPlugin(*core, 0, {.systemID = Keeper, .wantsWrite = true});
    AddPlugin(*core, 1, {.systemID = Other, .wantsWrite = true});
    ASSERT_EQ(SendText(*core, Sender, c.config ? EVENT_CONFIG : EVENT_CLASS_1, "early"),
              EVENT_RESULT_OK);
    Drain();
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(next, std::vector<std::string>{"early"});
    // Nothing kept: the loop freed the copy (the leak checker sees it).
    EXPECT_TRUE(core->payloadHolders.holders.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InCallReleaseTest,
    ::testing::Values(
        InCallReleaseCase{"OnceWhileKeeping", false, true, {EVENT_RESULT_OK}},
        InCallReleaseCase{"OnceWithoutKeep", false, false, {EVENT_RESULT_OK}},
        InCallReleaseCase{
            "TwiceWithoutKeep", false, false, {EVENT_RESULT_OK, EVENT_RESULT_REFUSED}},
        InCallReleaseCase{"ThriceWhileKeeping",
                          false,
                          true,
                          {EVENT_RESULT_OK, EVENT_RESULT_REFUSED, EVENT_RESULT_REFUSED}},
        InCallReleaseCase{
            "TwiceInAConfigurationCall", true, true, {EVENT_RESULT_OK, EVENT_RESULT_REFUSED}}),
    [](const ::testing::TestParamInfo<InCallReleaseCase>& param) {
        return std::string(param.param.name);
    });

// While the loop delivers a payload, no release frees it under the next
// receiver, whatever holder it names: the core's own hold lasts until the loop
// is done (the second receiver reads it; AddressSanitizer would see a free).
TEST_F(KeepTest, ReleaseDuringTheLoopNeverFreesWhatTheNextReceiverReads) {
    const std::vector<uint64_t> named{Keeper, Other, DVRCORE_PROVIDER_ID};
    std::vector<int> released;
    fakePlugins[0].write = [&](_WriteParmsIn* in, _WriteParmsOut*) {
        released.push_back(Release(*core, in->data, named[released.size() % named.size()]));
        return 0;
    };
    std::vector<std::string> second;
    fakePlugins[1].write = [&](_WriteParmsIn* in, _WriteParmsOut*) {
        second.push_back(PayloadText(in->data, in->length));
        return 0;
    };
    AddPlugin(*core, 0, {.systemID = Keeper, .wantsWrite = true});
    AddPlugin(*core, 1, {.systemID = Other + 0x10000, .wantsWrite = true});
    for (size_t i = 0; i < named.size(); ++i) {
        ASSERT_EQ(SendText(*core, Sender, EVENT_CLASS_1, "still here"), EVENT_RESULT_OK);
    }
    Drain();
    EXPECT_EQ(released, std::vector<int>(named.size(), EVENT_RESULT_OK));
    EXPECT_EQ(second, std::vector<std::string>(named.size(), "still here"));
    EXPECT_TRUE(core->payloadHolders.holders.empty());
}

TEST_F(KeepTest, KeptConfigurationDocumentSurvivesUntilReleased) {
    void* document = nullptr;
    fakePlugins[0].ioctl = [&](_IoctlParmsIn* in, _IoctlParmsOut* out) {
        out->keep = 1;
        document = in->request.data;
        return 0;
    };
    AddPlugin(*core, 0, {.systemID = Keeper});
    ASSERT_EQ(SendText(*core, Sender, EVENT_CONFIG, "<Doc/>"), EVENT_RESULT_OK);
    Drain();
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(std::memcmp(document, "<Doc/>", 6), 0);
    EXPECT_EQ(Release(*core, document, Keeper), EVENT_RESULT_OK);
    EXPECT_TRUE(core->payloadHolders.holders.empty());
}

TEST_F(KeepTest, PayloadNeverReleasedIsNamedByTheLeakReport) {
    core->levelTable.logLevels[0] = 0;
    AddKeeper();
    ASSERT_EQ(SendText(*core, Sender, EVENT_CLASS_1, "forgotten"), EVENT_RESULT_OK);
    Drain();
    ASSERT_EQ(Kept().size(), 1u);
    core->ReportLeakedPayloads();
    char expected[96];
    std::snprintf(expected, sizeof expected, "address %p leaked by plugin 000B0000", Kept()[0]);
    EXPECT_EQ(core->CountLines(expected), 1u);
    EXPECT_TRUE(core->payloadHolders.holders.empty());
    std::free(Kept()[0]); // the report does not free it
}

// The reader sends two payloads for its request; the second waits until the
// keeper releases the first, while the main loop runs on this thread.
TEST_F(KeepTest, SenderWaitsUntilTheKeeperReleases) {
    AddKeeper();
    std::atomic<int> secondResult{-100};
    std::atomic<bool> readerDone{false};
    fakePlugins[1].read = [&](_ReadParmsIn* in, _ReadParmsOut*) {
        SendText(*core, Reader, EVENT_CLASS_1, "first", in->requestID);
        secondResult = SendText(*core, Reader, EVENT_CLASS_1, "second", in->requestID);
        readerDone = true;
        return 0;
    };
    AddPlugin(*core, 1, {.systemID = Reader, .wantsReader = true});

    std::atomic<bool> stillBlocked{false};
    std::thread controller([&] {
        Send(*core, 0, EVENT_CLASS_1, 0, nullptr, 0, 11);
        if (WaitUntil([&] { return Kept().size() == 1; })) {
            GiveThreadsTime();
            stillBlocked = !readerDone;
            Release(*core, Kept()[0], Keeper);
            WaitUntil([&] { return Seen().size() == 2; });
        }
        core->RequestStop();
    });
    core->RunMainLoop();
    controller.join();
    core->WaitForEventThreads();

    EXPECT_TRUE(stillBlocked);
    EXPECT_TRUE(readerDone);
    EXPECT_EQ(secondResult, EVENT_RESULT_OK);
    EXPECT_EQ(Seen(), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(core->payloadHolders.holders.empty());
}

// A keeper that never releases must not block the sender, and with it the
// unloading that waits for event threads, beyond the stop.
TEST_F(KeepTest, SenderWaitingOnAPayloadNeverReleasedIsRefusedAtTheStop) {
    AddKeeper();
    std::atomic<int> secondResult{-100};
    fakePlugins[1].read = [&](_ReadParmsIn* in, _ReadParmsOut*) {
        SendText(*core, Reader, EVENT_CLASS_1, "first", in->requestID);
        secondResult = SendText(*core, Reader, EVENT_CLASS_1, "second", in->requestID);
        return 0;
    };
    AddPlugin(*core, 1, {.systemID = Reader, .wantsReader = true});

    std::thread controller([&] {
        Send(*core, 0, EVENT_CLASS_1, 0, nullptr, 0, 12);
        WaitUntil([&] { return Kept().size() == 1; });
        GiveThreadsTime();
        core->RequestStop();
    });
    core->RunMainLoop();
    controller.join();
    core->WaitForEventThreads();

    EXPECT_EQ(secondResult, EVENT_RESULT_REFUSED);
    EXPECT_EQ(Seen(), (std::vector<std::string>{"first"}));
    EXPECT_EQ(QueueSize(*core), 0u);
    ASSERT_EQ(Kept().size(), 1u);
    EXPECT_EQ(Release(*core, Kept()[0], Keeper), EVENT_RESULT_OK);
}

} // namespace
} // namespace router_test
