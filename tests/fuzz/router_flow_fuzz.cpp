// Fuzzes the router under a scripted sequence with real threads: the main loop
// runs on a thread of its own while the script makes direct deliveries whose
// Read (on the core's event threads) answers with a series of events for its
// request, each held back by flow control until the previous one is released;
// two sinks take the queued events through Write, keep them, or release them
// during their own delivery (twice); the script cancels requests, releases kept
// payloads, sends long streams (past the 766 continuing events allowed), turns
// throttling on and off, and stops the core while senders wait.
//
// Oracles, from the router's rules:
// - flow control: when a sink is given answer i+1 of a request, answer i is no
//   longer held by anyone (the core, a sink that kept it);
// - an answer sent after its request's cancel returned, or after the stop, is
//   refused; a sender waiting at the stop gives up (nothing hangs, even with
//   payloads never released);
// - every accepted answer reaches both sinks exactly once, in order; no refused
//   one arrives; a release during delivery answers 0, the second one 1;
// - the stream gate: a stream start, then 766 continuing events accepted, the
//   767th refused with 4, then 3 until the next start; 5 while throttled;
// - at the end no holder entry, no thread record, no event thread, no queued
//   event, no leak.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fuzz_core.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "router flow: %s\n", what);
    std::abort();
}

constexpr uint64_t ReaderID = 0x00030000;
constexpr uint64_t SinkIDs[2] = {0x00040000, 0x00050000};
constexpr uint64_t SourceID = 0x00060000; // streams; not a plug-in
constexpr int MaxAnswers = 6;

using Clock = std::chrono::steady_clock;

// What a delivery's Read does, and what the sinks do with its answers.
struct Request {
    int answers = 0;
    uint8_t nullPayloads = 0;  // bit i: answer i carries no payload
    uint8_t sinkModes[2] = {}; // 0 nothing, 1 keep, 2 release during Write, 3 keep and release
};

struct Answer {
    uint64_t request;
    int index;
    bool operator<(const Answer& o) const {
        return request != o.request ? request < o.request : index < o.index;
    }
};

std::mutex mutex; // guards everything below
std::atomic<uint64_t> sequence{0};
std::map<uint64_t, Request> requests;
std::map<uint64_t, int> readsToCome;      // deliveries whose Read has not returned yet
std::map<uint64_t, uint64_t> cancelledAt; // request -> sequence when its cancel returned
uint64_t stoppedAt = UINT64_MAX;
std::map<Answer, int32_t> results;                      // what each answer was told
std::map<Answer, uint64_t> startedAt;                   // sequence when its send began
std::vector<Answer> delivered[2];                       // per sink, in delivery order
std::multimap<void*, std::pair<uint64_t, Answer>> kept; // address -> (sink, answer)
uint64_t streamDelivered[2] = {};
uint64_t streamAccepted = 0;
std::string failure; // set on a thread other than the harness's

void Note(const char* what) {
    std::lock_guard<std::mutex> lock(mutex);
    if (failure.empty()) failure = what;
}

bool ReadAnswer(const void* data, int32_t length, Answer* answer) {
    if (data == nullptr || length != 16) return false;
    std::memcpy(&answer->request, data, 8);
    uint64_t index;
    std::memcpy(&index, static_cast<const char*>(data) + 8, 8);
    answer->index = static_cast<int>(index);
    return true;
}

int32_t Send(uint64_t provider, uint64_t request, uint64_t type, uint64_t flags, uint8_t start,
             void* data, int32_t length) {
    _EventParmsIn event{};
    event.size = sizeof event;
    event.version = 1;
    event.providerID = provider;
    event.requestID = request;
    event.eventType = type;
    event.flags = flags;
    event.streamStart = start;
    event.data = data;
    event.length = length;
    _EventParmsOut out{12, 1, 0};
    CoreEventEntry(&event, &out);
    return out.result;
}

int32_t Release(void* data, uint64_t holder) {
    return Send(holder, 0, EVENT_RELEASE, 0, 0, data, 0);
}

