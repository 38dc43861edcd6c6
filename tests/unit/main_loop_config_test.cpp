// Configuration events: every plug-in but the sender gets the document through
// IOCTL_UPDATE_CONFIG; the sender gets a Write only if it subscribes.
#include <gtest/gtest.h>

#include "router_test_support.h"

namespace router_test {
namespace {

// Used both as the systemID of the plug-in in slot 0 and as the sender of the events, which is
// what makes slot 0 the sender.
constexpr uint64_t SenderID = 0x10000;

// Payload is the text read during the call, so it can be compared after the router has let go of
// the data. The out record is copied before the fake plug-in sets its error.
struct IoctlCall {
    size_t slot;
    _IoctlParmsIn in;
    _IoctlParmsOut out;
    std::string payload;
};

class ConfigEventTest : public RouterTest {
  protected:
    void SetUp() override {
        RouterTest::SetUp();
        for (size_t slot = 0; slot < MaxFakePlugins; ++slot) {
            // The slot is captured by value because the loop variable is gone when the call comes.
            // ioctlError is read through this at call time, so a test may set it after SetUp.
            fakePlugins[slot].ioctl = [this, slot](_IoctlParmsIn* in, _IoctlParmsOut* out) {
                ioctls.push_back(
                    {slot, *in, *out, PayloadText(in->request.data, in->request.length)});
                out->error = ioctlError;
                return 0;
            };
            fakePlugins[slot].write = [this, slot](_WriteParmsIn*, _WriteParmsOut*) {
                writes.push_back(slot);
                return 0;
            };
        }
    }

    // The sender with the given masks, then plug-ins that neither subscribe nor
    // write, subscribe and write, and do not export IOCTL.
    void AddPlugins(uint64_t senderMasks) {
        // Slots 1 and 2 differ in masks and wantsWrite to show that neither decides who gets the
        // IOCTL call. Slot 3 has its function pointer cleared before it is added, so it must be
        // skipped without being called.
        AddPlugin(*core, 0, {.systemID = SenderID, .masks = senderMasks, .wantsWrite = true});
        AddPlugin(*core, 1,
                  {.systemID = 0x20000, .masks = 0x1, .wantsWrite = false, .filename = "quiet.so"});
        AddPlugin(*core, 2, {.systemID = 0x30000, .masks = AllKeys, .wantsWrite = true});
        PLUGININFO noIoctl = MakePlugin(3, {.systemID = 0x40000, .wantsWrite = true});
        noIoctl.IOCTL = nullptr;
        AddPlugin(*core, std::move(noIoctl));
    }

    // Slots are listed in call order with repeats kept, so comparing with {1, 2} also catches a
    // second call to the same plug-in or a changed order.
    std::vector<size_t> IoctlSlots() const {
        std::vector<size_t> slots;
        for (const IoctlCall& call : ioctls) slots.push_back(call.slot);
        return slots;
    }

