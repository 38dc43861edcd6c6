// The figures of "metrics.prom": who a sent event is counted for, the held
// payloads, the text in the exposition format, the interval setting and the
// replacement of the file.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/dvrcore.h"
#include "diagnostics/metrics.h"
#include "diagnostics/metrics_file.h"
#include "diagnostics/metrics_format.h"
#include "diagnostics/plugin_calls.h"

namespace {

using metrics::SentClass;
using metrics::SentResult;

// Reads one cell of a block's class-by-result table. A block is a plug-in's number, `CoreBlock` or
// `UnknownBlock`. The last two are shared by the whole test process, so tests compare them with a
// reading taken beforehand and expect absolute counts only of plug-ins they registered themselves.
uint64_t SentCount(uint32_t block, SentClass c, SentResult r) {
    return metrics::ReadSent(block).sent[static_cast<size_t>(c)][static_cast<size_t>(r)];
}

// Leaves the payload length to the caller; the tests that check byte counts set `length`
// afterwards.
_EventParmsIn Event(uint64_t providerID, uint64_t eventType, uint64_t flags = 0) {
    return DvrcoreEventInit(providerID, eventType, flags);
}

// `getline` drops each newline and yields no empty element after a final one, so `lines.back()` is
// the last line with text. Whether the text ends in a newline has to be checked on the text
// itself.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// ---- Classes and results ---------------------------------------------------------

struct ClassCase {
    uint64_t providerID;
    uint64_t eventType;
    uint64_t flags;
    const char* name;
};

TEST(MetricsCounting, EachEventHasOneClass) {
    // The class depends on provider, type and flags together. EVENT_CANCEL is "cancel" with
    // provider 0 and "other" with 0x10000. A special type wins over a class bit set beside it:
    // EVENT_CONFIG | EVENT_CLASS_1 is "config", not "class1".
    const ClassCase cases[] = {
        {0x10000, EVENT_RELEASE, 0, "release"},
        {0x10000, EVENT_TO_PARENT, 0, "to_parent"},
        {0, EVENT_CANCEL, 0, "cancel"},
        {0x10000, EVENT_CANCEL, 0, "other"}, // a cancel only with provider 0
        {0x10000, EVENT_CONFIG | EVENT_CLASS_1, 0, "config"},
        {0x10000, EVENT_LOG, EVENT_FLAG_LOG_MESSAGE, "log"},
        {0x10000, EVENT_LOG | EVENT_CLASS_3, 0, "log"},
        {0x10000, EVENT_CLASS_0, EVENT_FLAG_STREAM, "class0"},
        {0x10000, EVENT_CLASS_2 | EVENT_CLASS_5, 0, "class2"}, // the lowest class bit
        {0, EVENT_CLASS_1, 0, "class1"},                       // direct delivery
        {0x10000, EVENT_CLASS_7, 0, "class7"},
        {0x10000, EVENT_CLASS_8, 0, "class8"},
        {0x10000, 0, 0, "other"},
    };
    for (const ClassCase& c : cases) {
        _EventParmsIn event = Event(c.providerID, c.eventType, c.flags);
        EXPECT_STREQ(metrics::SentClassName(metrics::ClassOf(event)), c.name)
            << std::hex << c.eventType;
    }
    // Raw codes without a result of their own, here 2 and 40, must land in "other" and not index
    // past the table. The filtered answer is absent because `ByResult` below translates it before
    // `ResultOf` is asked.
    const struct {
        int32_t result;
        const char* name;
    } results[] = {{0, "accepted"},        {1, "refused"},   {3, "stream_not_started"},
                   {4, "stream_too_long"}, {5, "throttled"}, {-1, "no_memory"},
                   {2, "other"},           {40, "other"}};
    for (const auto& r : results) {
        EXPECT_STREQ(metrics::SentResultName(metrics::ResultOf(r.result)), r.name) << r.result;
    }
}

// ---- Who an event is counted for ------------------------------------------------------

TEST(MetricsCounting, SenderByIdentityThenByThread) {
    const uint32_t camera = diagnostics::RegisterPlugin("metrics-camera.so");
    const uint32_t recorder = diagnostics::RegisterPlugin("metrics-recorder.so");
    ASSERT_NE(camera, diagnostics::NoPlugin);
    ASSERT_NE(recorder, diagnostics::NoPlugin);
    // The counts below are absolute, so no other test may send with these two identities.
    diagnostics::SetPluginIdentity(camera, 0x0E710000);
    diagnostics::SetPluginIdentity(recorder, 0x0E720000);

    // A new thread starts without a scope and with no sender kept from earlier tests. The join at
    // its end makes sure everything is counted before the next part begins.
    std::thread([&] {
        // By identity, whatever thread sends.
        _EventParmsIn event = Event(0x0E710000, EVENT_CLASS_3);
        metrics::CountSent(event, SentResult::Accepted);
        metrics::CountSent(event, SentResult::Accepted);
        // Read on the sending thread while it still runs: a count shows at once, not only after
        // the thread has ended.
        EXPECT_EQ(SentCount(camera, SentClass::Class3, SentResult::Accepted), 2u);

        // A direct delivery names no sender: the plug-in the thread is calling.
        diagnostics::ThreadScope thread(diagnostics::ThreadKind::Io);
        _EventParmsIn direct = Event(0, EVENT_CLASS_1);
        {
            // Opened inside a thread scope that names no owner, so the call is the only thing that
            // can lead these two events to `recorder`.
            diagnostics::CallScope call(recorder, diagnostics::CallEntry::ParentPacketIoctl);
            metrics::CountSent(direct, SentResult::Accepted);
            // An identity the core does not know: the thread's plug-in too.
            _EventParmsIn stranger = Event(0x0E7F0000, EVENT_CLASS_4);
            metrics::CountSent(stranger, SentResult::Refused);
        }
        EXPECT_EQ(SentCount(recorder, SentClass::Class1, SentResult::Accepted), 1u);
        EXPECT_EQ(SentCount(recorder, SentClass::Class4, SentResult::Refused), 1u);
    }).join();

    // The thread the plug-in's event threads run on: its owner.
    std::thread([&] {
        // The second argument is the owner. With provider 0 and no call in progress, the owner is
        // what remains to count the cancel for.
        diagnostics::ThreadScope thread(diagnostics::ThreadKind::Event, camera);
        _EventParmsIn cancel = Event(0, EVENT_CANCEL);
        metrics::CountSent(cancel, SentResult::Accepted);
    }).join();
    EXPECT_EQ(SentCount(camera, SentClass::Cancel, SentResult::Accepted), 1u);

    // The core's own.
    const uint64_t coreBefore = SentCount(metrics::CoreBlock, SentClass::Log, SentResult::Filtered);
    _EventParmsIn log = Event(DVRCORE_PROVIDER_ID, EVENT_LOG, EVENT_FLAG_LOG_MESSAGE);
    metrics::CountSent(log, SentResult::Filtered);
    EXPECT_EQ(SentCount(metrics::CoreBlock, SentClass::Log, SentResult::Filtered), coreBefore + 1);
}

// A sender's thread keeps where its events count from one event to the next;
// what it keeps must follow the name table and the thread's own state.
TEST(MetricsCounting, KeptSenderAnswersFollowChanges) {
    const uint64_t identity = 0x0E750000;
    std::thread([&] {
        // Unknown identity, a thread without a slot: its own block.
        _EventParmsIn event = Event(identity, EVENT_CLASS_2);
        // Other tests count in this block too, so the expectations build on its value at this
        // point.
        const uint64_t unknownBefore =
            SentCount(metrics::UnknownBlock, SentClass::Class2, SentResult::Throttled);
        // Sent twice on purpose: the first event has to look its sender up, the second can be
        // answered from what the thread kept. Both must reach the same block.
        metrics::CountSent(event, SentResult::Throttled);
        metrics::CountSent(event, SentResult::Throttled);
        EXPECT_EQ(SentCount(metrics::UnknownBlock, SentClass::Class2, SentResult::Throttled),
                  unknownBefore + 2);

        // The identity gets its entry: counted for that plug-in from the next event on.
        const uint32_t named = diagnostics::RegisterPlugin("metrics-late.so");
        ASSERT_NE(named, diagnostics::NoPlugin);
        metrics::CountSent(event, SentResult::Throttled); // registered, identity not yet set
        diagnostics::SetPluginIdentity(named, identity);
        metrics::CountSent(event, SentResult::Throttled);
        EXPECT_EQ(SentCount(named, SentClass::Class2, SentResult::Throttled), 1u);
        // Four events so far: two before the registration and one between the registration and the
        // identity count as unknown, giving +3. Only the fourth, after `SetPluginIdentity`, goes
        // to `named`.
        EXPECT_EQ(SentCount(metrics::UnknownBlock, SentClass::Class2, SentResult::Throttled),
                  unknownBefore + 3);

        // A stranger's identity on a thread that comes to serve a plug-in: its owner.
        const uint32_t owner = diagnostics::RegisterPlugin("metrics-owner.so");
        _EventParmsIn stranger = Event(0x0E7E0000, EVENT_CLASS_4);
        const uint64_t strangerBefore =
            SentCount(metrics::UnknownBlock, SentClass::Class4, SentResult::Refused);
        // The same event is sent four times while the thread's state changes around it: no scope,
        // owner only, owner with a call inside, no scope again. That gives one for `owner`, one
        // for `named` and two for the unknown block. An answer kept across any of these changes
        // would shift a count.
        metrics::CountSent(stranger, SentResult::Refused);
        {
            diagnostics::ThreadScope thread(diagnostics::ThreadKind::Worker, owner);
            metrics::CountSent(stranger, SentResult::Refused);
            // While a call is open it takes precedence over the owner of the surrounding thread
            // scope, so the next event counts for `named`.
            diagnostics::CallScope call(named, diagnostics::CallEntry::WorkerIoctl);
            metrics::CountSent(stranger, SentResult::Refused); // the plug-in it calls
        }
        metrics::CountSent(stranger, SentResult::Refused);
        EXPECT_EQ(SentCount(owner, SentClass::Class4, SentResult::Refused), 1u);
        EXPECT_EQ(SentCount(named, SentClass::Class4, SentResult::Refused), 1u);
        EXPECT_EQ(SentCount(metrics::UnknownBlock, SentClass::Class4, SentResult::Refused),
                  strangerBefore + 2); // before and after the scope
    }).join();
}

// A thread nobody can name counts in a block of its own; what it counted stays
// once it has ended, and many such threads at once all count.
TEST(MetricsCounting, UnnamedSendersKeepTheirCountsAfterTheyEnd) {
    const uint64_t before =
        SentCount(metrics::UnknownBlock, SentClass::Class5, SentResult::NoMemory);
    std::vector<std::thread> threads;
    for (int t = 0; t < 300; ++t) { // more than there are thread blocks
        // Provider 0 on a thread without any scope gives nothing to name the sender by. Some
        // threads may end while later ones are still being started, and the total must hold
        // however they overlap.
        threads.emplace_back([] {
            _EventParmsIn event = Event(0, EVENT_CLASS_5);
            for (int i = 0; i < 10; ++i) metrics::CountSent(event, SentResult::NoMemory);
        });
    }
    for (std::thread& thread : threads) thread.join();
    // 300 threads with 10 events each make 3000. The reading comes after every join, so it
    // includes only threads that are gone.
    EXPECT_EQ(SentCount(metrics::UnknownBlock, SentClass::Class5, SentResult::NoMemory),
              before + 3000);
}

TEST(MetricsCounting, PacketsToTheParentCountOnlyWhenAccepted) {
    const uint32_t sender = diagnostics::RegisterPlugin("metrics-uplink.so");
    diagnostics::SetPluginIdentity(sender, 0x0E730000);
    _EventParmsIn packet = Event(0x0E730000, EVENT_TO_PARENT);
    // This length is what an accepted packet adds to `bytesToParent`. The refused send of the same
    // packet must leave both figures alone, so they end at 1 packet and 40 bytes, not 2 and 80.
    packet.length = 40;
    metrics::CountSent(packet, SentResult::Accepted);
    metrics::CountSent(packet, SentResult::Refused);
    const metrics::SentFigures figures = metrics::ReadSent(sender);
    EXPECT_EQ(figures.packetsToParent, 1u);
    EXPECT_EQ(figures.bytesToParent, 40u);
    // The opposite direction is counted by number of plug-in and length alone, without an event,
    // and is read back through `ReadDeliveries`.
    metrics::CountFromParent(sender, 24);
    EXPECT_EQ(metrics::ReadDeliveries(sender).packetsFromParent, 1u);
    EXPECT_EQ(metrics::ReadDeliveries(sender).bytesFromParent, 24u);
}

// ---- The entry with the router's raw answer ---------------------------------------------

// The plug-ins one run of a case counts for, registered afresh for each run so
// that both entries start from the same table and from a thread with nothing kept.
struct Cast {
    // `strangerID` is never given to a plug-in, so no lookup by identity can find it and the
    // thread's state has to decide.
    uint64_t namedID, lateID, strangerID;
    uint32_t named;                         // has `namedID` from the start
    uint32_t late;                          // gets `lateID` in a step
    uint32_t owner;                         // no identity: the plug-in a thread serves
    // Stays `NoPlugin` in runs without a `NewEntryForNamed` step; the block read for it then has
    // nothing to show.
    uint32_t newer = diagnostics::NoPlugin; // a later entry that takes `namedID`
};

// Every run takes three fresh identities: the first 0x0E900000, 0x0E910000 and 0x0E920000, the
// next starts at 0x0E930000. Reusing them would let an entry of an earlier run answer for this
// one. `lateID` is handed out but not set, which is left to the `SetLateIdentity` step.
Cast NewCast() {
    static uint64_t nextID = 0x0E900000;
    Cast cast{nextID, nextID + 0x10000, nextID + 0x20000, 0, 0, 0};
    nextID += 0x30000;
    cast.named = diagnostics::RegisterPlugin("metrics-answer-named.so");
    cast.late = diagnostics::RegisterPlugin("metrics-answer-late.so");
    cast.owner = diagnostics::RegisterPlugin("metrics-answer-owner.so");
    diagnostics::SetPluginIdentity(cast.named, cast.namedID);
    return cast;
}

// Whose identity an event carries. `Direct` stands for provider 0, an event that names no sender.
enum class Who : uint8_t { Named, Late, Stranger, Core, Direct };
// The Enter and Leave steps open and close scopes on the thread that plays the steps. Where a case
// uses both kinds, the call lies inside the thread scope.
enum class Op : uint8_t {
    Send,
    SetLateIdentity,
    NewEntryForNamed,
    EnterThread, // a worker thread of `owner`
    LeaveThread,
    EnterCall, // a call into `late`
    LeaveCall,
};
struct Step {
    // Only `Send` reads the other three fields; for every other step `Step{op}` is enough and the
    // defaults are ignored.
    Op op;
    Who who = Who::Named;
    uint64_t eventType = 0;
    int32_t answer = 0;
};
Step Send(Who who, uint64_t eventType, int32_t answer) {
    return Step{Op::Send, who, eventType, answer};
}

constexpr int SendsPerStep = 3; // the first may look, the others find what it kept
// Set on every event played, but visible only for accepted packets to the parent: two accepted
// steps of three sends make 6 packets and 6 * 40 = 240 bytes.
constexpr int32_t ParentLength = 40;

// No default label, so a compiler that checks enum switches can point out a new `Who` without a
// case. `Direct` leaves the switch and gets 0.
uint64_t IdentityOf(Who who, const Cast& cast) {
    switch (who) {
    case Who::Named:
        return cast.namedID;
    case Who::Late:
        return cast.lateID;
    case Who::Stranger:
        return cast.strangerID;
    case Who::Core:
        return DVRCORE_PROVIDER_ID;
    case Who::Direct:
        break;
    }
    return 0;
}

using Entry = void (*)(const _EventParmsIn& event, int32_t answer);

// The reference path: the raw answer is turned into a result first. `FilteredAnswer` is picked out
// here because it has to become `Filtered` and does not go through `ResultOf`.
void ByResult(const _EventParmsIn& event, int32_t answer) {
    metrics::CountSent(event, answer == metrics::FilteredAnswer ? SentResult::Filtered
                                                                : metrics::ResultOf(answer));
}

// The path under test: the same raw answer is handed over as it is. For equal steps its counts
// must match those of `ByResult`.
void ByAnswer(const _EventParmsIn& event, int32_t answer) {
    metrics::CountAnswer(event, answer);
}

// Plays the steps on a thread of its own, since what a sender's thread keeps and its scopes belong
// to that thread. `cast` is not const because a step may fill in `newer`; the join makes that
// write visible to the caller.
void Play(const std::vector<Step>& steps, Cast& cast, Entry entry) {
    std::thread([&] {
        // Optional, so that one step can open a scope and a later one close it. The order of
        // declaration matters: `call` is destroyed before `thread`.
        std::optional<diagnostics::ThreadScope> thread;
        std::optional<diagnostics::CallScope> call;
        for (const Step& step : steps) {
            switch (step.op) {
            case Op::Send: {
                _EventParmsIn event = Event(IdentityOf(step.who, cast), step.eventType);
                event.length = ParentLength;
                // The same event goes out `SendsPerStep` times with no change in between, so kept
                // answers are used and not just the first lookup.
                for (int i = 0; i < SendsPerStep; ++i) entry(event, step.answer);
                break;
            }
            case Op::SetLateIdentity:
                diagnostics::SetPluginIdentity(cast.late, cast.lateID);
                break;
            case Op::NewEntryForNamed:
                cast.newer = diagnostics::RegisterPlugin("metrics-answer-newer.so");
                // `named` keeps its entry with this identity, so two entries now share it. Events
                // sent from here on must count for the later one, even on a thread that has kept
                // the earlier answer.
                diagnostics::SetPluginIdentity(cast.newer, cast.namedID);
                break;
            case Op::EnterThread:
                thread.emplace(diagnostics::ThreadKind::Worker, cast.owner);
                break;
            case Op::LeaveThread:
                thread.reset();
                break;
            case Op::EnterCall:
                call.emplace(cast.late, diagnostics::CallEntry::WorkerIoctl);
                break;
            case Op::LeaveCall:
                call.reset();
                break;
            }
        }
        // A list of steps may end with scopes still open. They are closed on the thread that
        // opened them, the inner call first.
        call.reset();
        thread.reset();
    }).join();
}

// What each block of a run counted, as text: "block class/result=n ...".
struct Blocks {
    const char* name;
    uint32_t block;
};

// Returns what a run added, as text without numbers or identities of plug-ins. Two runs with
// different casts can therefore be compared as strings, and a count in the wrong block or cell
// shows up as a difference.
std::string Counted(const Cast& cast, const std::vector<metrics::SentFigures>& before) {
    // The order must match the list in `CountedRun`, because `before[b]` is paired with
    // `blocks[b]` by position only.
    const Blocks blocks[] = {{"named", cast.named},        {"late", cast.late},
                             {"owner", cast.owner},        {"newer", cast.newer},
                             {"core", metrics::CoreBlock}, {"unknown", metrics::UnknownBlock}};
    std::ostringstream text;
    for (size_t b = 0; b < std::size(blocks); ++b) {
        const metrics::SentFigures now = metrics::ReadSent(blocks[b].block);
        const metrics::SentFigures& was = before[b];
        for (size_t c = 0; c < metrics::ClassCount; ++c) {
            for (size_t r = 0; r < metrics::ResultCount; ++r) {
                // The core and unknown blocks carry counts from earlier runs and tests, so the
                // earlier reading is taken off.
                const uint64_t n = now.sent[c][r] - was.sent[c][r];
                if (n == 0) continue;
                text << blocks[b].name << ' ' << metrics::SentClassName(static_cast<SentClass>(c))
                     << '/' << metrics::SentResultName(static_cast<SentResult>(r)) << '=' << n
                     << ' ';
            }
        }
        // These two totals lie outside the class table, so they are compared and written
        // separately, one entry for both.
        if (now.packetsToParent != was.packetsToParent || now.bytesToParent != was.bytesToParent) {
            text << blocks[b].name << " packets=" << now.packetsToParent - was.packetsToParent
                 << " bytes=" << now.bytesToParent - was.bytesToParent << ' ';
        }
    }
    return text.str();
}

// The order is fixed: the cast must exist before its blocks can be read, the first reading must
// precede `Play`, and the second follows the join inside it. Calling this twice with the same
// steps gives two independent runs.
std::string CountedRun(const std::vector<Step>& steps, Entry entry) {
    Cast cast = NewCast();
    // The newer entry does not exist yet: its block reads as zero.
    std::vector<metrics::SentFigures> before;
    // `NoPlugin` holds the fourth place, where `Counted` expects the newer entry; leaving it out
    // would pair the core with the wrong reading.
    for (uint32_t block : {cast.named, cast.late, cast.owner, diagnostics::NoPlugin,
                           metrics::CoreBlock, metrics::UnknownBlock}) {
        before.push_back(metrics::ReadSent(block));
    }
    Play(steps, cast, entry);
    return Counted(cast, before);
}

// Threads that each hold a thread block until the holder ends: more of them
// than there are blocks, so that a thread started meanwhile finds none and
// counts in the shared block, which it does not write alone.
class BlockHolders {
  public:
    // Returns only after all 300 threads have sent their event. Without that wait a thread started
    // next could still find a free block. The holders' own events, class5 accepted in the unknown
    // block, would also slip into the difference of a case that counts there.
    BlockHolders() {
        for (int t = 0; t < 300; ++t) {
            threads_.emplace_back([this] {
                _EventParmsIn event = Event(0, EVENT_CLASS_5);
                // Sending an event is what makes the thread take a block; merely running would
                // not.
                metrics::CountSent(event, SentResult::Accepted);
                std::unique_lock<std::mutex> lock(mutex_);
                ++sent_;
                // Holders and the constructor wait on the same condition variable for different
                // things. Waking just one waiter could pick a holder, which goes back to sleep,
                // and leave the constructor waiting.
                changed_.notify_all();
                // Keeps the thread, and with it its block, alive until the destructor sets
                // `done_`. The condition is checked again after each wake-up, since the arrival of
                // other holders wakes this thread too.
                changed_.wait(lock, [this] { return done_; });
            });
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // The vector is complete before this wait starts, and only the constructing thread touches
        // it, so its size is a fixed target. `sent_` is read under the mutex.
        changed_.wait(lock, [this] { return sent_ == threads_.size(); });
    }
    ~BlockHolders() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the mutex so that a holder cannot check the flag, miss the change and then
            // sleep through the notification.
            done_ = true;
        }
        changed_.notify_all();
        // All threads must be joined before the members go: they use the mutex and the condition
        // variable, and destroying a joinable `std::thread` ends the process.
        for (std::thread& thread : threads_) thread.join();
    }
    // The running threads hold `this`, so an object in another place could not take them over.
    BlockHolders(const BlockHolders&) = delete;
    BlockHolders& operator=(const BlockHolders&) = delete;