// The Read of the reader, on an event thread: the answers for its request.
int32_t ReaderRead(void* inRecord, void*) {
    const auto* in = static_cast<const _ReadParmsIn*>(inRecord);
    const uint64_t request = in->requestID;
    Request plan;
    {
        std::lock_guard<std::mutex> lock(mutex);
        plan = requests[request];
    }
    for (int i = 0; i < plan.answers; ++i) {
        uint64_t payload[2] = {request, static_cast<uint64_t>(i)};
        const bool none = (plan.nullPayloads >> i) & 1;
        const Answer answer{request, i};
        {
            std::lock_guard<std::mutex> lock(mutex);
            startedAt[answer] = ++sequence;
        }
        const int32_t result =
            Send(ReaderID, request, EVENT_CLASS_1, 0, 0, none ? nullptr : payload, none ? 0 : 16);
        std::lock_guard<std::mutex> lock(mutex);
        results[answer] = result;
        if (result != EVENT_RESULT_OK && result != EVENT_RESULT_REFUSED)
            failure = "an answer neither accepted nor refused";
    }
    std::lock_guard<std::mutex> lock(mutex);
    --readsToCome[request];
    return 0;
}

template <int S> int32_t SinkWrite(void* inRecord, void* outRecord) {
    const auto* in = static_cast<const _WriteParmsIn*>(inRecord);
    auto* out = static_cast<_WriteParmsOut*>(outRecord);
    if (in->providerID == SourceID) {
        std::lock_guard<std::mutex> lock(mutex);
        ++streamDelivered[S];
        return 0;
    }
    Answer answer{in->requestID, 0};
    if (in->providerID != ReaderID) return 0;
    const bool withPayload = ReadAnswer(in->data, in->length, &answer);
    if (!withPayload) {
        // An answer without payload: its index is not in it; counted by request.
        answer.index = -1;
    }
    uint8_t mode;
    {
        std::lock_guard<std::mutex> lock(mutex);
        mode = requests[answer.request].sinkModes[S];
        delivered[S].push_back(answer);
        if (withPayload) {
            // Flow control: every earlier payload of this delivery has been
            // given back by everyone, the sinks that kept it included.
            for (const auto& [address, who] : kept) {
                if (who.second.request == answer.request && who.second.index < answer.index)
                    failure = "an answer was admitted while an earlier one was still kept";
            }
        }
    }
    if (withPayload && (mode == 2 || mode == 3)) {
        // A release during its own delivery: once accepted, twice refused.
        if (Release(in->data, SinkIDs[S]) != EVENT_RESULT_OK)
            Note("a release during delivery was refused");
        if (Release(in->data, SinkIDs[S]) != 1)
            Note("a second release during delivery was accepted");
    }
    if (withPayload && (mode == 1 || mode == 3)) {
        out->keep = 1;
        std::lock_guard<std::mutex> lock(mutex);
        if (mode == 1) kept.emplace(in->data, std::make_pair(SinkIDs[S], answer));
    }
    return 0;
}

FuzzCore& PreparedCore() {
    static FuzzCore& core = []() -> FuzzCore& {
        FuzzCore& c = TheFuzzCore();
        PLUGININFO reader;
        reader.Filename = "reader.so";
        reader.loadResult.systemID = ReaderID;
        reader.loadResult.wantsReader = 1;
        reader.Read = ReaderRead;
        for (uint64_t& mask : reader.loadResult.subscriptionMasks) mask = ~uint64_t{0};
        c.plugins.push_back(std::move(reader));
        const DvrcorePluginEntry writes[2] = {SinkWrite<0>, SinkWrite<1>};
        for (int s = 0; s < 2; ++s) {
            PLUGININFO sink;
            sink.Filename = "sink" + std::to_string(s) + ".so";
            sink.loadResult.systemID = SinkIDs[s];
            sink.loadResult.wantsWrite = 1;
            sink.Write = writes[s];
            for (uint64_t& mask : sink.loadResult.subscriptionMasks) mask = ~uint64_t{0};
            c.plugins.push_back(std::move(sink));
        }
        return c;
    }();
    return core;
}

// Releases what the sinks kept: all of it, or one.
void ReleaseKept(bool all) {
    std::vector<std::pair<void*, std::pair<uint64_t, Answer>>> taken;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (kept.empty()) return;
        if (all) {
            taken.assign(kept.begin(), kept.end());
            kept.clear();
        } else {
            taken.push_back(*kept.begin());
            kept.erase(kept.begin());
        }
        // Forgotten before the release: a sender may be admitted at once.
    }
    for (auto& [address, who] : taken) {
        if (Release(address, who.first) != EVENT_RESULT_OK)
            Note("a release of a kept payload was refused");
    }
}

