// The pieces of the crash report that a signal handler can use: text built in
// a caller's buffer, a map of the loaded libraries kept in static storage, and
// the naming of a code address from that map. Nothing here allocates or takes a
// lock once the map is recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace diagnostics {

// Text appended to a fixed buffer; what does not fit is dropped. Control
// characters in appended strings become '?', so that a name (a plug-in's file
// name, a symbol) cannot start a line of its own.
class ReportText {
  public:
    ReportText(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

    ReportText& Str(const char* text);
    ReportText& Bytes(const char* text, size_t length);
    ReportText& Char(char c);
    ReportText& Newline();
    ReportText& Dec(int64_t value);
    ReportText& Unsigned(uint64_t value);
    // "0x" and at least `digits` lower-case hexadecimal digits.
    ReportText& Hex(uint64_t value, int digits = 1);
    // "2026-12-21 09:40:01 UTC"
    ReportText& UtcTime(time_t seconds);

    const char* Data() const { return buffer_; }
    size_t Length() const { return length_; }
    bool Cut() const { return cut_; }

  private:
    void Put(char c);

    char* buffer_;
    size_t capacity_;
    size_t length_ = 0;
    bool cut_ = false;
};

// Records the loaded libraries: their address ranges, paths and dynamic symbol
// tables. [normal context; not from a signal handler] Takes the loader's lock.
void RecordLoadedLibraries();

// What the report says about one code address.
struct CodeAddress {
    bool found = false;     // in a known library (or mapping)
    char library[256] = {}; // its path
    uint64_t offset = 0;    // from the library's load address (or in its file)
    bool named = false;     // a symbol holds the address
    char symbol[160] = {};
    uint64_t symbolOffset = 0;
};

// [signal handlers too] Names `address` from the recorded map, or else from
// /proc/self/maps (library and file offset only). A return address is looked up
// one byte earlier, inside the call, and reported as it is.
void DescribeCodeAddress(uintptr_t address, bool returnAddress, CodeAddress& out);

// "file.so+0x1139 Symbol+0x9", with the library's base name only when `brief`.
void AppendCodeAddress(ReportText& text, const CodeAddress& address, bool brief);

} // namespace diagnostics
