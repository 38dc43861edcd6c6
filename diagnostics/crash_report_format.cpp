#include "diagnostics/crash_report_format.h"

#include "diagnostics/plugin_calls.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace diagnostics {

// ---- Text ----------------------------------------------------------------

void ReportText::Put(char c) {
    if (length_ + 1 >= capacity_) { // room is kept for the terminating 0
        cut_ = true;
        return;
    }
    buffer_[length_++] = c;
    buffer_[length_] = '\0';
}

ReportText& ReportText::Bytes(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        Put(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
    }
    return *this;
}

ReportText& ReportText::Str(const char* text) {
    if (text == nullptr) return *this;
    return Bytes(text, std::strlen(text));
}

ReportText& ReportText::Char(char c) {
    return Bytes(&c, 1);
}

ReportText& ReportText::Newline() {
    Put('\n');
    return *this;
}

ReportText& ReportText::Unsigned(uint64_t value) {
    char digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) Put(digits[--count]);
    return *this;
}

ReportText& ReportText::Dec(int64_t value) {
    if (value >= 0) return Unsigned(static_cast<uint64_t>(value));
    Put('-');
    return Unsigned(static_cast<uint64_t>(-(value + 1)) + 1);
}

ReportText& ReportText::Hex(uint64_t value, int digits) {
    char text[16];
    int count = 0;
    do {
        text[count++] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    Put('0');
    Put('x');
    for (int i = count; i < digits && i < 16; ++i) Put('0');
    while (count > 0) Put(text[--count]);
    return *this;
}

namespace {

void TwoDigits(ReportText& text, int64_t value) {
    if (value < 10) text.Char('0');
    text.Dec(value);
}

} // namespace

ReportText& ReportText::UtcTime(time_t seconds) {
    // Days to the civil date (proleptic Gregorian), without the C library's
    // time functions, which are not safe in a signal handler.
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    Dec(year).Char('-');
    TwoDigits(*this, month);
    Char('-');
    TwoDigits(*this, day);
    Char(' ');
    TwoDigits(*this, rest / 3600);
    Char(':');
    TwoDigits(*this, rest / 60 % 60);
    Char(':');
    TwoDigits(*this, rest % 60);
    return Str(" UTC");
}

// ---- The map of libraries ------------------------------------------------

namespace {

// Room for every plug-in the name table can hold and the libraries they pull in.
constexpr size_t LibraryCapacity = PluginTableCapacity + 256;
// Only the program's own file is read in full; a few spare entries.
constexpr size_t FileSymbolsCapacity = 8;

struct SymbolTable {
    const ElfW(Sym) * symbols;
    size_t count;
    const char* strings;
    size_t stringsSize;
};

struct Library {
    uintptr_t start; // lowest and highest address of its loaded segments
    uintptr_t end;
    uintptr_t base;      // load bias: what its ELF addresses are moved by
    SymbolTable dynamic; // exported functions, in the loaded image
    SymbolTable full;    // every function, from the file's own table if it has one
    char path[256];
};

// The program file's full symbol table, mapped read-only once and kept for the
// life of the process (address space only; the pages are the file's).
struct FileSymbols {
    char path[256];
    SymbolTable table;
};
FileSymbols fileSymbols[FileSymbolsCapacity];
size_t fileSymbolsCount = 0;

struct LibraryMap {
    // Entries below it are whole: a handler may read while one is appended.
    std::atomic<size_t> count;
    size_t walked; // objects the loader listed when this map was last brought up to date
    unsigned long long adds, subs; // the loader's load and unload counters then
    Library libraries[LibraryCapacity];
};

// Two maps: one is read by a handler while the other is rebuilt after an
// unload, then the roles swap; loads only append to the current one, so a
// start-up opening a thousand plug-ins reads each library once. One
// recording at a time.
LibraryMap maps[2];
std::atomic<int> currentMap{-1};
std::mutex recording;
char executablePath[256];

// A pipe to test whether memory can be read without touching it: write(2)
// says EFAULT where a load would fault.
int probePipe[2] = {-1, -1};

bool Readable(const void* address, size_t length) {
    if (probePipe[1] < 0) return true;
    char scratch[64];
    const char* at = static_cast<const char*>(address);
    while (length > 0) {
        const size_t piece = length < sizeof scratch ? length : sizeof scratch;
        const ssize_t written = write(probePipe[1], at, piece);
        if (written <= 0) return errno == EAGAIN; // a full pipe proves nothing
        while (read(probePipe[0], scratch, sizeof scratch) > 0) {
        }
        at += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// Both ends of the region: a library is mapped or gone as a whole.
bool RegionReadable(const void* address, size_t length) {
    if (length == 0) return true;
    const char* at = static_cast<const char*>(address);
    return Readable(at, 1) && Readable(at + length - 1, 1);
}

void CopyName(char* target, size_t capacity, const char* source) {
    size_t i = 0;
    for (; source != nullptr && source[i] != '\0' && i + 1 < capacity; ++i) target[i] = source[i];
    target[i] = '\0';
}

uintptr_t Relocated(uintptr_t pointer, uintptr_t base) {
    // The loader moves the dynamic section's addresses in place for most
    // libraries, not for the vDSO: an address below the base is not moved yet.
    return pointer < base ? pointer + base : pointer;
}

// How many entries a GNU hash table covers: past the highest bucket's chain.
size_t GnuHashSymbolCount(const uint32_t* table) {
    const uint32_t buckets = table[0];
    const uint32_t first = table[1];
    const uint32_t bloomWords = table[2];
    const auto* bloom = reinterpret_cast<const ElfW(Addr)*>(table + 4);
    const auto* bucket = reinterpret_cast<const uint32_t*>(bloom + bloomWords);
    const uint32_t* chain = bucket + buckets;
    uint32_t last = 0;
    for (uint32_t i = 0; i < buckets; ++i) {
        if (bucket[i] > last) last = bucket[i];
    }
    if (last < first) return first;
    while ((chain[last - first] & 1) == 0) ++last;
    return static_cast<size_t>(last) + 1;
}

void ReadDynamicSymbols(const dl_phdr_info& info, Library& library) {
    library.dynamic = SymbolTable{};
    const ElfW(Dyn)* dynamic = nullptr;
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
        if (info.dlpi_phdr[i].p_type == PT_DYNAMIC) {
            dynamic =
                reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + info.dlpi_phdr[i].p_vaddr);
        }
    }
    if (dynamic == nullptr) return;
    uintptr_t symbols = 0, strings = 0, hash = 0, gnuHash = 0;
    size_t stringsSize = 0;
    for (const ElfW(Dyn)* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
        switch (entry->d_tag) {
        case DT_SYMTAB:
            symbols = Relocated(entry->d_un.d_ptr, info.dlpi_addr);
            break;
        case DT_STRTAB:
            strings = Relocated(entry->d_un.d_ptr, info.dlpi_addr);
            break;
        case DT_STRSZ:
            stringsSize = entry->d_un.d_val;
            break;
        case DT_HASH:
            hash = Relocated(entry->d_un.d_ptr, info.dlpi_addr);
            break;
        case DT_GNU_HASH:
            gnuHash = Relocated(entry->d_un.d_ptr, info.dlpi_addr);
            break;
        default:
            break;
        }
    }
    const auto inside = [&library](uintptr_t address) {
        return address >= library.start && address < library.end;
    };
    if (!inside(symbols) || !inside(strings)) return;
    size_t count = 0;
    if (hash != 0 && inside(hash)) {
        count = reinterpret_cast<const uint32_t*>(hash)[1]; // nchain: one per symbol
    } else if (gnuHash != 0 && inside(gnuHash)) {
        count = GnuHashSymbolCount(reinterpret_cast<const uint32_t*>(gnuHash));
    }
    library.dynamic.symbols = reinterpret_cast<const ElfW(Sym)*>(symbols);
    library.dynamic.count = count;
    library.dynamic.strings = reinterpret_cast<const char*>(strings);
    library.dynamic.stringsSize = stringsSize;
}

// The section table of an ELF file mapped whole, checked against its size.
SymbolTable FullSymbolsOf(const char* image, size_t size) {
    SymbolTable none{};
    if (size < sizeof(ElfW(Ehdr))) return none;
    const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(image);
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
        header->e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
        header->e_shentsize != sizeof(ElfW(Shdr)) || header->e_shoff == 0 ||
        header->e_shoff > size || header->e_shnum > (size - header->e_shoff) / sizeof(ElfW(Shdr))) {
        return none;
    }
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(image + header->e_shoff);
    const auto within = [size](const ElfW(Shdr) & section) {
        return section.sh_type != SHT_NOBITS && section.sh_offset <= size &&
               section.sh_size <= size - section.sh_offset;
    };
    for (ElfW(Half) i = 0; i < header->e_shnum; ++i) {
        const ElfW(Shdr)& symbols = sections[i];
        if (symbols.sh_type != SHT_SYMTAB || !within(symbols)) continue;
        if (symbols.sh_link >= header->e_shnum || !within(sections[symbols.sh_link])) continue;
        if (symbols.sh_offset % alignof(ElfW(Sym)) != 0) continue;
        const ElfW(Shdr)& strings = sections[symbols.sh_link];
        return SymbolTable{reinterpret_cast<const ElfW(Sym)*>(image + symbols.sh_offset),
                           symbols.sh_size / sizeof(ElfW(Sym)), image + strings.sh_offset,
                           strings.sh_size};
    }
    return none;
}

SymbolTable FileSymbolsFor(const char* path) {
    for (size_t i = 0; i < fileSymbolsCount; ++i) {
        if (std::strcmp(fileSymbols[i].path, path) == 0) return fileSymbols[i].table;
    }
    if (fileSymbolsCount >= FileSymbolsCapacity || path[0] != '/') return SymbolTable{};
    FileSymbols& entry = fileSymbols[fileSymbolsCount++];
    CopyName(entry.path, sizeof entry.path, path);
    entry.table = SymbolTable{};
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return entry.table;
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        const auto size = static_cast<size_t>(status.st_size);
        void* image = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (image != MAP_FAILED) {
            entry.table = FullSymbolsOf(static_cast<const char*>(image), size);
            if (entry.table.symbols == nullptr) {
                munmap(image, size); // stripped
            } else {
                // Only a report reads the table again; until then the pages
                // the look for it touched (and the kernel mapped around them)
                // need not stay in the idle core. A handler faults them back
                // from the file.
                madvise(image, size, MADV_DONTNEED);
            }
        }
    }
    close(fd);
    return entry.table;
}

