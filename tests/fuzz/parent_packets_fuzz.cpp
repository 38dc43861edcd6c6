// Fuzzes the parent-link packet loop over raw bytes: the input is a series of
// receives, each appended to the core's receive buffer and handled by
// ProcessReceivedPackets. Every stop, identity, forwarded packet and "bad ipc
// packet length" is compared with a model of the packet format written out
// independently below, and the buffer must always hold the start of one
// unfinished, well-formed packet at most.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_core.h"

namespace {

enum class Kind { Stop, Identity, Forward, BadLength };

struct Happening {
    Kind kind;
    int plugin = -1;   // Forward: index in the plug-in list
    std::string bytes; // Forward: the packet; Identity: the body
    bool operator==(const Happening&) const = default;
};

std::vector<Happening> happened;
int32_t ioctlReturn = 0;
int32_t ioctlError = 0;

// The plug-in list the loop forwards to: systemID, and whether IOCTL is exported.
struct TestPlugin {
    uint64_t systemID;
    bool hasIoctl;
};
constexpr TestPlugin kPlugins[] = {
    {0x00050000, true},  // slot 5
    {0x10050000, true},  // slot 5 as well, later in the list: never chosen
    {0x00001234, true},  // slot 0
    {0x00FF0000, true},  // slot 255
    {0x00070000, false}, // slot 7 without IOCTL: its packets are dropped
};
constexpr int kPluginCount = sizeof kPlugins / sizeof kPlugins[0];

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "parent packet loop: %s\n", what);
    std::abort();
}

template <int Index> int32_t RecordingIoctl(void* inRecord, void* outRecord) {
    FuzzCore& core = TheFuzzCore();
    const auto* in = static_cast<const _IoctlParmsIn*>(inRecord);
    auto* out = static_cast<_IoctlParmsOut*>(outRecord);
    if (in->size != 40 || in->version != 1 || in->code != IOCTL_IPC || in->request.size != 24 ||
        in->request.version != 1)
        Fail("IOCTL_IPC record malformed");
    if (out->size != 28 || out->version != 1 || out->code != IOCTL_IPC || out->result.size != 8 ||
        out->result.version != 1 || out->error != 0 || out->keep != 0)
        Fail("IOCTL_IPC result record malformed");
    const auto* packet = static_cast<const uint8_t*>(in->request.data);
    const size_t length = static_cast<size_t>(in->request.length);
    // The packet is passed in place: inside the bytes held, whole.
    if (packet < core.receiveBuffer || length < 16 ||
        packet + length > core.receiveBuffer + core.receiveCount)
        Fail("forwarded packet outside the bytes held");
    uint32_t announced;
    std::memcpy(&announced, packet, 4);
    if (announced != length) Fail("request length differs from the packet's length field");
    uint32_t target;
    std::memcpy(&target, packet + 4, 4);
    if ((target >> 20) != ((kPlugins[Index].systemID >> 16) & 0xfff))
        Fail("packet forwarded to a plug-in of another slot");
    happened.push_back(
        {Kind::Forward, Index, std::string(reinterpret_cast<const char*>(packet), length)});
    out->error = ioctlError;
    return ioctlReturn;
}

template <int... I> void AddPlugins(FuzzCore& core, std::integer_sequence<int, I...>) {
    constexpr DvrcorePluginEntry entries[] = {&RecordingIoctl<I>...};
    for (int i = 0; i < kPluginCount; ++i) {
        PLUGININFO plugin;
        plugin.Filename = "fuzz" + std::to_string(i) + ".so";
        plugin.loadResult.systemID = kPlugins[i].systemID;
        plugin.IOCTL = kPlugins[i].hasIoctl ? entries[i] : nullptr;
        core.plugins.push_back(std::move(plugin));
    }
}

FuzzCore& PreparedCore() {
    static FuzzCore& core = []() -> FuzzCore& {
        FuzzCore& c = TheFuzzCore();
        AddPlugins(c, std::make_integer_sequence<int, kPluginCount>());
        return c;
    }();
    return core;
}

