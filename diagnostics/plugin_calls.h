// Which plug-in, entry point and thread the core is in at any moment, kept so
// that a fatal-signal handler and the hang watchdog can name them.
//
// Everything here lives in static storage and is written with atomics only:
// a signal handler may read it at any instant (no allocation, no locks), and
// the call marks on the Write path cost a few relaxed stores.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "diagnostics/signal_stack.h"

namespace diagnostics {

// What a thread is to the core. Worker, reader and event threads belong to
// one plug-in; the main and I/O threads to the core.
enum class ThreadKind : uint8_t {
    Unknown = 0, // not started by the core: a plug-in's own thread
    Main,
    Io,
    Worker,
    Reader,
    Event,
    Core, // another thread of the core's own
};

// The entry point being called, or what a shut-down wait waits for.
enum class CallEntry : uint8_t {
    None = 0,
    Load,
    Open,
    Write,
    ConfigurationIoctl,
    ParentPacketIoctl,
    WorkerIoctl,
    Read,
    Close,
    Unload,
    WaitWorker,       // shut-down joins a plug-in's worker thread
    WaitReader,       // shut-down joins a plug-in's reader thread
    WaitEventThreads, // shut-down waits for event threads (of one plug-in, or all)
};

// Never null; "" for None.
const char* ThreadKindName(ThreadKind kind);
const char* CallEntryName(CallEntry entry);
// Worker IOCTL and Read run for as long as the plug-in likes, by design.
bool IsWatchedCall(CallEntry entry);

// ---- Plug-in names -------------------------------------------------------
// A plug-in gets a number when its library is opened; its name and identity
// stay readable for the life of the process, also after the library is gone.

inline constexpr uint32_t NoPlugin = UINT32_MAX;
inline constexpr size_t PluginNameCapacity = 128; // bytes, with the terminating 0
inline constexpr size_t PluginTableCapacity = 4096;

struct PluginName {
    char filename[PluginNameCapacity]; // written before `used` is set, then never
    std::atomic<uint64_t> systemID;    // 0 until Load has succeeded
    std::atomic<bool> loaded;          // in the plug-in list, library open
    std::atomic<bool> used;
};

// [main thread] Returns NoPlugin when the table is full.
uint32_t RegisterPlugin(const char* filename);
// [main thread]
void SetPluginIdentity(uint32_t plugin, uint64_t systemID);
void SetPluginLoaded(uint32_t plugin, bool loaded);
// [any thread, signal handlers too] "" for NoPlugin or an unknown number.
const char* PluginFilename(uint32_t plugin);
// [any thread] The plug-in the calling thread acts for: the one whose entry it
// is in, else the one its thread serves, else the loaded plug-in whose identity
// is `providerID` (a plug-in's own thread). NoPlugin when none is known.
uint32_t SendingPlugin(uint64_t providerID);
// [any thread, signal handlers too] Entries 0 .. PluginCount()-1; check `used`.
size_t PluginCount();
const PluginName& PluginAt(size_t index);

// Called on the main thread after a plug-in is registered (its library has just
// been opened) and after its loaded mark changes (Load done, library closed):
// the crash report keeps its map of libraries current from it. Null until set.
using PluginTableHook = void (*)();
void SetPluginTableHook(PluginTableHook hook);

// ---- Threads and calls ---------------------------------------------------

inline constexpr size_t ThreadTableCapacity = 4096;

// One per live thread that the core registered (or that called a plug-in).
// `sequence` is odd while a call is in progress; `plugin` and `entry` are set
// before it turns odd, so a reader that sees the same odd value before and
// after reading them has a consistent view.
struct alignas(64) ThreadSlot {
    std::atomic<bool> used;
    std::atomic<ThreadKind> kind;
    std::atomic<uint32_t> owner; // the plug-in a worker, reader or event thread serves
    std::atomic<pid_t> tid;
    std::atomic<uint64_t> sequence;
    std::atomic<uint32_t> plugin;
    std::atomic<CallEntry> entry;
    // Set by the hang watchdog once it has reported the call in progress; the
    // calling thread then reports the return itself (a Write: its batch).
    std::atomic<uint64_t> reportedSequence;
    std::atomic<int64_t> reportedSinceNs; // CLOCK_MONOTONIC, when the watchdog first saw it
    // The plug-in and entry of the call marked, stored before
    // `reportedSequence`: a batch of Writes (WriteBatch) says the return of a
    // marked Write at its end, when `plugin` names none any more.
    std::atomic<uint32_t> reportedPlugin;
    std::atomic<CallEntry> reportedEntry;
};
static_assert(sizeof(ThreadSlot) == 64, "one cache line per thread");

// `reportedSequence` while the watchdog has reported no call of the slot.
inline constexpr uint64_t NoReportedCall = UINT64_MAX;

// [any thread, signal handlers too] The calling thread's slot, or null.
ThreadSlot* CurrentThreadSlot();
// [any thread, signal handlers too]
ThreadSlot& ThreadSlotAt(size_t index);

// Registers the calling thread for its lifetime (the scope's). A thread that
// is already registered keeps its slot and takes the new kind and owner. When
// the table is full the thread goes unregistered: calls on it are not named.
class ThreadScope {
  public:
    explicit ThreadScope(ThreadKind kind, uint32_t owner = NoPlugin);
    ~ThreadScope();
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