struct Walk {
    LibraryMap* map;
    size_t skip; // objects already recorded, at the head of the loader's list
    size_t seen;
};

int RecordOne(dl_phdr_info* info, size_t, void* data) {
    auto* walk = static_cast<Walk*>(data);
    if (walk->seen++ < walk->skip) return 0;
    LibraryMap* map = walk->map;
    map->walked = walk->seen;
    const size_t count = map->count.load(std::memory_order_relaxed);
    if (count >= LibraryCapacity) return 1;
    Library& library = map->libraries[count];
    uintptr_t start = UINTPTR_MAX, end = 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD) continue;
        const uintptr_t from = info->dlpi_addr + header.p_vaddr;
        if (from < start) start = from;
        if (from + header.p_memsz > end) end = from + header.p_memsz;
    }
    if (start >= end) return 0;
    library.start = start;
    library.end = end;
    library.base = info->dlpi_addr;
    const bool executable = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
    CopyName(library.path, sizeof library.path, executable ? executablePath : info->dlpi_name);
    ReadDynamicSymbols(*info, library);
    // Only the program's own file: a plug-in's library must be gone from the
    // process once it is closed, and system libraries are stripped anyway.
    library.full = executable ? FileSymbolsFor(library.path) : SymbolTable{};
    map->count.store(count + 1, std::memory_order_release);
    return 0;
}