size_t EventThreads(FuzzCore& core) {
    std::lock_guard<std::mutex> lock(core.routerTables.mutex);
    return core.routerTables.eventThreadsRunning;
}

// The stream gate: a start, then `count` continuing events.
void Stream(FuzzCore& core, int count, bool throttled, bool stopped) {
    int expectedRun = 0;
    bool running = false;
    for (int i = 0; i <= count; ++i) {
        const uint8_t start = i == 0 ? 1 : 0;
        int32_t expected;
        if (stopped) {
            expected = EVENT_RESULT_REFUSED;
        } else if (start) {
            running = !throttled;
            expectedRun = 0;
            expected = throttled ? EVENT_RESULT_THROTTLED : EVENT_RESULT_OK;
        } else if (!running) {
            expected = EVENT_RESULT_STREAM_NOT_STARTED;
        } else if (expectedRun >= 766) {
            running = false;
            expected = EVENT_RESULT_STREAM_TOO_LONG;
        } else {
            ++expectedRun;
            expected = EVENT_RESULT_OK;
        }
        const int32_t got = Send(SourceID, 0, EVENT_CLASS_0, EVENT_FLAG_STREAM, start, nullptr, 0);
        if (got != expected) {
            std::fprintf(stderr, "stream event %d answered %d, expected %d\n", i, got, expected);
            Fail("the stream gate differs from the model");
        }
        if (got == EVENT_RESULT_OK) {
            std::lock_guard<std::mutex> lock(mutex);
            ++streamAccepted;
        }
    }
    (void)core;
}

// Whether a request's delivery is over: its Read returned, and every answer it
// got accepted has reached both sinks and is kept by neither. Under `mutex`.
bool DeliveryOver(uint64_t id) {
    if (readsToCome[id] != 0) return false;
    size_t accepted = 0;
    for (const auto& [answer, result] : results)
        accepted += answer.request == id && result == EVENT_RESULT_OK;
    for (int s = 0; s < 2; ++s) {
        if (static_cast<size_t>(std::count_if(delivered[s].begin(), delivered[s].end(),
                                              [id](const Answer& a) { return a.request == id; })) !=
            accepted)
            return false;
    }
    for (const auto& [address, who] : kept) {
        if (who.second.request == id) return false;
    }
    return true;
}

