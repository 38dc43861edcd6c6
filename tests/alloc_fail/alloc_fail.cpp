// A preloaded allocator wrapper that fails one chosen allocation, so that tests
// can show how a process copes with running out of memory at any point.
//
// Put it in LD_PRELOAD. It wraps malloc, calloc, realloc, the aligned forms and
// every replaceable operator new; each wrapper counts the call and forwards it to
// the next definition in the lookup order (tcmalloc when the process links it,
// else the C library or a sanitizer's runtime), except for the call chosen to
// fail, which answers as an exhausted allocator does: null with ENOMEM, or
// std::bad_alloc from a throwing operator new.
//
// Environment:
//   DVRCORE_ALLOC_FAIL_AT      the number (from 1) of the counted call to fail;
//                              unset or 0 fails nothing and only counts
//   DVRCORE_ALLOC_FAIL_FROM    "main" (default): counting starts when main is
//                              entered, so the dynamic loader and static
//                              initialisation are left out; "mark": counting
//                              starts at the first dvrcore_alloc_fail_mark() call
//   DVRCORE_ALLOC_FAIL_REPORT  a file: the failed call (number, kind, size and
//                              a stack) and, at exit, the number of counted calls
//                              are appended to it
//
// Calls made from inside another wrapped call (operator new calling malloc, the
// report's own needs) are forwarded without being counted.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <new>
#include <unistd.h>

// A sanitizer's runtime, when the process has one, prints the stack itself (to
// standard error): the C library's backtrace would load an unwinder whose
// loading the leak checker then reports.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace {

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*);
using MemalignFn = void* (*)(size_t, size_t);
using PosixMemalignFn = int (*)(void**, size_t, size_t);
using NewFn = void* (*)(size_t);
using NewNothrowFn = void* (*)(size_t, const std::nothrow_t&);
using NewAlignedFn = void* (*)(size_t, std::align_val_t);
using NewAlignedNothrowFn = void* (*)(size_t, std::align_val_t, const std::nothrow_t&);
using MainFn = int (*)(int, char**, char**);
using StartMainFn = int (*)(MainFn, int, char**, void (*)(), void (*)(), void (*)(), void*);

struct Next {
    MallocFn malloc;
    CallocFn calloc;
    ReallocFn realloc;
    FreeFn free;
    MemalignFn memalign;
    MemalignFn aligned_alloc;
    PosixMemalignFn posix_memalign;
    NewFn newScalar;
    NewFn newArray;
    NewNothrowFn newScalarNothrow;
    NewNothrowFn newArrayNothrow;
    NewAlignedFn newAlignedScalar;
    NewAlignedFn newAlignedArray;
    NewAlignedNothrowFn newAlignedScalarNothrow;
    NewAlignedNothrowFn newAlignedArrayNothrow;
};

Next next;
bool resolved = false;
bool resolving = false;

// While the next definitions are looked up, dlsym itself may allocate: those
// few requests are served from here and never freed.
alignas(std::max_align_t) char bootstrap[64 * 1024];
size_t bootstrapUsed = 0;

bool InBootstrap(const void* p) {
    return p >= bootstrap && p < bootstrap + sizeof bootstrap;
}

void* BootstrapAllocate(size_t size) {
    const size_t align = alignof(std::max_align_t);
    const size_t rounded = (size + align - 1) / align * align;
    if (rounded > sizeof bootstrap - bootstrapUsed) return nullptr;
    void* p = bootstrap + bootstrapUsed;
    bootstrapUsed += rounded;
    return p; // static storage: already zero
}

template <typename T> void Find(T* slot, const char* name) {
    *slot = reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
}

void Resolve() {
    if (resolved || resolving) return;
    resolving = true;
    Find(&next.malloc, "malloc");
    Find(&next.calloc, "calloc");
    Find(&next.realloc, "realloc");
    Find(&next.free, "free");
    Find(&next.memalign, "memalign");
    Find(&next.aligned_alloc, "aligned_alloc");
    Find(&next.posix_memalign, "posix_memalign");
    Find(&next.newScalar, "_Znwm");
    Find(&next.newArray, "_Znam");
    Find(&next.newScalarNothrow, "_ZnwmRKSt9nothrow_t");
    Find(&next.newArrayNothrow, "_ZnamRKSt9nothrow_t");
    Find(&next.newAlignedScalar, "_ZnwmSt11align_val_t");
    Find(&next.newAlignedArray, "_ZnamSt11align_val_t");
    Find(&next.newAlignedScalarNothrow, "_ZnwmSt11align_val_tRKSt9nothrow_t");
    Find(&next.newAlignedArrayNothrow, "_ZnamSt11align_val_tRKSt9nothrow_t");
    resolving = false;
    resolved = true;
}