struct LoaderCounters {
    unsigned long long adds = 0, subs = 0;
};

int ReadCounters(dl_phdr_info* info, size_t size, void* data) {
    auto* counters = static_cast<LoaderCounters*>(data);
    if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
        counters->adds = info->dlpi_adds;
        counters->subs = info->dlpi_subs;
    }
    return 1; // the first object carries them; the rest need not be walked
}

const char* BaseName(const char* path) {
    const char* base = path;
    for (const char* at = path; *at != '\0'; ++at) {
        if (*at == '/') base = at + 1;
    }
    return base;
}

int BindingRank(unsigned char info) {
    switch (ELF64_ST_BIND(info)) {
    case STB_GLOBAL:
        return 2;
    case STB_WEAK:
        return 1;
    default:
        return 0;
    }
}

bool NameFrom(const SymbolTable& table, uintptr_t base, uintptr_t address, CodeAddress& out) {
    if (table.symbols == nullptr || table.count == 0) return false;
    if (!RegionReadable(table.symbols, table.count * sizeof(ElfW(Sym))) ||
        !RegionReadable(table.strings, table.stringsSize)) {
        return false;
    }
    const ElfW(Sym)* best = nullptr;
    for (size_t i = 0; i < table.count; ++i) {
        const ElfW(Sym)& symbol = table.symbols[i];
        const unsigned type = ELF64_ST_TYPE(symbol.st_info);
        if (type != STT_FUNC && type != STT_GNU_IFUNC) continue;
        if (symbol.st_shndx == SHN_UNDEF || symbol.st_name >= table.stringsSize) continue;
        const uintptr_t from = base + symbol.st_value;
        const uintptr_t size = symbol.st_size != 0 ? symbol.st_size : 1;
        if (address < from || address - from >= size) continue;
        // The innermost symbol; at one address the global name before a local
        // alias (such as the compiler's "f.localalias").
        if (best == nullptr || symbol.st_value > best->st_value ||
            (symbol.st_value == best->st_value &&
             BindingRank(symbol.st_info) > BindingRank(best->st_info))) {
            best = &symbol;
        }
    }
    if (best == nullptr) return false;
    out.named = true;
    size_t i = 0;
    const char* name = table.strings + best->st_name;
    const size_t room = table.stringsSize - best->st_name;
    for (; i < room && name[i] != '\0' && i + 1 < sizeof out.symbol; ++i) out.symbol[i] = name[i];
    out.symbol[i] = '\0';
    out.symbolOffset = address - (base + best->st_value);
    return true;
}

