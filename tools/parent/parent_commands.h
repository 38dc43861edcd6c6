// The commands dvrcore-parent takes on standard input, one a line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace parent_commands {

// Turns one line of input into a Command without doing any I/O or keeping state between lines.
// ParseCommand peels words off the front of the line with NextWord, checks the two numbers of a
// send with ParseNumber and passes what remains to DecodeEscapes. Bad input comes back as a
// Command of kind Invalid carrying a message, so callers look at the kind before they use the
// other fields.
enum class Kind { Empty, Send, Stop, Close, Quit, Help, Invalid };

struct Command {
    Kind kind = Kind::Empty;
    uint32_t slot = 0;    // Send: bits 20 to 31 of the target
    uint32_t command = 0; // Send: the packet's command
    std::string body;     // Send: the text with its escapes decoded
    std::string error;    // Invalid: what is wrong
};

// The largest value that fits in 12 bits. A slot of 4096 shifted left by 20 would overflow 32 bits
// and come out as target 0.
constexpr uint32_t kSlotMax = 0xFFF;

// Returns an empty view when only blanks are left. The word points into the caller's text, so it
// is valid only as long as that text is.
inline std::string_view NextWord(std::string_view* rest) {
    size_t start = 0;
    while (start < rest->size() && ((*rest)[start] == ' ' || (*rest)[start] == '\t')) ++start;
    size_t end = start;
    while (end < rest->size() && (*rest)[end] != ' ' && (*rest)[end] != '\t') ++end;
    const std::string_view word = rest->substr(start, end - start);
    // The blank that ended the word stays at the front of the rest; ParseCommand relies on this to
    // find where TEXT begins.
    rest->remove_prefix(end);
    return word;
}

// A decimal number, or a hexadecimal one after "0x"; nothing else.
inline bool ParseNumber(std::string_view word, uint64_t max, uint32_t* value) {
    int base = 10;
    // A bare "0x" is not taken as hexadecimal; it stays decimal and fails on the 'x'.
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        base = 16;
        word.remove_prefix(2);
    }
    if (word.empty() || word.size() > 16) return false;
    uint64_t result = 0;
    for (const char c : word) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        result = result * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        // Checking after each digit keeps the result from wrapping: with max 4095, "4096" goes 4,
        // 40, 409, 4096 and is refused.
        if (result > max) return false;
    }
    *value = static_cast<uint32_t>(result);
    return true;
}

inline int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes \\ \0 \n \t \r and \xHH; false on any other escape.
inline bool DecodeEscapes(std::string_view text, std::string* out, std::string* error) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out->push_back(text[i]);
            continue;
        }
        // Steps onto the character after the backslash; the loop's own increment then moves past
        // it.
        if (++i == text.size()) {
            *error = "a lone \\ at the end of the text";
            return false;
        }
        switch (text[i]) {
        case '\\':
            out->push_back('\\');
            break;
        case '0':
            out->push_back('\0');
            break;
        case 'n':
            out->push_back('\n');
            break;
        case 't':
            out->push_back('\t');
            break;
        case 'r':
            out->push_back('\r');
            break;
        case 'x': {
            // A digit beyond the end counts as -1, so "\x4" at the end of the text is refused
            // without reading past it.
            const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                *error = "\\x needs two hexadecimal digits";
                return false;
            }
            // For "\x4a" this is 4 * 16 + 10 = 74, the letter J.
            out->push_back(static_cast<char>(high * 16 + low));
            i += 2;
            break;
        }
        default:
            *error = std::string("unknown escape \\") + text[i];
            return false;
        }
    }
    return true;
}

inline Command Invalid(std::string error) {
    Command command;
    command.kind = Kind::Invalid;
    command.error = std::move(error);
    return command;
}

// "send SLOT COMMAND [TEXT]", "stop", "close", "quit", "help"; a blank line is
// Empty. TEXT is the rest of the line after one blank, escapes decoded.
inline Command ParseCommand(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    std::string_view rest = line;
    const std::string_view verb = NextWord(&rest);
    Command command;
    if (verb.empty()) return command;
    if (verb == "stop" || verb == "close" || verb == "quit" || verb == "help" || verb == "?") {
        if (!NextWord(&rest).empty()) return Invalid(std::string(verb) + " takes no argument");
        command.kind = verb == "stop"    ? Kind::Stop
                       : verb == "close" ? Kind::Close
                       : verb == "quit"  ? Kind::Quit
                                         : Kind::Help;
        return command;
    }
    if (verb != "send") return Invalid("unknown command '" + std::string(verb) + "' (try help)");

    const std::string_view slot = NextWord(&rest);
    const std::string_view number = NextWord(&rest);
    if (slot.empty() || number.empty()) return Invalid("usage: send SLOT COMMAND [TEXT]");
    if (!ParseNumber(slot, kSlotMax, &command.slot))
        return Invalid("SLOT must be a number from 0 to 4095");
    if (!ParseNumber(number, UINT32_MAX, &command.command))
        return Invalid("COMMAND must be a number from 0 to 4294967295");
    // Only one blank goes, so further leading blanks, and trailing ones, are part of the body.
    if (!rest.empty()) rest.remove_prefix(1); // the one blank before TEXT
    std::string error;
    if (!DecodeEscapes(rest, &command.body, &error)) return Invalid(error);
    // Set last, once every part has parsed; the failures above return a fresh Invalid command,
    // dropping any slot or body already filled in.
    command.kind = Kind::Send;
    return command;
}

} // namespace parent_commands
