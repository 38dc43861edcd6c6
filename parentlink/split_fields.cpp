/*
 * Cuts a byte range into owned strings with memchr, so NUL bytes are ordinary content and can be
 * the separator.
 */
#include "parentlink/split_fields.h"

#include <cstring>

std::vector<std::string> SplitFields(const char* bytes, size_t length, char separator) {
    std::vector<std::string> fields;
    const char* end = bytes + length;
    const char* start = bytes;
    for (;;) {
        const size_t left = static_cast<size_t>(end - start);
        // With nothing left, memchr is skipped, so a null range of length 0 never reaches it.
        const void* found = left == 0 ? nullptr : std::memchr(start, separator, left);
        if (found == nullptr) {
            if (left == 0) {
                fields.emplace_back();
            } else {
                fields.emplace_back(start, left);
            }
            return fields;
        }
        const char* stop = static_cast<const char*>(found);
        fields.emplace_back(start, static_cast<size_t>(stop - start));
        // After a final separator this equals end: "a,b," with ',' gives "a", "b" and "".
        start = stop + 1;
    }
}