// Checks a delivery that is over against the rules, then forgets it. Under `mutex`.
void Judge(uint64_t id) {
    const Request& plan = requests[id];
    const auto cancel = cancelledAt.find(id);
    std::vector<int> want;
    for (int i = 0; i < plan.answers; ++i) {
        const auto found = results.find(Answer{id, i});
        if (found == results.end()) Fail("an answer never came back from the router");
        const uint64_t began = startedAt[Answer{id, i}];
        const bool mustRefuse =
            (cancel != cancelledAt.end() && began > cancel->second) || began > stoppedAt;
        if (mustRefuse && found->second != EVENT_RESULT_REFUSED)
            Fail("an answer after its cancel or the stop was accepted");
        const bool mayRefuse = cancel != cancelledAt.end() || stoppedAt != UINT64_MAX;
        if (!mayRefuse && found->second != EVENT_RESULT_OK)
            Fail("an answer was refused with no cancel and no stop");
        if (found->second == EVENT_RESULT_OK) want.push_back((plan.nullPayloads >> i) & 1 ? -1 : i);
        results.erase(found);
        startedAt.erase(Answer{id, i});
    }
    // Every accepted answer at both sinks, once, in order; no refused one.
    for (int s = 0; s < 2; ++s) {
        std::vector<int> got;
        for (const Answer& a : delivered[s]) {
            if (a.request == id) got.push_back(a.index);
        }
        if (got != want) Fail("a sink got other answers than were accepted, or out of order");
        delivered[s].erase(std::remove_if(delivered[s].begin(), delivered[s].end(),
                                          [id](const Answer& a) { return a.request == id; }),
                           delivered[s].end());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzCore& core = PreparedCore();
    FuzzInput input(data, size);
    {
        std::lock_guard<std::mutex> lock(mutex);
        requests.clear(), readsToCome.clear(), cancelledAt.clear(), results.clear(),
            startedAt.clear();
        kept.clear(), failure.clear();
        delivered[0].clear(), delivered[1].clear();
        streamDelivered[0] = streamDelivered[1] = streamAccepted = 0;
        stoppedAt = UINT64_MAX;
    }
    core.stopRequested = false;
    core.throttlingActive = false;
    std::thread mainLoop([&core] { core.RunMainLoop(); });

    uint64_t nextRequest = 1;
    std::vector<uint64_t> made;
    bool stopped = false;
    for (int step = 0; step < 40 && !input.Empty(); ++step) {
        const uint8_t op = input.Byte();
        switch (op % 8) {
        case 0:
        case 1: {
            // A direct delivery: a new request, or again one made before.
            uint64_t id = nextRequest;
            if ((op & 0x80) && !made.empty()) id = made[input.Byte() % made.size()];
            Request plan;
            plan.answers = input.Byte() % (MaxAnswers + 1);
            plan.nullPayloads = input.Byte() & (op & 0x40 ? 0x3f : 0);
            plan.sinkModes[0] = input.Byte() % 4;
            plan.sinkModes[1] = input.Byte() % 4;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // One delivery per request at a time: a request is delivered
                // again only once its earlier answers are over.
                if (requests.count(id) != 0) {
                    if (!DeliveryOver(id)) break;
                    Judge(id);
                }
                requests[id] = plan;
                ++readsToCome[id];
                cancelledAt.erase(id); // a new delivery clears the cancel
            }
            if (id == nextRequest) made.push_back(nextRequest++);
            uint64_t body = id;
            if (Send(0, id, EVENT_CLASS_1, 0, 0, &body, sizeof body) != EVENT_RESULT_OK)
                Fail("a direct delivery was not answered 0");
            break;
        }
        case 2:
            if (!made.empty()) {
                const uint64_t id = made[input.Byte() % made.size()];
                if (Send(0, id, EVENT_CANCEL, 0, 0, nullptr, 0) != EVENT_RESULT_OK)
                    Fail("a cancel was not answered 0");
                std::lock_guard<std::mutex> lock(mutex);
                cancelledAt[id] = ++sequence;
            }
            break;
        case 3:
            ReleaseKept((op & 0x10) != 0);
            break;
        case 4:
            std::this_thread::sleep_for(std::chrono::microseconds(50 * (op >> 4)));
            break;
        case 5: {
            const int count = op & 0x80 ? 760 + input.Byte() % 16 : input.Byte() * 4;
            Stream(core, count, core.throttlingActive, stopped);
            break;
        }
        case 6:
            core.throttlingActive = !core.throttlingActive;
            break;
        default:
            if (!stopped && (op & 0x80)) {
                // Counted once the stop is in force: an answer begun later must
                // be refused.
                core.RequestStop();
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    stoppedAt = ++sequence;
                }
                stopped = true;
            }
            break;
        }
    }

    // The end: without a stop, releases until every event thread is done; with
    // one, the waiting senders must give up on their own.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (EventThreads(core) != 0) {
        if (!stopped) ReleaseKept(true);
        if (Clock::now() > deadline) Fail("event threads never finished");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    core.WaitForEventThreads();
    core.RequestStop();
    if (!stopped) {
        std::lock_guard<std::mutex> lock(mutex);
        stoppedAt = ++sequence;
    }
    mainLoop.join();
    ReleaseKept(true);

    std::lock_guard<std::mutex> lock(mutex);
    if (!failure.empty()) Fail(failure.c_str());
    for (const auto& [id, plan] : requests) {
        if (!DeliveryOver(id)) Fail("a delivery was not over at the end");
        Judge(id);
    }
    for (int s = 0; s < 2; ++s) {
        if (!delivered[s].empty()) Fail("a sink got answers of no delivery");
    }
    if (streamDelivered[0] != streamAccepted || streamDelivered[1] != streamAccepted)
        Fail("accepted stream events did not all reach both sinks");
    if (!kept.empty()) Fail("kept payloads left");
    {
        std::lock_guard<std::mutex> holders(core.payloadHolders.mutex);
        if (!core.payloadHolders.holders.empty()) Fail("payload holders left after every release");
    }
    {
        std::lock_guard<std::mutex> tables(core.routerTables.mutex);
        if (!core.routerTables.threadRecords.empty()) Fail("thread records left");
        core.routerTables.cancelledRequests.clear();
    }
    {
        std::lock_guard<std::mutex> queue(core.queue.queueLock);
        if (!core.queue.empty()) Fail("queued events left after the main loop ended");
    }
    core.streamTable.DropAll();
    core.stopRequested = false;
    core.throttlingActive = false;
    return 0;
}
