/*
 * Keeps a table of plug-ins and a table of threads, from which a thread can read what another is
 * calling just now. A thread gets its slot from ThreadScope or on its first marked call, and marks
 * calls by moving the slot's sequence: odd inside a call, even outside. ReadSlot uses that number
 * to reject a mixed reading. SendingPlugin uses the same marks to name the sender of an event. The
 * tables have a fixed size; a thread that finds no free slot goes on without one.
 */
#include "diagnostics/plugin_calls.h"

#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

namespace diagnostics {

namespace {

// Constant-initialised: a start-up loop clearing it would make all 576 KiB
// resident in every core, however few plug-ins it loads.
constinit PluginName pluginTable[PluginTableCapacity]{};
// Also the index the next plug-in gets. It only grows and entries are not given back, so an index
// stays good until the process ends.
std::atomic<size_t> pluginCount{0};

constinit ThreadSlot threadTable[ThreadTableCapacity]{};
// Where the search for a free slot starts: slots are taken and given back in
// roughly this order, so the search is short.
std::atomic<size_t> nextFreeHint{0};

// A null hook means nobody listens. Hooks are stored with release and loaded with acquire, so a
// hook sees what its setter prepared before installing it.
std::atomic<ReportedReturnHook> reportedReturnHook{nullptr};
std::atomic<SlotTakenHook> slotTakenHook{nullptr};
std::atomic<PluginTableHook> pluginTableHook{nullptr};

void PluginTableChanged() {
    const PluginTableHook hook = pluginTableHook.load(std::memory_order_acquire);
    if (hook != nullptr) hook();
}

pid_t CurrentTid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Takes a free slot for the calling thread and fills it in, or returns null when the whole table
// is in use. It has to run on the thread the slot is for, since it stores the current thread id.
ThreadSlot* ClaimSlot(ThreadKind kind, uint32_t owner) {
    const size_t start = nextFreeHint.load(std::memory_order_relaxed);
    for (size_t i = 0; i < ThreadTableCapacity; ++i) {
        const size_t index = (start + i) % ThreadTableCapacity;
        ThreadSlot& slot = threadTable[index];
        bool expected = false;
        // The plain look passes over used slots without the cost of an exchange. Two threads may
        // still see the same free slot; the exchange lets one have it, and its acquire pairs with
        // the release in ReleaseSlot.
        if (slot.used.load(std::memory_order_relaxed)) continue;
        if (!slot.used.compare_exchange_strong(expected, true, std::memory_order_acquire)) continue;
        slot.kind.store(kind, std::memory_order_relaxed);
        slot.owner.store(owner, std::memory_order_relaxed);
        slot.tid.store(CurrentTid(), std::memory_order_relaxed);
        slot.plugin.store(NoPlugin, std::memory_order_relaxed);
        slot.entry.store(CallEntry::None, std::memory_order_relaxed);
        slot.reportedSequence.store(NoReportedCall, std::memory_order_relaxed);
        // The sequence is never reset: a reader holding an old value of a
        // reused slot must not mistake a new call for the one it saw.
        uint64_t sequence = slot.sequence.load(std::memory_order_relaxed);
        // An odd number left by the last user would look like a call in progress, so it is rounded
        // up: 7 becomes 8.
        if ((sequence & 1) != 0) slot.sequence.store(sequence + 1, std::memory_order_release);
        // Threads may overwrite each other's hint. That only lengthens a search, because `used`
        // alone decides who owns a slot.
        nextFreeHint.store((index + 1) % ThreadTableCapacity, std::memory_order_relaxed);
        // Called on the claiming thread once the slot is filled in, so the hook can already read
        // it.
        if (const SlotTakenHook hook = slotTakenHook.load(std::memory_order_acquire)) hook();
        return &slot;
    }
    return nullptr;
}

// `used` has to be cleared last: from then on another thread may claim the slot, and a later store
// here would overwrite its values.
void ReleaseSlot(ThreadSlot& slot) {
    uint64_t sequence = slot.sequence.load(std::memory_order_relaxed);
    if ((sequence & 1) != 0) slot.sequence.store(sequence + 1, std::memory_order_release);
    slot.kind.store(ThreadKind::Unknown, std::memory_order_relaxed);
    slot.owner.store(NoPlugin, std::memory_order_relaxed);
    slot.used.store(false, std::memory_order_release);
}

} // namespace

namespace detail {

// The calling thread's own slot, null until it has one. ThreadScope and ClaimSlotForCaller set it,
// and the marking code relies on no other thread using the same slot.
constinit thread_local ThreadSlot* currentSlot DVRCORE_OWN_TLS = nullptr;
// Moves on when a plug-in is registered or its identity set, but not when SetPluginLoaded changes
// the loaded flag.
std::atomic<uint32_t> nameGeneration{1};

namespace {
void NameTableMoved() {
    // Only the main thread changes the table; a wrap past 0 skips it.
    uint32_t next = nameGeneration.load(std::memory_order_relaxed) + 1;
    if (next == 0) next = 1;
    nameGeneration.store(next, std::memory_order_release);
}
} // namespace

// With a full table the pointer stays null, so the thread's next attempt searches the table again.
ThreadSlot* ClaimSlotForCaller() {
    // A thread of the core that calls a plug-in without having registered:
    // it keeps the slot until the process ends.
    currentSlot = ClaimSlot(ThreadKind::Core, NoPlugin);
    return currentSlot;
}

namespace {
// Ends with an odd number whichever way it starts: from 5 it goes to 6, stores the names and
// publishes 7; from 6 it stores the names and publishes 7.
void Mark(ThreadSlot& slot, uint32_t plugin, CallEntry entry) {
    // Even first, so a reader never pairs the new names with the old call.
    uint64_t sequence = slot.sequence.load(std::memory_order_relaxed);
    if ((sequence & 1) != 0) slot.sequence.store(++sequence, std::memory_order_release);
    slot.plugin.store(plugin, std::memory_order_relaxed);
    slot.entry.store(entry, std::memory_order_relaxed);
    slot.sequence.store(sequence + 1, std::memory_order_release);
}
} // namespace

uint64_t EnterNested(ThreadSlot& slot, uint32_t plugin, CallEntry entry) {
    // Packs both names into one value, the plug-in in the low 32 bits and the entry above: plug-in
    // 3 with an entry of value 2 gives 0x200000003. The caller must hand it back to LeaveNested.
    const uint64_t outer = slot.plugin.load(std::memory_order_relaxed) |
                           static_cast<uint64_t>(slot.entry.load(std::memory_order_relaxed)) << 32;
    Mark(slot, plugin, entry);
    return outer;
}

// The outer call comes back under a new number, not its old one: an outer call at 5 becomes 7
// while the nested one runs and 9 afterwards. A reader that remembers 5 therefore takes it for
// another call.
void LeaveNested(ThreadSlot& slot, uint64_t outerNames) {
    Mark(slot, static_cast<uint32_t>(outerNames), static_cast<CallEntry>(outerNames >> 32));
}

// Passes the sequence as it stands now, so it must run before the slot moves on to another call.
void ReportReturn(ThreadSlot& slot, uint32_t plugin, CallEntry entry) {
    const ReportedReturnHook hook = reportedReturnHook.load(std::memory_order_acquire);
    if (hook != nullptr) hook(slot, slot.sequence.load(std::memory_order_relaxed), plugin, entry);
}

WriteCounter writesBegun[PluginTableCapacity + 1];

// The number comes from the caller because calls nested in a batch may have moved the slot's own.
// The plug-in is the one stored with the mark, as the slot may already name another.
void ReportWriteReturn(ThreadSlot& slot, uint64_t sequence) {
    const ReportedReturnHook hook = reportedReturnHook.load(std::memory_order_acquire);
    if (hook != nullptr) {
        hook(slot, sequence, slot.reportedPlugin.load(std::memory_order_relaxed), CallEntry::Write);
    }
}

} // namespace detail

const char* ThreadKindName(ThreadKind kind) {
    switch (kind) {
    case ThreadKind::Unknown:
        return "thread not started by the core";
    case ThreadKind::Main:
        return "main thread";
    case ThreadKind::Io:
        return "I/O thread";
    case ThreadKind::Worker:
        return "worker thread";
    case ThreadKind::Reader:
        return "reader thread";
    case ThreadKind::Event:
        return "event thread";
    case ThreadKind::Core:
        return "core thread";
    }
    return "thread";
}

const char* CallEntryName(CallEntry entry) {
    switch (entry) {
    case CallEntry::None:
        return "";
    case CallEntry::Load:
        return "Load";
    case CallEntry::Open:
        return "Open";
    case CallEntry::Write:
        return "Write";
    case CallEntry::ConfigurationIoctl:
        return "IOCTL (configuration update)";
    case CallEntry::ParentPacketIoctl:
        return "IOCTL (parent packet)";
    case CallEntry::WorkerIoctl:
        return "IOCTL (worker)";
    case CallEntry::Read:
        return "Read";
    case CallEntry::Close:
        return "Close";
    case CallEntry::Unload:
        return "Unload";
    case CallEntry::WaitWorker:
        return "waiting for the worker thread";
    case CallEntry::WaitReader:
        return "waiting for the reader thread";
    case CallEntry::WaitEventThreads:
        return "waiting for event threads";
    }
    return "";
}

// The waits for threads count as watched as well, although they are no function of a plug-in.
bool IsWatchedCall(CallEntry entry) {
    return entry != CallEntry::None && entry != CallEntry::WorkerIoctl && entry != CallEntry::Read;
}

// Returns the new index, or NoPlugin when the table is full. The count is read and stored in
// separate steps, so registrations must not run at the same time.
uint32_t RegisterPlugin(const char* filename) {
    const size_t index = pluginCount.load(std::memory_order_relaxed);
    if (index >= PluginTableCapacity) return NoPlugin;
    PluginName& entry = pluginTable[index];
    const size_t length = filename != nullptr ? std::strlen(filename) : 0;
    // One byte is kept for the final zero, so a name of exactly PluginNameCapacity bytes loses its
    // last one. A null name is stored as an empty one.
    const size_t kept = length < PluginNameCapacity - 1 ? length : PluginNameCapacity - 1;
    if (kept != 0) std::memcpy(entry.filename, filename, kept);
    entry.filename[kept] = '\0';
    entry.systemID.store(0, std::memory_order_relaxed);
    entry.loaded.store(false, std::memory_order_relaxed);
    // The entry is filled before `used` and the count are published, so a reader that sees either
    // one with acquire finds the name complete.
    entry.used.store(true, std::memory_order_release);
    pluginCount.store(index + 1, std::memory_order_release);
    detail::NameTableMoved();
    PluginTableChanged();
    return static_cast<uint32_t>(index);
}

void SetPluginIdentity(uint32_t plugin, uint64_t systemID) {
    if (plugin < PluginTableCapacity) {
        pluginTable[plugin].systemID.store(systemID, std::memory_order_relaxed);
        detail::NameTableMoved();
    }
}

// Set the identity before passing true: this release store is what makes it visible to the search
// in SendingPlugin. The hook runs even when the index is outside the table.
void SetPluginLoaded(uint32_t plugin, bool loaded) {
    if (plugin < PluginTableCapacity) {
        pluginTable[plugin].loaded.store(loaded, std::memory_order_release);
    }
    PluginTableChanged();
}

const char* PluginFilename(uint32_t plugin) {
    if (plugin >= pluginCount.load(std::memory_order_acquire)) return "";
    return pluginTable[plugin].filename;
}

// Names the sender from the strongest evidence down: the plug-in whose call this thread is in,
// then the owner of the thread, and only then the identity given with the event. NoPlugin means
// that none of them matched.
uint32_t SendingPlugin(uint64_t providerID) {
    if (const ThreadSlot* slot = detail::currentSlot) {
        // Only this thread writes its own slot.
        if ((slot->sequence.load(std::memory_order_relaxed) & 1) != 0) {
            const uint32_t plugin = slot->plugin.load(std::memory_order_relaxed);
            // In a batch between two Writes the number is odd but no plug-in is named, so the
            // owner decides.
            if (plugin != NoPlugin) return plugin;
        }
        const uint32_t owner = slot->owner.load(std::memory_order_relaxed);
        if (owner != NoPlugin) return owner;
    }
    const size_t count = pluginCount.load(std::memory_order_acquire);
    // The lowest index wins when several loaded plug-ins have the same identity.
    for (size_t i = 0; i < count; ++i) {
        const PluginName& entry = pluginTable[i];
        if (entry.loaded.load(std::memory_order_acquire) &&
            entry.systemID.load(std::memory_order_relaxed) == providerID) {
            return static_cast<uint32_t>(i);
        }
    }
    return NoPlugin;
}

size_t PluginCount() {
    return pluginCount.load(std::memory_order_acquire);
}

// The index is not checked and must be below PluginTableCapacity. Look at `used` with acquire
// before reading the rest of the entry.
const PluginName& PluginAt(size_t index) {
    return pluginTable[index];
}

ThreadSlot* CurrentThreadSlot() {
    return detail::currentSlot;
}

ThreadSlot& ThreadSlotAt(size_t index) {
    return threadTable[index];
}

ThreadScope::ThreadScope(ThreadKind kind, uint32_t owner)
    : slot_(detail::currentSlot), claimed_(false), previousKind_(ThreadKind::Unknown),
      previousOwner_(NoPlugin) {
    if (slot_ != nullptr) {
        // The thread already has a slot, so this scope only borrows it and remembers the former
        // kind and owner for the destructor.
        previousKind_ = slot_->kind.load(std::memory_order_relaxed);
        previousOwner_ = slot_->owner.load(std::memory_order_relaxed);
        slot_->kind.store(kind, std::memory_order_relaxed);
        slot_->owner.store(owner, std::memory_order_relaxed);
        return;
    }
    // With a full table the slot stays null and the destructor does nothing; a later WriteBatch on
    // this thread tries again to get one.
    slot_ = ClaimSlot(kind, owner);
    claimed_ = slot_ != nullptr;
    detail::currentSlot = slot_;
}

// Must run on the thread that made the scope, inner scopes before outer ones, or the wrong kind
// and owner come back.
ThreadScope::~ThreadScope() {
    if (slot_ == nullptr) return;
    if (claimed_) {
        // Cleared before the release, so this thread cannot mark a slot that another one may
        // already have claimed.
        detail::currentSlot = nullptr;
        ReleaseSlot(*slot_);
        return;
    }
    slot_->kind.store(previousKind_, std::memory_order_relaxed);
    slot_->owner.store(previousOwner_, std::memory_order_relaxed);
}

void SetPluginTableHook(PluginTableHook hook) {
    pluginTableHook.store(hook, std::memory_order_release);
}

void SetSlotTakenHook(SlotTakenHook hook) {
    slotTakenHook.store(hook, std::memory_order_release);
}

void SetReportedReturnHook(ReportedReturnHook hook) {
    reportedReturnHook.store(hook, std::memory_order_release);
}

uint64_t WritesBegun(uint32_t plugin) {
    if (plugin >= PluginTableCapacity) return 0;
    return detail::writesBegun[plugin].count.load(std::memory_order_relaxed);
}

namespace {
// Where a thread without a slot keeps its batch's marks: nobody reads it.
constinit ThreadSlot spareSlot{};

// Takes the thread's own slot, else claims one, else falls back on the spare that threads without
// a slot share. The spare's mark is cleared so that the batch has no return to report.
ThreadSlot& BatchSlot() {
    ThreadSlot* slot = detail::currentSlot;
    if (slot == nullptr) slot = detail::ClaimSlotForCaller();
    if (slot != nullptr) return *slot;
    spareSlot.reportedSequence.store(NoReportedCall, std::memory_order_relaxed);
    return spareSlot;
}
} // namespace

// One mark covers a whole run of Writes. An idle slot at 4 goes to 5 and the destructor takes it
// to 6; inside a call at 5 the batch gets 7, and the outer call returns as 9.
WriteBatch::WriteBatch() : slot_(&BatchSlot()), outerNames_(0), firstSequence_(0), nested_(false) {
    ThreadSlot& slot = *slot_;
    const uint64_t sequence = slot.sequence.load(std::memory_order_relaxed);
    if ((sequence & 1) != 0) {
        // Delivered from inside another call: that call's names come back after.
        nested_ = true;
        outerNames_ = detail::EnterNested(slot, NoPlugin, CallEntry::Write);
        firstSequence_ = slot.sequence.load(std::memory_order_relaxed);
        return;
    }
    // No call is open here, so the names can be stored first; the odd number then publishes them.
    slot.plugin.store(NoPlugin, std::memory_order_relaxed);
    slot.entry.store(CallEntry::Write, std::memory_order_relaxed);
    slot.sequence.store(sequence + 1, std::memory_order_release);
    firstSequence_ = sequence + 1;
}

WriteBatch::~WriteBatch() {
    ThreadSlot& slot = *slot_;
    // A mark of this batch's Writes: calls nested in the batch move its
    // sequence on, but have entries of their own, and say their own returns.
    const uint64_t marked = slot.reportedSequence.load(std::memory_order_acquire);
    // A mark below firstSequence_ is older than this batch: with a first number of 7, a mark of 5
    // belongs to the outer call.
    if (marked != NoReportedCall && marked >= firstSequence_ &&
        slot.reportedEntry.load(std::memory_order_relaxed) == CallEntry::Write) {
        detail::ReportWriteReturn(slot, marked);
    }
    if (nested_) {
        detail::LeaveNested(slot, outerNames_);
        return;
    }
    // Read anew instead of taken from firstSequence_: a call nested in a batch at 5 leaves it at
    // 9, and the end must then be 10.
    slot.sequence.store(slot.sequence.load(std::memory_order_relaxed) + 1,
                        std::memory_order_release);
}

// Copies a slot of any thread without stopping it. False means the slot is free, and the snapshot
// is then not to be used; true with inCall false means no call could be named.
bool ReadSlot(const ThreadSlot& slot, CallSnapshot& snapshot) {
    if (!slot.used.load(std::memory_order_acquire)) return false;
    // A call may begin or end while it is read: try again a few times, then
    // give what was seen as "no call" rather than a mixed one.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const uint64_t before = slot.sequence.load(std::memory_order_acquire);
        snapshot.kind = slot.kind.load(std::memory_order_relaxed);
        snapshot.owner = slot.owner.load(std::memory_order_relaxed);
        snapshot.tid = slot.tid.load(std::memory_order_relaxed);
        // Acquire: a Write of a batch stores its number before its plug-in.
        snapshot.plugin = slot.plugin.load(std::memory_order_acquire);
        snapshot.entry = slot.entry.load(std::memory_order_relaxed);
        // The sequence stays the same throughout a batch, so this count is what tells one Write
        // from the next.
        snapshot.write = snapshot.entry == CallEntry::Write ? WritesBegun(snapshot.plugin) : 0;
        // Keeps the reads above ahead of the second look at the sequence. 7 before and 7 after is
        // one call; 7 and then 8 means it ended meanwhile, so the reading is dropped.
        std::atomic_thread_fence(std::memory_order_acquire);
        const uint64_t after = slot.sequence.load(std::memory_order_relaxed);
        if (before == after) {
            snapshot.sequence = before;
            snapshot.inCall = (before & 1) != 0;
            // A batch between two Writes calls nobody.
            if (snapshot.entry == CallEntry::Write && snapshot.plugin == NoPlugin) {
                snapshot.inCall = false;
            }
            if (!snapshot.inCall) {
                snapshot.plugin = NoPlugin;
                snapshot.entry = CallEntry::None;
                snapshot.write = 0;
            }
            // The slot may have been given back during the copy, so `used` is asked once more.
            return slot.used.load(std::memory_order_relaxed);
        }
    }
    // Kind, owner and thread id stay as the last attempt read them; only what describes the call
    // is cleared.
    snapshot.sequence = 0;
    snapshot.inCall = false;
    snapshot.plugin = NoPlugin;
    snapshot.entry = CallEntry::None;
    snapshot.write = 0;
    return true;
}

} // namespace diagnostics
