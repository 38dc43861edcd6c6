/*
 * Turns the dry run's answer and the outcome of a real core run into failures, warnings, timings
 * and descriptions in a Findings. Analyse drives it: it judges the dry run and the file name
 * first, and stops there when no run was made. Otherwise a RunView parses the console, the status
 * rows and the witness records, and derives where time went, which thread is whose and where a
 * crash happened. The witnesses stand before and after the plug-in in the core's list, so the gap
 * between a head record and the next tail record is the plug-in's share. The checks of identity,
 * leaks and the core's end come afterwards, since they read what RunView found.
 */
#include "tools/checker/dvrcore_check_plugin_findings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "events/subscription_keys.h"
#include "plugins/load_messages.h"
#include "tools/checker/dvrcore_check_plugin_crash_report.h"
#include "tools/checker/dvrcore_check_plugin_format.h"
#include "tools/checker/dvrcore_check_plugin_installed.h"
#include "tools/checker/dvrcore_check_plugin_witness.h"

namespace check_plugin {

namespace {

// Nanoseconds in a millisecond: the records carry nanoseconds, the option for the longest call
// milliseconds.
constexpr int64_t kMillisecond = 1000000;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// What the run shows, sorted for the analysis.
class RunView {
  public:
    // Needs input.run to be set, since it is dereferenced here. The records are parsed once and
    // the vector is not changed afterwards, because main_ and the results of Find point into it.
    RunView(const CheckInput& input, Findings& findings)
        : input_(input), run_(*input.run), load_(input.dryRun.out), findings_(findings),
          records_(ParseWitnessRecords(run_.records)) {
        for (const WitnessRecord& record : records_) {
            // The spy's notes are no calls of the core's.
            if (record.thread == run_.pid && record.role != "spy") main_.push_back(&record);
        }
    }

    // The order matters. ReadConsole finds the refusal that ReadStatus needs to decide whether the
    // plug-in is listed, and both that and FindCrash's result choose the notes of the timing
    // steps. TimeDeliveries collects the Writes that SummariseEvents counts, and SummariseEvents
    // collects the event threads that FindThreads tells apart.
    void Analyse() {
        ReadConsole();
        ReadStatus();
        FindCrash();
        TimeLifeCalls();
        TimeDeliveries();
        TimePackets();
        SummariseEvents();
        FindThreads();
        CheckProviders();
        CheckEventEntryCalls();
        DescribePackets();
    }

  private:
    // Returns the first matching record in the order they were parsed, or null. With mainOnly off
    // it also finds calls made on other threads, such as the head's IOCTL_IPC and its worker.
    const WitnessRecord* Find(const char* role, const char* what, bool mainOnly = true) const {
        for (const WitnessRecord& record : records_) {
            if (record.Is(role, what) && (!mainOnly || record.thread == run_.pid)) return &record;
        }
        return nullptr;
    }

    // The core calls its plug-ins one at a time on its main thread: when it
    // died by a signal right after the head returned from an entry, before the
    // tail was called, the plug-in was in that entry. IOCTL_IPC is bracketed
    // the same way on the I/O thread.
    void FindCrash() {
        // Goes on only when the core died by a signal of its own. After an exit, an interruption
        // or a kill by the checker, the last record says nothing about a crash.
        if (run_.exited || run_.gaveUp != RunOutcome::Wait::Nothing || run_.interrupted ||
            run_.signal == 0)
            return;
        static const std::pair<const char*, const char*> entries[] = {
            {CHECK_SEEN_LOAD_RETURN, "Load"},   {CHECK_SEEN_OPEN_RETURN, "Open"},
            {CHECK_SEEN_WRITE_RETURN, "Write"}, {CHECK_SEEN_CONFIG_RETURN, "IOCTL_UPDATE_CONFIG"},
            {CHECK_SEEN_CLOSE_RETURN, "Close"}, {CHECK_SEEN_UNLOAD_RETURN, "Unload"},
        };
        // Example: when the last main-thread record is the head's return from Write, the core had
        // gone on to the next plug-in and crashedIn becomes "Write". Had the tail been called for
        // it, the last record would be the tail's.
        if (!main_.empty() && main_.back()->role == "head") {
            for (const auto& [what, entry] : entries)
                if (main_.back()->what == what) findings_.crashedIn = entry;
        }
        // The number of a packet is carried in the reserved field on top of one of two bases:
        // kPacketBefore + 2 marks the time before packet 2, kPacketAfter + 2 the time after it. A
        // number in the first set that is missing from the second means the I/O thread did not
        // come back from that packet.
        if (findings_.crashedIn.empty()) {
            // A packet for the plug-in handed on, and the one after it never came.
            std::set<uint64_t> before, after;
            for (const WitnessRecord& record : records_) {
                const uint64_t reserved = record.Number("reserved");
                if (record.Is("head", CHECK_SEEN_IPC_RETURN) && reserved >= kPacketBefore &&
                    reserved < kPacketAfter)
                    before.insert(reserved - kPacketBefore);
                if (record.Is("head", CHECK_SEEN_IPC_ENTER) && reserved >= kPacketAfter)
                    after.insert(reserved - kPacketAfter);
            }
            for (const uint64_t packet : before)
                if (after.count(packet) == 0) findings_.crashedIn = "IOCTL_IPC";
        }
        // The less certain search comes last and runs only when neither the main thread nor the
        // I/O thread explains the crash.
        if (findings_.crashedIn.empty()) FindCrashOffTheMainThread();
        // Crashed() prints this number, so it is set together with crashedIn and stays unset when
        // only candidates were found.
        if (!findings_.crashedIn.empty()) findings_.crashSignal = run_.signal;
    }

