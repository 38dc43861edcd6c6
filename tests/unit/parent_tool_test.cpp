// The development parent's packet and command helpers (tools/parent/).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/parent/parent_commands.h"
#include "tools/parent/parent_packets.h"

namespace {

using namespace std::string_literals;
using parent_commands::Kind;
using parent_packets::PacketAssembler;
using parent_packets::Received;

// Arguments come as target, command, body, reserved, but the wire order is length, target,
// command, reserved, body. The length counts the 16 header bytes too, so the two-byte body gives
// 18, or 0x12.
TEST(ParentPackets, EncodesTheHeaderLittleEndianFollowedByTheBody) {
    const std::string packet = parent_packets::EncodePacket(0x02200000, 1, "hi", 9);
    ASSERT_EQ(packet.size(), 18u);
    // The s suffix keeps the NUL bytes inside each piece; built from a plain pointer, the string
    // would end at the first one.
    const std::string expected = "\x12\x00\x00\x00"s
                                 "\x00\x00\x20\x02"s
                                 "\x01\x00\x00\x00"s
                                 "\x09\x00\x00\x00"s
                                 "hi"s;
    EXPECT_EQ(packet, expected);
    const _ParentPacketHeader header = parent_packets::ReadHeader(packet);
    EXPECT_EQ(header.length, 18u);
    // The slot is the top twelve bits of target: 0x02200000 shifted right by 20 is 0x22, which is
    // 34.
    EXPECT_EQ(parent_packets::SlotOfTarget(header.target), 34u);
    EXPECT_EQ(parent_packets::TargetOfSlot(34), 0x02200000u);
}

TEST(ParentPackets, IdentityBodyHasThreeNulSeparatedFields) {
    // An octal escape takes at most three digits, so \000 is the separator and the 1 after it
    // begins the next field. No NUL follows the last field.
    EXPECT_EQ(parent_packets::IdentityBody("dvrcore-parent", "1.0.0.0", false),
              "dvrcore-parent\0001.0.0.0\0Background:false"s);
    EXPECT_EQ(parent_packets::IdentityBody("p", "2", true), "p\0002\0Background:true"s);
}

// Every message before the last must leave the packet unfinished. wellFormed and packetBytes are
// read only when complete is true.
struct AssemblyCase {
    const char* name;
    std::vector<std::string> messages;
    bool complete;      // the last message completes something
    bool wellFormed;    // ... which is a packet
    size_t packetBytes; // ... of this many bytes
};

// Builds a first message of size bytes whose length field claims lengthField, so the two can
// disagree. size includes the 16-byte header and must be at least 16, or the subtraction wraps.
// The field is copied in host byte order, which matches the wire only on a little-endian machine.
std::string Message(uint32_t lengthField, size_t size) {
    std::string message = parent_packets::EncodePacket(0, 2, std::string(size - 16, 'x'));
    message.replace(0, 4, reinterpret_cast<const char*>(&lengthField), 4);
    return message;
}

class PacketAssemblyTest : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(PacketAssemblyTest, PutsPacketsTogetherOrNamesWhatIsWrong) {
    const AssemblyCase& c = GetParam();
    PacketAssembler assembler;
    Received received;
    for (size_t i = 0; i + 1 < c.messages.size(); ++i) {
        ASSERT_FALSE(assembler.Add(c.messages[i], &received)) << "message " << i;
        EXPECT_TRUE(assembler.Holding());
    }
    ASSERT_EQ(assembler.Add(c.messages.back(), &received), c.complete);
    // While the packet is still unfinished nothing in received is checked.
    if (!c.complete) return;
    EXPECT_FALSE(assembler.Holding());
    EXPECT_EQ(received.wellFormed, c.wellFormed) << received.problem;
    EXPECT_EQ(received.problem.empty(), c.wellFormed);
    // A malformed packet still hands back what arrived: 65536 bytes followed by 5000 give 70536,
    // although the length field said 70000.
    EXPECT_EQ(received.bytes.size(), c.packetBytes);
}

// Only a full 65536-byte message may be waiting for more: a length field of 70000 over 65536 bytes
// stays open, while 200 over 30 bytes completes at once as malformed. SplitInThree adds up as
// 65536 + 65536 + 8928 = 140000.
INSTANTIATE_TEST_SUITE_P(
    Messages, PacketAssemblyTest,
    ::testing::Values(
        AssemblyCase{"HeaderOnly", {Message(16, 16)}, true, true, 16},
        AssemblyCase{"OneMessage", {Message(100, 100)}, true, true, 100},
        AssemblyCase{"ExactlyOneFullMessage", {Message(65536, 65536)}, true, true, 65536},
        // The core sends a 70,000-byte packet as 65,536 and 4,464 bytes.
        AssemblyCase{
            "SplitInTwo", {Message(70000, 65536), std::string(4464, 'y')}, true, true, 70000},
        AssemblyCase{"SplitInThree",
                     {Message(140000, 65536), std::string(65536, 'y'), std::string(8928, 'z')},
                     true,
                     true,
                     140000},
        AssemblyCase{"FirstPartOfASplitPacket", {Message(70000, 65536)}, false, false, 0},
        AssemblyCase{"ShorterThanAHeader", {"abc"}, true, false, 3},
        AssemblyCase{"EmptyMessage", {""}, true, false, 0},
        AssemblyCase{"LengthFieldBelowSixteen", {Message(4, 20)}, true, false, 20},
        AssemblyCase{"MoreThanTheLengthField", {Message(20, 30)}, true, false, 30},
        AssemblyCase{"FewerThanTheLengthField", {Message(200, 30)}, true, false, 30},
        AssemblyCase{"SplitPacketWithTooMuchAfter",
                     {Message(70000, 65536), std::string(5000, 'y')},
                     true,
                     false,
                     70536}),
    [](const auto& param) { return std::string(param.param.name); });

// One Received serves both calls, so the second must overwrite the wellFormed and the bytes left
// by the malformed first message.
TEST(ParentPackets, AssemblerStartsAfreshAfterEachPacket) {
    PacketAssembler assembler;
    Received received;
    // Two bytes cannot hold a header, so the message completes as malformed and is not kept as the
    // start of a packet.
    ASSERT_TRUE(assembler.Add("xy", &received));
    EXPECT_FALSE(received.wellFormed);
    ASSERT_TRUE(assembler.Add(Message(20, 20), &received));
    EXPECT_TRUE(received.wellFormed);
    EXPECT_EQ(received.Body(), "xxxx");
    EXPECT_EQ(received.header.command, 2u);
}

// NULs at the end are trimmed before a body is shown as text, but a NUL in the middle, or a body
// that is nothing but a NUL, turns it to hex. Newlines and tabs count as printable.
TEST(ParentPackets, ShowsPrintableBodiesAsTextAndOthersAsHex) {
    struct Case {
        std::string body;
        std::string shown;
    };
    // Hex rows hold 16 bytes and start with their offset in hex, so the 18-byte body continues on
    // a row marked 0010. The byte count covers the whole body.
    const std::vector<Case> cases = {
        {"", "no body"},
        {"frames=3 missing=0", "text: frames=3 missing=0"},
        {"two\nlines\tand tab", "text: two\nlines\tand tab"},
        {"ends with NULs\0\0"s, "text: ends with NULs"},
        {"a\0b"s, "hex (3 bytes):\n0000: 61 00 62"},
        {"\xff", "hex (1 bytes):\n0000: ff"},
        {"\0"s, "hex (1 bytes):\n0000: 00"},
        {std::string(17, 'A') + "\x01",
         "hex (18 bytes):\n0000: 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41\n0010: 41 01"},
    };
    for (const Case& c : cases) EXPECT_EQ(parent_packets::DescribeBody(c.body), c.shown) << c.body;
}

// The limit counts bytes, not rows: 4 of the 20 are shown and the last line reports the other 16.
TEST(ParentPackets, HexDumpStopsAtItsLimit) {
    EXPECT_EQ(parent_packets::HexDump(std::string(20, '\x01'), 4),
              "0000: 01 01 01 01\n... 16 more bytes");
}

TEST(ParentPackets, DescribesTheHeader) {
    // The low 20 bits of target are printed but leave the slot alone: 0x02200005 is still slot 34.
    const _ParentPacketHeader header{60, 0x02200005, 2, 7};
    EXPECT_EQ(parent_packets::DescribeHeader(header),
              "length 60, target 0x02200005 (slot 34), command 2, reserved 7");
}

// slot, command and body matter only for Kind::Send; other rows fill them with zeros. body is a
// std::string so that an expected NUL survives.
struct CommandCase {
    const char* line;
    Kind kind;
    uint32_t slot;
    uint32_t command;
    std::string body;
};

class ParentCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ParentCommandTest, Parses) {
    const CommandCase& c = GetParam();
    const parent_commands::Command command = parent_commands::ParseCommand(c.line);
    EXPECT_EQ(command.kind, c.kind) << c.line << ": " << command.error;
    // Error text goes with Invalid alone; an empty line is its own kind and carries no error.
    EXPECT_EQ(command.error.empty(), c.kind != Kind::Invalid) << c.line;
    if (c.kind != Kind::Send) return;
    EXPECT_EQ(command.slot, c.slot);
    EXPECT_EQ(command.command, c.command);
    EXPECT_EQ(command.body, c.body);
}

