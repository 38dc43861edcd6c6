// Packets of the parent link as the parent sees them: building the packets it
// sends, putting together the ones the plug-ins send (a packet longer than one
// message arrives in pieces), and showing them to a person. Header-only, so that
// tests standing in for the parent can use it as well as dvrcore-parent.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "dvrcore_plugin.h"

namespace parent_packets {

// The core's messages carry at most this many bytes; a longer packet is split.
constexpr size_t kMessageMax = DVRCORE_PACKET_MAX;
constexpr size_t kHeaderSize = sizeof(_ParentPacketHeader);

// Bits 20 to 31 of `target` name the plug-in by its slot index.
constexpr uint32_t TargetOfSlot(uint32_t slot) {
    return slot << 20;
}
constexpr uint32_t SlotOfTarget(uint32_t target) {
    return target >> 20;
}

// One packet as it travels: the 16-byte header (length = 16 + body size), then
// the body.
inline std::string EncodePacket(uint32_t target, uint32_t command, std::string_view body,
                                uint32_t reserved = 0) {
    const _ParentPacketHeader header{static_cast<uint32_t>(kHeaderSize + body.size()), target,
                                     command, reserved};
    std::string packet(reinterpret_cast<const char*>(&header), kHeaderSize);
    packet.append(body);
    return packet;
}

// The body of the identity packet: file name, version and background marker,
// separated by NUL bytes.
inline std::string IdentityBody(std::string_view filename, std::string_view version,
                                bool background) {
    std::string body(filename);
    body.push_back('\0');
    body.append(version);
    body.push_back('\0');
    body.append(background ? "Background:true" : "Background:false");
    return body;
}

inline _ParentPacketHeader ReadHeader(std::string_view bytes) {
    _ParentPacketHeader header{};
    std::memcpy(&header, bytes.data(), bytes.size() < kHeaderSize ? bytes.size() : kHeaderSize);
    return header;
}

// A packet from the link, or a message that is not one.
struct Received {
    bool wellFormed = false;
    _ParentPacketHeader header{}; // zero beyond the bytes received
    std::string bytes;            // everything received for it, header included
    std::string problem;          // why it is not well formed

    std::string_view Body() const {
        return bytes.size() <= kHeaderSize ? std::string_view()
                                           : std::string_view(bytes).substr(kHeaderSize);
    }
};

// Puts packets together from the messages of the link. The core sends each
// packet unchanged, in messages of at most 65,536 bytes: a message of exactly
// that size whose header announces more is followed by the rest.
class PacketAssembler {
  public:
    // Takes one message. Returns true and fills `out` when a packet, or a
    // message that cannot be one, is complete; false while more is expected.
    bool Add(std::string_view message, Received* out) {
        held_.append(message);
        if (held_.size() < kHeaderSize) return Finish(out, "shorter than the 16-byte header");
        const _ParentPacketHeader header = ReadHeader(held_);
        if (header.length < kHeaderSize) return Finish(out, "length field below 16");
        if (held_.size() == header.length) return Finish(out, "");
        if (held_.size() > header.length) return Finish(out, "more bytes than its length field");
        if (message.size() == kMessageMax) return false; // the rest follows
        return Finish(out, "fewer bytes than its length field");
    }

    bool Holding() const { return !held_.empty(); }

  private:
    bool Finish(Received* out, const char* problem) {
        out->wellFormed = *problem == '\0';
        out->header = ReadHeader(held_);
        out->bytes.swap(held_);
        out->problem = problem;
        held_.clear();
        return true;
    }

    std::string held_;
};

// "length 60, target 0x02200000 (slot 34), command 2, reserved 0"
inline std::string DescribeHeader(const _ParentPacketHeader& header) {
    char text[128];
    std::snprintf(text, sizeof text, "length %u, target 0x%08x (slot %u), command %u, reserved %u",
                  header.length, header.target, SlotOfTarget(header.target), header.command,
                  header.reserved);
    return text;
}

// Text a person can read: printable ASCII, tabs and line breaks, with any NUL
// bytes only at the end (C strings often carry theirs).
inline bool IsPrintable(std::string_view body) {
    while (!body.empty() && body.back() == '\0') body.remove_suffix(1);
    if (body.empty()) return false;
    for (const char c : body) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 || byte > 0x7e) && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

// Sixteen bytes a line, offset first; at most `limit` bytes shown.
inline std::string HexDump(std::string_view bytes, size_t limit = 512) {
    std::string out;
    char line[32];
    const size_t shown = bytes.size() < limit ? bytes.size() : limit;
    for (size_t i = 0; i < shown; ++i) {
        if (i % 16 == 0) {
            if (i != 0) out.push_back('\n');
            std::snprintf(line, sizeof line, "%04zx:", i);
            out.append(line);
        }
        std::snprintf(line, sizeof line, " %02x", static_cast<unsigned char>(bytes[i]));
        out.append(line);
    }
    if (shown < bytes.size()) {
        std::snprintf(line, sizeof line, "%zu", bytes.size() - shown);
        out.append("\n... ").append(line).append(" more bytes");
    }
    return out;
}

// The body for a person: "text: ..." when printable, a hex dump otherwise.
inline std::string DescribeBody(std::string_view body) {
    if (body.empty()) return "no body";
    if (IsPrintable(body)) {
        while (body.back() == '\0') body.remove_suffix(1);
        return "text: " + std::string(body);
    }
    return "hex (" + std::to_string(body.size()) + " bytes):\n" + HexDump(body);
}

} // namespace parent_packets