void NameSymbol(const Library& library, uintptr_t address, CodeAddress& out) {
    // The file's table names static functions too; the loaded one is there
    // even when the file is stripped.
    if (!NameFrom(library.full, library.base, address, out)) {
        NameFrom(library.dynamic, library.base, address, out);
    }
}

uint64_t ParseHex(const char*& at, const char* end) {
    uint64_t value = 0;
    for (; at < end; ++at) {
        const char c = *at;
        if (c >= '0' && c <= '9') {
            value = value * 16 + static_cast<uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value = value * 16 + static_cast<uint64_t>(c - 'a' + 10);
        } else {
            break;
        }
    }
    return value;
}

// One line of /proc/self/maps: "start-end perms offset dev inode   path".
bool MapsLineHolds(const char* line, const char* end, uintptr_t address, CodeAddress& out) {
    const char* at = line;
    const uint64_t start = ParseHex(at, end);
    if (at >= end || *at != '-') return false;
    ++at;
    const uint64_t stop = ParseHex(at, end);
    if (address < start || address >= stop) return false;
    int field = 0;
    uint64_t offset = 0;
    while (at < end && field < 4) { // perms, offset, device, inode
        while (at < end && *at == ' ') ++at;
        if (field == 1) {
            offset = ParseHex(at, end);
        } else {
            while (at < end && *at != ' ') ++at;
        }
        ++field;
    }
    while (at < end && *at == ' ') ++at;
    if (at >= end) return false; // anonymous memory: no library to name
    size_t i = 0;
    for (; at < end && i + 1 < sizeof out.library; ++at) out.library[i++] = *at;
    out.library[i] = '\0';
    out.found = true;
    out.offset = address - start + offset;
    return true;
}