    // Read on the reader thread or on an event thread, and the worker's
    // IOCTL_WORKER, are bracketed by the spy: a call entered and never returned
    // when the core died is where it crashed, when it is the only one.
    void FindCrashOffTheMainThread() {
        // Gathered in a pass of its own, so that it does not matter whether a Sent record stands
        // before or after the Read records of the threads it names.
        std::set<pid_t> eventThreads;
        for (const WitnessRecord& record : records_) {
            if (record.Is("head", CHECK_SEEN_SENT))
                for (const pid_t tid : record.Threads("threads")) eventThreads.insert(tid);
        }
        // A return erases its thread's entry, so what is left after the loop are the calls that
        // were still running when the records end.
        std::map<pid_t, std::string> open; // thread -> the call it is in
        for (const WitnessRecord& record : records_) {
            if (record.role != "spy") continue;
            if (record.what == CHECK_SEEN_SPY_READ_ENTER) {
                // The spy's reader mark alone does not decide: a thread that a Sent record names
                // as an event thread is treated as one even when the mark is set.
                const bool reader =
                    record.Field("reader") == "1" && eventThreads.count(record.thread) == 0;
                open[record.thread] =
                    reader ? "Read on its reader thread" : "Read on an event thread";
            } else if (record.what == CHECK_SEEN_SPY_WORKER_ENTER) {
                open[record.thread] = "IOCTL_WORKER on its worker thread";
            } else if (record.what == CHECK_SEEN_SPY_READ_RETURN ||
                       record.what == CHECK_SEEN_SPY_WORKER_RETURN) {
                open.erase(record.thread);
            }
        }
        // Collected by text, not by thread: two event threads that were both in Read make one
        // entry and still name the place. A Read on the reader thread together with an
        // IOCTL_WORKER call makes two, and both go to crashCandidates instead of crashedIn.
        std::set<std::string> calls;
        for (const auto& [tid, call] : open) calls.insert(call);
        if (calls.size() == 1) {
            findings_.crashedIn = *calls.begin();
        } else {
            for (const std::string& call : calls) findings_.crashCandidates.push_back(call);
        }
    }

    // Why a call that was never made was not made.
    std::string NotCalled() const {
        // Reads crashedIn, so it gives the right reason only once FindCrash has run.
        if (!findings_.crashedIn.empty())
            return "not called: the core crashed in its " + findings_.crashedIn;
        return "not called: the core did not accept the plug-in";
    }

    // Gives for example "crashed (signal 11)".
    std::string Crashed() const {
        return "crashed (signal " + std::to_string(findings_.crashSignal) + ")";
    }

    bool IsWitness(uint64_t id) const {
        return id == input_.orders.headID || id == input_.orders.tailID;
    }

    // Sorts the console by source. Output with band -2 is kept apart, the core's own lines are
    // searched for refusals, leaks and mentions of the file, the witnesses' lines are dropped, and
    // what remains is taken as the plug-in's log.
    void ReadConsole() {
        const std::string& file = findings_.pluginFile;
        const std::string head = ConsoleName(CHECK_WITNESS_HEAD_FILE);
        const std::string tail = ConsoleName(CHECK_WITNESS_TAIL_FILE);
        // The core names the holder of a leaked payload by its identity in eight hex digits: for
        // 0x470000 the text is "leaked by plugin 00470000". Building the same text for both
        // witnesses lets their own leaks be told from the plug-in's.
        char headHolder[32], tailHolder[32];
        std::snprintf(headHolder, sizeof headHolder, "leaked by plugin %08lX",
                      static_cast<unsigned long>(input_.orders.headID));
        std::snprintf(tailHolder, sizeof tailHolder, "leaked by plugin %08lX",
                      static_cast<unsigned long>(input_.orders.tailID));
        for (const ConsoleLine& line : ParseConsole(run_.console)) {
            if (line.band == -2) {
                findings_.otherOutput.push_back(line.text);
            } else if (line.name == "core") {
                // The first refusal is kept as the reason. A later one that names the file goes on
                // to the tests below and lands in coreLines.
                if (IsLoadRefusal(line.text, file) && findings_.refusal.empty()) {
                    findings_.refusal = line.text;
                } else if (Contains(line.text, " leaked by plugin ") &&
                           !Contains(line.text, headHolder) && !Contains(line.text, tailHolder)) {
                    // A leak is charged to the plug-in when neither witness is its holder; the
                    // line need not name the plug-in's file.
                    findings_.leaks.push_back(line.text);
                } else if (Contains(line.text, file) &&
                           line.text != "Core: Loaded plugin: " + file) {
                    findings_.coreLines.push_back(line.text);
                }
            } else if (line.name != head && line.name != tail) {
                ++findings_.logCounts[line.band];
                findings_.logLines.push_back(line);
            }
        }
    }

    // A plug-in without a status row stays unlisted. A row does not count as listed when the
    // console showed a refusal, which is why the console is read first.
    void ReadStatus() {
        findings_.ran = true;
        findings_.started = run_.started;
        for (const StatusRow& row : ParseStatusRows(run_.status)) {
            // The first row with the file's name is used; later rows of the same name are not
            // looked at.
            if (row.filename != findings_.pluginFile) continue;
            findings_.listed = findings_.refusal.empty();
            findings_.row = row;
            break;
        }
    }

    // Load is timed in the dry run; the core's own figure is whole milliseconds.
    void TimeLoad() {
        CallTiming load("Load");
        // The dry run made a single call, so the longest and the total are the same figure. The
        // core's own figure is added only for a listed plug-in, because it comes from the status
        // row.
        if (input_.dryRun.loadCalled) {
            load.count = 1;
            load.longestNs = load.totalNs = input_.dryRun.loadNs;
            load.note = "in the checker's dry run";
            if (findings_.listed)
                load.note += "; " + std::to_string(findings_.row.loadTimeMs) +
                             " ms as the core measured it (whole milliseconds)";
        } else {
            load.note = "not called";
        }
        findings_.timings.push_back(load);
    }