// The packet format, independently: returns what handling `held` must do and
// leaves in `held` what must stay for the next receive.
void Model(std::string& held, std::vector<Happening>& expected) {
    size_t offset = 0;
    while (held.size() - offset >= 16) {
        const auto* p = reinterpret_cast<const uint8_t*>(held.data() + offset);
        const uint32_t length = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
        const uint32_t target = p[4] | p[5] << 8 | p[6] << 16 | static_cast<uint32_t>(p[7]) << 24;
        const uint32_t command =
            p[8] | p[9] << 8 | p[10] << 16 | static_cast<uint32_t>(p[11]) << 24;
        if (length < 16 || length > 65536) {
            expected.push_back({Kind::BadLength, -1, ""});
            held.clear();
            return;
        }
        if (held.size() - offset < length) break;
        if (command == IPC_STOP) {
            expected.push_back({Kind::Stop, -1, ""});
        } else if (command == IPC_IDENTITY && length > 16) {
            expected.push_back({Kind::Identity, -1, held.substr(offset + 16, length - 16)});
        } else {
            for (int i = 0; i < kPluginCount; ++i) {
                if (((kPlugins[i].systemID >> 16) & 0xfff) != (target >> 20)) continue;
                if (kPlugins[i].hasIoctl)
                    expected.push_back({Kind::Forward, i, held.substr(offset, length)});
                break;
            }
        }
        offset += length;
    }
    held.erase(0, offset);
}

std::vector<std::string> Fields(const std::string& body) {
    std::vector<std::string> fields{""};
    for (char c : body) {
        if (c == '\0') {
            fields.emplace_back();
        } else {
            fields.back().push_back(c);
        }
    }
    return fields;
}

void Reset(FuzzCore& core) {
    core.receiveCount = 0;
    core.stopRequested = false;
    core.parentLost = false;
    core.parentFilename.clear();
    core.parentVersion.clear();
    core.backgroundFlag = false;
    core.identityReceived = false;
    core.levelTable.logLevels[0].store(25);
    core.DropQueuedEvents();
    happened.clear();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzCore& core = PreparedCore();
    Reset(core);
    FuzzInput input(data, size);

    const uint8_t options = input.Byte();
    // Detail logging on: the "ipc ioctl returned" lines are formatted as well.
    if (options & 1) core.levelTable.logLevels[0].store(0);
    ioctlReturn = (options & 2) ? 3 : 0;
    ioctlError = (options & 4) ? 7 : 0;

    std::string held;
    std::vector<Happening> expected;
    std::string filename, version;
    bool background = false;
    uint64_t badLines = core.badLengthLines;

    while (!input.Empty()) {
        // One receive: raw bytes, or a run of one byte value (cheap large packets).
        const uint8_t kind = input.Byte();
        std::string chunk;
        if (kind & 1) {
            chunk.assign(static_cast<size_t>(input.U16()) * 2, static_cast<char>(input.Byte()));
        } else {
            chunk.resize(input.U16());
            input.Bytes(chunk.data(), chunk.size());
        }
        if (chunk.empty()) continue; // an empty receive would be the end of the link
        // A socket receive never writes past the free part of the buffer.
        chunk.resize(std::min(chunk.size(), ReceiveBufferSize - core.receiveCount));

        std::memcpy(core.receiveBuffer + core.receiveCount, chunk.data(), chunk.size());
        core.receiveCount += chunk.size();
        held += chunk;
        const size_t before = expected.size();
        Model(held, expected);
        core.ProcessReceivedPackets();

        if (core.receiveCount != held.size() ||
            std::memcmp(core.receiveBuffer, held.data(), held.size()) != 0)
            Fail("bytes held differ from the model");
        if (core.receiveCount >= 16) {
            uint32_t length;
            std::memcpy(&length, core.receiveBuffer, 4);
            if (length < 16 || length > 65536 || length <= core.receiveCount)
                Fail("a whole or malformed packet was left in the buffer");
        }
        for (size_t i = before; i < expected.size(); ++i) {
            if (expected[i].kind == Kind::BadLength) ++badLines;
            if (expected[i].kind == Kind::Identity) {
                const std::vector<std::string> fields = Fields(expected[i].bytes);
                filename = fields[0];
                if (fields.size() >= 2) version = fields[1];
                if (fields.size() >= 3) background = fields[2] == "Background:true";
            }
        }
    }

    // Identities and stops leave their marks in the core; the rest is in `happened`.
    std::vector<Happening> forwarded;
    bool stop = false, identity = false;
    for (const Happening& h : expected) {
        if (h.kind == Kind::Forward) forwarded.push_back(h);
        stop |= h.kind == Kind::Stop;
        identity |= h.kind == Kind::Identity;
    }
    if (happened != forwarded) Fail("forwarded packets differ from the model");
    if (core.stopRequested != stop) Fail("stop request differs from the model");
    if (core.identityReceived != identity) Fail("identity differs from the model");
    if (core.parentFilename != filename || core.parentVersion != version ||
        core.backgroundFlag != background)
        Fail("stored identity differs from the model");
    if (core.badLengthLines != badLines)
        Fail("\"bad ipc packet length\" lines differ from the model");
    return 0;
}
