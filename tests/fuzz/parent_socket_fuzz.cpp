// Fuzzes the parent-link reader and writer over a real socket pair: the input is
// a script of steps taken by the parent (send a message, read some messages,
// close its end), by plug-ins (packets for the parent through the event entry,
// negative lengths straight to the writer), by the I/O thread (run what is
// ready) and by the fault injector (the core's next receive or send fails, or a
// receive comes back cut). The parent reads only when the script says, so the
// socket fills and the writer takes its asynchronous path.
//
// The socket calls of the core are wrapped at link time (--wrap), so the
// production code is untouched. Oracles, written out independently:
// - reader: the packet model of the parent-link format (stops, identities,
//   forwarded packets, "bad ipc packet length" for every cut message), and the
//   end of the link on a read error or an empty message;
// - writer: every send the core makes is the next part (at most 65,536 bytes) of
//   the oldest unfinished accepted packet; the parent receives exactly the parts
//   that were sent, in order, byte for byte; after a stall line nothing more is
//   sent; and when the link is healthy and nothing stalled, every accepted
//   packet has arrived once the parent has read everything.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fuzz_core.h"

extern "C" {
ssize_t __real_recvmsg(int fd, msghdr* message, int flags);
ssize_t __real_send(int fd, const void* buffer, size_t size, int flags);
ssize_t __real_sendmsg(int fd, const msghdr* message, int flags);
int __real_sendmmsg(int fd, mmsghdr* messages, unsigned count, int flags);
ssize_t __wrap_recvmsg(int fd, msghdr* message, int flags);
ssize_t __wrap_send(int fd, const void* buffer, size_t size, int flags);
ssize_t __wrap_sendmsg(int fd, const msghdr* message, int flags);
int __wrap_sendmmsg(int fd, mmsghdr* messages, unsigned count, int flags);
}

namespace {

constexpr size_t PacketMax = 65536;
constexpr uint64_t PluginID = 0x00050000; // slot 5

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "parent socket: %s\n", what);
    std::abort();
}

// ---- the reader's model ------------------------------------------------------

enum class Kind { Stop, Identity, Forward, BadLength };
struct Happening {
    Kind kind;
    std::string bytes;
    bool operator==(const Happening&) const = default;
};

uint32_t U32(const std::string& s, size_t at) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

struct ReaderModel {
    std::string held;
    std::vector<Happening> expected;
    bool ended = false;

    // One message taken from the socket; `cut` when the socket says it did not
    // fit (or the injector says so).
    void Receive(const std::string& message, bool cut) {
        if (cut || message.size() > ReceiveBufferSize - held.size()) {
            expected.push_back({Kind::BadLength, ""});
            held.clear();
            return;
        }
        held += message;
        size_t offset = 0;
        while (held.size() - offset >= 16) {
            const uint32_t length = U32(held, offset);
            const uint32_t target = U32(held, offset + 4);
            const uint32_t command = U32(held, offset + 8);
            if (length < 16 || length > PacketMax) {
                expected.push_back({Kind::BadLength, ""});
                held.clear();
                return;
            }
            if (held.size() - offset < length) break;
            if (command == 8) {
                expected.push_back({Kind::Stop, ""});
            } else if (command == 7 && length > 16) {
                expected.push_back({Kind::Identity, held.substr(offset + 16, length - 16)});
            } else if ((target >> 20) == ((PluginID >> 16) & 0xfff)) {
                expected.push_back({Kind::Forward, held.substr(offset, length)});
            }
            offset += length;
        }
        held.erase(0, offset);
    }
};

// ---- the writer's model ------------------------------------------------------

struct SentPacket {
    const uint8_t* buffer; // the core's copy, as long as it is being sent
    std::string bytes;     // what it holds
    size_t progress = 0;
};

struct WriterModel {
    std::deque<SentPacket> accepted;  // oldest first, not yet finished
    std::deque<std::string> inFlight; // parts sent, not yet read by the parent
    bool stalled = false;
    uint64_t hardErrors = 0;
};

// ---- the harness's state -----------------------------------------------------

struct State {
    int coreFd = -1;
    int parentFd = -1;
    bool parentClosed = false;
    int recvErrno = 0;              // the core's next receive fails with this
    bool recvCut = false;           // the core's next receive comes back marked cut
    int sendErrno = 0;              // the core's next send fails with this
    std::deque<std::string> toCore; // sent by the parent, not yet received
    ReaderModel reader;
    WriterModel writer;
    std::vector<Happening> happened;
} state;