    // Open, Close and Unload: from the head's return to the tail's entry. Unload's
    // span holds the wait for the plug-in's threads and the closing of its
    // library, so it is measured whether or not the plug-in exports Unload.
    void TimeLifeCalls() {
        // Comes first so that the timings stand in the order of a plug-in's life: Load, Open,
        // Close, Unload.
        TimeLoad();
        const bool between = InListBetweenWitnesses();
        const bool waiting = run_.gaveUp == RunOutcome::Wait::Threads;
        struct Span {
            const char* call;
            const char* from;
            const char* to;
            const char* includes;
        };
        // The first name is the head's record at the start of the span, the second the tail's at
        // its end. Between the two the core has left the head and not yet called the tail, so the
        // time belongs to the plug-ins between them.
        static const Span spans[] = {
            {"Open", CHECK_SEEN_OPEN_RETURN, CHECK_SEEN_OPEN_ENTER, ""},
            {"Close", CHECK_SEEN_CLOSE_RETURN, CHECK_SEEN_CLOSE_ENTER, ""},
            {"Unload", CHECK_SEEN_UNLOAD_RETURN, CHECK_SEEN_UNLOAD_ENTER,
             "with the wait for its worker and reader threads and the closing of its library"},
        };
        for (const Span& span : spans) {
            CallTiming timing(span.call);
            const bool unload = timing.call == "Unload";
            const bool exported = input_.dryRun.Exports(span.call);
            const WitnessRecord* start = Find("head", span.from);
            const WitnessRecord* end = Find("tail", span.to);
            // The tests run from the strongest reason to the weakest, and the first that fits
            // writes the note. The crash is tested before the listing, so it is named even when no
            // status row was read.
            if (findings_.crashedIn == timing.call && start != nullptr && end == nullptr) {
                timing.note = Crashed();
            } else if (!findings_.listed) {
                timing.note = NotCalled();
            } else if (!exported && !unload) {
                timing.note = "not exported: the core leaves the call out";
            } else if (!between) {
                timing.note = "not measured: the plug-in does not stand between the witnesses "
                              "in the core's list";
            } else if (start == nullptr) {
                timing.note = "not reached";
            } else if (end == nullptr) {
                timing.note = unload && waiting
                                  ? "not reached: the core still waited for its threads"
                                  : "did not return";
            } else {
                timing.count = 1;
                // Example: the head's return from Open at 5,000,000 ns and the tail's entry at
                // 7,500,000 ns give 2,500,000 ns, or 2.5 ms.
                timing.longestNs = timing.totalNs = end->ns - start->ns;
                timing.note = span.includes;
                if (!exported) timing.note = std::string("not exported; ") + span.includes;
            }
            findings_.timings.push_back(timing);
        }
    }

