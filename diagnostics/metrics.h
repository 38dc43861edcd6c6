// Per-plug-in figures for monitoring: counters kept on the event and delivery
// paths, read every few seconds into "metrics.prom" (diagnostics/metrics_file.h).
//
// Every counter lives in static storage and is a relaxed atomic. Each plug-in has
// its own block, numbered like its entry of the name table (diagnostics/
// plugin_calls.h), and each part of a block sits on cache lines of its own,
// written only by the threads that already do that plug-in's work: what a
// plug-in sends by the threads that send it, its Write figures by the main
// thread, its Read deliveries by its event threads, its parent packets by the
// I/O thread. Senders the core cannot name count into a block of their own
// thread, so that no line is written by every producer. Nothing here takes a lock
// on the event path or allocates there.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

#include "diagnostics/plugin_calls.h"
#include "dvrcore_plugin.h"

namespace metrics {

// The class of a sent event, as an operator reads it: the router's special
// events first, then the configuration and log bits, then the lowest
// subscription class bit. Stream events are class 0.
enum class SentClass : uint8_t {
    Class0,
    Class1,
    Class2,
    Class3,
    Class4,
    Class5,
    Log,
    Class7,
    Class8,
    Config,
    Release,
    Cancel,
    ToParent,
    Other, // no class bit at all
    Count
};

// The router's answer. Filtered: the level filter ended routing (a log message
// below its threshold, or a level query it answered).
enum class SentResult : uint8_t {
    Accepted,
    Refused,
    StreamNotStarted,
    StreamTooLong,
    Throttled,
    NoMemory,
    Filtered,
    Other, // a value the router does not give
    Count
};

inline constexpr size_t ClassCount = static_cast<size_t>(SentClass::Count);
inline constexpr size_t ResultCount = static_cast<size_t>(SentResult::Count);

const char* SentClassName(SentClass c);   // "class0" ... "log" ... "to_parent", "other"
const char* SentResultName(SentResult r); // "accepted", "refused", ...

SentClass ClassOf(const _EventParmsIn& event);
SentResult ResultOf(int32_t result);

namespace detail {
// The router's answers, from EVENT_RESULT_NO_MEMORY (-1) on.
inline constexpr SentResult resultByValue[] = {
    SentResult::NoMemory,  SentResult::Accepted,         SentResult::Refused,
    SentResult::Other,     SentResult::StreamNotStarted, SentResult::StreamTooLong,
    SentResult::Throttled,
};
static_assert(EVENT_RESULT_NO_MEMORY == -1 && EVENT_RESULT_OK == 0 && EVENT_RESULT_REFUSED == 1 &&
              EVENT_RESULT_STREAM_NOT_STARTED == 3 && EVENT_RESULT_STREAM_TOO_LONG == 4 &&
              EVENT_RESULT_THROTTLED == 5);
} // namespace detail

// Inline: asked once for every event sent.
inline SentResult ResultOf(int32_t result) {
    const uint32_t index = static_cast<uint32_t>(result) + 1;
    return index < std::size(detail::resultByValue) ? detail::resultByValue[index]
                                                    : SentResult::Other;
}

// ---- Counting (call sites) ---------------------------------------------------

// [any thread] One event through the event entry, with the router's answer.
// The sender is the plug-in whose identity the event carries; without one (a
// direct delivery or a cancel), the plug-in the calling thread serves or is
// calling; else the calling thread's own block.
void CountSent(const _EventParmsIn& event, SentResult result);

// What CountAnswer is given when the level filter ended routing: not a value
// the router answers.
inline constexpr int32_t FilteredAnswer = INT32_MIN;

namespace detail {
// Where the calling thread's last event with these keys was counted, for as
// long as the name table has not changed since (generation 0: nothing kept).
// Answers taken from the call the thread is in are never kept; one taken from
// the thread having no slot is dropped when it takes one (SetSlotTakenHook).
// The counter may be the thread's own block's; it still takes a
// read-modify-write, so that the hit path is one kind of add.
struct SentAnswer {
    uint64_t providerID;
    uint64_t eventType;
    std::atomic<uint64_t>* counter;
    uint32_t generation;
    int32_t answer;
};
extern constinit thread_local SentAnswer sentAnswer DVRCORE_OWN_TLS;
void CountAnswerMiss(const _EventParmsIn& event, int32_t answer, uint32_t generation);
} // namespace detail

// [any thread] Like CountSent, with the router's raw answer, or FilteredAnswer.
// Inline: asked once for every event sent, and a sender's events mostly repeat
// the last one's keys.
inline void CountAnswer(const _EventParmsIn& event, int32_t answer) {
    // Read before anything else: a change of the table after it moves the
    // generation on, and the next event looks again.
    const uint32_t generation = diagnostics::detail::nameGeneration.load(std::memory_order_acquire);
    const detail::SentAnswer& kept = detail::sentAnswer;
    if (kept.generation == generation && kept.providerID == event.providerID &&
        kept.eventType == event.eventType && kept.answer == answer) [[likely]] {
        kept.counter->fetch_add(1, std::memory_order_relaxed);
        return;
    }
    detail::CountAnswerMiss(event, answer, generation);
}

// The clock of the Write timing: the time-stamp counter where it runs at a
// constant rate (a read costs a third of the steady clock's), the steady clock
// in nanoseconds otherwise. Converted to nanoseconds when the figures are read.
uint64_t WriteClock();

// One Write in this many of each plug-in is timed (the first, the 17th, ...):
// two clock reads around every call would cost more than the whole delivery of
// an event to a plug-in whose Write does little. Every Write is counted, by the
// batch's count of Writes begun (diagnostics/plugin_calls.h).
inline constexpr uint64_t WriteSampleEvery = 16;

namespace detail {
// [main thread] One sampled Write of that plug-in took that many clock ticks.
void RecordTimedWrite(uint32_t plugin, uint64_t ticks);
} // namespace detail

// [main thread] One Write of a batch: marked and counted by the batch, timed
// when it is one of the sampled ones.
class WriteCall {
  public:
    WriteCall(diagnostics::WriteBatch& batch, uint32_t plugin)
        : batch_(batch), plugin_(plugin), before_(batch.Begin(plugin)) {
        if (before_ % WriteSampleEvery == 0) [[unlikely]]
            started_ = WriteClock();
    }
    ~WriteCall() {
        const bool timed = before_ % WriteSampleEvery == 0;
        const uint64_t ended = timed ? WriteClock() : 0;
        batch_.End();
        if (timed) [[unlikely]]
            detail::RecordTimedWrite(plugin_, ended - started_);
    }
    WriteCall(const WriteCall&) = delete;
    WriteCall& operator=(const WriteCall&) = delete;