int32_t RecordingIoctl(void* inRecord, void* outRecord) {
    const auto* in = static_cast<const _IoctlParmsIn*>(inRecord);
    auto* out = static_cast<_IoctlParmsOut*>(outRecord);
    if (in->code != IOCTL_IPC || in->request.length < 16) Fail("IOCTL_IPC record malformed");
    state.happened.push_back({Kind::Forward, std::string(static_cast<const char*>(in->request.data),
                                                         static_cast<size_t>(in->request.length))});
    out->error = 0;
    return 0;
}

// A send of the core: checked against the writer's model before it happens,
// counted after.
// `asynchronous`: the I/O library's send, made once the socket said it has room.
// `errorLost`: a failure is not seen by the core (a later message of a call for
// several), which tries the same message again.
template <typename Real>
ssize_t CoreSend(const void* buffer, size_t size, bool asynchronous, Real real,
                 bool errorLost = false) {
    WriterModel& w = state.writer;
    if (w.stalled) Fail("a send after the writer said it stalled");
    if (w.accepted.empty()) Fail("a send with no accepted packet left");
    SentPacket& front = w.accepted.front();
    const size_t part = std::min(PacketMax, front.bytes.size() - front.progress);
    if (buffer != front.buffer + front.progress || size != part)
        Fail("a send that is not the next part of the oldest packet");
    ssize_t result;
    // A socket with room does not answer EAGAIN, and the I/O library waits for
    // the next change to writable after one (which may never come): such a
    // fault is left for the core's own next send.
    const bool transient = state.sendErrno == EAGAIN;
    if (state.sendErrno != 0 && !(asynchronous && transient)) {
        errno = state.sendErrno;
        state.sendErrno = 0;
        result = -1;
    } else {
        result = real();
    }
    const int saved = errno;
    if (std::getenv("DVRCORE_FUZZ_TRACE"))
        std::fprintf(stderr, "send %zu bytes of packet %zu at %zu%s: %zd (%d)\n", size,
                     front.bytes.size(), front.progress, asynchronous ? " (async)" : "", result,
                     result < 0 ? saved : 0);
    if (result == static_cast<ssize_t>(size)) {
        if (!state.parentClosed) w.inFlight.push_back(front.bytes.substr(front.progress, part));
        front.progress += part;
        if (front.progress == front.bytes.size()) w.accepted.pop_front();
    } else if (result >= 0) {
        Fail("a message sent in part");
    } else if (errorLost) {
        // Nothing was sent and the packet stays the oldest unfinished one.
    } else if (saved != EAGAIN && saved != EWOULDBLOCK && saved != EINTR) {
        // The packet is dropped; whether sending stalls depends on what is queued.
        ++w.hardErrors;
        w.accepted.pop_front();
    }
    errno = saved;
    return result;
}

} // namespace

extern "C" ssize_t __wrap_recvmsg(int fd, msghdr* message, int flags) {
    if (fd != state.coreFd || fd < 0) return __real_recvmsg(fd, message, flags);
    if (state.recvErrno != 0) {
        errno = state.recvErrno;
        state.recvErrno = 0;
        if (errno != EAGAIN && errno != EINTR) state.reader.ended = true;
        return -1;
    }
    const ssize_t received = __real_recvmsg(fd, message, flags);
    if (received < 0) {
        // A parent that closed with messages unread leaves ECONNRESET.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) state.reader.ended = true;
        return received;
    }
    if (received == 0 && state.toCore.empty() && state.parentClosed) {
        state.reader.ended = true; // the parent closed its end
        return received;
    }
    if (state.toCore.empty()) Fail("the core received a message nobody sent");
    const std::string sent = std::move(state.toCore.front());
    state.toCore.pop_front();
    if (sent.empty()) {
        if (received != 0) Fail("an empty message came back with bytes");
        state.reader.ended = true; // reads as the end of the link
        return received;
    }
    if (static_cast<size_t>(received) !=
            std::min(sent.size(), ReceiveBufferSize - state.reader.held.size()) &&
        !(message->msg_flags & MSG_TRUNC))
        Fail("a receive of another size than the parent sent");
    bool cut = (message->msg_flags & MSG_TRUNC) != 0;
    if (state.recvCut) {
        state.recvCut = false;
        message->msg_flags |= MSG_TRUNC;
        cut = true;
    }
    state.reader.Receive(sent, cut);
    return received;
}