  private:
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t sent_ = 0;
    bool done_ = false;
};

// The raw-answer entry keeps where a sender's events count; whatever it keeps,
// every sequence of events must count exactly as CountSent counts it.
TEST(MetricsCounting, RawAnswersCountLikeResults) {
    const int32_t filtered = metrics::FilteredAnswer;
    const struct {
        const char* name;
        std::vector<Step> steps;
        // The space at the end belongs to the text: it keeps "=9 " from matching "=90". The number
        // is sends per step times matching steps. In the first case the answers 2, 40 and 40 are
        // "other", 3 * 3 = 9. In the case of the stranger in a thread scope, the owner gets the
        // step after `EnterThread` and the one after `LeaveCall`, 2 * 3 = 6.
        std::string mustContain; // what the case is about, so that it is not vacuous
    } cases[] = {
        {"every answer in turn",
         {Send(Who::Named, EVENT_CLASS_3, -1), Send(Who::Named, EVENT_CLASS_3, 0),
          Send(Who::Named, EVENT_CLASS_3, 1), Send(Who::Named, EVENT_CLASS_3, 3),
          Send(Who::Named, EVENT_CLASS_3, 4), Send(Who::Named, EVENT_CLASS_3, 5),
          Send(Who::Named, EVENT_CLASS_3, 2), Send(Who::Named, EVENT_CLASS_3, 40),
          Send(Who::Named, EVENT_CLASS_3, filtered), Send(Who::Named, EVENT_CLASS_3, 0),
          Send(Who::Named, EVENT_CLASS_3, 40)},
         "named class3/other=9 "},
        {"the event type changes",
         {Send(Who::Named, EVENT_CLASS_0, 0), Send(Who::Named, EVENT_CLASS_2 | EVENT_CLASS_5, 0),
          Send(Who::Named, EVENT_LOG, filtered), Send(Who::Named, EVENT_CONFIG | EVENT_CLASS_1, 0),
          Send(Who::Named, EVENT_CANCEL, 0), Send(Who::Named, 0, 0),
          Send(Who::Named, EVENT_CLASS_0, 0)},
         "named class0/accepted=6 "},
        {"the identity is set later",
         {Send(Who::Late, EVENT_CLASS_2, 5), Step{Op::SetLateIdentity},
          Send(Who::Late, EVENT_CLASS_2, 5)},
         "late class2/throttled=3 "},
        {"a new entry takes the identity",
         {Send(Who::Named, EVENT_CLASS_4, 1), Step{Op::NewEntryForNamed},
          Send(Who::Named, EVENT_CLASS_4, 1)},
         "newer class4/refused=3 "},
        {"a stranger through a thread scope and a call",
         {Send(Who::Stranger, EVENT_CLASS_4, 1), Step{Op::EnterThread},
          Send(Who::Stranger, EVENT_CLASS_4, 1), Step{Op::EnterCall},
          Send(Who::Stranger, EVENT_CLASS_4, 1), Step{Op::LeaveCall},
          Send(Who::Stranger, EVENT_CLASS_4, 1), Step{Op::LeaveThread},
          Send(Who::Stranger, EVENT_CLASS_4, 1)},
         "owner class4/refused=6 "},
        {"a stranger through a call alone",
         {Send(Who::Stranger, EVENT_CLASS_1, 0), Step{Op::EnterCall},
          Send(Who::Stranger, EVENT_CLASS_1, 0), Step{Op::LeaveCall},
          Send(Who::Stranger, EVENT_CLASS_1, 0)},
         "late class1/accepted=3 "},
        {"direct deliveries and cancels through a thread scope",
         {Send(Who::Direct, EVENT_CLASS_5, 0), Send(Who::Direct, EVENT_CANCEL, 0),
          Step{Op::EnterThread}, Send(Who::Direct, EVENT_CLASS_5, 0),
          Send(Who::Direct, EVENT_CANCEL, 0), Step{Op::LeaveThread},
          Send(Who::Direct, EVENT_CLASS_5, 0)},
         "owner class5/accepted=3 "},
        {"the core's own",
         {Send(Who::Core, EVENT_LOG, filtered), Send(Who::Core, EVENT_LOG, 0),
          Send(Who::Core, EVENT_CLASS_0, 0), Send(Who::Named, EVENT_CLASS_0, 0),
          Send(Who::Core, EVENT_CLASS_0, 0)},
         "core class0/accepted=6 "},
        {"packets to the parent, accepted again and again",
         {Send(Who::Named, EVENT_TO_PARENT, 0), Send(Who::Named, EVENT_TO_PARENT, 1),
          Send(Who::Named, EVENT_TO_PARENT, 0)},
         "named packets=6 bytes=240 "},
    };
    // Each case runs first with thread blocks to be had and then with none left, so that both a
    // block of the thread's own and the shared one are covered.
    for (const bool blocksTaken : {false, true}) {
        // Lives for one pass of the loop, so the holders last through all cases of the second pass
        // and are joined at its end.
        std::optional<BlockHolders> holders;
        if (blocksTaken) holders.emplace();
        for (const auto& c : cases) {
            const std::string expected = CountedRun(c.steps, ByResult);
            // Checks the reference run against a fixed text first. Comparing the two entries alone
            // would also succeed if neither counted anything.
            EXPECT_NE(expected.find(c.mustContain), std::string::npos)
                << c.name << (blocksTaken ? ", every thread block taken: " : ": ") << expected;
            // A second run with a cast of its own; the counts of the reference run are in other
            // blocks or already part of its first reading.
            EXPECT_EQ(CountedRun(c.steps, ByAnswer), expected)
                << c.name << (blocksTaken ? ", every thread block taken" : "");
        }
    }
}

