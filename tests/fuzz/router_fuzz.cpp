// Fuzzes the event router with arbitrary 224-byte records from a test plug-in
// list. The records come from the input as they are, except their pointers: a
// record's data is replaced by a buffer of the harness (or null) whose size its
// length cannot exceed, so that no input makes the core read or free memory the
// contract does not give it. Releases name payload copies the test plug-ins kept,
// or buffers the harness entered in the holder map itself; packets for the parent
// are malloc'd and become the core's. Now and then the queue is drained through
// the real main loop into the plug-ins' Write and IOCTL entries, and every input
// ends with all payloads released, every accepted parent packet received by the
// parent end, and the holder map, queue and event threads empty. Results of
// stream events are checked against a model of the stream gate.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fuzz_core.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "router: %s\n", what);
    std::abort();
}

constexpr int32_t kMaxPayload = 2048;
constexpr int kPluginCount = 4;
constexpr uint64_t kPluginIDs[kPluginCount] = {0x00010000, 0x00020000, 0x10020000, 0x00FF0000};

// Masks a plug-in may report for one class, chosen per input.
constexpr uint64_t kMaskChoices[8] = {
    0, ~uint64_t{0}, 0x2, 0x2 | (1ull << 25), 1ull << 23, 0xFFFFFF, 0x10 | 1ull << 25, 0xFF00FF};

// What the test plug-ins do, set per record by the input.
struct Behaviour {
    bool keep = false;  // keep payloads of Write and IOCTL_UPDATE_CONFIG
    bool reply = false; // Read answers with one event for its request
} behaviour;

// Payload copies the test plug-ins kept: address -> holders (one entry per keep).
std::mutex keptMutex;
std::multimap<void*, uint64_t> kept;

volatile uint8_t touched;
void Touch(const void* data, int32_t length) {
    // Every byte is read, so AddressSanitizer sees a copy shorter than its length.
    uint8_t sum = 0;
    for (int32_t i = 0; i < length; ++i) sum ^= static_cast<const uint8_t*>(data)[i];
    touched = sum;
}

void CheckPayload(const void* data, int32_t length, const char* what) {
    if ((data == nullptr) != (length == 0) || length < 0) Fail(what);
    Touch(data, length);
}

template <int I> int32_t TestRead(void* inRecord, void* outRecord) {
    const auto* in = static_cast<const _ReadParmsIn*>(inRecord);
    const auto* out = static_cast<const _ReadParmsOut*>(outRecord);
    if (in->size != 40 || in->version != 1 || in->mode != DVRCORE_READ_MODE || in->reserved0 != 0 ||
        out->size != 32 || out->version != 1)
        Fail("Read record malformed");
    CheckPayload(in->data, in->length, "Read payload and length disagree");
    if (behaviour.reply) {
        // Data for the request, from the event thread delivering it.
        char reply[8] = "reply";
        _EventParmsIn event{};
        event.size = sizeof event;
        event.version = 1;
        event.length = sizeof reply;
        event.data = reply;
        event.providerID = kPluginIDs[I];
        event.requestID = in->requestID;
        event.eventType = EVENT_CLASS_1;
        _EventParmsOut result{12, 1, 0};
        CoreEventEntry(&event, &result);
        if (result.result != EVENT_RESULT_OK && result.result != EVENT_RESULT_REFUSED)
            Fail("reply of an event thread answered neither 0 nor 1");
    }
    return 0;
}

void Keep(void* data, uint64_t holder, uint32_t* keep) {
    if (!behaviour.keep || data == nullptr) return;
    std::lock_guard<std::mutex> lock(keptMutex);
    kept.emplace(data, holder);
    *keep = 1;
}

template <int I> int32_t TestWrite(void* inRecord, void* outRecord) {
    const auto* in = static_cast<const _WriteParmsIn*>(inRecord);
    auto* out = static_cast<_WriteParmsOut*>(outRecord);
    if (in->size != 232 || in->version != 1 || in->mode != DVRCORE_WRITE_MODE ||
        in->reserved0 != 0 || out->size != 32 || out->version != 1 || out->keep != 0)
        Fail("Write record malformed");
    CheckPayload(in->data, in->length, "Write payload and length disagree");
    Keep(in->data, kPluginIDs[I], &out->keep);
    if (in->specific0[0] & 1) out->error = 9; // a failing Write is logged, not fatal
    return 0;
}

