// The C++ layer of the plug-in header: the entries it makes for a class, the
// delivery wishes it derives from what the class overrides, kept payloads given
// back exactly once, and exceptions kept from the core.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dvrcore_plugin.hpp"

namespace {

// One call into the entry the plug-in was loaded with. data holds only the pointer value, which is
// all Releases compares, while text is a copy and can be read after the call has ended.
struct Sent {
    uint64_t eventType;
    uint64_t level;
    void* data;
    std::string text;
};
std::vector<Sent> sent;

// Plays the core: it records the event and answers EVENT_RESULT_OK. Only a log event's data is
// read as text; for a release the pointer is just noted.
int32_t Entry(_EventParmsIn* in, _EventParmsOut* out) {
    const bool text = in->eventType == EVENT_LOG && in->data != nullptr && in->length > 0;
    sent.push_back({in->eventType, in->level, in->data,
                    text ? std::string(static_cast<const char*>(in->data)) : std::string()});
    out->result = EVENT_RESULT_OK;
    return 0;
}

// Adds one for each match, so a payload given back twice shows as 2 rather than passing as a plain
// yes.
int Releases(const void* payload) {
    int count = 0;
    for (const Sent& s : sent) count += s.eventType == EVENT_RELEASE && s.data == payload;
    return count;
}

std::vector<std::string> Failures() {
    std::vector<std::string> lines;
    for (const Sent& s : sent)
        if (s.eventType == EVENT_LOG && s.level == 100) lines.push_back(s.text);
    return lines;
}

// Keeps payloads as the test asks, and throws where it is told to.
class Keeper : public dvrcore::Plugin {
  public:
    Keeper() : Plugin(DVRCORE_IDENTITY(50, 1)) {}
    // Keep comes before the throw, so by then the local handle owns the payload and stack
    // unwinding gives it back. On a plain return the same destructor does it, unless the handle
    // was moved to held.
    int Write(const _WriteParmsIn& event, _WriteParmsOut& result) override {
        dvrcore::KeptPayload kept = Keep(event, result);
        if (throwInWrite) throw std::runtime_error("boom");
        if (keepInWrite) held = std::move(kept);
        return 0;
    }
    int OnParentPacket(const _ParentPacketHeader& header, const unsigned char*,
                       size_t length) override {
        lastCommand = header.command;
        lastLength = length;
        if (header.command == 13) throw 13; // not a std::exception
        return 0;
    }
    void Work() override {}

    bool throwInWrite = false;
    bool keepInWrite = false;
    dvrcore::KeptPayload held;
    uint32_t lastCommand = 0;
    size_t lastLength = 0;
};
std::unique_ptr<Keeper> keeper;
using KeeperHost = dvrcore::Host<Keeper, keeper>;

class Refused : public dvrcore::Plugin {
  public:
    // The throw leaves no object, so refused stays empty after the Load.
    Refused() : Plugin(DVRCORE_IDENTITY(51, 0)) { throw std::bad_alloc(); }
};
std::unique_ptr<Refused> refused;
using RefusedHost = dvrcore::Host<Refused, refused>;

class PluginLayerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sent.clear();
        _LoadParmsIn in = DvrcoreLoadInit(nullptr, Entry);
        ASSERT_EQ(KeeperHost::Load(&in, &load_), 0);
        // A fatal failure here skips the test body, which would otherwise follow a null keeper.
        ASSERT_NE(keeper, nullptr);
    }
    // Without this the next SetUp would find an object still loaded, and its Load would be
    // answered with EEXIST.
    void TearDown() override { keeper.reset(); }

    // The event lives only for this call, but the payload belongs to the test, so its address can
    // still be matched afterwards.
    int32_t Write(void* payload, _WriteParmsOut* out) {
        _EventParmsIn event = DvrcoreEventInit(DVRCORE_IDENTITY(9, 0), EVENT_CLASS_1, 0);
        event.data = payload;
        event.length = 4;
        _WriteParmsIn in = DvrcoreWriteInit(&event);
        *out = DvrcoreWriteResultInit();
        return KeeperHost::Write(&in, out);
    }

    _LoadParmsOut load_ = DvrcoreLoadResultInit();
    char payload_[4] = {1, 2, 3, 4};
};

TEST_F(PluginLayerTest, LoadReportsTheIdentityAndTheDeliveriesTheClassOverrides) {
    EXPECT_EQ(load_.error, 0);
    EXPECT_EQ(load_.systemID, DVRCORE_IDENTITY(50, 1));
    EXPECT_EQ(load_.wantsWrite, 1);
    EXPECT_EQ(load_.wantsWorker, 1);
    EXPECT_EQ(load_.wantsReader, 0) << "Read is not overridden";
}