    // The spans are worth nothing when the plug-in stands outside the two witnesses, so the other
    // timing steps ask this first.
    bool InListBetweenWitnesses() const {
        const std::vector<StatusRow> rows = ParseStatusRows(run_.status);
        int head = -1, plugin = -1, tail = -1;
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].filename == CHECK_WITNESS_HEAD_FILE && head < 0) head = static_cast<int>(i);
            if (rows[i].filename == findings_.pluginFile && plugin < 0)
                plugin = static_cast<int>(i);
            if (rows[i].filename == CHECK_WITNESS_TAIL_FILE && tail < 0) tail = static_cast<int>(i);
        }
        // A name that was not found stays -1 and fails one of the comparisons. Rows 0, 2 and 5 for
        // head, plug-in and tail pass; without the plug-in, 0 < -1 fails.
        return head >= 0 && head < plugin && plugin < tail;
    }

    // Does the core call the plug-in for this queued event, and how?
    enum class Delivery { None, Write, Config };
    // Repeats the core's choice from what Load asked for and what is exported, so that a gap
    // between the witnesses is counted only when a call to the plug-in fills it.
    Delivery DeliveryOf(uint64_t provider, uint64_t type, uint64_t flags) const {
        if (!findings_.listed) return Delivery::None;
        // A configuration event reaches the other plug-ins through IOCTL, whatever their masks
        // say. One that names the plug-in itself as sender goes on to the ordinary Write test
        // below.
        if ((type & EVENT_CONFIG) != 0 && provider != load_.systemID)
            return input_.dryRun.Exports("IOCTL") ? Delivery::Config : Delivery::None;
        if (load_.wantsWrite == 0 || !input_.dryRun.Exports("Write")) return Delivery::None;
        return SubscriptionMatches(type, QueuedSubscriptionKey(flags), load_.subscriptionMasks)
                   ? Delivery::Write
                   : Delivery::None;
    }

    // Each call of the main loop to the plug-in stands between the head's return
    // and the tail's entry for the same event.
    void TimeDeliveries() {
        // Looks at neighbouring records of the main thread. This works because main_ leaves out
        // the spy's notes: one of them between the head's return and the tail's entry would break
        // the pair.
        CallTiming write("Write"), config("IOCTL_UPDATE_CONFIG");
        const bool between = InListBetweenWitnesses();
        // Written as i + 1 < size so that an empty list does not wrap around, as size - 1 would.
        for (size_t i = 0; between && i + 1 < main_.size(); ++i) {
            const WitnessRecord& start = *main_[i];
            const WitnessRecord& end = *main_[i + 1];
            const bool isWrite =
                start.Is("head", CHECK_SEEN_WRITE_RETURN) && end.Is("tail", CHECK_SEEN_WRITE_ENTER);
            const bool isConfig = start.Is("head", CHECK_SEEN_CONFIG_RETURN) &&
                                  end.Is("tail", CHECK_SEEN_CONFIG_ENTER);
            // The same payload address and length are asked for on both sides, so that the head's
            // return for one event is not paired with the tail's entry for another.
            if ((!isWrite && !isConfig) || start.Field("data") != end.Field("data") ||
                start.Field("length") != end.Field("length"))
                continue;
            // For a configuration call the sender and type are filled in here as the core and
            // EVENT_CONFIG, so that DeliveryOf takes its configuration branch.
            const uint64_t provider = isConfig ? DVRCORE_PROVIDER_ID : start.Number("provider");
            const uint64_t type = isConfig ? EVENT_CONFIG : start.Number("type");
            const Delivery delivery = DeliveryOf(provider, type, start.Number("flags"));
            // The plug-in was passed over for this event. Counting the gap would add calls of
            // almost no length that were never made.
            if (delivery == Delivery::None) continue;
            CallTiming& timing = delivery == Delivery::Write ? write : config;
            const int64_t ns = end.ns - start.ns;
            ++timing.count;
            timing.totalNs += ns;
            timing.longestNs = std::max(timing.longestNs, ns);
            // Only events sent by the head are kept, with their own type and flags:
            // SummariseEvents matches them with the plan.
            if (delivery == Delivery::Write && provider == input_.orders.headID)
                writesOfHead_.push_back({start.Number("type"), start.Number("flags"), ns});
        }
        // Later reasons replace earlier ones: a missing export outweighs wantsWrite 0, and in the
        // loop below a crash or a refused plug-in outweighs both.
        if (write.count == 0 && load_.wantsWrite == 0) write.note = "not called: wantsWrite is 0";
        if (write.count == 0 && !input_.dryRun.Exports("Write")) write.note = "not exported";
        if (config.count == 0 && !input_.dryRun.Exports("IOCTL")) config.note = "not exported";
        for (CallTiming* timing : {&write, &config}) {
            // Calls measured before the crash stay in the row, and the note then reads for example
            // "then crashed (signal 11)".
            if (findings_.crashedIn == timing->call)
                timing->note = timing->count > 0 ? "then " + Crashed() : Crashed();
            else if (!findings_.listed)
                timing->note = NotCalled();
            else if (timing->count == 0 && timing->note.empty())
                timing->note = between ? "no call"
                                       : "not measured: the plug-in does not stand between the "
                                         "witnesses in the core's list";
            findings_.timings.push_back(*timing);
            CheckCallLength(*timing, "the main thread");
        }
    }

    // Measures each IOCTL_IPC call from the head's records on either side of it. Example: the mark
    // before packet 3 returns at 1,000,000 ns and the mark after it arrives at 1,400,000 ns, so
    // the call took 400,000 ns.
    void TimePackets() {
        // Without packets in the options there is no IOCTL_IPC row at all, rather than one with a
        // count of 0.
        if (input_.options.packets.empty()) return;
        CallTiming ipc("IOCTL_IPC");
        std::map<uint64_t, int64_t> before;
        for (const WitnessRecord& record : records_) {
            const uint64_t reserved = record.Number("reserved");
            if (record.Is("head", CHECK_SEEN_IPC_RETURN) && reserved >= kPacketBefore &&
                reserved < kPacketAfter)
                before[reserved - kPacketBefore] = record.ns;
            if (record.Is("head", CHECK_SEEN_IPC_ENTER) && reserved >= kPacketAfter) {
                const auto start = before.find(reserved - kPacketAfter);
                // A mark after a packet whose first mark was not recorded has no starting time and
                // is passed over.
                if (start == before.end()) continue;
                const int64_t ns = record.ns - start->second;
                ++ipc.count;
                ipc.totalNs += ns;
                ipc.longestNs = std::max(ipc.longestNs, ns);
            }
        }
        if (!findings_.listed || !input_.dryRun.Exports("IOCTL")) {
            // The head's two marks arrive whether or not the plug-in is called between them.
            // Setting the count back to 0 discards those gaps, and CheckCallLength below then has
            // nothing to judge.
            ipc.count = 0;
            ipc.note = !findings_.listed ? NotCalled() : "not exported: the core drops its packets";
        } else {
            ipc.note = ipc.count > 0 ? "on the I/O thread, one call per packet sent"
                                     : "no packet was handled";
        }
        findings_.timings.push_back(ipc);
        CheckCallLength(ipc, "the I/O thread");
    }

    // Adds a failure or a warning for the longest call, not both. With a limit of 100 ms, a call
    // of 120,000,000 ns fails, while one of exactly 100,000,000 ns does not and gets the warning
    // for a slow call.
    void CheckCallLength(const CallTiming& timing, const char* thread) {
        if (timing.count == 0) return;
        const std::string what = "its longest " + timing.call + " took " +
                                 Milliseconds(timing.longestNs) + " on " + thread;
        if (timing.longestNs > input_.options.maxCallMs * kMillisecond) {
            findings_.failures.push_back(what + " (more than " +
                                         std::to_string(input_.options.maxCallMs) +
                                         " ms): such calls must return quickly");
        } else if (timing.longestNs > kSlowCallNs) {
            findings_.warnings.push_back(what + " (more than 5 ms)");
        }
    }

    // Joins the plan with what happened: the head's Sent records tell how many events went out and
    // how the core answered, and the records of the Reads or Writes tell how many calls the
    // plug-in got and how long they took.
    void SummariseEvents() {
        for (const PlannedEvents& planned : input_.orders.events) {
            EventFinding found;
            found.planned = planned;
            for (const WitnessRecord& record : records_) {
                // The same class may be planned on both paths with equal type and flags, so the
                // delivery is compared as well.
                if (!record.Is("head", CHECK_SEEN_SENT) ||
                    record.Number("type") != planned.eventType ||
                    record.Number("flags") != planned.flags ||
                    (record.Field("delivery") == CHECK_DELIVERY_DIRECT) != planned.direct)
                    continue;
                ++found.sent;
                const auto result =
                    static_cast<int32_t>(std::strtol(record.Field("result").c_str(), nullptr, 10));
                if (result == EVENT_RESULT_OK)
                    ++found.accepted;
                else
                    ++found.refused[result];
                // Kept for FindThreads, which runs later and would otherwise take an event thread
                // for one that the plug-in started.
                for (const pid_t tid : record.Threads("threads")) threadsOfEvents_.insert(tid);
            }
            // The two paths are measured in different places. Direct calls come from the head's
            // records of event threads; queued ones from the gaps that TimeDeliveries kept, so
            // they stay at 0 when the plug-in does not stand between the witnesses.
            if (planned.direct) {
                for (const WitnessRecord& record : records_) {
                    if (!record.Is("head", CHECK_SEEN_EVENT_READ) || !SentWith(record, planned))
                        continue;
                    ++found.calls;
                    found.longestNs = std::max<int64_t>(found.longestNs,
                                                        static_cast<int64_t>(record.Number("ns")));
                    // Still counted as a call, with the time it had run so far as its length.
                    if (record.Field("ended") != "1") ++found.unfinished;
                }
            } else {
                for (const HeadWrite& write : writesOfHead_) {
                    // The delivery was settled when the Write was kept, so type and flags are
                    // enough here.
                    if (write.type != planned.eventType || write.flags != planned.flags) continue;
                    ++found.calls;
                    found.longestNs = std::max(found.longestNs, write.ns);
                }
            }
            if (found.unfinished > 0)
                findings_.warnings.push_back("a Read of a direct delivery of " +
                                             ClassName(planned.classIndex) + " was still running " +
                                             std::to_string(CHECK_EVENT_READ_WAIT_MS / 1000) +
                                             " s after the event was sent");
            findings_.events.push_back(found);
        }
        if (!findings_.events.empty()) {
            // One row for all classes: calls are added up and the longest of them is kept. Without
            // a direct call the row is left out.
            CallTiming read("Read (direct delivery)");
            for (const EventFinding& found : findings_.events) {
                if (!found.planned.direct) continue;
                read.count += found.calls;
                read.longestNs = std::max(read.longestNs, found.longestNs);
            }
            if (read.count > 0) {
                read.note = "the life of each event thread, on its own thread";
                findings_.timings.push_back(read);
            }
        }
    }

    // Whether an Event-read record belongs to a Sent record of this plan entry.
    bool SentWith(const WitnessRecord& read, const PlannedEvents& planned) const {
        // The event thread is the one named in the record's field, not the one that wrote the
        // record. It belongs to the plan entry when a Sent record with the same type and flags
        // lists that thread.
        const auto tid = static_cast<pid_t>(read.Number("thread"));
        for (const WitnessRecord& record : records_) {
            if (!record.Is("head", CHECK_SEEN_SENT) || record.Number("type") != planned.eventType ||
                record.Number("flags") != planned.flags)
                continue;
            const std::vector<pid_t> threads = record.Threads("threads");
            if (std::find(threads.begin(), threads.end(), tid) != threads.end()) return true;
        }
        return false;
    }

    // The threads in the later task list that the earlier one lacks: {100, 101} followed by {100,
    // 101, 105} gives {105}. When either record is missing the answer is empty, so that no thread
    // is attributed without evidence.
    static std::set<pid_t> Difference(const WitnessRecord* later, const WitnessRecord* earlier) {
        std::set<pid_t> fresh;
        if (later == nullptr || earlier == nullptr) return fresh;
        const std::set<pid_t> before(earlier->tasks.begin(), earlier->tasks.end());
        for (const pid_t tid : later->tasks)
            if (before.count(tid) == 0) fresh.insert(tid);
        return fresh;
    }

    // Which thread is whose: the core's own are known, the plug-in's are told
    // apart by when they first appear between the witnesses' calls.
    void FindThreads() {
        // Neither call is made on the main thread, hence the wider search. The thread that wrote
        // the record is the one looked for.
        const WitnessRecord* ipc = Find("head", CHECK_SEEN_IPC_ENTER, false);
        const WitnessRecord* worker = Find("head", CHECK_SEEN_WORKER_START, false);
        // No thread has the id 0, so a missing record leaves an entry in the core's set that
        // matches nothing.
        const pid_t ioThread = ipc != nullptr ? ipc->thread : 0;
        const pid_t headWorker = worker != nullptr ? worker->thread : 0;
        std::set<pid_t> core{run_.pid, ioThread, headWorker};
        // Threads the core started before any plug-in was loaded (its hang
        // watchdog) are its own.
        if (const WitnessRecord* first = Find("head", CHECK_SEEN_LOAD_ENTER, false)) {
            core.insert(first->tasks.begin(), first->tasks.end());
        }
        // The head's first main-thread record with a task list after the tail entered Open.
        // Threads that appear between those two moments were started once all the Opens up to the
        // tail's had been called, which is where the reader is looked for.
        const WitnessRecord* firstCall = nullptr;
        const WitnessRecord* tailOpen = Find("tail", CHECK_SEEN_OPEN_ENTER);
        for (const WitnessRecord* record : main_) {
            if (tailOpen != nullptr && record->ns > tailOpen->ns && !record->tasks.empty() &&
                record->role == "head") {
                firstCall = record;
                break;
            }
        }
        // The span from the head's entry into Load to the tail's also holds the start of threads
        // that belong to the core or to the head witness, so the known ones are taken out.
        std::set<pid_t> inLoad =
            Difference(Find("tail", CHECK_SEEN_LOAD_ENTER), Find("head", CHECK_SEEN_LOAD_ENTER));
        for (const pid_t tid : core) inLoad.erase(tid);
        const std::set<pid_t> inOpen =
            Difference(Find("tail", CHECK_SEEN_OPEN_ENTER), Find("head", CHECK_SEEN_OPEN_ENTER));
        const std::set<pid_t> afterOpen = Difference(firstCall, tailOpen);
        const WitnessRecord* closeStart = Find("head", CHECK_SEEN_CLOSE_RETURN);
        const WitnessRecord* libraryGone = Find("tail", CHECK_SEEN_UNLOAD_ENTER);
        // Threads that ran on after the library was closed; a thread that was
        // only ending is gone at the second look, if the process lived that long.
        std::set<pid_t> outlived;
        // A thread counts as having outlived the library when it is in both looks. Without a
        // second look the first is compared with itself, so that every thread alive then counts.
        if (libraryGone != nullptr) {
            const WitnessRecord* settled = Find("tail", CHECK_SEEN_UNLOAD_SETTLED);
            const std::vector<pid_t> later =
                settled != nullptr ? settled->Threads("live") : libraryGone->Threads("live");
            for (const pid_t tid : libraryGone->Threads("live"))
                if (std::find(later.begin(), later.end(), tid) != later.end()) outlived.insert(tid);
        }
        const std::set<pid_t> stuck(run_.stuckThreads.begin(), run_.stuckThreads.end());

        for (const auto& [tid, seen] : run_.threads) {
            if (tid == run_.pid) continue;
            ThreadFinding thread;
            thread.tid = tid;
            thread.name = seen.name;
            thread.stuck = stuck.count(tid) != 0;
            thread.outlivedLibrary = outlived.count(tid) != 0;
            // Only a thread seen to end after the head had returned from Close gets a time; it is
            // counted from that moment.
            if (closeStart != nullptr && seen.goneNs > closeStart->ns)
                thread.endedAfterCloseNs = seen.goneNs - closeStart->ns;
            // The tests go from certain to likely, and the first that fits names the thread: the
            // core's own threads by id, then those that appeared during Load, during Open and
            // after it, and then the event threads.
            if (core.count(tid) != 0) {
                // The core's own; only worth naming when it is what the core waits for.
                if (!thread.stuck) continue;
                // Its watchdog lives as long as the core does.
                if (tid != ioThread && tid != headWorker) continue;
                // Only a packet for the plug-in puts the I/O thread in its code.
                thread.role = tid != ioThread ? "the head witness's worker thread"
                              : input_.options.packets.empty()
                                  ? "the core's I/O thread"
                                  : "the core's I/O thread (in an IOCTL_IPC call?)";
            } else if (inLoad.count(tid) != 0) {
                // Linux hands out rising thread ids until they wrap, so the highest new one is
                // taken for the youngest. Example: with 2001 and 2004 new during Load and a worker
                // asked for, 2004 is the worker and 2001 a thread started in Load.
                thread.role = load_.wantsWorker != 0 && tid == *inLoad.rbegin()
                                  ? "its worker thread (IOCTL_WORKER)"
                                  : "a thread it started in Load";
            } else if (inOpen.count(tid) != 0) {
                thread.role = "a thread it started in Open";
            } else if (afterOpen.count(tid) != 0 && load_.wantsReader != 0 &&
                       tid == *afterOpen.begin()) {
                // Here the lowest new id is taken, the oldest thread of the span. Later ones may
                // be event threads or threads that the plug-in started itself.
                thread.role = "its reader thread (Read)";
            } else if (threadsOfEvents_.count(tid) != 0) {
                thread.role = "an event thread in its Read (direct delivery)";
            } else {
                thread.role = "a thread it started";
            }
            // The roles of the worker and the reader begin with "its ", the others with "a " or
            // "the ". The wording is therefore part of the logic: a role renamed above changes
            // which threads are listed.
            const bool named = thread.role.rfind("its ", 0) == 0;
            // Threads that were gone before Close are of no interest beyond the
            // worker and the reader.
            if (!named && thread.endedAfterCloseNs < 0 && !thread.stuck) continue;
            findings_.threads.push_back(thread);
            // The core joins the worker and the reader and waits for its event
            // threads before it closes the library: those cannot outlive it.
            const bool joined = thread.role.rfind("its ", 0) == 0 ||
                                threadsOfEvents_.count(tid) != 0 || core.count(tid) != 0;
            if (joined) thread.outlivedLibrary = false;
            // A thread that is stuck while the core waits gets this failure and not the one below,
            // so it is reported once.
            if (thread.stuck && run_.gaveUp == RunOutcome::Wait::Threads) {
                findings_.failures.push_back(
                    thread.role + ", thread " + std::to_string(tid) + ", had not ended " +
                    Seconds(input_.options.closeWaitSeconds) + " after its Close" +
                    (joined ? ": the core waits for it without a time limit"
                            : ": nothing of a plug-in may run once its library is closed"));
            } else if (thread.outlivedLibrary) {
                findings_.failures.push_back(thread.role + ", thread " + std::to_string(tid) +
                                             ", still ran when the core closed its library");
            }
        }
    }

    // Every event it sends names it: queued ones reach the witnesses' Write.
    void CheckProviders() {
        // A set, so a sender that sent many events under a wrong identity makes one failure per
        // identity.
        std::set<uint64_t> foreign;
        for (const WitnessRecord& record : records_) {
            if (!record.Is("head", CHECK_SEEN_WRITE_ENTER)) continue;
            const uint64_t provider = record.Number("provider");
            // The core, both witnesses and the plug-in itself are the senders expected in this
            // run; another identity is put down to the plug-in.
            if (provider == DVRCORE_PROVIDER_ID || IsWitness(provider) ||
                provider == load_.systemID)
                continue;
            foreign.insert(provider);
        }
        for (const uint64_t provider : foreign) {
            findings_.failures.push_back("it sent events with providerID " + Hex(provider, 8) +
                                         ", not its own systemID " + Hex(load_.systemID, 8));
        }
    }

    // What the spy saw the plug-in send through its event entry: calls the core
    // answers with 1 and logs nothing about.
    void CheckEventEntryCalls() {
        // Keyed by the wording of the warning, so that equal cases add up: three packets of 8
        // bytes become one warning with the count 3, while one of 12 bytes makes its own.
        std::map<std::string, unsigned> shortPackets, late;
        // Keyed by payload address: several needless releases of the same address give one
        // warning.
        std::set<std::string> again, neverKept;
        for (const WitnessRecord& record : records_) {
            if (record.role != "spy") continue;
            if (record.what == CHECK_SEEN_SPY_SHORT_PACKET) {
                ++shortPackets[record.Field("null") == "1"
                                   ? std::string("with null data")
                                   : "of " + record.Field("length") +
                                         " bytes, shorter than its 16-byte header"];
            } else if (record.what == CHECK_SEEN_SPY_RELEASED_AGAIN) {
                again.insert(record.Field("data"));
            } else if (record.what == CHECK_SEEN_SPY_NEVER_KEPT) {
                neverKept.insert(record.Field("data"));
            } else if (record.what == CHECK_SEEN_SPY_LATE) {
                // Phases other than the two named here get the wording for calls made after Unload
                // returned.
                const std::string phase = record.Field("phase");
                ++late[phase == "destructor" ? "from a destructor of its library, while the core "
                                               "closed it"
                       : phase == "closed"   ? "after the core had closed its library"
                                             : "after its Unload returned"];
            }
        }
        for (const auto& [what, count] : shortPackets)
            findings_.warnings.push_back(
                "it sent " + std::to_string(count) + " packet(s) for the parent " + what +
                ", which the core refuses: the guide's rule is that result 1 answers \"a packet "
                "for "
                "the parent with null data or shorter than its 16-byte header\"");
        for (const std::string& data : again)
            findings_.warnings.push_back(
                "it gave back the payload at " + data +
                " a second time (the core answered 1): the guide's rule is \"You then hold it, "
                "and must give it back exactly once\"");
        for (const std::string& data : neverKept)
            findings_.warnings.push_back(
                "it gave back a payload at " + data +
                " that it never kept (the core answered 1): the guide's rule is \"Set keep to a "
                "non-zero value in the Write result or in the IOCTL_UPDATE_CONFIG result ... You "
                "then hold it\", and a release of a payload you do not hold is refused");
        for (const auto& [when, count] : late)
            findings_.warnings.push_back(
                "it called its event entry " + std::to_string(count) + " time(s) " + when +
                ": the guide's rule is \"Unload | once, after Close and after your worker and "
                "reader threads ended\": nothing of yours calls the core after it");
    }

    // The header and the body are read only from a packet that was well formed; otherwise the text
    // gives the size and the problem.
    void DescribePackets() {
        for (const parent_packets::Received& packet : run_.packets) {
            findings_.packets.push_back(
                packet.wellFormed ? parent_packets::DescribeHeader(packet.header) + ": " +
                                        parent_packets::DescribeBody(packet.Body())
                                  : "a message of " + std::to_string(packet.bytes.size()) +
                                        " bytes that is no packet (" + packet.problem + ")");
        }
    }

    // One Write of an event that the head sent: type and flags identify the plan entry, ns is the
    // length of the call.
    struct HeadWrite {
        uint64_t type;
        uint64_t flags;
        int64_t ns;
    };

    const CheckInput& input_;
    const RunOutcome& run_;
    const _LoadParmsOut& load_;
    Findings& findings_;
    // Initialised from run_, so it has to be declared after it: members are built in the order of
    // their declaration.
    std::vector<WitnessRecord> records_;
    // These point into records_ of the same object, so a copied RunView would still refer to the
    // original's records.
    std::vector<const WitnessRecord*> main_; // records of the core's main thread
    std::vector<HeadWrite> writesOfHead_;    // the plug-in's Writes of the head's events
    // Filled by SummariseEvents and read by FindThreads; before that it is empty.
    std::set<pid_t> threadsOfEvents_;
};