  private:
    ThreadSlot* slot_;
    bool claimed_; // released at the end of the scope
    ThreadKind previousKind_;
    uint32_t previousOwner_;
    // So that a stack overflow on the core's own threads can still be reported.
    AlternateSignalStack signalStack_;
};

// Called on a thread that has just taken a slot (a ThreadScope that claims one,
// a first call into a plug-in made without one), so that what it kept about its
// sends while it had none is dropped. Null until set.
using SlotTakenHook = void (*)();
void SetSlotTakenHook(SlotTakenHook hook);

// Called by the thread whose watched call the watchdog had reported, when it
// returns (for a Write of a batch, when the batch ends), with that call's
// sequence. Set by the watchdog; null until then.
using ReportedReturnHook = void (*)(const ThreadSlot& slot, uint64_t sequence, uint32_t plugin,
                                    CallEntry entry);
void SetReportedReturnHook(ReportedReturnHook hook);

namespace detail {
ThreadSlot* ClaimSlotForCaller();
void ReportReturn(ThreadSlot& slot, uint32_t plugin, CallEntry entry);
// A call inside a call (out of line: rare, and it keeps the common path short).
// Returns the outer call's names, which LeaveNested puts back.
uint64_t EnterNested(ThreadSlot& slot, uint32_t plugin, CallEntry entry);
void LeaveNested(ThreadSlot& slot, uint64_t outerNames);
// constinit: read directly, without the lazy-initialisation wrapper that an
// extern thread_local otherwise goes through on every access. Initial-exec:
// the core is linked into executables only, so a read is one load off the
// thread pointer, not a call that the compiler must save registers around.
#define DVRCORE_OWN_TLS __attribute__((tls_model("initial-exec")))
extern constinit thread_local ThreadSlot* currentSlot DVRCORE_OWN_TLS;
// Moves on after every change of the name table that can change which entry an
// identity names (a new entry, an identity set), after the change itself:
// answers that senders keep are checked against it. Never 0. Hidden: read on
// every event sent, and the library is compiled position-independent, which
// would otherwise fetch its address from the global offset table first.
extern std::atomic<uint32_t> nameGeneration __attribute__((visibility("hidden")));
} // namespace detail

// Marks the calling thread as inside `entry` of `plugin` for the scope's life.
// Nested scopes (a plug-in that calls back into the core, which calls another
// plug-in) restore the outer mark when they end.
class CallScope {
  public:
    // Locals rather than members inside: the compiler cannot tell that the
    // slot's stores leave the scope's own fields alone, and would reload them.
    CallScope(uint32_t plugin, CallEntry entry) {
        ThreadSlot* slot = detail::currentSlot;
        if (slot == nullptr) slot = detail::ClaimSlotForCaller();
        slot_ = slot;
        if (slot == nullptr) return;
        const uint64_t outer = slot->sequence.load(std::memory_order_relaxed);
        outerSequence_ = outer;
        if ((outer & 1) != 0) [[unlikely]] {
            // Nested: the outer call's names come back at the end.
            outerNames_ = detail::EnterNested(*slot, plugin, entry);
            return;
        }
        // The usual case, on every Write: no call in progress, so the names can
        // go straight in before the sequence turns odd.
        slot->plugin.store(plugin, std::memory_order_relaxed);
        slot->entry.store(entry, std::memory_order_relaxed);
        slot->sequence.store(outer + 1, std::memory_order_release);
    }
    ~CallScope() {
        ThreadSlot* const slot = slot_;
        if (slot == nullptr) return;
        // Only this thread writes its slot's sequence and names; nested scopes
        // that ended meanwhile have moved the sequence on, hence the load.
        const uint64_t sequence = slot->sequence.load(std::memory_order_relaxed);
        const bool nested = (outerSequence_ & 1) != 0;
        if (slot->reportedSequence.load(std::memory_order_acquire) == sequence) [[unlikely]] {
            detail::ReportReturn(*slot, slot->plugin.load(std::memory_order_relaxed),
                                 slot->entry.load(std::memory_order_relaxed));
        }
        if (nested) [[unlikely]] {
            detail::LeaveNested(*slot, outerNames_); // back inside the outer call
        } else {
            slot->sequence.store(sequence + 1, std::memory_order_release);
        }
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

  private:
    ThreadSlot* slot_;
    uint64_t outerSequence_ = 0;
    uint64_t outerNames_ = 0; // set only when nested (outerSequence_ odd), and read only then
};

// ---- The Writes of a batch ----------------------------------------------
// The main loop delivers a batch of queued events with one call mark around
// the whole batch: entry Write, and no plug-in but while a Write runs. Each
// Write then costs the count of its plug-in's Writes begun, which the figures
// report anyway and which numbers the call, and two stores of the plug-in.
// The return of a Write the watchdog reported is said when the batch ends, or
// by the watchdog's next look if that comes first, not at the Write's end: the
// check would cost every Write more than its marks do.

namespace detail {
struct alignas(64) WriteCounter {
    std::atomic<uint64_t> count; // written by the main thread only
};
// The last entry counts the Writes of plug-ins without a number.
extern WriteCounter writesBegun[PluginTableCapacity + 1];
// The batch on that slot ends: the Write the watchdog marked at `sequence`
// has returned.
void ReportWriteReturn(ThreadSlot& slot, uint64_t sequence);
} // namespace detail

// [any thread] Writes of that plug-in begun so far; 0 for NoPlugin.
uint64_t WritesBegun(uint32_t plugin);

// [main thread] For the life of one batch of deliveries.
class WriteBatch {
  public:
    WriteBatch();
    ~WriteBatch();
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;

