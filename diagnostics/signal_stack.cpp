#include "diagnostics/signal_stack.h"

#include <atomic>
#include <csignal>
#include <sys/mman.h>
#include <unistd.h>

namespace diagnostics {

namespace {

// Stacks of ended threads, kept for the next ones: event threads come and go
// by the thousand, and a mapping made and dropped for each would take the
// process's memory-map lock twice per thread.
constexpr size_t PoolCapacity = 64;
std::atomic<void*> pool[PoolCapacity];

void* TakeFromPool() {
    for (std::atomic<void*>& slot : pool) {
        void* stack = slot.load(std::memory_order_relaxed);
        if (stack != nullptr &&
            slot.compare_exchange_strong(stack, nullptr, std::memory_order_acquire))
            return stack;
    }
    return nullptr;
}

bool GiveToPool(void* stack) {
    for (std::atomic<void*>& slot : pool) {
        void* empty = nullptr;
        if (slot.load(std::memory_order_relaxed) == nullptr &&
            slot.compare_exchange_strong(empty, stack, std::memory_order_release))
            return true;
    }
    return false;
}

// Asked once: every event thread takes a stack, and sysconf is no cheap call.
size_t GuardSize() {
    static const size_t guard = [] {
        const long page = sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<size_t>(page) : size_t{4096};
    }();
    return guard;
}

// A mapping with its guard page first, or null.
void* MapStack(size_t mapped, size_t guard) {
    void* memory =
        mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    // A handler that overruns its stack faults on the guard page instead of
    // writing over whatever lies below.
    if (mprotect(memory, guard, PROT_NONE) != 0) {
        munmap(memory, mapped);
        return nullptr;
    }
    return memory;
}

} // namespace

AlternateSignalStack::AlternateSignalStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) return;
    if ((current.ss_flags & SS_DISABLE) == 0) return; // the thread has one already

    const size_t guard = GuardSize();
    const size_t mapped = guard + AlternateSignalStackSize;
    void* memory = TakeFromPool();
    if (memory == nullptr) memory = MapStack(mapped, guard);
    if (memory == nullptr) return; // the thread runs without
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + guard;
    stack.ss_size = AlternateSignalStackSize;
    stack.ss_flags = 0;
    if (sigaltstack(&stack, nullptr) != 0) {
        if (!GiveToPool(memory)) munmap(memory, mapped);
        return;
    }
    memory_ = memory;
    mapped_ = mapped;
}

AlternateSignalStack::~AlternateSignalStack() {
    if (memory_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    // Kept mapped when it cannot be switched off (a handler still on it).
    if (sigaltstack(&off, nullptr) != 0) return;
    if (!GiveToPool(memory_)) munmap(memory_, mapped_);
}

} // namespace diagnostics