// Without a whole answer from the child the other fields are still at their defaults and would say
// nothing true, so the check ends after that one failure.
void CheckDryRun(const DryRun& dry, Findings& findings) {
    if (!dry.finished) {
        if (dry.timedOut)
            findings.failures.push_back("opening the library and calling its Load did not return "
                                        "within " +
                                        std::to_string(kDryRunSeconds) +
                                        " s in the checker's dry run");
        else
            findings.failures.push_back("the library crashed the checker's dry run (signal " +
                                        std::to_string(dry.signal) +
                                        ") while it was opened or in Load");
        return;
    }
    if (dry.threadsLeft > 0)
        findings.failures.push_back(
            "Load left " + std::to_string(dry.threadsLeft) +
            " thread(s) running: a Load the core may refuse must leave nothing running (start "
            "threads in Open, or ask for a worker thread)");
    // The texts were written for this sentence: each begins with "an event", and the opening words
    // are added here.
    for (const std::string& bad : dry.badEvents)
        findings.failures.push_back("during Load it sent " + bad);
}

// Judges what Load reported in the dry run. Without a call the result holds defaults, and an
// identity of 0 would look like a wrong slot.
void CheckLoadResult(const DryRun& dry, Findings& findings) {
    if (!dry.loadCalled) return;
    const _LoadParmsOut& load = dry.out;
    // The slot sits in bits 16 to 27 of the identity: 0x470000 gives 0x47, which is slot 71.
    const unsigned slot = DVRCORE_SLOT_INDEX(load.systemID);
    // Tested only for a listed plug-in; one that the core refused already has that refusal as its
    // failure.
    if (findings.listed && (slot == 0 || slot == 255))
        findings.failures.push_back(
            "its slot index is " + std::to_string(slot) + " (bits 16 to 27 of systemID " +
            Hex(load.systemID, 8) + "): give it a slot of its own, 1 to 254" +
            (slot == 0 ? " (slot 0 is the core's)" : " (slot 255 has no log threshold)"));
    if (load.systemID == DVRCORE_FIRST_PLUGIN_ID)
        findings.warnings.push_back("identity 0x60000 is special: it stands first in the core's "
                                    "list, before every other plug-in");
    if (load.systemID == DVRCORE_RESIDENT_PLUGIN_ID)
        findings.warnings.push_back("identity 0x470000 is special: its library is never "
                                    "unmapped after Unload");
    if (load.wantsWorker != 0 && !dry.Exports("IOCTL"))
        findings.warnings.push_back("it asks for a worker thread but exports no IOCTL: the core "
                                    "starts none");
    if (load.wantsReader != 0 && !dry.Exports("Read"))
        findings.warnings.push_back("it asks for a reader thread and direct delivery but exports "
                                    "no Read: the core starts no thread and delivers nothing");
    if (load.wantsWrite != 0 && !dry.Exports("Write"))
        findings.warnings.push_back("it asks for queued delivery but exports no Write: the core "
                                    "delivers nothing");
    // A path counts when it is both asked for and exported, so a mask served only by a missing
    // entry counts as unreachable too.
    const bool write = load.wantsWrite != 0 && dry.Exports("Write");
    const bool read = load.wantsReader != 0 && dry.Exports("Read");
    for (int k = 0; k < DVRCORE_SUBSCRIPTION_CLASSES; ++k) {
        if (load.subscriptionMasks[k] != 0 && !write && !read && k != 5)
            findings.warnings.push_back("its mask of " + ClassName(k) +
                                        " is not 0, but no event reaches it: it asks for neither "
                                        "Write nor Read delivery");
    }
}