// Every Write is counted, one in 16 timed from the first on; the clock's ticks
// come out as nanoseconds.
TEST(MetricsCounting, WritesCountedAndSampledForTheirTime) {
    const uint32_t writer = diagnostics::RegisterPlugin("metrics-writer.so");
    {
        diagnostics::WriteBatch batch;
        {
            // The object's lifetime is the measured span, so the inner braces end the timing right
            // after the sleep.
            metrics::WriteCall call(batch, writer); // the first: timed
            // `sleep_for` lasts at least this long, which gives the lower bound of 20'000'000 ns
            // for both the sum and the maximum below.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Adds 32 calls to the first one, 33 in all. Counted from 0, the timed ones are 0, 16 and
        // 32. The extra one beyond two full rounds makes the third sample happen.
        for (uint64_t i = 1; i < 2 * metrics::WriteSampleEvery + 1; ++i)
            metrics::WriteCall call(batch, writer);
    }
    const metrics::DeliveryFigures figures = metrics::ReadDeliveries(writer);
    EXPECT_EQ(figures.writes, 2 * metrics::WriteSampleEvery + 1);
    EXPECT_EQ(figures.timedWrites, 3u); // the first, the 17th and the 33rd
    EXPECT_GE(figures.writeNs, 20'000'000u);
    // The bound sits exactly where a wrong unit would land: 20 ms in picoseconds is
    // 20'000'000'000, while a correct figure reaches it only if the timed writes took 20 seconds.
    EXPECT_LT(figures.writeNs, 20'000'000'000u); // not ticks, not picoseconds
    EXPECT_GE(figures.writeMaxNs, 20'000'000u);
    // The maximum is one of the timed writes, and the sum contains it.
    EXPECT_LE(figures.writeMaxNs, figures.writeNs);

    // A plug-in without a number is neither counted nor timed.
    diagnostics::WriteBatch batch;
    metrics::WriteCall untracked(batch, diagnostics::NoPlugin);
}

TEST(MetricsCounting, HeldPayloadsByHolder) {
    // Only the addresses and sizes matter here; nothing is ever stored in the arrays.
    char first[10], second[20], unknown[5];
    // Each entry is payload, holder and length. A payload kept by two holders counts in full for
    // each: `first` is part of the 10 + 20 = 30 bytes of 0xA0000 and also makes up the 10 bytes of
    // 0xB0000.
    const auto held = metrics::CountHeld(metrics::HolderEntries{
        {first, 0xA0000, sizeof first},
        {second, 0xA0000, sizeof second},
        {first, 0xB0000, sizeof first},
        {unknown, 0xB0000, 0}, // kept before its length was noted: counted, no bytes
    });
    // `at` throws if the holder has no row, which fails the test, whereas `operator[]` would need
    // a mutable map and add an empty one.
    EXPECT_EQ(held.at(0xA0000).payloads, 2u);
    EXPECT_EQ(held.at(0xA0000).bytes, 30u);
    EXPECT_EQ(held.at(0xB0000).payloads, 2u);
    EXPECT_EQ(held.at(0xB0000).bytes, 10u);
    EXPECT_TRUE(metrics::CountHeld({}).empty());
}

// ---- The text -------------------------------------------------------------------------

TEST(MetricsFormat, LabelValuesAreEscaped) {
    const struct {
        // A `std::string` and not a `const char*`, because one case contains a NUL. It is built
        // with its length of 7, as a plain literal would end after "nul".
        std::string value;
        std::string escaped;
    } cases[] = {
        {"camera.so", "camera.so"},
        {"back\\slash.so", "back\\\\slash.so"},
        {"quo\"te.so", "quo\\\"te.so"},
        {"new\nline.so", "new\\nline.so"},
        {"all\\\"\n.so", "all\\\\\\\"\\n.so"},
        {"tab\tis kept.so", "tab\tis kept.so"},
        {"caf\xc3\xa9.so", "caf\xc3\xa9.so"}, // well-formed UTF-8 stays
        {"bad\xff\xc3.so", "bad??.so"},       // the format is UTF-8 only
        {std::string("nul\0.so", 7), std::string("nul\0.so", 7)},
    };
    // In the malformed case each bad byte becomes one "?": 0xff occurs nowhere in UTF-8, and 0xc3
    // starts a two-byte sequence that the following "." does not continue.
    for (const auto& c : cases) EXPECT_EQ(metrics::EscapeLabelValue(c.value), c.escaped) << c.value;
}

TEST(MetricsFormat, IdentitiesInHexadecimal) {
    // Eight digits is the minimum width, not a limit: smaller values are filled with zeros, and
    // the ten digits of the last case come out whole, in lower case.
    EXPECT_EQ(metrics::IdentityText(0x00710000), "0x00710000");
    EXPECT_EQ(metrics::IdentityText(0x80000000), "0x80000000");
    EXPECT_EQ(metrics::IdentityText(0), "0x00000000");
    EXPECT_EQ(metrics::IdentityText(0x123456789A), "0x123456789a");
}

// One plug-in with a value in many fields and one with none, so that tests can tell rows that
// appear at 0 from rows that are left out. The allocator figures stay unset.
metrics::Figures SomeFigures() {
    metrics::Figures figures;
    figures.core.version = "1.2.3.4";
    figures.core.queueLength = 7;
    figures.core.throttlingEnabled = true;
    figures.core.clockJumps = 2;
    figures.core.uptimeSeconds = 12.5;
    metrics::PluginFigures odd;
    // Holds each of the three characters that need escaping in a label: quote, backslash and
    // newline.
    odd.filename = "odd \"name\"\\with\nnewline.so";
    odd.identity = 0x00710000;
    odd.listed = true;
    odd.openCode = -3;
    odd.sent
        .sent[static_cast<size_t>(SentClass::Class0)][static_cast<size_t>(SentResult::Throttled)] =
        4;
    // Differs from `timedWrites` so that the two cannot be mixed up: 40 belongs to the delivery
    // row, 3 to the count beside the sum of the times.
    odd.delivered.writes = 40;
    odd.delivered.timedWrites = 3;
    // The final 1 checks that no digit is lost: as seconds it must read 1.500000001, with all nine
    // decimals.
    odd.delivered.writeNs = 1'500'000'001;
    odd.delivered.writeMaxNs = 1'000'000'000;
    odd.held = {2, 300};
    figures.plugins.push_back(odd);
    metrics::PluginFigures quiet; // listed, nothing counted
    quiet.filename = "quiet.so";
    quiet.identity = 0x00720000;
    quiet.listed = true;
    figures.plugins.push_back(quiet);
    return figures;
}

TEST(MetricsFormat, SamplesOfTheFigures) {
    const std::string text = metrics::FormatFigures(SomeFigures());
    const std::string odd =
        "plugin=\"odd \\\"name\\\"\\\\with\\nnewline.so\",identity=\"0x00710000\"";
    const std::string quiet = "plugin=\"quiet.so\",identity=\"0x00720000\"";
    const std::vector<std::string> lines = Lines(text);
    // Whole lines are compared, so an additional label or a longer number fails where a search for
    // a substring would still match.
    const std::set<std::string> all(lines.begin(), lines.end());
    for (const std::string& expected : {
             std::string("dvrcore_info{version=\"1.2.3.4\"} 1"),
             std::string("dvrcore_queue_length 7"),
             std::string("dvrcore_memory_throttling 0"),
             std::string("dvrcore_memory_throttling_enabled 1"),
             std::string("dvrcore_clock_jumps_total 2"),
             "dvrcore_events_sent_total{" + odd + ",class=\"class0\",result=\"throttled\"} 4",
             "dvrcore_events_delivered_total{" + odd + ",entry=\"write\"} 40",
             "dvrcore_write_seconds_count{" + odd + "} 3",
             "dvrcore_write_seconds_sum{" + odd + "} 1.500000001",
             "dvrcore_write_max_seconds{" + odd + "} 1.000000000",
             "dvrcore_payloads_held{" + odd + "} 2",
             "dvrcore_payload_bytes_held{" + odd + "} 300",
             "dvrcore_plugin_open_code{" + odd + "} -3",
             "dvrcore_payloads_held{" + quiet + "} 0",
             "dvrcore_plugin_open_code{" + quiet + "} 0",
         }) {
        EXPECT_EQ(all.count(expected), 1u) << expected << "\nin:\n" << text;
    }
    // Counters still at 0 are left out (the quiet plug-in has no delivery row);
    // so are the allocator's rows without figures.
    size_t deliveries = 0, allocator = 0;
    for (const std::string& line : lines) {
        // `rfind` with position 0 only tests the start of the line. The comparison adds 1 or 0,
        // and lines starting with "# HELP" or "# TYPE" are not counted.
        deliveries += line.rfind("dvrcore_events_delivered_total{", 0) == 0;
        // Searched anywhere in the line, so a HELP or TYPE line for an allocator family without a
        // figure would be counted as well.
        allocator += line.find("dvrcore_allocator_") != std::string::npos;
    }
    // The one row is the 40 writes of the odd plug-in.
    EXPECT_EQ(deliveries, 1u) << text;
    EXPECT_EQ(allocator, 0u) << text;
    // Also fixes the uptime as the last sample of the text.
    EXPECT_EQ(lines.back(), "dvrcore_uptime_seconds 12.500000000");
    EXPECT_EQ(text.back(), '\n');

    metrics::Figures withAllocator = SomeFigures();
    withAllocator.core.heapBytes = 4096;
    withAllocator.core.allocatedBytes = 1024;
    const std::string more = metrics::FormatFigures(withAllocator);
    // The newline in front ties the match to the start of a line, the one behind it to the
    // complete number.
    EXPECT_NE(more.find("\ndvrcore_allocator_heap_bytes 4096\n"), std::string::npos);
    EXPECT_NE(more.find("\ndvrcore_allocator_allocated_bytes 1024\n"), std::string::npos);
}

// Every sample follows the TYPE line of its own family, each family declared
// once: node_exporter refuses a file whose families are split or repeated.
TEST(MetricsFormat, SamplesAreGroupedByFamily) {
    const std::vector<std::string> lines = Lines(metrics::FormatFigures(SomeFigures()));
    std::set<std::string> declared;
    std::string family;
    for (const std::string& line : lines) {
        if (line.rfind("# TYPE ", 0) == 0) {
            // Skips the 7 characters of "# TYPE "; the first word after them is the family, the
            // type that follows is not read.
            std::istringstream words(line.substr(7));
            words >> family;
            EXPECT_TRUE(declared.insert(family).second) << "declared twice: " << family;
            continue;
        }
        if (line.rfind("# HELP ", 0) == 0) continue;
        // The name ends at the brace that opens the labels or, for a sample without labels, at the
        // space before the value.
        const std::string name = line.substr(0, line.find_first_of("{ "));
        // A summary's sum and count carry a suffix but belong to the family without it, as
        // `dvrcore_write_seconds_sum` does. A sample before any TYPE line fails, since `family` is
        // still empty there.
        const bool own = name == family || name == family + "_sum" || name == family + "_count";
        EXPECT_TRUE(own) << name << " under " << family;
    }
}

// ---- The interval ------------------------------------------------------------------------

TEST(MetricsFile, IntervalFromTheEnvironment) {
    // Both limits are inclusive: 10 and 86400000 ms (24 hours) are accepted, 9 and 86400001 are
    // not. Everything refused gives the default of 10000 and not the nearest limit. An unset
    // variable gives the same default but counts as valid. The last case does not fit in 64 bits
    // and must be refused, not wrapped around.
    const struct {
        const char* text;
        long ms;
        bool valid;
    } cases[] = {
        {nullptr, 10000, true}, {"10", 10, true},      {"86400000", 86400000, true},
        {"2500", 2500, true},   {"9", 10000, false},   {"86400001", 10000, false},
        {"0", 10000, false},    {"-5", 10000, false},  {"+5", 10000, false},
        {" 50", 10000, false},  {"50 ", 10000, false}, {"100ms", 10000, false},
        {"", 10000, false},     {"abc", 10000, false}, {"99999999999999999999", 10000, false},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of what is expected, so the check passes only if `ParseInterval`
        // writes the flag in both outcomes.
        bool valid = !c.valid;
        EXPECT_EQ(metrics::ParseInterval(c.text, &valid).count(), c.ms)
            << (c.text ? c.text : "(unset)");
        EXPECT_EQ(valid, c.valid) << (c.text ? c.text : "(unset)");
    }
}

// ---- Replacing the file -----------------------------------------------------------------

class ReplaceFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because `mkdtemp` writes the generated name
        // over the X characters.
        char pattern[] = "/tmp/dvrcore-metrics-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        name_ = dir_ + "/metrics.prom";
    }
    // Removes the folder with everything in it, including the folders and links that tests put in
    // the place of the two files.
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // A file that cannot be opened reads as an empty string, so whether a file is there has to be
    // asked of `Exists`.
    std::string Read(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }
    void Write(const std::string& path, const std::string& text) const {
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // when the method returns.
        std::ofstream(path, std::ios::binary) << text;
    }
    bool Exists(const std::string& path) const {
        struct stat status {};
        // `lstat` looks at the name itself: a symbolic link counts as existing even if its target
        // is gone.
        return lstat(path.c_str(), &status) == 0;
    }

    std::string dir_;
    std::string name_;
};

