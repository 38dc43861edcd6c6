// The record of which plug-in and entry each thread is in, read by the crash
// report and the hang watchdog.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "diagnostics/plugin_calls.h"

namespace {

using diagnostics::CallEntry;
using diagnostics::CallScope;
using diagnostics::CallSnapshot;
using diagnostics::ThreadKind;
using diagnostics::ThreadScope;

// Reads the calling thread's own slot, so the call state cannot change during the read. A thread
// without a slot gets the default snapshot, which is why tests that depend on a slot check
// CurrentThreadSlot first.
CallSnapshot Snapshot() {
    CallSnapshot snapshot;
    const diagnostics::ThreadSlot* slot = diagnostics::CurrentThreadSlot();
    if (slot != nullptr) diagnostics::ReadSlot(*slot, snapshot);
    return snapshot;
}

// A name that is too long is cut, not refused: 300 characters still register, and
// PluginNameCapacity - 1 of them are kept, which leaves room for the terminating zero. NoPlugin is
// the value for a failed registration, and asking for its name gives an empty string, not null.
TEST(PluginCalls, NamesAreKeptAndCut) {
    const uint32_t shortName = diagnostics::RegisterPlugin("camera.so");
    const std::string longName(300, 'x');
    const uint32_t cut = diagnostics::RegisterPlugin(longName.c_str());
    ASSERT_NE(shortName, diagnostics::NoPlugin);
    ASSERT_NE(cut, diagnostics::NoPlugin);
    EXPECT_STREQ(diagnostics::PluginFilename(shortName), "camera.so");
    EXPECT_EQ(std::strlen(diagnostics::PluginFilename(cut)), diagnostics::PluginNameCapacity - 1);
    EXPECT_STREQ(diagnostics::PluginFilename(diagnostics::NoPlugin), "");

    diagnostics::SetPluginIdentity(shortName, 0x00500000);
    diagnostics::SetPluginLoaded(shortName, true);
    // Taken once and read again after the second SetPluginLoaded: the reference shows the live
    // entry, so the change to false must be visible through it.
    const diagnostics::PluginName& entry = diagnostics::PluginAt(shortName);
    EXPECT_EQ(entry.systemID.load(), 0x00500000u);
    EXPECT_TRUE(entry.loaded.load());
    diagnostics::SetPluginLoaded(shortName, false);
    EXPECT_FALSE(entry.loaded.load());
    // Gone from the list, still named: a crash after the close can say whose code it was.
    EXPECT_STREQ(diagnostics::PluginFilename(shortName), "camera.so");
}

// Runs on a new thread because slots belong to threads: only there is it certain that no slot is
// held at the start. The scopes are nested three deep, and each one's end must bring back exactly
// what was there before it.
TEST(PluginCalls, ScopesMarkAndRestore) {
    std::thread([] {
        EXPECT_EQ(diagnostics::CurrentThreadSlot(), nullptr);
        const uint32_t a = diagnostics::RegisterPlugin("a.so");
        const uint32_t b = diagnostics::RegisterPlugin("b.so");
        {
            // Gives the thread its slot, with a kind and an owning plug-in, but marks no call:
            // inCall stays false until a CallScope opens.
            ThreadScope thread(ThreadKind::Worker, a);
            ASSERT_NE(diagnostics::CurrentThreadSlot(), nullptr);
            CallSnapshot idle = Snapshot();
            EXPECT_FALSE(idle.inCall);
            EXPECT_EQ(idle.kind, ThreadKind::Worker);
            EXPECT_EQ(idle.owner, a);
            {
                CallScope outer(a, CallEntry::Open);
                CallSnapshot inOuter = Snapshot();
                EXPECT_TRUE(inOuter.inCall);
                EXPECT_EQ(inOuter.plugin, a);
                EXPECT_EQ(inOuter.entry, CallEntry::Open);
                {
                    CallScope inner(b, CallEntry::Write);
                    CallSnapshot inInner = Snapshot();
                    EXPECT_EQ(inInner.plugin, b);
                    EXPECT_EQ(inInner.entry, CallEntry::Write);
                    // The sequence tells calls apart even when plug-in and entry would not, so a
                    // nested call must have a number of its own.
                    EXPECT_NE(inInner.sequence, inOuter.sequence);
                }
                // Leaving the inner scope must not clear the slot: the thread is still inside a's
                // Open, and a hang or crash from here on belongs to a.
                CallSnapshot back = Snapshot();
                EXPECT_TRUE(back.inCall);
                EXPECT_EQ(back.plugin, a);
                EXPECT_EQ(back.entry, CallEntry::Open);
            }
            CallSnapshot after = Snapshot();
            EXPECT_FALSE(after.inCall);
            EXPECT_EQ(after.entry, CallEntry::None);
        }
        // The slot went back with the scope.
        EXPECT_EQ(diagnostics::CurrentThreadSlot(), nullptr);
    }).join();
}

// Without a ThreadScope the CallScope itself takes a slot for the thread, of kind Core, so that
// the call is still recorded.
TEST(PluginCalls, UnregisteredCallerGetsACoreSlot) {
    std::thread([] {
        const uint32_t a = diagnostics::RegisterPlugin("late.so");
        CallScope call(a, CallEntry::Close);
        const diagnostics::ThreadSlot* slot = diagnostics::CurrentThreadSlot();
        ASSERT_NE(slot, nullptr);
        CallSnapshot snapshot = Snapshot();
        EXPECT_EQ(snapshot.kind, ThreadKind::Core);
        EXPECT_EQ(snapshot.entry, CallEntry::Close);
    }).join();
}

// Filled in by CountReturn, which is a plain function and has no other place to keep its results.
std::atomic<int> returnsReported{0};
std::atomic<uint32_t> returnedPlugin{diagnostics::NoPlugin};

void CountReturn(const diagnostics::ThreadSlot&, uint64_t, uint32_t plugin, CallEntry) {
    returnedPlugin = plugin;
    ++returnsReported;
}

// The hook runs at a scope's end only if the slot's reportedSequence names that call. Open is
// never marked, so the count stays 0; Close has its sequence copied into reportedSequence, so its
// end makes the count 1; Unload has a new sequence, which no longer matches the mark, and the
// count stays 1.
TEST(PluginCalls, OnlyAReportedCallReportsItsReturn) {
    diagnostics::SetReportedReturnHook(CountReturn);
    std::thread([] {
        const uint32_t a = diagnostics::RegisterPlugin("slow.so");
        ThreadScope thread(ThreadKind::Main);
        diagnostics::ThreadSlot* slot = diagnostics::CurrentThreadSlot();
        ASSERT_NE(slot, nullptr);
        { CallScope quick(a, CallEntry::Open); }
        EXPECT_EQ(returnsReported.load(), 0);
        {
            CallScope slow(a, CallEntry::Close);
            // What the watchdog does once it has reported this call.
            slot->reportedSequence.store(slot->sequence.load());
        }
        // Checked after the closing brace, as the report is made when the scope ends.
        EXPECT_EQ(returnsReported.load(), 1);
        EXPECT_EQ(returnedPlugin.load(), a);
        { CallScope next(a, CallEntry::Unload); } // a new call: not the reported one
        EXPECT_EQ(returnsReported.load(), 1);
    }).join();
    // The hook is shared by the whole process, so it is taken out again before other tests make
    // calls.
    diagnostics::SetReportedReturnHook(nullptr);
}

// A batch of Writes names the plug-in only while its Write runs; calls made
// between and inside the Writes are named as they happen, and a batch begun
// inside another call gives that call back at its end.
TEST(PluginCalls, WriteBatchNamesOnlyTheWriteInProgress) {
    std::thread([] {
        const uint32_t a = diagnostics::RegisterPlugin("batch-a.so");
        const uint32_t b = diagnostics::RegisterPlugin("batch-b.so");
        // The identity by which SendingPlugin has to find a later, when no Write is in progress.
        diagnostics::SetPluginIdentity(a, 0x00B10000);
        diagnostics::SetPluginLoaded(a, true);
        ThreadScope thread(ThreadKind::Main);
        {
            diagnostics::WriteBatch batch;
            EXPECT_FALSE(Snapshot().inCall);
            // Begin returns the number of Writes begun for this plug-in before this one, and the
            // snapshot's write is that number plus one. The checks below are relative to first, so
            // they need no particular starting count.
            const uint64_t first = batch.Begin(a);
            const CallSnapshot inFirst = Snapshot();
            EXPECT_TRUE(inFirst.inCall);
            EXPECT_EQ(inFirst.plugin, a);
            EXPECT_EQ(inFirst.entry, CallEntry::Write);
            EXPECT_EQ(inFirst.write, first + 1);
            // Identity 0 matches no plug-in here, so the answer comes from the Write in progress
            // on this thread.
            EXPECT_EQ(diagnostics::SendingPlugin(0), a);
            {
                CallScope inner(b, CallEntry::Open); // a Write that makes the core call b
                EXPECT_EQ(Snapshot().plugin, b);
                EXPECT_EQ(Snapshot().entry, CallEntry::Open);
            }
            // The inner call's end gives the slot back to the Write, which is still running.
            EXPECT_EQ(Snapshot().plugin, a);
            EXPECT_EQ(Snapshot().entry, CallEntry::Write);
            batch.End();
            EXPECT_FALSE(Snapshot().inCall);
            EXPECT_EQ(diagnostics::SendingPlugin(0x00B10000), a); // by identity now
            // An identity nobody registered gives NoPlugin, not the plug-in that wrote last.
            EXPECT_EQ(diagnostics::SendingPlugin(0x00B20000), diagnostics::NoPlugin);
            {
                CallScope update(b, CallEntry::ConfigurationIoctl); // between two Writes
                EXPECT_EQ(Snapshot().plugin, b);
                EXPECT_EQ(Snapshot().entry, CallEntry::ConfigurationIoctl);
            }
            // Between Writes there is no call to return to, so the end of the update leaves the
            // thread outside any call, not back in the finished Write.
            EXPECT_FALSE(Snapshot().inCall);
            const uint64_t second = batch.Begin(a);
            EXPECT_EQ(second, first + 1);
            const CallSnapshot inSecond = Snapshot();
            EXPECT_EQ(inSecond.plugin, a);
            EXPECT_EQ(inSecond.write, inFirst.write + 1); // told apart from the first
            batch.End();
            // End does not lower the count: after two Writes it equals the number of the second.
            EXPECT_EQ(diagnostics::WritesBegun(a), inFirst.write + 1);
        }
        EXPECT_FALSE(Snapshot().inCall);

        CallScope outer(b, CallEntry::Close);
        {
            diagnostics::WriteBatch batch;
            // Constructing the batch already hides the outer Close, before any Begin. It comes
            // back when the batch is destroyed, not at End, so the checks for b follow the closing
            // brace.
            EXPECT_FALSE(Snapshot().inCall);
            batch.Begin(a);
            EXPECT_EQ(Snapshot().plugin, a);
            batch.End();
        }
        EXPECT_EQ(Snapshot().plugin, b);
        EXPECT_EQ(Snapshot().entry, CallEntry::Close);
    }).join();

    // A thread that has no slot takes one for its batches, to be named in them.
    std::thread([] {
        const uint32_t c = diagnostics::RegisterPlugin("batch-c.so");
        diagnostics::WriteBatch batch;
        // The slot is there from the batch's construction on, before the first Begin.
        ASSERT_NE(diagnostics::CurrentThreadSlot(), nullptr);
        batch.Begin(c);
        EXPECT_EQ(Snapshot().plugin, c);
        batch.End();
    }).join();
}

// Lists which entries IsWatchedCall accepts. A new CallEntry has to be added here by hand, as
// nothing in the loop notices a missing one.
TEST(PluginCalls, WatchedEntries) {
    const struct {
        CallEntry entry;
        bool watched;
    } cases[] = {
        {CallEntry::Load, true},
        {CallEntry::Open, true},
        {CallEntry::Write, true},
        {CallEntry::ConfigurationIoctl, true},
        {CallEntry::ParentPacketIoctl, true},
        {CallEntry::Close, true},
        {CallEntry::Unload, true},
        {CallEntry::WaitWorker, true},
        {CallEntry::WaitReader, true},
        {CallEntry::WaitEventThreads, true},
        {CallEntry::WorkerIoctl, false},
        {CallEntry::Read, false},
        {CallEntry::None, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(diagnostics::IsWatchedCall(c.entry), c.watched)
            << diagnostics::CallEntryName(c.entry);
        // None stands for no call, so nothing is required of its name; the others must have one
        // that can be printed.
        if (c.entry != CallEntry::None) {
            EXPECT_STRNE(diagnostics::CallEntryName(c.entry), "");
        }
    }
}

// A reader on another thread never pairs one call's plug-in with another's entry.
TEST(PluginCalls, ReadersSeeConsistentCalls) {
    const uint32_t a = diagnostics::RegisterPlugin("pair-a.so");
    const uint32_t b = diagnostics::RegisterPlugin("pair-b.so");
    std::atomic<diagnostics::ThreadSlot*> published{nullptr};
    std::atomic<bool> done{false};
    std::thread caller([&] {
        ThreadScope thread(ThreadKind::Io);
        published = diagnostics::CurrentThreadSlot();
        // Consecutive calls differ in both plug-in and entry: odd rounds are a with Open, even
        // rounds b with Close. A read that mixed two calls would therefore show a with Close or b
        // with Open, which the reader counts as a mismatch.
        for (int i = 0; i < 200000; ++i) {
            if ((i & 1) != 0) {
                CallScope call(a, CallEntry::Open);
            } else {
                CallScope call(b, CallEntry::Close);
            }
        }
        done = true;
    });
    while (published.load() == nullptr) std::this_thread::yield();
    size_t mismatches = 0;
    size_t seen = 0;
    while (!done.load()) {
        CallSnapshot snapshot;
        // A read that fails, or that falls between two calls, says nothing about pairing and is
        // not counted.
        if (!diagnostics::ReadSlot(*published.load(), snapshot) || !snapshot.inCall) continue;
        ++seen;
        const bool paired = (snapshot.plugin == a && snapshot.entry == CallEntry::Open) ||
                            (snapshot.plugin == b && snapshot.entry == CallEntry::Close);
        if (!paired) ++mismatches;
    }
    caller.join();
    // The number of calls seen is printed on failure, to show how frequent the mismatches were.
    EXPECT_EQ(mismatches, 0u) << "of " << seen;
}

} // namespace