    std::vector<IoctlCall> ioctls;
    std::vector<size_t> writes;
    int32_t ioctlError = 0;
};

struct SenderCase {
    const char* name;
    uint64_t senderMasks;
    bool senderWrites;
};

class ConfigSenderTest : public ConfigEventTest,
                         public ::testing::WithParamInterface<SenderCase> {};

TEST_P(ConfigSenderTest, EveryOtherPluginGetsTheDocument) {
    AddPlugins(GetParam().senderMasks);
    const std::string document = "<Modules><Plugin LogLevel=\"0\"/></Modules>";
    // The last argument, 0x10, is matched against the sender's masks: 0x10 & 0x10 is nonzero and
    // gives the Write, 0x10 & 0x1 is zero and gives none.
    ASSERT_EQ(SendText(*core, SenderID, EVENT_CONFIG | EVENT_CLASS_2, document, 0, 0x10),
              EVENT_RESULT_OK);
    Drain();

    EXPECT_EQ(IoctlSlots(), (std::vector<size_t>{1, 2}));
    for (const IoctlCall& call : ioctls) {
        EXPECT_EQ(call.in.size, 40u);
        EXPECT_EQ(call.in.version, 1u);
        EXPECT_EQ(call.in.code, static_cast<uint32_t>(IOCTL_UPDATE_CONFIG));
        EXPECT_EQ(call.in.request.size, 24u);
        EXPECT_EQ(call.in.request.version, 1u);
        EXPECT_EQ(call.in.request.length, static_cast<int32_t>(document.size()));
        // The pointer differs from the test's own string while the text is equal, so plug-ins read
        // a copy. Its length, unlike that of a log message, counts no terminating NUL.
        EXPECT_NE(call.in.request.data, static_cast<const void*>(document.data()));
        EXPECT_EQ(call.payload, document);
        EXPECT_EQ(call.out.size, 28u);
        EXPECT_EQ(call.out.version, 1u);
        EXPECT_EQ(call.out.code, static_cast<uint32_t>(IOCTL_UPDATE_CONFIG));
        EXPECT_EQ(call.out.error, 0);
        EXPECT_EQ(call.out.keep, 0u);
        EXPECT_EQ(call.out.result.size, 8u);
        EXPECT_EQ(call.out.result.version, 1u);
    }
    EXPECT_EQ(ioctls[0].in.request.data, ioctls[1].in.request.data); // one shared copy
    // Writes go only to the sender, and only when it subscribes; the plug-in
    // without IOCTL is left out without a Write instead.
    EXPECT_EQ(writes, GetParam().senderWrites ? std::vector<size_t>{0} : std::vector<size_t>{});
    // The shared copy must be released once the last delivery is done; a holder left here would
    // mean that the payload outlives its event.
    EXPECT_TRUE(core->payloadHolders.holders.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigSenderTest,
                         ::testing::Values(SenderCase{"SenderSubscribes", 0x10, true},
                                           SenderCase{"SenderDoesNotSubscribe", 0x1, false}),
                         [](const ::testing::TestParamInfo<SenderCase>& param) {
                             return std::string(param.param.name);
                         });

// An event without a payload is still announced: the same plug-ins are called, and they have to
// cope with null data and length 0.
TEST_F(ConfigEventTest, WithoutPayloadTheCallsAreMadeWithNullAndZero) {
    AddPlugins(AllKeys);
    ASSERT_EQ(Send(*core, SenderID, EVENT_CONFIG), EVENT_RESULT_OK);
    Drain();
    EXPECT_EQ(IoctlSlots(), (std::vector<size_t>{1, 2}));
    for (const IoctlCall& call : ioctls) {
        EXPECT_EQ(call.in.request.data, nullptr);
        EXPECT_EQ(call.in.request.length, 0);
    }
    EXPECT_TRUE(writes.empty()); // no subscription class
}

// The core's ID belongs to none of the added plug-ins, so nobody is left out as the sender and
// slot 0 gets the call too. Slot 3 still gets nothing, having no IOCTL. No Write follows, although
// slots 0 and 2 have all masks set.
TEST_F(ConfigEventTest, TheCoresDocumentReachesEveryPlugin) {
    AddPlugins(AllKeys);
    ASSERT_EQ(SendText(*core, DVRCORE_PROVIDER_ID, EVENT_CONFIG, "<Status/>", 0,
                       EVENT_FLAGS_CORE_DOCUMENT),
              EVENT_RESULT_OK);
    Drain();
    EXPECT_EQ(IoctlSlots(), (std::vector<size_t>{0, 1, 2}));
    EXPECT_TRUE(writes.empty());
}

TEST_F(ConfigEventTest, FailedUpdatesAreLoggedAndDeliveryGoesOn) {
    core->levelTable.logLevels[0] = 0;
    // Each fake IOCTL now returns 0 but sets error 4 in its out record, so the failure shows only
    // in that record.
    ioctlError = 4;
    AddPlugins(AllKeys);
    ASSERT_EQ(SendText(*core, SenderID, EVENT_CONFIG, "<x/>"), EVENT_RESULT_OK);
    Drain();
    // Slot 2 is still called after slot 1 has failed, so one plug-in's error does not end the
    // round.
    EXPECT_EQ(IoctlSlots(), (std::vector<size_t>{1, 2}));
    // The 0 in the line is the function's return value and the 4 is out->error. Slot 1 has a
    // filename of its own, so the two failures can be counted apart, one line each.
    EXPECT_EQ(core->CountLines("plugin quiet.so update config returned 0 error 4"), 1u);
    EXPECT_EQ(core->CountLines("plugin fake.so update config returned 0 error 4"), 1u);
}

} // namespace
} // namespace router_test
