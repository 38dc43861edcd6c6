#include "diagnostics/metrics.h"

#include <chrono>
#include <cmath>
#include <pthread.h>

#include "diagnostics/plugin_calls.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace metrics {

namespace {

using Counter = std::atomic<uint64_t>;

// What a sender's threads write.
struct alignas(64) SentCounts {
    Counter sent[ClassCount][ResultCount];
    Counter packetsToParent;
    Counter bytesToParent;
};

// What its event threads write.
struct alignas(64) ReadCounts {
    Counter reads;
};

// What the I/O thread writes.
struct alignas(64) ParentCounts {
    Counter packets;
    Counter bytes;
};

// One array per part, so that the parts of one plug-in never share a line.
SentCounts sentCounts[diagnostics::PluginTableCapacity];
ReadCounts readCounts[diagnostics::PluginTableCapacity];
ParentCounts parentCounts[diagnostics::PluginTableCapacity];
SentCounts coreSent;

// Senders without a name count in a block of their own thread. A thread keeps
// its block until it ends, when the counts move to `retiredSent`; threads that
// find every block taken count there directly. Moving and reading the blocks
// take `threadBlocksLock`, a spin lock (trivially destructible, so a thread that
// ends during the process's exit finds it intact); counting does not.
constexpr size_t ThreadBlockCapacity = 256;
struct ThreadBlock {
    SentCounts counts;
    std::atomic<bool> used;
};
ThreadBlock threadBlocks[ThreadBlockCapacity];
SentCounts retiredSent;
std::atomic_flag threadBlocksLock = ATOMIC_FLAG_INIT;

Counter clockJumps;

class SpinLock {
  public:
    SpinLock() {
        while (threadBlocksLock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~SpinLock() { threadBlocksLock.clear(std::memory_order_release); }
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;
};

void Bump(Counter& counter, uint64_t by = 1) {
    counter.fetch_add(by, std::memory_order_relaxed);
}

// The only writer of the counter is the calling thread: no read-modify-write.
void BumpOwn(Counter& counter, uint64_t by = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

void MoveCounts(SentCounts& from, SentCounts& to) {
    for (size_t c = 0; c < ClassCount; ++c) {
        for (size_t r = 0; r < ResultCount; ++r) {
            Bump(to.sent[c][r], from.sent[c][r].exchange(0, std::memory_order_relaxed));
        }
    }
    Bump(to.packetsToParent, from.packetsToParent.exchange(0, std::memory_order_relaxed));
    Bump(to.bytesToParent, from.bytesToParent.exchange(0, std::memory_order_relaxed));
}

void AddCounts(const SentCounts& from, SentFigures& to) {
    for (size_t c = 0; c < ClassCount; ++c) {
        for (size_t r = 0; r < ResultCount; ++r) {
            to.sent[c][r] += from.sent[c][r].load(std::memory_order_relaxed);
        }
    }
    to.packetsToParent += from.packetsToParent.load(std::memory_order_relaxed);
    to.bytesToParent += from.bytesToParent.load(std::memory_order_relaxed);
}

// The block of the calling thread, once it has one: constinit and trivially
// destructible, so counting reads it without the lazy-initialisation wrapper.
constinit thread_local ThreadBlock* ownBlock DVRCORE_OWN_TLS = nullptr;
constinit thread_local bool ownBlockTried DVRCORE_OWN_TLS = false;

void ForgetOwnAnswer();

// A thread's block goes back, with its counts, when the thread ends. A key's
// destructor does it: a thread_local with a destructor would make the C library
// allocate a record on the thread's first send, and end the process when that
// allocation fails. The main thread's block is never given back (nothing runs
// a key's destructor at exit); the figures read it where it is.
void ReturnThreadBlock(void* value) {
    auto* block = static_cast<ThreadBlock*>(value);
    // Whatever this thread sends after this point counts in the shared block.
    ownBlock = nullptr;
    ForgetOwnAnswer();
    {
        SpinLock lock;
        MoveCounts(block->counts, retiredSent);
    }
    block->used.store(false, std::memory_order_release);
}

struct ThreadBlockKey {
    pthread_key_t key{};
    bool made = pthread_key_create(&key, ReturnThreadBlock) == 0;
};

[[gnu::noinline]] SentCounts* ClaimThreadBlock() {
    ownBlockTried = true;
    static const ThreadBlockKey blockKey;
    if (!blockKey.made) return nullptr;
    for (ThreadBlock& block : threadBlocks) {
        bool expected = false;
        if (block.used.load(std::memory_order_relaxed)) continue;
        if (block.used.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            if (pthread_setspecific(blockKey.key, &block) != 0) {
                block.used.store(false, std::memory_order_release);
                return nullptr;
            }
            ownBlock = &block;
            return &block.counts;
        }
    }
    return nullptr;
}

// Returns the counts and whether only this thread writes them.
SentCounts& UnknownCounts(bool& own) {
    SentCounts* counts = ownBlock != nullptr ? &ownBlock->counts : nullptr;
    if (counts == nullptr && !ownBlockTried) [[unlikely]]
        counts = ClaimThreadBlock();
    own = counts != nullptr;
    return own ? *counts : retiredSent;
}

// The newest entry of the name table with that identity: identities are unique
// among loaded plug-ins. Each thread keeps its last answer, a miss too, for as
// long as the table has not changed since (diagnostics::detail::nameGeneration):
// a sender's every event then costs two compares, not a search.
struct IdentityAnswer {
    uint64_t systemID;
    uint32_t generation; // 0: none yet
    uint32_t plugin;
};
constinit thread_local IdentityAnswer identityAnswer DVRCORE_OWN_TLS{0, 0, diagnostics::NoPlugin};

[[gnu::noinline]] uint32_t SearchIdentity(uint64_t systemID, uint32_t generation) {
    uint32_t plugin = diagnostics::NoPlugin;
    for (size_t i = diagnostics::PluginCount(); i-- > 0;) {
        const diagnostics::PluginName& entry = diagnostics::PluginAt(i);
        if (!entry.used.load(std::memory_order_acquire)) continue;
        if (entry.systemID.load(std::memory_order_relaxed) != systemID) continue;
        plugin = static_cast<uint32_t>(i);
        break;
    }
    identityAnswer = IdentityAnswer{systemID, generation, plugin};
    return plugin;
}

inline uint32_t PluginWithIdentity(uint64_t systemID) {
    // Read before the search: a change during it moves the generation on, and
    // the next event searches again.
    const uint32_t generation = diagnostics::detail::nameGeneration.load(std::memory_order_acquire);
    const IdentityAnswer& answer = identityAnswer;
    if (answer.systemID == systemID && answer.generation == generation) [[likely]] {
        return answer.plugin;
    }
    return SearchIdentity(systemID, generation);
}

// The plug-in the calling thread is calling, or else serves.
uint32_t PluginOfThread() {
    const diagnostics::ThreadSlot* slot = diagnostics::detail::currentSlot;
    if (slot == nullptr) return diagnostics::NoPlugin;
    if ((slot->sequence.load(std::memory_order_relaxed) & 1) != 0) {
        const uint32_t plugin = slot->plugin.load(std::memory_order_relaxed);
        if (plugin != diagnostics::NoPlugin) return plugin;
    }
    return slot->owner.load(std::memory_order_relaxed);
}

// ---- The clock of the Write timing ----

bool InvariantTimeStampCounter() {
#if defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0x80000000, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000007) return false;
    if (__get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (edx & (1u << 8)) != 0; // runs at a constant rate in every power state
#else
    return false;
#endif
}

uint64_t SteadyNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint64_t ReadTicks(bool counter) {
#if defined(__x86_64__)
    if (counter) return __rdtsc();
#else
    (void)counter;
#endif
    return SteadyNs();
}

// Both clocks at the process's start: the rate of the counter is measured over
// the whole run when the figures are read, so no calibration delays the start.
struct ClockOrigin {
    bool counter = InvariantTimeStampCounter();
    uint64_t steadyNs = SteadyNs();
    uint64_t ticks = ReadTicks(counter);
};
const ClockOrigin origin;

// Nanoseconds per tick, measured from the start to now.
double NsPerTick() {
    if (!origin.counter) return 1.0;
    const uint64_t ns = SteadyNs() - origin.steadyNs;
    const uint64_t ticks = ReadTicks(true) - origin.ticks;
    if (ns < 1'000'000 || ticks == 0) {
        // Too short a run to measure: one read of each over a millisecond.
        const uint64_t steady0 = SteadyNs();
        const uint64_t ticks0 = ReadTicks(true);
        while (SteadyNs() - steady0 < 1'000'000) {
        }
        const uint64_t spentTicks = ReadTicks(true) - ticks0;
        const uint64_t spentNs = SteadyNs() - steady0;
        return spentTicks == 0 ? 1.0 : static_cast<double>(spentNs) / spentTicks;
    }
    return static_cast<double>(ns) / static_cast<double>(ticks);
}

} // namespace

const char* SentClassName(SentClass c) {
    switch (c) {
    case SentClass::Class0:
        return "class0";
    case SentClass::Class1:
        return "class1";
    case SentClass::Class2:
        return "class2";
    case SentClass::Class3:
        return "class3";
    case SentClass::Class4:
        return "class4";
    case SentClass::Class5:
        return "class5";
    case SentClass::Log:
        return "log";
    case SentClass::Class7:
        return "class7";
    case SentClass::Class8:
        return "class8";
    case SentClass::Config:
        return "config";
    case SentClass::Release:
        return "release";
    case SentClass::Cancel:
        return "cancel";
    case SentClass::ToParent:
        return "to_parent";
    case SentClass::Other:
    case SentClass::Count:
        break;
    }
    return "other";
}

const char* SentResultName(SentResult r) {
    switch (r) {
    case SentResult::Accepted:
        return "accepted";
    case SentResult::Refused:
        return "refused";
    case SentResult::StreamNotStarted:
        return "stream_not_started";
    case SentResult::StreamTooLong:
        return "stream_too_long";
    case SentResult::Throttled:
        return "throttled";
    case SentResult::NoMemory:
        return "no_memory";
    case SentResult::Filtered:
        return "filtered";
    case SentResult::Other:
    case SentResult::Count:
        break;
    }
    return "other";
}

namespace {

// The class of each subscription-class bit, by its number; EVENT_LOG's bit and
// the others are not class bits.
constexpr uint64_t ClassBits = EVENT_CLASS_0 | EVENT_CLASS_1 | EVENT_CLASS_2 | EVENT_CLASS_3 |
                               EVENT_CLASS_4 | EVENT_CLASS_5 | EVENT_CLASS_7 | EVENT_CLASS_8;
struct ClassByBit {
    SentClass of[64] = {};
    constexpr ClassByBit() {
        for (SentClass& c : of) c = SentClass::Other;
        static_assert(EVENT_CLASS_0 == 1 && EVENT_CLASS_5 == 32);
        for (int bit = 0; bit <= 5; ++bit) of[bit] = static_cast<SentClass>(bit);
        of[__builtin_ctzll(EVENT_CLASS_7)] = SentClass::Class7;
        of[__builtin_ctzll(EVENT_CLASS_8)] = SentClass::Class8;
    }
};
constexpr ClassByBit classByBit;

// The bits the router looks at before the class bits.
constexpr uint64_t RoutingBits =
    EVENT_RELEASE | EVENT_TO_PARENT | EVENT_CANCEL | EVENT_CONFIG | EVENT_LOG;

inline SentClass ClassOfEvent(const _EventParmsIn& event) {
    const uint64_t type = event.eventType;
    if ((type & RoutingBits) != 0) [[unlikely]] {
        // In the order the router tells them apart.
        if (type == EVENT_RELEASE) return SentClass::Release;
        if (type == EVENT_TO_PARENT) return SentClass::ToParent;
        if (event.providerID == 0 && type == EVENT_CANCEL) return SentClass::Cancel;
        if ((type & EVENT_CONFIG) != 0) return SentClass::Config;
        if ((type & EVENT_LOG) != 0) return SentClass::Log;
    }
    // The lowest subscription-class bit.
    const uint64_t bits = type & ClassBits;
    if (bits == 0) return SentClass::Other;
    return classByBit.of[__builtin_ctzll(bits)];
}

} // namespace

SentClass ClassOf(const _EventParmsIn& event) {
    return ClassOfEvent(event);
}

namespace {

[[gnu::noinline]] void CountToParent(SentCounts& counts, bool own, SentResult result,
                                     int32_t length) {
    if (result != SentResult::Accepted) return;
    const auto bytes = static_cast<uint64_t>(length);
    if (own) {
        BumpOwn(counts.packetsToParent);
        BumpOwn(counts.bytesToParent, bytes);
    } else {
        Bump(counts.packetsToParent);
        Bump(counts.bytesToParent, bytes);
    }
}

// Counts the event and returns the counter it bumped, or null when the event
// counts more than that one counter (a packet to the parent).
inline Counter* CountIn(SentCounts& counts, bool own, const _EventParmsIn& event,
                        SentResult result) {
    const SentClass c = ClassOfEvent(event);
    Counter& counter = counts.sent[static_cast<size_t>(c)][static_cast<size_t>(result)];
    own ? BumpOwn(counter) : Bump(counter);
    if (c == SentClass::ToParent) [[unlikely]] {
        CountToParent(counts, own, result, event.length);
        return nullptr;
    }
    return &counter;
}

// Where the calling thread's events with one sender identity count, kept from
// its last event for as long as the answer holds: the name table has not
// changed since, and, for an answer that came from the thread having no slot
// (a plug-in's own thread sending under an identity the core does not know),
// the thread still has none. Answers that depend on the call the thread is in
// are not kept.
struct SenderAnswer {
    uint64_t providerID;
    uint32_t generation; // 0: none
    bool own;            // only this thread writes `counts`
    bool whileNoSlot;
    SentCounts* counts;
};
constinit thread_local SenderAnswer senderAnswer DVRCORE_OWN_TLS{0, 0, false, false, nullptr};

// At the thread's end, when its own block goes back.
void ForgetOwnAnswer() {
    if (senderAnswer.own) senderAnswer.generation = 0;
    detail::sentAnswer.generation = 0;
}

struct Sender {
    SentCounts* counts;
    bool own;
    // The answer holds for as long as the name table does and, when it came from
    // the thread having no slot, for as long as the thread has none.
    bool lasting;
    bool whileNoSlot;
};

// The calling thread has just taken a slot: answers kept because it had none
// no longer hold.
void ForgetAnswersWithoutSlot() {
    if (senderAnswer.whileNoSlot) senderAnswer.generation = 0;
    detail::sentAnswer.generation = 0;
}

[[gnu::noinline]] Sender FindSenderSlow(const _EventParmsIn& event, uint32_t generation) {
    SentCounts* counts = nullptr;
    bool own = false;
    bool keep = true;
    bool whileNoSlot = false;
    if (event.providerID == DVRCORE_PROVIDER_ID) {
        counts = &coreSent;
    } else {
        uint32_t plugin =
            event.providerID != 0 ? PluginWithIdentity(event.providerID) : diagnostics::NoPlugin;
        if (plugin == diagnostics::NoPlugin) {
            const bool slot = diagnostics::detail::currentSlot != nullptr;
            plugin = PluginOfThread();
            keep = !slot;
            whileNoSlot = !slot;
        }
        if (plugin < diagnostics::PluginTableCapacity) {
            counts = &sentCounts[plugin];
        } else {
            counts = &UnknownCounts(own);
        }
    }
    if (keep) senderAnswer = SenderAnswer{event.providerID, generation, own, whileNoSlot, counts};
    return Sender{counts, own, keep, whileNoSlot};
}

inline Sender FindSender(const _EventParmsIn& event, uint32_t generation) {
    const SenderAnswer& answer = senderAnswer;
    if (answer.providerID == event.providerID && answer.generation == generation &&
        (!answer.whileNoSlot || diagnostics::detail::currentSlot == nullptr)) [[likely]] {
        return Sender{answer.counts, answer.own, true, answer.whileNoSlot};
    }
    return FindSenderSlow(event, generation);
}

} // namespace

namespace detail {

constinit thread_local SentAnswer sentAnswer DVRCORE_OWN_TLS{0, 0, nullptr, 0, 0};

void CountAnswerMiss(const _EventParmsIn& event, int32_t answer, uint32_t generation) {
    const SentResult result = answer == FilteredAnswer ? SentResult::Filtered : ResultOf(answer);
    const Sender sender = FindSender(event, generation);
    Counter* const counter = CountIn(*sender.counts, sender.own, event, result);
    if (counter == nullptr || !sender.lasting) return;
    // A thread's own block is counted into with a locked add once kept: it is
    // still the only writer, and the hit path stays one kind of add.
    if (sender.whileNoSlot) {
        static const bool hookSet = (diagnostics::SetSlotTakenHook(ForgetAnswersWithoutSlot), true);
        (void)hookSet;
    }
    sentAnswer = SentAnswer{event.providerID, event.eventType, counter, generation, answer};
}

} // namespace detail

void CountSent(const _EventParmsIn& event, SentResult result) {
    const uint32_t generation = diagnostics::detail::nameGeneration.load(std::memory_order_acquire);
    const Sender sender = FindSender(event, generation);
    CountIn(*sender.counts, sender.own, event, result);
}

uint64_t WriteClock() {
    return ReadTicks(origin.counter);
}

namespace {
// What the main thread writes, besides the count of Writes begun.
struct alignas(64) WriteCounts {
    Counter timed;
    Counter timedTicks;
    Counter maxTicks;
    Counter configs;
};
WriteCounts writeCounts[diagnostics::PluginTableCapacity];
} // namespace

namespace detail {

void RecordTimedWrite(uint32_t plugin, uint64_t ticks) {
    if (plugin >= diagnostics::PluginTableCapacity) return;
    WriteCounts& counts = writeCounts[plugin];
    BumpOwn(counts.timed);
    BumpOwn(counts.timedTicks, ticks);
    if (ticks > counts.maxTicks.load(std::memory_order_relaxed)) {
        counts.maxTicks.store(ticks, std::memory_order_relaxed);
    }
}

} // namespace detail

void CountConfigDelivery(uint32_t plugin) {
    if (plugin >= diagnostics::PluginTableCapacity) return;
    BumpOwn(writeCounts[plugin].configs);
}

void CountRead(uint32_t plugin) {
    if (plugin >= diagnostics::PluginTableCapacity) return;
    Bump(readCounts[plugin].reads);
}

void CountFromParent(uint32_t plugin, uint32_t bytes) {
    if (plugin >= diagnostics::PluginTableCapacity) return;
    BumpOwn(parentCounts[plugin].packets);
    BumpOwn(parentCounts[plugin].bytes, bytes);
}

void CountClockJump() {
    Bump(clockJumps);
}

void SentFigures::Add(const SentFigures& other) {
    for (size_t c = 0; c < ClassCount; ++c) {
        for (size_t r = 0; r < ResultCount; ++r) sent[c][r] += other.sent[c][r];
    }
    packetsToParent += other.packetsToParent;
    bytesToParent += other.bytesToParent;
}

void DeliveryFigures::Add(const DeliveryFigures& other) {
    writes += other.writes;
    timedWrites += other.timedWrites;
    writeNs += other.writeNs;
    writeMaxNs = writeMaxNs > other.writeMaxNs ? writeMaxNs : other.writeMaxNs;
    reads += other.reads;
    configs += other.configs;
    packetsFromParent += other.packetsFromParent;
    bytesFromParent += other.bytesFromParent;
}

SentFigures ReadSent(uint32_t block) {
    SentFigures figures;
    if (block == CoreBlock) {
        AddCounts(coreSent, figures);
    } else if (block == UnknownBlock) {
        SpinLock lock;
        AddCounts(retiredSent, figures);
        for (const ThreadBlock& thread : threadBlocks) {
            if (thread.used.load(std::memory_order_acquire)) AddCounts(thread.counts, figures);
        }
    } else if (block < diagnostics::PluginTableCapacity) {
        AddCounts(sentCounts[block], figures);
    }
    return figures;
}

DeliveryFigures ReadDeliveries(uint32_t plugin) {
    DeliveryFigures figures;
    if (plugin >= diagnostics::PluginTableCapacity) return figures;
    const WriteCounts& write = writeCounts[plugin];
    const double nsPerTick = NsPerTick();
    const auto toNs = [nsPerTick](uint64_t ticks) {
        return static_cast<uint64_t>(std::llround(static_cast<double>(ticks) * nsPerTick));
    };
    figures.writes = diagnostics::WritesBegun(plugin);
    figures.timedWrites = write.timed.load(std::memory_order_relaxed);
    figures.writeNs = toNs(write.timedTicks.load(std::memory_order_relaxed));
    figures.writeMaxNs = toNs(write.maxTicks.load(std::memory_order_relaxed));
    figures.configs = write.configs.load(std::memory_order_relaxed);
    figures.reads = readCounts[plugin].reads.load(std::memory_order_relaxed);
    figures.packetsFromParent = parentCounts[plugin].packets.load(std::memory_order_relaxed);
    figures.bytesFromParent = parentCounts[plugin].bytes.load(std::memory_order_relaxed);
    return figures;
}

uint64_t ClockJumps() {
    return clockJumps.load(std::memory_order_relaxed);
}

double UptimeSeconds() {
    return static_cast<double>(SteadyNs() - origin.steadyNs) / 1e9;
}

std::map<uint64_t, HeldFigures> CountHeld(const HolderEntries& entries) {
    std::map<uint64_t, HeldFigures> held;
    for (const HolderEntry& entry : entries) {
        HeldFigures& figures = held[entry.holder];
        ++figures.payloads;
        if (entry.length > 0) figures.bytes += static_cast<uint64_t>(entry.length);
    }
    return held;
}

} // namespace metrics
