#include "diagnostics/signal_stack.h"

#include <csignal>
#include <sys/mman.h>
#include <unistd.h>

namespace diagnostics {

AlternateSignalStack::AlternateSignalStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) return;
    if ((current.ss_flags & SS_DISABLE) == 0) return; // the thread has one already

    const long page = sysconf(_SC_PAGESIZE);
    const size_t guard = page > 0 ? static_cast<size_t>(page) : 4096;
    const size_t mapped = guard + AlternateSignalStackSize;
    void* memory =
        mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    // A handler that overruns its stack faults on the guard page instead of
    // writing over whatever lies below.
    if (mprotect(memory, guard, PROT_NONE) != 0) {
        munmap(memory, mapped);
        return;
    }
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + guard;
    stack.ss_size = AlternateSignalStackSize;
    stack.ss_flags = 0;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, mapped);
        return;
    }
    memory_ = memory;
    mapped_ = mapped;
}

AlternateSignalStack::~AlternateSignalStack() {
    if (memory_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    // Not unmapped while a handler might still run on it (never the case from
    // an ordinary scope's end, but a failed switch-off says so).
    if (sigaltstack(&off, nullptr) == 0) munmap(memory_, mapped_);
}

} // namespace diagnostics