extern "C" ssize_t __wrap_send(int fd, const void* buffer, size_t size, int flags) {
    if (fd != state.coreFd || fd < 0) return __real_send(fd, buffer, size, flags);
    // The core's own sends say MSG_DONTWAIT; the I/O library's (on a socket it
    // made non-blocking) do not.
    const bool asynchronous = (flags & MSG_DONTWAIT) == 0;
    return CoreSend(buffer, size, asynchronous,
                    [&] { return __real_send(fd, buffer, size, flags); });
}

// The I/O library's send of more than one buffer (the core gives it one).
extern "C" ssize_t __wrap_sendmsg(int fd, const msghdr* message, int flags) {
    if (fd != state.coreFd || fd < 0) return __real_sendmsg(fd, message, flags);
    if (message->msg_iovlen != 1) Fail("a send of more than one buffer");
    return CoreSend(message->msg_iov[0].iov_base, message->msg_iov[0].iov_len, true,
                    [&] { return __real_sendmsg(fd, message, flags); });
}

// The core's send of several messages in one call: each message is checked and
// sent as a send of its own, and the call stops at the first that fails, as the
// system call does. An error after the first message is not reported, so an
// injected fault waits for the first message of the core's next call.
extern "C" int __wrap_sendmmsg(int fd, mmsghdr* messages, unsigned count, int flags) {
    if (fd != state.coreFd || fd < 0) return __real_sendmmsg(fd, messages, count, flags);
    if (count < 2) Fail("a call for several messages with fewer than two");
    unsigned sent = 0;
    for (; sent < count; ++sent) {
        if (sent > 0 && state.sendErrno != 0) break;
        msghdr& message = messages[sent].msg_hdr;
        if (message.msg_iovlen != 1) Fail("a message of more than one buffer");
        const ssize_t result = CoreSend(
            message.msg_iov[0].iov_base, message.msg_iov[0].iov_len, false,
            [&] { return __real_sendmsg(fd, &message, flags); }, sent > 0);
        if (result < 0) break;
        messages[sent].msg_len = static_cast<unsigned>(result);
    }
    if (sent == 0) return -1;
    return static_cast<int>(sent);
}