TEST_F(ReplaceFileTest, NewFileWhole) {
    Write(name_, "old\n");
    ASSERT_EQ(metrics::ReplaceFile(name_, "new figures\n"), 0);
    EXPECT_EQ(Read(name_), "new figures\n");
    struct stat status {};
    ASSERT_EQ(lstat(name_.c_str(), &status), 0);
    // The mask drops the file type and keeps the permission bits with set-user-ID, set-group-ID
    // and sticky. The figures must be readable and writable by the owner only, whatever mode the
    // old file had.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_FALSE(Exists(name_ + ".pending"));
}

TEST_F(ReplaceFileTest, LinksAreReplacedNeverFollowed) {
    const std::string target = dir_ + "/target";
    Write(target, "not yours\n");
    ASSERT_EQ(symlink(target.c_str(), name_.c_str()), 0);
    // The name of the pending file is also occupied by a link. Opening it for writing in the
    // ordinary way would follow the link and overwrite `target`.
    ASSERT_EQ(symlink(target.c_str(), (name_ + ".pending").c_str()), 0);
    ASSERT_EQ(metrics::ReplaceFile(name_, "figures\n"), 0);
    EXPECT_EQ(Read(target), "not yours\n");
    struct stat status {};
    // `stat` would follow a link and report the regular file behind it, so only `lstat` shows that
    // the link itself has been replaced.
    ASSERT_EQ(lstat(name_.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(Read(name_), "figures\n");
    EXPECT_FALSE(Exists(name_ + ".pending"));
}

TEST_F(ReplaceFileTest, FailuresLeaveNoPendingFile) {
    // A folder in the file's place: the rename fails.
    ASSERT_EQ(mkdir(name_.c_str(), 0700), 0);
    EXPECT_NE(metrics::ReplaceFile(name_, "figures\n"), 0);
    // The pending file has been written by the time the rename fails, so it has to be removed on
    // that path too.
    EXPECT_FALSE(Exists(name_ + ".pending"));
    // Clears the place for the second half; `rmdir` succeeds only on an empty folder, so nothing
    // was put inside it either.
    ASSERT_EQ(rmdir(name_.c_str()), 0);
    // A folder in the pending file's place: nothing can be created.
    ASSERT_EQ(mkdir((name_ + ".pending").c_str(), 0700), 0);
    EXPECT_NE(metrics::ReplaceFile(name_, "figures\n"), 0);
    // The failure comes before the rename, so no file may appear under the final name. The folder
    // in the pending file's place stays until `TearDown`.
    EXPECT_FALSE(Exists(name_));
}

// ---- Collecting -----------------------------------------------------------------------------

// The listed plug-ins with their gauges and held payloads, the core's own row,
// and allocator rows only where the allocator has figures.
TEST(MetricsCollect, RowsOfTheCore) {
    dvrcore core("/opt/test/dvrcore");
    core.coreVersion = "9.8.7.6";
    PLUGININFO plugin;
    plugin.Filename = "collected.so";
    plugin.loadResult.systemID = 0x0E740000;
    plugin.openCode = 5;
    // This number ties the listed plug-in to its counters, while the system ID in `loadResult` is
    // the identity its payloads are held under. Both have to be set for the row to come together.
    plugin.diagnosticsId = diagnostics::RegisterPlugin("collected.so");
    diagnostics::SetPluginIdentity(plugin.diagnosticsId, 0x0E740000);
    core.plugins.push_back(std::move(plugin));
    // The address serves as the payload's key and the size of 17 as its length; the content is not
    // used.
    char kept[17];
    core.AddHolder(kept, 0x0E740000);
    // `AddHolder` takes no length, so the length is noted separately. Without it the payload would
    // have no 17 bytes to report.
    core.payloadHolders.keptLengths[kept] = sizeof kept;
    // Returning false means that the allocator has no such figure, which must leave both optionals
    // empty and not at 0.
    core.monitorReadings.allocatorProperty = [](const char*, size_t*) { return false; };

    metrics::Figures figures = metrics::CollectFigures(core);
    EXPECT_EQ(figures.core.version, "9.8.7.6");
    EXPECT_FALSE(figures.core.heapBytes.has_value());
    EXPECT_FALSE(figures.core.allocatedBytes.has_value());
    // The checks inside the loop run only for rows that are found, so these flags make a missing
    // row fail. Searching by identity leaves the order of the rows and any further ones out of it.
    bool coreRow = false, pluginRow = false;
    for (const metrics::PluginFigures& row : figures.plugins) {
        if (row.identity == DVRCORE_PROVIDER_ID) {
            coreRow = true;
            EXPECT_EQ(row.filename, "dvrcore");
            EXPECT_FALSE(row.listed);
        }
        if (row.identity == 0x0E740000) {
            pluginRow = true;
            EXPECT_EQ(row.filename, "collected.so");
            EXPECT_TRUE(row.listed);
            EXPECT_EQ(row.openCode, 5);
            EXPECT_EQ(row.held.payloads, 1u);
            EXPECT_EQ(row.held.bytes, 17u);
        }
    }
    EXPECT_TRUE(coreRow);
    EXPECT_TRUE(pluginRow);

    // Replaced on the same core, so the second collection shows that the source is asked each
    // time. The two different values reveal a mix-up of heap size and allocated bytes.
    core.monitorReadings.allocatorProperty = [](const char* name, size_t* value) {
        *value = std::string(name) == "generic.heap_size" ? 8192 : 2048;
        return true;
    };
    figures = metrics::CollectFigures(core);
    EXPECT_EQ(figures.core.heapBytes, 8192u);
    EXPECT_EQ(figures.core.allocatedBytes, 2048u);
    // `kept` is destroyed before `core`, so its address is taken out first; the true result also
    // shows that collecting left the holder in place.
    EXPECT_TRUE(core.RemoveHolder(kept, 0x0E740000));
}

} // namespace