// An identity carries its slot in bits 16 to 27, a packet target in bits 20
// to 31: a value built with the other shift shows the slot in the wrong place.
void CheckSlotShifts(const DryRun& dry, const RunOutcome* run, Findings& findings) {
    // Looks for both mistakes: an identity built with the shift of a target and a target built
    // with the shift of an identity. The first needs the dry run alone, the second the packets of
    // the real run.
    if (!dry.loadCalled) return;
    const uint64_t id = dry.out.systemID;
    const unsigned slot = DVRCORE_SLOT_INDEX(id);
    const uint64_t shifted = id >> 20;
    static const char* const kRule =
        ": the guide's rule is \"an identity (slot in bits 16 to 27) and a packet target (slot "
        "in bits 20 to 31)\"; build them with DVRCORE_IDENTITY and DVRCORE_TARGET_OF";
    // Example: slot 18 is 0x12. Shifted by 20 it gives 0x01200000, which read as an identity is
    // slot 0x120, or 288. The low 20 bits are 0 and the value above them is 18, a possible slot,
    // so the warning names 18 as the likely intention.
    if (id <= UINT32_MAX && (id & 0xFFFFF) == 0 && shifted >= 1 && shifted <= 254)
        findings.warnings.push_back("its systemID " + Hex(id, 8) + " is slot " +
                                    std::to_string(slot) +
                                    ", but looks built with a packet "
                                    "target's shift (slot " +
                                    std::to_string(shifted) + " in bits 20 to 31)" + kRule);
    // With slot 0 the comparison below would match any target whose bits 16 to 27 are 0, so it is
    // left out.
    if (run == nullptr || slot == 0) return;
    std::set<uint32_t> targets;
    for (const parent_packets::Received& packet : run->packets) {
        const uint32_t target = packet.header.target;
        // Example: slot 18 shifted by 16 gives target 0x00120000. As a target it names slot 1, but
        // bits 16 to 27 hold 18, the plug-in's own slot. The insertion stands last in the
        // condition, so only targets that fit are remembered and each is reported once.
        if (!packet.wellFormed || DVRCORE_TARGET_SLOT(target) == slot ||
            ((target >> 16) & 0xFFF) != slot || !targets.insert(target).second)
            continue;
        findings.warnings.push_back(
            "it sent the parent packets with target " + Hex(target, 8) + ", which names slot " +
            std::to_string(DVRCORE_TARGET_SLOT(target)) + ", not its slot " + std::to_string(slot) +
            ": it looks built with the identity's shift (slot in bits 16 "
            "to 27)" +
            kRule);
    }
}