namespace {

FuzzCore& PreparedCore() {
    static FuzzCore& core = []() -> FuzzCore& {
        FuzzCore& c = TheFuzzCore();
        PLUGININFO plugin;
        plugin.Filename = "fuzz.so";
        plugin.loadResult.systemID = PluginID;
        plugin.IOCTL = &RecordingIoctl;
        c.plugins.push_back(std::move(plugin));
        return c;
    }();
    return core;
}

void RunReady(FuzzCore& core) {
    for (int i = 0; i < 1000; ++i) {
        core.ioService.restart();
        if (core.ioService.poll() == 0) return;
    }
}

// The parent reads up to `count` messages and checks each against what the core
// sent. Returns how many it read.
int ParentReads(int count) {
    static std::vector<char> buffer(PacketMax + 1);
    int read = 0;
    for (; read < count && !state.parentClosed; ++read) {
        const ssize_t got =
            recv(state.parentFd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0) break;
        if (got == 0 && state.writer.inFlight.empty()) break; // the core closed its end
        if (state.writer.inFlight.empty()) Fail("the parent received a message nobody sent");
        if (static_cast<size_t>(got) != state.writer.inFlight.front().size() ||
            std::memcmp(buffer.data(), state.writer.inFlight.front().data(),
                        static_cast<size_t>(got)) != 0)
            Fail("the parent received other bytes than the core sent");
        state.writer.inFlight.pop_front();
        if (std::getenv("DVRCORE_FUZZ_TRACE")) std::fprintf(stderr, "parent read %zd\n", got);
    }
    return read;
}

// Bytes that tell packets apart: the header's length, a running number, then a
// pattern of that number.
std::string PacketBytes(size_t length, uint32_t number) {
    std::string bytes(length, '\0');
    const uint32_t length32 = static_cast<uint32_t>(length);
    std::memcpy(bytes.data(), &length32, 4);
    if (length >= 8) std::memcpy(bytes.data() + 4, &number, 4);
    for (size_t i = 16; i < length; ++i)
        bytes[i] = static_cast<char>(number * 31 + i * 7 + (i >> 9));
    return bytes;
}

size_t OutgoingLength(FuzzInput& input) {
    const uint8_t kind = input.Byte();
    switch (kind % 8) {
    case 0:
        return 65536;
    case 1:
        return 65537;
    case 2:
        return 70000;
    case 3:
        return 131072 + input.U16(); // three messages
    case 4:
        return 1000 + input.U16();
    default:
        return 16 + input.Byte() * 4u;
    }
}

// A packet for the parent through the event entry, as a plug-in sends it.
void PluginSends(FuzzCore& core, FuzzInput& input, uint32_t number) {
    const uint8_t form = input.Byte();
    _EventParmsIn event{};
    event.size = sizeof event;
    event.version = 1;
    event.providerID = PluginID;
    event.eventType = EVENT_TO_PARENT;
    _EventParmsOut out{};
    out.size = sizeof out;
    out.version = 1;
    std::string bytes;
    if (form % 8 == 0) {
        event.length = -1 - input.Byte(); // refused
        event.data = std::malloc(64);
    } else if (form % 8 == 1) {
        event.length = input.Byte() % 16; // shorter than a header: refused
        event.data = std::malloc(16);
    } else if (form % 8 == 2) {
        event.length = 64; // no data: refused
    } else {
        bytes = PacketBytes(OutgoingLength(input), number);
        event.length = static_cast<int32_t>(bytes.size());
        event.data = std::malloc(bytes.size());
        std::memcpy(event.data, bytes.data(), bytes.size());
    }
    const bool linkUsable = core.parentSocket.is_open() && !core.parentLost;
    const void* buffer = event.data;
    CoreEventEntry(&event, &out);
    const bool acceptable = !bytes.empty() && linkUsable;
    if ((out.result == EVENT_RESULT_OK) != acceptable)
        Fail("a packet for the parent accepted or refused against the rules");
    if (out.result == EVENT_RESULT_OK)
        state.writer.accepted.push_back({static_cast<const uint8_t*>(buffer), bytes, 0});
}

// A negative length handed to the writer itself (the router refuses these, the
// writer must not send them either): freed, nothing sent, nothing stalls.
void NegativeToWriter(FuzzCore& core, FuzzInput& input) {
    void* buffer = std::malloc(32);
    core.QueuePacket(buffer, -1 - static_cast<int64_t>(input.U16()) * 65536);
}

// A message from the parent: a packet for the plug-in, a stop, an identity, a
// header with a bad length, the start of a packet, a message larger than the
// free part of the core's buffer, or an empty message.
void ParentSendsMessage(FuzzInput& input) {
    if (state.parentClosed) return;
    const uint8_t form = input.Byte();
    std::string message;
    switch (form % 8) {
    case 0:
        message = PacketBytes(16 + input.U16() % 2000, 0);
        break;
    case 1:
        message = PacketBytes(16, 0);
        break;
    case 2:
        message = PacketBytes(16 + input.Byte(), 0);
        break;
    case 3:
        message = PacketBytes(PacketMax, 0);
        break;
    case 4:
        message = std::string(1 + input.Byte() % 40, '\0');
        break;
    case 5:
        message = PacketBytes(2000 + input.U16(), 0);
        message.resize(2000);
        break; // a start
    case 6:
        message.clear();
        break;
    default:
        message.resize(input.Byte() % 64);
        input.Bytes(message.data(), message.size());
        break;
    }
    if (message.size() >= 16 && form % 8 != 4 && form % 8 != 7) {
        // The command and the slot: stop, identity, for the plug-in, for nobody.
        const uint8_t what = input.Byte();
        const uint32_t command = what % 4 == 0 ? 8 : what % 4 == 1 ? 7 : 100;
        const uint32_t target = what % 4 == 3 ? 0x00900000 : 0x00500000;
        std::memcpy(message.data() + 4, &target, 4);
        std::memcpy(message.data() + 8, &command, 4);
    }
    const ssize_t sent = __real_send(state.parentFd, message.data(), message.size(), MSG_DONTWAIT);
    if (sent == static_cast<ssize_t>(message.size())) state.toCore.push_back(std::move(message));
}

void OpenLink(FuzzCore& core) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) Fail("socketpair");
    // Small enough to fill after a few messages, large enough for a whole one.
    const int sendBuffer = 70000;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    state.parentFd = pair[0];
    state.coreFd = pair[1];
    core.parentSocket.assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0), pair[1]);
    core.ReadParentLink();
}

// What Start does at shut-down, and the per-input state of the core.
void CloseLink(FuzzCore& core) {
    boost::system::error_code ignored;
    core.parentSocket.close(ignored);
    RunReady(core);
    core.outgoingPackets.FreeAll();
    for (const OutgoingPacket& packet : core.parentOutbox.TakeAll()) std::free(packet.buffer);
    if (!state.parentClosed) close(state.parentFd);
    state = State{};
    core.receiveCount = 0;
    core.stopRequested = false;
    core.parentLost = false;
    core.identityReceived = false;
    core.parentFilename.clear();
    core.parentVersion.clear();
    core.backgroundFlag = false;
    core.DropQueuedEvents();
}