// ---- What to fail -------------------------------------------------------------

std::atomic<bool> counting{false};
std::atomic<uint64_t> calls{0};
uint64_t failAt = 0;
bool fromMark = false;
char reportPath[512];
// Initial-exec: a preloaded library's thread-locals live in the static block, and
// the general model may call the allocator to reach them.
__attribute__((tls_model("initial-exec"))) thread_local int depth = 0; // > 0 inside a wrapper

// Reads the settings once, before main and before any thread exists.
void ReadSettings() {
    static bool read = false;
    if (read) return;
    read = true;
    if (const char* at = getenv("DVRCORE_ALLOC_FAIL_AT")) failAt = strtoull(at, nullptr, 10);
    if (const char* from = getenv("DVRCORE_ALLOC_FAIL_FROM")) fromMark = strcmp(from, "mark") == 0;
    if (const char* report = getenv("DVRCORE_ALLOC_FAIL_REPORT")) {
        snprintf(reportPath, sizeof reportPath, "%s", report);
    }
}

void AppendReport(const char* text, void* const* stack, int frames) {
    if (reportPath[0] == '\0') return;
    const int fd = open(reportPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, text, strlen(text)) < 0) {
    }
    if (stack != nullptr) backtrace_symbols_fd(stack, frames, fd);
    close(fd);
}

// Counts one call; true when this is the call to fail.
bool ShouldFail(const char* kind, size_t size) {
    if (depth > 0 || !counting.load(std::memory_order_relaxed)) return false;
    const uint64_t number = calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (failAt == 0 || number != failAt) return false;
    ++depth;
    char line[160];
    snprintf(line, sizeof line, "failed %llu %s %zu\n", static_cast<unsigned long long>(number),
             kind, size);
    if (__sanitizer_print_stack_trace != nullptr) {
        AppendReport(line, nullptr, 0);
        AppendReport("(stack on standard error)\n", nullptr, 0);
        __sanitizer_print_stack_trace();
    } else {
        void* stack[64];
        const int frames = backtrace(stack, 64);
        AppendReport(line, stack, frames);
    }
    AppendReport("end of stack\n", nullptr, 0);
    --depth;
    return true;
}

struct Depth {
    Depth() { ++depth; }
    ~Depth() { --depth; }
};

// backtrace loads its unwinder on first use: done before main, on the main
// thread, rather than inside a failure or on whichever thread marks the start.
void WarmUpBacktrace() {
    if (__sanitizer_print_stack_trace != nullptr) return;
    void* warm[2];
    ++depth;
    backtrace(warm, 2);
    --depth;
}

void StartCounting() {
    ReadSettings();
    counting = true;
}

MainFn realMain = nullptr;

int CountingMain(int argc, char** argv, char** envp) {
    if (!fromMark) StartCounting();
    return realMain(argc, argv, envp);
}

__attribute__((destructor)) void ReportTotal() {
    if (!counting) return;
    char line[80];
    snprintf(line, sizeof line, "calls %llu\n", static_cast<unsigned long long>(calls.load()));
    ++depth;
    AppendReport(line, nullptr, 0);
    --depth;
}

} // namespace

extern "C" {

// Called by a test plug-in where the part worth sweeping begins.
__attribute__((visibility("default"))) void dvrcore_alloc_fail_mark() {
    if (fromMark && !counting) StartCounting();
}

__attribute__((visibility("default"))) int __libc_start_main(MainFn main, int argc, char** argv,
                                                             void (*init)(), void (*fini)(),
                                                             void (*rtldFini)(), void* stackEnd) {
    ReadSettings();
    WarmUpBacktrace();
    realMain = main;
    const auto start = reinterpret_cast<StartMainFn>(dlsym(RTLD_NEXT, "__libc_start_main"));
    return start(CountingMain, argc, argv, init, fini, rtldFini, stackEnd);
}

__attribute__((visibility("default"))) void* malloc(size_t size) {
    Resolve();
    if (resolving) return BootstrapAllocate(size);
    if (ShouldFail("malloc", size)) {
        errno = ENOMEM;
        return nullptr;
    }
    Depth inside;
    return next.malloc(size);
}

__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
    Resolve();
    if (resolving) return BootstrapAllocate(count * size);
    if (ShouldFail("calloc", count * size)) {
        errno = ENOMEM;
        return nullptr;
    }
    Depth inside;
    return next.calloc(count, size);
}