template <int I> int32_t TestIoctl(void* inRecord, void* outRecord) {
    const auto* in = static_cast<const _IoctlParmsIn*>(inRecord);
    auto* out = static_cast<_IoctlParmsOut*>(outRecord);
    if (in->size != 40 || in->version != 1 || in->code != IOCTL_UPDATE_CONFIG ||
        in->request.size != 24 || out->size != 28 || out->code != IOCTL_UPDATE_CONFIG ||
        out->keep != 0)
        Fail("IOCTL_UPDATE_CONFIG record malformed");
    CheckPayload(in->request.data, in->request.length, "configuration payload and length disagree");
    Keep(in->request.data, kPluginIDs[I], &out->keep);
    return 0;
}

template <int... I> void AddPlugins(FuzzCore& core, std::integer_sequence<int, I...>) {
    constexpr DvrcorePluginEntry reads[] = {&TestRead<I>...};
    constexpr DvrcorePluginEntry writes[] = {&TestWrite<I>...};
    constexpr DvrcorePluginEntry ioctls[] = {&TestIoctl<I>...};
    for (int i = 0; i < kPluginCount; ++i) {
        PLUGININFO plugin;
        plugin.Filename = "fuzz" + std::to_string(i) + ".so";
        plugin.loadResult.systemID = kPluginIDs[i];
        plugin.loadResult.wantsReader = i != 2;
        plugin.loadResult.wantsWrite = i != 3;
        plugin.Read = reads[i];
        plugin.Write = i == 1 ? nullptr : writes[i]; // wantsWrite without a Write entry
        plugin.IOCTL = ioctls[i];
        core.plugins.push_back(std::move(plugin));
    }
}

// The parent end of the link and what it must receive.
int parentEnd = -1;
std::vector<std::string> expectedPackets;

void OpenParentLink(FuzzCore& core) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
        Fail("socketpair");
    parentEnd = pair[0];
    core.parentSocket.assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0), pair[1]);
}

void CloseParentLink(FuzzCore& core) {
    boost::system::error_code ignored;
    core.parentSocket.close(ignored);
    if (parentEnd >= 0) close(parentEnd);
    parentEnd = -1;
}

// Runs whatever was posted to the I/O service (packet writes, configuration
// updates) until nothing is ready.
void RunPosted(FuzzCore& core) {
    for (int round = 0; round < 1000; ++round) {
        core.ioService.restart();
        if (core.ioService.poll() == 0) return;
    }
    Fail("posted work never settles");
}

std::vector<std::string> received;
void ReceiveAtParent() {
    if (parentEnd < 0) return;
    std::string buffer(DVRCORE_PACKET_MAX, '\0');
    for (;;) {
        const ssize_t n = recv(parentEnd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) return;
        received.emplace_back(buffer.data(), static_cast<size_t>(n));
    }
}

// Delivers everything queued through the real main loop, as at a stop.
void Drain(FuzzCore& core) {
    for (int round = 0; round < 100; ++round) {
        core.WaitForEventThreads();
        core.stopRequested = true;
        core.RunMainLoop();
        core.stopRequested = false;
        RunPosted(core); // configuration updates may queue a status document
        ReceiveAtParent();
        std::lock_guard<std::mutex> lock(core.queue.queueLock);
        if (core.queue.empty()) return;
    }
    Fail("the queue never drains");
}

// The stream gate, independently.
std::map<uint64_t, uint64_t> streams;
int32_t ExpectedStreamResult(const _EventParmsIn& e, bool stopping, bool throttled) {
    if (stopping) return EVENT_RESULT_REFUSED;
    auto entry = streams.find(e.providerID);
    if (entry == streams.end()) {
        if (e.streamStart != 1) return EVENT_RESULT_STREAM_NOT_STARTED;
        entry = streams.emplace(e.providerID, 0).first;
    } else if (e.streamStart == 1) {
        entry->second = 0;
    } else if (entry->second >= 766) {
        streams.erase(entry);
        return EVENT_RESULT_STREAM_TOO_LONG;
    } else {
        ++entry->second;
    }
    if (throttled) {
        streams.erase(entry);
        return EVENT_RESULT_THROTTLED;
    }
    if (e.data != nullptr && e.length < 0) {
        streams.erase(entry);
        return EVENT_RESULT_NO_MEMORY;
    }
    // The harness is no event thread: data for a request is refused.
    return e.requestID != 0 ? EVENT_RESULT_REFUSED : EVENT_RESULT_OK;
}

// The level filter, independently: true when it ends the routing of the event.
bool LevelFilterEnds(FuzzCore& core, const _EventParmsIn& e) {
    if ((e.eventType & EVENT_LOG) == 0 || e.providerID == 0) return false;
    const size_t slot = (e.providerID >> 16) & 0xfff;
    const int threshold = slot < LogLevelArraySize ? core.levelTable.logLevels[slot].load() : -1;
    if (e.flags & EVENT_FLAG_LOG_MESSAGE) {
        if (threshold < 0) return e.level == 0;
        return static_cast<int32_t>(static_cast<uint32_t>(e.level)) < threshold;
    }
    return (e.flags & EVENT_FLAG_LEVEL_QUERY) != 0;
}

