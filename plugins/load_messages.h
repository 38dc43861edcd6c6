// The texts of the core's load refusals, printf formats taking the file name
// first. The core logs them; the inspector shows the same lines, so that an
// operator can search the log for what the inspector said.
#pragma once

// A library the loader could not open: the file name and the loader's text.
#define DVRCORE_MSG_CANNOT_OPEN "Core: Failed to load plugin '%s': %s"
// A library without a Load entry.
#define DVRCORE_MSG_MISSING_LOAD "Core: Failed to load plugin: %s (missing symbol)"
// Load's result and the error it reported, when either is not 0.
#define DVRCORE_MSG_LOAD_FAILED "plugin %s load returned %d error %d"
// An identity already loaded, or the core's own (unsigned long).
#define DVRCORE_MSG_ID_TAKEN "plugin %s ID 0x%08lX already loaded"
// The line after it: who holds that identity (a loaded file, or the core).
#define DVRCORE_MSG_ID_HELD_BY_PLUGIN "plugin %s: ID 0x%08lX is held by the loaded plugin %s"
#define DVRCORE_MSG_ID_HELD_BY_CORE "plugin %s: ID 0x%08lX is the core's own"
#define DVRCORE_MSG_ID_HELD_BY_PROVIDER "plugin %s: ID 0x%08lX is held by provider %s"
// A slot index above 255 (unsigned long identity).
#define DVRCORE_MSG_SLOT_TOO_HIGH                                                                  \
    "plugin %s ID 0x%08lX exceeds the log level array size, set LogLevelArraySize to 0xfff"
// A file that fails the trust rules, with the reason.
#define DVRCORE_MSG_UNTRUSTED "plugin %s refused: %s"
// A trusted file with a group-writable path on the way: the path and the group.
#define DVRCORE_MSG_GROUP_WRITABLE "plugin %s: %s is writable by group %u"

#ifdef __cplusplus
#include <cstring>
#include <string>

namespace load_messages_detail {

// Whether `text` is what `format` prints with `file` as its first %s: every
// other conversion stands for any run of characters.
inline bool Matches(const char* format, const char* text, const std::string& file, bool fileSeen) {
    for (;;) {
        if (*format == '\0') return *text == '\0';
        if (format[0] == '%' && format[1] == '%') {
            if (*text != '%') return false;
            format += 2;
            ++text;
            continue;
        }
        if (*format != '%') {
            if (*format != *text) return false;
            ++format;
            ++text;
            continue;
        }
        const char* conversion = format + 1;
        while (*conversion != '\0' && std::strchr("-+ #0123456789.hlzjt", *conversion) != nullptr)
            ++conversion;
        if (*conversion == '\0') return false;
        const char* rest = conversion + 1;
        if (*conversion == 's' && !fileSeen) {
            if (std::strncmp(text, file.c_str(), file.size()) != 0) return false;
            text += file.size();
            format = rest;
            fileSeen = true;
            continue;
        }
        for (const char* end = text;; ++end) {
            if (Matches(rest, end, file, fileSeen)) return true;
            if (*end == '\0') return false;
        }
    }
}

} // namespace load_messages_detail

// Whether a line is one of the core's refusals of `file` (the group-writable
// line is a warning: the file is loaded). Tools recognise the core's lines with
// this rather than with copies of the texts. A loader's text may end in a line
// of its own, so the cannot-open line is found anywhere in `text`.
inline bool IsLoadRefusal(const std::string& text, const std::string& file) {
    using load_messages_detail::Matches;
    for (const char* format :
         {DVRCORE_MSG_MISSING_LOAD, DVRCORE_MSG_LOAD_FAILED, DVRCORE_MSG_ID_TAKEN,
          DVRCORE_MSG_SLOT_TOO_HIGH, DVRCORE_MSG_UNTRUSTED}) {
        if (Matches(format, text.c_str(), file, false)) return true;
    }
    for (size_t start = 0; start < text.size(); ++start) {
        if (Matches(DVRCORE_MSG_CANNOT_OPEN, text.c_str() + start, file, false)) return true;
    }
    return false;
}
#endif