// Slots end at 4095, the largest twelve-bit value, and commands at 4294967295, the largest 32-bit
// one; one more is Invalid in either place. Numbers may be hex, so 0x22 is slot 34. Spaces inside
// a body are kept, and \x needs two hex digits.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParentCommandTest,
    ::testing::Values(
        CommandCase{"", Kind::Empty, 0, 0, ""}, CommandCase{"   \r\n", Kind::Empty, 0, 0, ""},
        CommandCase{"stop", Kind::Stop, 0, 0, ""}, CommandCase{"  close ", Kind::Close, 0, 0, ""},
        CommandCase{"quit\r", Kind::Quit, 0, 0, ""}, CommandCase{"help", Kind::Help, 0, 0, ""},
        CommandCase{"stop now", Kind::Invalid, 0, 0, ""},
        CommandCase{"send 34 1", Kind::Send, 34, 1, ""},
        CommandCase{"send 34 1 ", Kind::Send, 34, 1, ""},
        CommandCase{"send 0x22 0x10 hello  world", Kind::Send, 34, 16, "hello  world"},
        CommandCase{"send 4095 4294967295 x", Kind::Send, 4095, 4294967295u, "x"},
        CommandCase{R"(send 1 2 a\0b\n\t\r\\\x41)", Kind::Send, 1, 2, "a\0b\n\t\r\\A"s},
        CommandCase{"send 4096 1", Kind::Invalid, 0, 0, ""},
        CommandCase{"send 1 4294967296", Kind::Invalid, 0, 0, ""},
        CommandCase{"send -1 1", Kind::Invalid, 0, 0, ""},
        CommandCase{"send 12abc 1", Kind::Invalid, 0, 0, ""},
        CommandCase{"send 0x 1", Kind::Invalid, 0, 0, ""},
        CommandCase{"send 1", Kind::Invalid, 0, 0, ""},
        CommandCase{"send", Kind::Invalid, 0, 0, ""},
        CommandCase{R"(send 1 2 bad\q)", Kind::Invalid, 0, 0, ""},
        CommandCase{R"(send 1 2 end\)", Kind::Invalid, 0, 0, ""},
        CommandCase{R"(send 1 2 \x4)", Kind::Invalid, 0, 0, ""},
        CommandCase{"sned 1 2", Kind::Invalid, 0, 0, ""}));

} // namespace