  private:
    diagnostics::WriteBatch& batch_;
    uint32_t plugin_;
    uint64_t before_; // Writes of the plug-in begun before this one
    uint64_t started_ = 0;
};

// [main thread] One configuration update delivered through IOCTL.
void CountConfigDelivery(uint32_t plugin);
// [event thread] One direct delivery reached the plug-in's Read.
void CountRead(uint32_t plugin);
// [I/O thread] One parent packet forwarded to the plug-in's IOCTL.
void CountFromParent(uint32_t plugin, uint32_t bytes);
// [I/O thread] The monitor saw the wall clock jump.
void CountClockJump();

// ---- Reading -------------------------------------------------------------------

inline constexpr uint32_t CoreBlock = UINT32_MAX - 1;    // the core's own sends
inline constexpr uint32_t UnknownBlock = UINT32_MAX - 2; // senders the core cannot name

struct SentFigures {
    uint64_t sent[ClassCount][ResultCount] = {};
    uint64_t packetsToParent = 0;
    uint64_t bytesToParent = 0;
    void Add(const SentFigures& other);
};

struct DeliveryFigures {
    uint64_t writes = 0;
    uint64_t timedWrites = 0; // the sampled ones
    uint64_t writeNs = 0;     // of the timed Writes
    uint64_t writeMaxNs = 0;  // of the timed Writes
    uint64_t reads = 0;
    uint64_t configs = 0;
    uint64_t packetsFromParent = 0;
    uint64_t bytesFromParent = 0;
    void Add(const DeliveryFigures& other);
};

// [any thread] What a block has counted so far: a plug-in's number, CoreBlock or
// UnknownBlock (every thread's own block, those of ended threads included).
SentFigures ReadSent(uint32_t block);
DeliveryFigures ReadDeliveries(uint32_t plugin); // zero for CoreBlock, UnknownBlock
uint64_t ClockJumps();
// Seconds since the process started.
double UptimeSeconds();

// Payloads each holder keeps now and their bytes, from a copy of the
// payload-holder map's entries with the length of each kept copy (0 where the
// length is not known).
struct HeldFigures {
    uint64_t payloads = 0;
    uint64_t bytes = 0;
};
struct HolderEntry {
    const void* payload;
    uint64_t holder;
    int64_t length;
};
using HolderEntries = std::vector<HolderEntry>;
std::map<uint64_t, HeldFigures> CountHeld(const HolderEntries& entries);

} // namespace metrics