void CheckReader(FuzzCore& core, uint64_t badLinesBefore, uint64_t disconnectsBefore) {
    std::vector<Happening> forwarded;
    uint64_t badLines = 0;
    bool stop = false;
    for (const Happening& h : state.reader.expected) {
        if (h.kind == Kind::Forward) forwarded.push_back(h);
        if (h.kind == Kind::BadLength) ++badLines;
        stop |= h.kind == Kind::Stop;
    }
    if (state.happened != forwarded) Fail("forwarded packets differ from the packet model");
    if (core.badLengthLines - badLinesBefore != badLines)
        Fail("\"bad ipc packet length\" lines differ from the packet model");
    const bool ended = state.reader.ended;
    if (ended != core.parentLost.load()) Fail("the end of the link differs from the model");
    if (ended && (core.parentSocket.is_open() || !core.stopRequested))
        Fail("an ended link left the socket open or the core running");
    if ((core.disconnectedLines - disconnectsBefore) != (ended ? 1u : 0u))
        Fail("the end of the link logged other than once");
    if (!ended && stop != core.stopRequested.load()) Fail("stop request differs from the model");
    if (!ended && core.receiveCount != state.reader.held.size())
        Fail("bytes held differ from the packet model");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzCore& core = PreparedCore();
    core.levelTable.logLevels[0].store(25);
    FuzzInput input(data, size);
    OpenLink(core);
    const uint64_t badLinesBefore = core.badLengthLines;
    const uint64_t disconnectsBefore = core.disconnectedLines;
    uint64_t stallLines = core.sendFailedLines;
    uint32_t number = 1;

    for (int step = 0; step < 200 && !input.Empty(); ++step) {
        const uint8_t op = input.Byte();
        if (std::getenv("DVRCORE_FUZZ_TRACE")) std::fprintf(stderr, "op %d\n", op % 10);
        switch (op % 10) {
        case 0:
        case 1:
            PluginSends(core, input, number++);
            break;
        case 2:
            ParentReads(1 + input.Byte() % 8);
            break;
        case 3:
        case 4:
            RunReady(core);
            break;
        case 5:
            ParentSendsMessage(input);
            break;
        case 6: {
            static constexpr int errors[] = {EAGAIN, EINTR, ECONNRESET, EIO};
            state.recvErrno = errors[input.Byte() % 4];
            break;
        }
        case 7:
            state.recvCut = true;
            break;
        case 8: {
            static constexpr int errors[] = {EAGAIN, EINTR, EPIPE, ENOBUFS, EMSGSIZE, ECONNRESET};
            state.sendErrno = errors[input.Byte() % 6];
            break;
        }
        default:
            if (op & 0x80) {
                NegativeToWriter(core, input);
            } else if (!state.parentClosed && (op & 0x40)) {
                close(state.parentFd);
                state.parentClosed = true;
            }
            break;
        }
        if (core.sendFailedLines != stallLines) {
            if (core.sendFailedLines - stallLines > 1) Fail("the stall said more than once");
            if (state.writer.hardErrors == 0 && core.parentSocket.is_open())
                Fail("a stall line with no failed send");
            stallLines = core.sendFailedLines;
            state.writer.stalled = true;
        }
    }
    // The parent reads everything the core can send; injected faults are spent.
    state.recvErrno = 0;
    state.recvCut = false;
    state.sendErrno = 0;
    for (int round = 0; round < 100000; ++round) {
        RunReady(core);
        if (ParentReads(1000) == 0) {
            RunReady(core);
            if (ParentReads(1000) == 0) break;
        }
    }
    if (core.sendFailedLines != stallLines) {
        if (core.sendFailedLines - stallLines > 1) Fail("the stall said more than once");
        state.writer.stalled = true;
    }
    CheckReader(core, badLinesBefore, disconnectsBefore);
    // A reader that stops while messages wait would hold up the parent for good.
    if (!state.reader.ended && !state.toCore.empty())
        Fail("messages from the parent were left unread");
    const bool healthy = core.parentSocket.is_open() && !state.parentClosed;
    if (healthy && !state.writer.stalled && !state.writer.accepted.empty())
        Fail("accepted packets never sent, and no stall was reported");
    if (!state.parentClosed && !state.writer.inFlight.empty())
        Fail("sent messages never reached the parent");
    CloseLink(core);
    return 0;
}
