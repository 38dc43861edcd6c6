/*
 * Walks a string one UTF-8 sequence at a time, copying each sequence the length helper accepts and
 * writing '?' for each byte it rejects.
 */
#include "config/xml_text.h"

namespace {

bool Continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Length of the well-formed sequence at text[i], 0 when there is none.
size_t SequenceLength(const std::string& text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char c = byte(0);
    if (c < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // range of the second byte
    // C0 and C1 could only start overlong forms of ASCII, so they fall through to 0.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        // F0 80 to F0 8F would be overlong; F4 90 and up would pass U+10FFFF.
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads below; a sequence cut off by the end counts as malformed.
    if (i + length > text.size()) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if (!Continuation(byte(k))) return 0;
    }
    return length;
}

} // namespace

std::string XmlSafeText(const std::string& text) {
    std::string safe;
    safe.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t length = SequenceLength(text, i);
        if (length == 0) {
            safe += '?';
            // Skips one byte only, so the next is tested afresh: C3 22 becomes '?' and the quote
            // survives.
            ++i;
        } else {
            safe.append(text, i, length);
            i += length;
        }
    }
    return safe;
}