bool IsLogMessage(const _EventParmsIn& e) {
    return (e.eventType & EVENT_LOG) != 0 && (e.flags & EVENT_FLAG_LOG_MESSAGE) != 0 &&
           e.providerID != 0;
}

struct FreeBuffer {
    void* p = nullptr;
    ~FreeBuffer() { std::free(p); }
};

// One record from the input, sent from the harness thread.
void SendRecord(FuzzCore& core, FuzzInput& input, uint16_t op) {
    _EventParmsIn e;
    input.Bytes(&e, sizeof e);
    const int source = op & 3;
    if (op & 0x100) core.stopRequested = true;
    const bool stopping = core.stopRequested;
    const bool throttled = core.throttlingActive;

    FreeBuffer owned; // freed after the call: the router copies what it keeps
    void* extraHolder = nullptr;
    uint64_t extraHolderID = 0;
    std::string packet; // what the parent must receive if the packet is accepted
    bool keptRelease = false;

    if (e.length > kMaxPayload) e.length = kMaxPayload;
    const size_t bytes = e.length > 0 ? static_cast<size_t>(e.length) : 0;

    if (e.eventType == EVENT_TO_PARENT) {
        // The buffer becomes the core's: never freed here.
        if (source == 0) {
            e.data = nullptr;
            e.length = 0; // null with a length is outside the contract
        } else {
            e.data = std::malloc(bytes + 1);
            input.Bytes(e.data, bytes);
            packet.assign(static_cast<char*>(e.data), bytes);
        }
    } else if (e.eventType == EVENT_RELEASE && source == 2 && !kept.empty()) {
        // A copy a plug-in kept, released by its holder or by someone else.
        auto it = kept.begin();
        std::advance(it, static_cast<long>(input.Byte() % kept.size()));
        e.data = it->first;
        if (e.reserved0[0] & 1) e.providerID = it->second;
        keptRelease = true;
    } else if (e.eventType == EVENT_RELEASE && source == 3) {
        // A buffer the harness enters in the holder map itself, for the sender and
        // perhaps one more holder that keeps it alive.
        e.data = std::malloc(16);
        core.AddHolder(e.data, e.providerID);
        if (e.reserved0[1] & 1) {
            extraHolderID = e.providerID + 1;
            core.AddHolder(e.data, extraHolderID);
            extraHolder = e.data;
        }
    } else if (source == 0) {
        e.data = nullptr;
    } else {
        // The harness's own buffer of exactly the length; log texts end in a NUL.
        owned.p = std::malloc(bytes > 0 ? bytes : 1);
        input.Bytes(owned.p, bytes);
        if (IsLogMessage(e)) static_cast<char*>(owned.p)[bytes > 0 ? bytes - 1 : 0] = '\0';
        e.data = owned.p;
    }

    const bool stream = e.eventType != EVENT_RELEASE && e.eventType != EVENT_TO_PARENT &&
                        e.providerID != 0 && !LevelFilterEnds(core, e) &&
                        (e.eventType & EVENT_CLASS_0) != 0 && (e.flags & EVENT_FLAG_STREAM) != 0;
    const int32_t expected = stream ? ExpectedStreamResult(e, stopping, throttled) : 0;
    const bool linkOpen = core.parentSocket.is_open();

    _EventParmsOut out{12, 1, 0};
    CoreEventEntry(&e, &out);
    if (op & 0x100) core.stopRequested = false;

    if (stream && out.result != expected) {
        std::fprintf(stderr, "stream event answered %d, expected %d\n", out.result, expected);
        Fail("stream gate differs from the model");
    }
    if (e.eventType == EVENT_TO_PARENT) {
        // Only a whole packet, header included, can reach the parent.
        const bool whole = e.data != nullptr && e.length >= DVRCORE_PACKET_MIN;
        const int32_t want = linkOpen && whole ? EVENT_RESULT_OK : EVENT_RESULT_REFUSED;
        if (out.result != want) Fail("packet for the parent answered wrongly");
        if (out.result == EVENT_RESULT_OK) expectedPackets.push_back(packet);
    }
    if (e.eventType == EVENT_RELEASE) {
        if (keptRelease) {
            std::lock_guard<std::mutex> lock(keptMutex);
            if (out.result == EVENT_RESULT_OK) {
                auto [first, last] = kept.equal_range(e.data);
                for (auto it = first; it != last;)
                    it = it->second == e.providerID ? kept.erase(it) : std::next(it);
            } else {
                Fail("release of a kept payload refused");
            }
        } else if (e.data != nullptr && source == 3) {
            if (out.result != EVENT_RESULT_OK) Fail("release of a held payload refused");
            // Still held by the extra holder: not freed by the core.
            if (extraHolder != nullptr && core.RemoveHolder(extraHolder, extraHolderID))
                std::free(extraHolder);
        } else if (e.data == nullptr) {
            if (out.result != EVENT_RESULT_OK) Fail("release of null refused");
        } else if (out.result != EVENT_RESULT_REFUSED) {
            Fail("release of an address no holder names was accepted");
        }
    }
    if (e.providerID == 0 && e.eventType != EVENT_RELEASE) {
        // Deterministic inputs: the event threads of a direct delivery end first.
        core.WaitForEventThreads();
    }
}

