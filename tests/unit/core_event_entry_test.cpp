// The event entry while the core object is destroyed and after: plug-in threads
// that outlive Unload may still call it. It then answers 1 and touches nothing
// of the object, and destruction waits for the calls already inside the router.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/dvrcore.h"
#include "test_gate.h"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t Plugin = 0x00110000;
constexpr int32_t Untouched = 7; // a result the core never gives

_EventParmsIn MakeEvent(uint64_t providerID, uint64_t eventType, uint64_t flags = 0) {
    _EventParmsIn event{};
    event.size = sizeof event;
    event.version = 1;
    event.providerID = providerID;
    event.eventType = eventType;
    event.flags = flags;
    return event;
}

int32_t Call(_EventParmsIn event) {
    _EventParmsOut out{sizeof out, 1, Untouched};
    EXPECT_EQ(CoreEventEntry(&event, &out), 0);
    return out.result;
}

// A packet for the parent: the core owns the buffer from the call on, so an
// answer that forgot it would leak (the leak checker of the address sanitizer
// build reports it).
_EventParmsIn ParentPacket() {
    _EventParmsIn event = MakeEvent(Plugin, EVENT_TO_PARENT);
    event.length = 16;
    event.data = std::calloc(1, 16);
    return event;
}

struct EntryCase {
    friend std::ostream& operator<<(std::ostream& out, const EntryCase& c) { return out << c.name; }
    const char* name;
    _EventParmsIn (*make)();
};

_EventParmsIn Ordinary() {
    static char text[] = "frame";
    _EventParmsIn event = MakeEvent(Plugin, EVENT_CLASS_1);
    event.data = text;
    event.length = sizeof text;
    return event;
}
_EventParmsIn LogMessageEvent() {
    static char text[] = "late line";
    _EventParmsIn event = MakeEvent(Plugin, EVENT_LOG, EVENT_FLAG_LOG_MESSAGE);
    event.data = text;
    event.length = sizeof text;
    event.level = 100;
    return event;
}
_EventParmsIn LevelQuery() {
    return MakeEvent(Plugin, EVENT_LOG, EVENT_FLAG_LEVEL_QUERY);
}
_EventParmsIn Release() {
    static char kept[] = "kept";
    _EventParmsIn event = MakeEvent(Plugin, EVENT_RELEASE);
    event.data = kept;
    return event;
}
_EventParmsIn Cancel() {
    _EventParmsIn event = MakeEvent(0, EVENT_CANCEL);
    event.requestID = 9;
    return event;
}
_EventParmsIn Direct() {
    return MakeEvent(0, EVENT_CLASS_1);
}

class EntryAfterDestruction : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryAfterDestruction, AnswersOneAndTouchesNothing) {
    auto core = std::make_unique<dvrcore>("/nonexistent/bin/dvrcore");
    core.reset();
    // Under the address sanitizer any read of the freed object is reported.
    EXPECT_EQ(Call(GetParam().make()), EVENT_RESULT_REFUSED);
    EXPECT_EQ(Call(GetParam().make()), EVENT_RESULT_REFUSED);
}

INSTANTIATE_TEST_SUITE_P(
    Events, EntryAfterDestruction,
    ::testing::Values(EntryCase{"Ordinary", Ordinary}, EntryCase{"LogMessage", LogMessageEvent},
                      EntryCase{"LevelQuery", LevelQuery}, EntryCase{"Release", Release},
                      EntryCase{"Cancel", Cancel}, EntryCase{"DirectDelivery", Direct},
                      EntryCase{"ToParent", ParentPacket}),
    [](const auto& p) { return std::string(p.param.name); });

Gate insideLogLine;
Gate leaveLogLine;

// A core whose console sink holds the one line "hold" until told to go on: a
// call that stays inside the router. Only globals are used there, since the
// derived part goes before the core's own destructor begins.
class HoldingCore : public dvrcore {
  public:
    HoldingCore() : dvrcore("/nonexistent/bin/dvrcore") {}
    void LogLine(uint64_t, uint64_t, const char* text) override {
        if (text == nullptr || std::strcmp(text, "hold") != 0) return;
        insideLogLine.Open();
        leaveLogLine.Wait(10s);
    }
};

TEST(EntryDuringDestruction, WaitsForACallInsideTheRouter) {
    insideLogLine.Reset();
    leaveLogLine.Reset();
    auto core = std::make_unique<HoldingCore>();
    std::atomic<bool> callReturned{false};
    std::thread sender([&] {
        static char text[] = "hold";
        _EventParmsIn event = MakeEvent(Plugin, EVENT_LOG, EVENT_FLAG_LOG_MESSAGE);
        event.data = text;
        event.length = sizeof text;
        event.level = 100;
        Call(event);
        callReturned = true;
    });
    ASSERT_TRUE(insideLogLine.Wait(10s));

    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        core.reset();
        destroyed = true;
    });
    std::this_thread::sleep_for(100ms);
    // The call is still inside: the core must still be there.
    EXPECT_FALSE(destroyed);
    EXPECT_FALSE(callReturned);
    // A new call meanwhile is refused at once, without waiting for the core.
    EXPECT_EQ(Call(Ordinary()), EVENT_RESULT_REFUSED);

    leaveLogLine.Open();
    sender.join();
    destroyer.join();
    EXPECT_TRUE(callReturned);
    EXPECT_TRUE(destroyed);
}

// A plug-in thread that never stops calling: before, during and after the
// destruction of the core. Every answer after destruction is 1.
TEST(EntryDuringDestruction, ThreadThatKeepsCallingSeesOnlyRefusalsOnceTheCoreIsGone) {
    auto core = std::make_unique<dvrcore>("/nonexistent/bin/dvrcore");
    std::atomic<bool> destroyed{false};
    std::atomic<bool> stop{false};
    std::atomic<int> answeredAfter{0};
    std::atomic<int> wrongAfter{0};
    std::thread caller([&] {
        const std::vector<_EventParmsIn (*)()> kinds{Ordinary, LogMessageEvent, LevelQuery,
                                                     Cancel,   Direct,          ParentPacket};
        for (size_t i = 0; !stop; ++i) {
            const bool after = destroyed;
            const int32_t result = Call(kinds[i % kinds.size()]());
            if (!after) continue;
            ++answeredAfter;
            if (result != EVENT_RESULT_REFUSED) ++wrongAfter;
        }
    });
    std::this_thread::sleep_for(50ms);
    core->RequestStop(); // queued events are refused, so none are left over
    std::this_thread::sleep_for(20ms);
    core.reset();
    destroyed = true;
    std::this_thread::sleep_for(50ms);
    stop = true;
    caller.join();
    EXPECT_GT(answeredAfter, 0);
    EXPECT_EQ(wrongAfter, 0);
}

} // namespace
