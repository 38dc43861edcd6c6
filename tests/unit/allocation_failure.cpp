#include "allocation_failure.h"

#include <dlfcn.h>

#include <cstdlib>
#include <new>

// Clang links its sanitizer runtimes, operator new among them, into the program
// itself: there is no allocator to forward to, and the failures are not made.
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define ALLOCATION_FAILURE_UNAVAILABLE 1
#endif
#endif

namespace {

// Plain thread-local integers need no constructor, so operator new may use them
// from the first allocation of a thread on.
thread_local long countdown = 0; // 0: not armed
thread_local bool failed = false;
thread_local bool paused = false;
thread_local unsigned long allocations = 0;

#if !defined(ALLOCATION_FAILURE_UNAVAILABLE)
// The operator new this program's one replaces: the sanitizer's, the
// allocator library's or the C++ library's, whichever comes next.
template <class Function> Function Next(const char* symbol) {
    auto next = reinterpret_cast<Function>(dlsym(RTLD_NEXT, symbol));
    if (next == nullptr) std::abort();
    return next;
}

// Counts the call and fails it when armed; else makes it with `next`.
template <class Function, class... Arguments>
void* Allocate(Function next, Arguments... arguments) {
    ++allocations;
    if (countdown > 0 && !paused && --countdown == 0) {
        failed = true;
        throw std::bad_alloc();
    }
    return next(arguments...);
}

using NewFunction = void* (*)(std::size_t);
using AlignedNewFunction = void* (*)(std::size_t, std::align_val_t);
#endif

} // namespace

#if !defined(ALLOCATION_FAILURE_UNAVAILABLE)
void* operator new(std::size_t size) {
    static const NewFunction next = Next<NewFunction>("_Znwm");
    return Allocate(next, size);
}

void* operator new[](std::size_t size) {
    static const NewFunction next = Next<NewFunction>("_Znam");
    return Allocate(next, size);
}

// Over-aligned types (the core queue's blocks) come through these.
void* operator new(std::size_t size, std::align_val_t alignment) {
    static const AlignedNewFunction next = Next<AlignedNewFunction>("_ZnwmSt11align_val_t");
    return Allocate(next, size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment) {
    static const AlignedNewFunction next = Next<AlignedNewFunction>("_ZnamSt11align_val_t");
    return Allocate(next, size, alignment);
}
#endif

namespace allocation_failure {

bool Available() {
#if defined(ALLOCATION_FAILURE_UNAVAILABLE)
    return false;
#else
    return true;
#endif
}

unsigned long AllocationsOnThisThread() {
    return allocations;
}

ScopedFailure::ScopedFailure(long n) {
    failed = false;
    countdown = n;
}

ScopedFailure::~ScopedFailure() {
    countdown = 0;
}

bool ScopedFailure::Failed() const {
    return failed;
}

Pause::Pause() : wasPaused(paused) {
    paused = true;
}

Pause::~Pause() {
    paused = wasPaused;
}

} // namespace allocation_failure