    // Before the plug-in's Write: returns the number of Writes of that plug-in
    // begun before this one.
    uint64_t Begin(uint32_t plugin) {
        const uint32_t index = plugin < PluginTableCapacity ? plugin : PluginTableCapacity;
        std::atomic<uint64_t>& begun = detail::writesBegun[index].count;
        const uint64_t before = begun.load(std::memory_order_relaxed);
        begun.store(before + 1, std::memory_order_relaxed);
        // After the count: a reader that sees the plug-in sees this call's number.
        // A plug-in without a number (NoPlugin) is not named.
        slot_->plugin.store(plugin, std::memory_order_release);
        return before;
    }
    // After it.
    void End() { slot_->plugin.store(NoPlugin, std::memory_order_relaxed); }

  private:
    ThreadSlot* slot_;       // never null: a slot nobody reads when the thread has none
    uint64_t outerNames_;    // when the batch began inside another call
    uint64_t firstSequence_; // the batch's first: its Writes' marks are from it on
    bool nested_;
};

// A consistent view of one slot, for readers on other threads.
struct CallSnapshot {
    bool inCall = false;
    uint64_t sequence = 0;
    // For a Write: the plug-in's count of Writes begun, which tells one Write of
    // a batch from the next (they share the sequence).
    uint64_t write = 0;
    ThreadKind kind = ThreadKind::Unknown;
    uint32_t owner = NoPlugin;
    pid_t tid = 0;
    uint32_t plugin = NoPlugin;
    CallEntry entry = CallEntry::None;
};
// [any thread, signal handlers too] False when the slot is unused.
bool ReadSlot(const ThreadSlot& slot, CallSnapshot& snapshot);

} // namespace diagnostics