// The library function gives the name without its prefix, "SEGV" for 11, and null for a number it
// does not know.
std::string SignalName(int signal) {
    const char* name = sigabbrev_np(signal);
    return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

// Several lines that say the same thing once, with a count.
std::vector<std::string> Counted(const std::vector<std::string>& lines) {
    // Keeps the order of first appearance: a, b, a becomes "a (2 times)", b. The count is looked
    // up before the suffix is added, since the unchanged line is the key.
    std::vector<std::string> out;
    std::map<std::string, unsigned> counts;
    for (const std::string& line : lines)
        if (counts[line]++ == 0) out.push_back(line);
    for (std::string& line : out)
        if (counts[line] > 1) line += " (" + std::to_string(counts[line]) + " times)";
    return out;
}

// Describes how the core ended and adds the failures that follow from it. It reads crashedIn,
// crashCandidates and threads, so RunView must have run before.
void CheckRunEnd(const CheckInput& input, Findings& findings) {
    const RunOutcome& run = *input.run;
    const std::string wait = Seconds(input.options.closeWaitSeconds);
    // When the checker gave up, it killed the core itself. Those cases return before the part on
    // signals and exit codes, which would otherwise present the checker's kill as a crash.
    switch (run.gaveUp) {
    case RunOutcome::Wait::Start:
        findings.coreEnd = "killed by the checker: it did not finish starting";
        findings.failures.push_back("the core did not finish starting: a Load or an Open that "
                                    "does not return?");
        return;
    case RunOutcome::Wait::Drain:
        findings.coreEnd = "killed by the checker: it did not get to closing the plug-ins";
        findings.failures.push_back("the core did not get to closing the plug-ins after the stop: "
                                    "a Write or IOCTL_UPDATE_CONFIG that does not return?");
        return;
    case RunOutcome::Wait::Close:
        findings.coreEnd = "killed by the checker: the plug-in's Close did not return";
        findings.failures.push_back("its Close did not return within " + wait);
        return;
    case RunOutcome::Wait::Threads: {
        findings.coreEnd =
            "killed by the checker: it was still unloading " + wait + " after the plug-in's Close";
        // FindThreads has already added a failure for a stuck thread that it listed. The general
        // one is for the case where no such thread can be named, for example when only a thread of
        // the core's own was left out of the list.
        const bool named = std::any_of(findings.threads.begin(), findings.threads.end(),
                                       [](const ThreadFinding& t) { return t.stuck; });
        if (!named)
            findings.failures.push_back("the core had not finished unloading " + wait +
                                        " after its Close");
        return;
    }
    case RunOutcome::Wait::Nothing:
        break;
    }
    // The core's own report of the crash, when it wrote one.
    const std::string backtrace =
        run.exited ? std::string() : QuoteCrashReport(CrashReportLines(run.errors));
    // Three endings remain: a signal with a known place in the plug-in, a signal without one, and
    // an ordinary exit.
    if (!run.exited && !findings.crashedIn.empty()) {
        findings.coreEnd = "ended by signal " + std::to_string(run.signal) + " (" +
                           SignalName(run.signal) + ") in the plug-in's " + findings.crashedIn;
        findings.failures.push_back("it crashed in its " + findings.crashedIn + " (signal " +
                                    std::to_string(run.signal) + ", " + SignalName(run.signal) +
                                    "): every entry must return" + backtrace);
    } else if (!run.exited) {
        findings.coreEnd = "ended by signal " + std::to_string(run.signal);
        std::string within;
        // Joins the possible places into one phrase, such as " while it was in its Read on an
        // event thread, its IOCTL_WORKER on its worker thread"; it stays empty when no call was
        // open.
        for (const std::string& call : findings.crashCandidates)
            within += (within.empty() ? " while it was in its " : ", its ") + call;
        findings.failures.push_back("the core ended by signal " + std::to_string(run.signal) +
                                    " (a crash in the plug-in?)" + within + backtrace);
    } else {
        findings.coreEnd = "exited with status " + std::to_string(run.exitStatus);
        if (run.exitStatus != 0)
            findings.failures.push_back("the core exited with status " +
                                        std::to_string(run.exitStatus));
    }
}

} // namespace