__attribute__((visibility("default"))) void* realloc(void* p, size_t size) {
    Resolve();
    if (InBootstrap(p)) {
        // Never handed to the next allocator: moved out by copying.
        void* moved = malloc(size);
        const size_t held =
            static_cast<size_t>(bootstrap + sizeof bootstrap - static_cast<char*>(p));
        if (moved != nullptr) memcpy(moved, p, size < held ? size : held);
        return moved;
    }
    if (resolving) return BootstrapAllocate(size);
    // A realloc to size 0 frees; failing it would only leak.
    if (size != 0 && ShouldFail("realloc", size)) {
        errno = ENOMEM;
        return nullptr;
    }
    Depth inside;
    return next.realloc(p, size);
}

__attribute__((visibility("default"))) void free(void* p) {
    if (p == nullptr || InBootstrap(p)) return;
    Resolve();
    next.free(p);
}

__attribute__((visibility("default"))) void* memalign(size_t align, size_t size) {
    Resolve();
    if (ShouldFail("memalign", size)) {
        errno = ENOMEM;
        return nullptr;
    }
    Depth inside;
    return next.memalign(align, size);
}

__attribute__((visibility("default"))) void* aligned_alloc(size_t align, size_t size) {
    Resolve();
    if (ShouldFail("aligned_alloc", size)) {
        errno = ENOMEM;
        return nullptr;
    }
    Depth inside;
    return next.aligned_alloc(align, size);
}

__attribute__((visibility("default"))) int posix_memalign(void** out, size_t align, size_t size) {
    Resolve();
    if (ShouldFail("posix_memalign", size)) return ENOMEM;
    Depth inside;
    return next.posix_memalign(out, align, size);
}

} // extern "C"

__attribute__((visibility("default"))) void* operator new(size_t size) {
    Resolve();
    if (ShouldFail("new", size)) throw std::bad_alloc();
    Depth inside;
    return next.newScalar(size);
}

__attribute__((visibility("default"))) void* operator new[](size_t size) {
    Resolve();
    if (ShouldFail("new[]", size)) throw std::bad_alloc();
    Depth inside;
    return next.newArray(size);
}

__attribute__((visibility("default"))) void* operator new(size_t size,
                                                          const std::nothrow_t& tag) noexcept {
    Resolve();
    if (ShouldFail("new(nothrow)", size)) return nullptr;
    Depth inside;
    return next.newScalarNothrow(size, tag);
}

__attribute__((visibility("default"))) void* operator new[](size_t size,
                                                            const std::nothrow_t& tag) noexcept {
    Resolve();
    if (ShouldFail("new[](nothrow)", size)) return nullptr;
    Depth inside;
    return next.newArrayNothrow(size, tag);
}

__attribute__((visibility("default"))) void* operator new(size_t size, std::align_val_t align) {
    Resolve();
    if (ShouldFail("new(aligned)", size)) throw std::bad_alloc();
    Depth inside;
    return next.newAlignedScalar(size, align);
}

__attribute__((visibility("default"))) void* operator new[](size_t size, std::align_val_t align) {
    Resolve();
    if (ShouldFail("new[](aligned)", size)) throw std::bad_alloc();
    Depth inside;
    return next.newAlignedArray(size, align);
}

__attribute__((visibility("default"))) void* operator new(size_t size, std::align_val_t align,
                                                          const std::nothrow_t& tag) noexcept {
    Resolve();
    if (ShouldFail("new(aligned,nothrow)", size)) return nullptr;
    Depth inside;
    return next.newAlignedScalarNothrow(size, align, tag);
}

__attribute__((visibility("default"))) void* operator new[](size_t size, std::align_val_t align,
                                                            const std::nothrow_t& tag) noexcept {
    Resolve();
    if (ShouldFail("new[](aligned,nothrow)", size)) return nullptr;
    Depth inside;
    return next.newAlignedArrayNothrow(size, align, tag);
}
