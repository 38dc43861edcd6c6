// The unit-test program's operator new: the allocator it replaces (the C++
// library's, the sanitizer's or tcmalloc's) does the work, found as the next
// definition after this program's, so that delete and the sanitizers' checks
// stay as they were.
#include "allocation_failure.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// Calls left before the failing one; 0 = not armed.
thread_local size_t countdown = 0;
thread_local bool failed = false;

using OperatorNew = void* (*)(size_t);

OperatorNew NextOperatorNew() {
    // dlsym allocates with malloc, never with operator new.
    static const OperatorNew next =
        reinterpret_cast<OperatorNew>(dlsym(RTLD_NEXT, "_Znwm")); // operator new(size_t)
    if (next == nullptr) {
        std::fputs("allocation_failure: no operator new to forward to\n", stderr);
        std::abort();
    }
    return next;
}

} // namespace

void* operator new(size_t size) {
    if (countdown != 0 && --countdown == 0) {
        failed = true;
        throw std::bad_alloc();
    }
    return NextOperatorNew()(size);
}

namespace allocation_failure {

FailNth::FailNth(size_t n) {
    countdown = n;
    failed = false;
}

FailNth::~FailNth() {
    countdown = 0;
}

bool FailNth::Happened() const {
    return failed;
}

} // namespace allocation_failure