TEST_F(PluginLayerTest, AKeptPayloadIsGivenBackExactlyOnce) {
    struct Case {
        const char* name;
        bool keep;  // the handle is stored past the call
        bool raise; // Write throws after Keep
        int32_t returned;
        int releasesAfterCall;
    };
    const Case cases[] = {
        {"dropped at the end of the call", false, false, 0, 1},
        {"kept past the call", true, false, 0, 0},
        {"unwound by an exception", false, true, dvrcore::kEntryFailed, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counting starts again for each case, since all three use the same payload address.
        sent.clear();
        keeper->keepInWrite = c.keep;
        keeper->throwInWrite = c.raise;
        _WriteParmsOut out;
        EXPECT_EQ(Write(payload_, &out), c.returned);
        EXPECT_EQ(out.keep, 1u) << "a payload given back during its own call is not kept";
        EXPECT_EQ(Releases(payload_), c.releasesAfterCall);
        // Only the second case has anything in held: its release count goes from 0 to 1 at the
        // first Reset below and stays there at the second. In the other two the payload has
        // already gone back, so moved is empty and the count must stay 1.
        dvrcore::KeptPayload moved = std::move(keeper->held);
        EXPECT_FALSE(keeper->held);
        moved.Reset();
        moved.Reset();
        EXPECT_EQ(Releases(payload_), 1);
    }
    // Only the last case's events are left in sent, and that is the one that throws.
    EXPECT_EQ(Failures(), std::vector<std::string>{"exception out of Write: boom"});
}

TEST_F(PluginLayerTest, ParentPacketsArriveWholeAndExceptionsStayInThePlugin) {
    struct Case {
        uint32_t command;
        size_t length; // the whole packet
        int32_t returned;
        int32_t error;
        size_t bodyLength;
    };
    const Case cases[] = {
        {0x300, 24, 0, 0, 8},
        {0x300, 15, 0, EINVAL, 0}, // shorter than a header: not handed on
        {13, 16, dvrcore::kEntryFailed, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // No case expects 999, so a length left over from an earlier case cannot pass for a new
        // one.
        keeper->lastLength = 999;
        unsigned char packet[24] = {};
        const _ParentPacketHeader header = {static_cast<uint32_t>(c.length),
                                            DVRCORE_PACKET_TARGET(50), c.command, 0};
        std::memcpy(packet, &header, sizeof header);
        _IoctlParmsIn in = DvrcoreIoctlInit(IOCTL_IPC, packet, static_cast<int32_t>(c.length));
        _IoctlParmsOut out = DvrcoreIoctlResultInit(IOCTL_IPC);
        EXPECT_EQ(KeeperHost::Ioctl(&in, &out), c.returned);
        EXPECT_EQ(out.error, c.error);
        // The throwing case is checked too: its out.error stays 0, and Keeper stored the length
        // before it threw.
        if (c.error == 0) {
            EXPECT_EQ(keeper->lastLength, c.bodyLength);
        }
    }
    // sent is not cleared in the loop, so this one line stands for all three packets. It has no
    // text after the name because a thrown int carries no message.
    EXPECT_EQ(Failures(), std::vector<std::string>{"exception out of OnParentPacket"});

    // An unknown command is a refused request, not a failed call: the return value stays 0 and
    // EINVAL goes into out.error.
    _IoctlParmsIn unknown = DvrcoreIoctlInit(99, nullptr, 0);
    _IoctlParmsOut out = DvrcoreIoctlResultInit(99);
    EXPECT_EQ(KeeperHost::Ioctl(&unknown, &out), 0);
    EXPECT_EQ(out.error, EINVAL);
}

// A link to a loaded library gets that library again: its Load must not replace
// the object the core is calling. Once unloaded, a Load makes a new one.
TEST_F(PluginLayerTest, ASecondLoadWhileLoadedIsRefusedAndKeepsTheObject) {
    Keeper* const first = keeper.get();
    // A mark that a replaced object would lose, as lastCommand starts at 0.
    first->lastCommand = 77;
    _LoadParmsIn in = DvrcoreLoadInit(nullptr, Entry);
    _LoadParmsOut again = DvrcoreLoadResultInit();
    EXPECT_EQ(KeeperHost::Load(&in, &again), 0);
    EXPECT_EQ(again.error, EEXIST);
    EXPECT_EQ(keeper.get(), first);
    EXPECT_EQ(keeper->lastCommand, 77u);

    _UnloadParmsIn unload = DvrcoreUnloadInit();
    _UnloadParmsOut unloaded = DvrcoreUnloadResultInit();
    ASSERT_EQ(KeeperHost::Unload(&unload, &unloaded), 0);
    _LoadParmsOut afterUnload = DvrcoreLoadResultInit();
    EXPECT_EQ(KeeperHost::Load(&in, &afterUnload), 0);
    EXPECT_EQ(afterUnload.error, 0);
    EXPECT_EQ(keeper->lastCommand, 0u) << "a new object";
}

TEST(PluginLayer, AConstructorThatThrowsRefusesThePlugin) {
    _LoadParmsIn in = DvrcoreLoadInit(nullptr, Entry);
    _LoadParmsOut out = DvrcoreLoadResultInit();
    EXPECT_EQ(RefusedHost::Load(&in, &out), dvrcore::kEntryFailed);
    EXPECT_NE(out.error, 0);
    // Open has to notice that the holder is empty and fail instead of calling through it.
    _OpenParmsIn open = DvrcoreOpenInit();
    _OpenParmsOut opened = DvrcoreOpenResultInit();
    EXPECT_EQ(RefusedHost::Open(&open, &opened), dvrcore::kEntryFailed) << "no object to call";
}

} // namespace