// A static buffer: the handler runs once, on one thread at a time.
char mapsBuffer[4096];

void DescribeFromMaps(uintptr_t address, CodeAddress& out) {
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    size_t held = 0;
    for (;;) {
        const ssize_t got = read(fd, mapsBuffer + held, sizeof mapsBuffer - held);
        if (got <= 0) break;
        held += static_cast<size_t>(got);
        size_t begin = 0;
        for (size_t i = 0; i < held; ++i) {
            if (mapsBuffer[i] != '\n') continue;
            if (MapsLineHolds(mapsBuffer + begin, mapsBuffer + i, address, out)) {
                close(fd);
                return;
            }
            begin = i + 1;
        }
        if (begin == 0) held = 0; // a line longer than the buffer: dropped
        std::memmove(mapsBuffer, mapsBuffer + begin, held - begin);
        held -= begin;
    }
    close(fd);
}

} // namespace

void RecordLoadedLibraries() {
    std::lock_guard<std::mutex> lock(recording);
    if (probePipe[0] < 0 && pipe2(probePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        probePipe[0] = probePipe[1] = -1;
    }
    if (executablePath[0] == '\0') {
        const ssize_t length =
            readlink("/proc/self/exe", executablePath, sizeof executablePath - 1);
        executablePath[length > 0 ? length : 0] = '\0';
    }
    LoaderCounters counters;
    dl_iterate_phdr(ReadCounters, &counters);
    const bool counted = counters.adds != 0;
    const int current = currentMap.load(std::memory_order_acquire);
    if (counted && current >= 0 && maps[current].adds == counters.adds) {
        // Nothing opened since. Libraries closed since keep their entries
        // until the next load, which may map code over them, rebuilds the
        // record; meanwhile a call into a closed plug-in is still named.
        // Rebuilding for every close made stopping a thousand plug-ins
        // quadratic.
        return;
    }
    if (counted && current >= 0 && maps[current].subs == counters.subs) {
        LibraryMap& map = maps[current];
        // Only opened: the new objects are at the end of the loader's list.
        Walk walk{&map, map.walked, 0};
        dl_iterate_phdr(RecordOne, &walk);
        map.adds = counters.adds;
        return;
    }
    const int next = current == 0 ? 1 : 0;
    LibraryMap& map = maps[next];
    map.count.store(0, std::memory_order_relaxed);
    map.walked = 0;
    Walk walk{&map, 0, 0};
    dl_iterate_phdr(RecordOne, &walk);
    // Without the counters every change walks the whole list again.
    map.adds = counted ? counters.adds : 0;
    map.subs = counted ? counters.subs : ~0ULL;
    currentMap.store(next, std::memory_order_release);
}

void DescribeCodeAddress(uintptr_t address, bool returnAddress, CodeAddress& out) {
    out = CodeAddress{};
    const uintptr_t inside = returnAddress && address != 0 ? address - 1 : address;
    const int current = currentMap.load(std::memory_order_acquire);
    if (current >= 0) {
        const LibraryMap& map = maps[current];
        const size_t count = map.count.load(std::memory_order_acquire);
        for (size_t i = 0; i < count && i < LibraryCapacity; ++i) {
            const Library& library = map.libraries[i];
            if (inside < library.start || inside >= library.end) continue;
            out.found = true;
            CopyName(out.library, sizeof out.library, library.path);
            out.offset = address - library.base;
            NameSymbol(library, inside, out);
            if (out.named && returnAddress) ++out.symbolOffset;
            return;
        }
    }
    DescribeFromMaps(inside, out);
    if (out.found && returnAddress) ++out.offset;
}

void AppendCodeAddress(ReportText& text, const CodeAddress& address, bool brief) {
    if (!address.found) {
        text.Str("(no library)");
        return;
    }
    text.Str(brief ? BaseName(address.library) : address.library).Char('+').Hex(address.offset);
    if (address.named) text.Char(' ').Str(address.symbol).Char('+').Hex(address.symbolOffset);
}

} // namespace diagnostics