// The order of the steps is also the order of the failures, except for a refusal, which is moved
// to the front. The caller may leave input.run null and then gets the findings of the dry run and
// of the file name alone.
Findings Analyse(const CheckInput& input) {
    Findings findings;
    findings.pluginFile = input.pluginFile;
    findings.consoleName = ConsoleName(input.pluginFile);
    const DryRun& dry = input.dryRun;
    CheckDryRun(dry, findings);

    const std::string& file = input.pluginFile;
    // The length is tested first, because size() - 3 would wrap around for a shorter name.
    const bool soName = file.size() >= 3 && file.compare(file.size() - 3, 3, ".so") == 0;
    if (!soName)
        findings.failures.push_back("the core loads only files whose names end in .so: it would "
                                    "never load " +
                                    file);
    if (input.run == nullptr) return findings;

    findings.spied = input.run->spied;
    RunView(input, findings).Analyse();
    findings.coreErrors = input.run->errors;
    if (!findings.refusal.empty()) {
        // Put before the failures found so far, as the core's own reason explains much of what
        // follows, such as calls that were not made.
        findings.failures.insert(findings.failures.begin(),
                                 "the core refuses it: \"" + findings.refusal + "\"");
    } else if (findings.started && !findings.listed && soName) {
        findings.failures.push_back("the core did not load it");
    }
    CheckLoadResult(dry, findings);
    CheckSlotShifts(dry, input.run, findings);
    if (!findings.leaks.empty())
        findings.failures.push_back("it kept " + std::to_string(findings.leaks.size()) +
                                    " payload(s) and never gave them back with EVENT_RELEASE");
    if (findings.listed && findings.row.openCode != 0)
        findings.warnings.push_back("its Open returned " + std::to_string(findings.row.openCode) +
                                    ": the core records it as OpenCode and goes on");
    // Built from the lines as they were read and counted afterwards. Taken from coreLines after
    // the step below, a repeated line would already carry its count inside the text.
    std::vector<std::string> reported;
    for (const std::string& line : findings.coreLines)
        if (Contains(line, " returned ") || Contains(line, "could not be started"))
            reported.push_back("the core reported: " + line);
    for (const std::string& line : Counted(reported)) findings.warnings.push_back(line);
    findings.coreLines = Counted(findings.coreLines);
    // Comes last, so the way the core ended closes the list of failures.
    CheckRunEnd(input, findings);
    return findings;
}

} // namespace check_plugin