std::array<int8_t, LogLevelArraySize> initialLevels;

FuzzCore& PreparedCore() {
    static FuzzCore& core = []() -> FuzzCore& {
        // Configuration updates rewrite "core.xml" and "plugins.xml" in the working
        // directory: scripts/fuzz.sh runs each target in a scratch directory. (The
        // target cannot change directory itself: libFuzzer reads the corpus by the
        // paths it was given.)
        FuzzCore& c = TheFuzzCore();
        AddPlugins(c, std::make_integer_sequence<int, kPluginCount>());
        for (size_t i = 0; i < LogLevelArraySize; ++i)
            initialLevels[i] = c.levelTable.logLevels[i].load();
        return c;
    }();
    return core;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzCore& core = PreparedCore();
    FuzzInput input(data, size);
    OpenParentLink(core);
    expectedPackets.clear();
    received.clear();
    streams.clear();
    bool linkClosed = false;

    // The plug-ins' masks for this input, one choice per class.
    for (PLUGININFO& plugin : core.plugins) {
        for (uint64_t& mask : plugin.loadResult.subscriptionMasks)
            mask = kMaskChoices[input.Byte() & 7];
    }

    while (!input.Empty()) {
        const uint16_t op = input.U16();
        behaviour.keep = op & 0x10;
        behaviour.reply = op & 0x20;
        if (op & 0x08) core.throttlingActive = !core.throttlingActive;
        if (op & 0x40)
            core.levelTable.logLevels[0].store(core.levelTable.logLevels[0].load() == 0 ? 25 : 0);
        if ((op & 0x80) && !linkClosed) {
            // The link ends: later packets are refused, queued ones are dropped.
            RunPosted(core);
            ReceiveAtParent();
            CloseParentLink(core);
            linkClosed = true;
        }
        SendRecord(core, input, op);
        if (op & 0x04) Drain(core);
    }
    Drain(core);

    // Every plug-in gives back what it kept.
    behaviour.keep = false;
    // One release per (address, holder): it drops every entry of the pair.
    std::set<std::pair<void*, uint64_t>> toRelease(kept.begin(), kept.end());
    for (const auto& [address, holder] : toRelease) {
        _EventParmsIn e{};
        e.size = sizeof e;
        e.version = 1;
        e.data = address;
        e.providerID = holder;
        e.eventType = EVENT_RELEASE;
        _EventParmsOut out{12, 1, 0};
        CoreEventEntry(&e, &out);
        if (out.result != EVENT_RESULT_OK) Fail("final release of a kept payload refused");
    }
    kept.clear();
    Drain(core);

    {
        std::lock_guard<std::mutex> lock(core.payloadHolders.mutex);
        if (!core.payloadHolders.holders.empty()) Fail("payload holders left after every release");
    }
    {
        std::lock_guard<std::mutex> lock(core.routerTables.mutex);
        if (!core.routerTables.threadRecords.empty()) Fail("thread records left");
        if (core.routerTables.eventThreadsRunning != 0) Fail("event threads left");
    }
    if (!linkClosed) {
        if (!core.outgoingPackets.empty()) Fail("accepted packets left unsent");
        if (received != expectedPackets) Fail("the parent received other packets than accepted");
    }
    // What a stop would free: packets never sent.
    core.outgoingPackets.FreeAll();
    CloseParentLink(core);
    RunPosted(core);

    // Back to a clean router for the next input.
    core.streamTable.DropAll();
    {
        std::lock_guard<std::mutex> lock(core.routerTables.mutex);
        core.routerTables.cancelledRequests.clear();
    }
    core.throttlingActive = false;
    for (size_t i = 0; i < LogLevelArraySize; ++i)
        core.levelTable.logLevels[i].store(initialLevels[i]);
    return 0;
}
